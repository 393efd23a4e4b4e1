// kessaro end to end: the server link right after a start, when no address is known yet,
// beside connections from the calling datalogger's own address that never identify
// themselves, as the field meets them. While the link has room none of them costs the
// datalogger its call: E5678 of the example file, calling with "EVENT DETECTED" once these
// have gone on for a while, is served on its first call (altussim calls once), both of its
// event files saved:
//   - a neighbour behind the same carrier address on a bad line, whose calls drop before
//     its banner every half second;
//   - a terminal server in front of the datalogger's serial line, holding an idle connection
//     to the server port and connecting again whenever kessaro closes it (every time-out);
//   - a port check from the datalogger's address, opening and closing a connection every
//     2 s, or holding each 12 s and opening one every 5 s.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kessaro_e2e_kit.h"
#include "testkit/e2e_process.h"
#include "testkit/strangers.h"
#include "testkit/testkit.h"

namespace {

using namespace kes_e2e;

TEST(KessaroServerLink, ADataloggerIsServedBesideItsAddresssUnidentifiedConnections) {
  const struct {
    const char *name;
    const char *from;  // the address of E5678 and of the connections beside it
    Strangers::Kind kind;
    int count;
    double pace;           // seconds between their new connections
    double hang_up_after;  // seconds each is held (0: until kessaro closes it)
    double warmup;         // seconds of them before E5678 calls
  } cases[] = {
      {"a neighbour on a bad line, its calls dropping every half second", "127.0.0.5",
       Strangers::HANG_UP, 1, 0.5, 0, 4},
      {"a terminal server's idle connection, made again when closed", "127.0.0.1",
       Strangers::SILENT, 1, 0, 0, 25},
      {"a port check every 2 s, opened and closed", "127.0.0.1", Strangers::HANG_UP, 1, 2, 0, 12},
      {"a port check every 5 s, each held 12 s", "127.0.0.1", Strangers::SILENT, 3, 5, 12, 25},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    StreamRig rig;
    ASSERT_TRUE(stream_rig(dir, 1 << 24, 100, &rig));
    pid_t kes = -1;
    int server = 0;
    ASSERT_TRUE(start_listening(dir, rig, &kes, &server));
    Strangers::Options o;
    o.port = server;
    o.count = c.count;
    o.hosts = {c.from};
    o.kinds = {c.kind};
    o.reconnect = true;
    o.pace = c.pace;
    o.hang_up_after = c.hang_up_after;
    auto beside = std::make_unique<Strangers>(o);
    clock_sleep(c.warmup);
    EXPECT_GT(beside->connected(), 1) << "they came and went";
    const pid_t caller =
        e2e_start({ALTUSSIM_BIN, "-dialin", std::to_string(server), "-serial", "5678", "-station",
                   "E5678", "-model", "Etna", "-event", "-events", "2", "-dialin-from", c.from},
                  dir.path(), dir.file("caller.out"));
    ASSERT_GT(caller, 0);
    const std::string evt = dir.file("evt/XX_5678/");
    for (double waited = 0; waited < 90 && access((evt + "002.EVT").c_str(), F_OK) != 0;
         waited += 0.5)
      clock_sleep(0.5);
    clock_sleep(1);  // the last file written whole
    EXPECT_EQ(e2e_count_text(dir.file("caller.out"), "altussim: call "), 1)
        << read_file(dir.file("caller.out"));
    beside.reset();
    ASSERT_TRUE(stopped_cleanly(kes, rig.kesout));
    e2e_stop(caller, SIGTERM, 10);
    e2e_stop(rig.sim, SIGTERM, 10);
    expect_e5678_files(evt, rig.kesout);
  }
}

}  // namespace
