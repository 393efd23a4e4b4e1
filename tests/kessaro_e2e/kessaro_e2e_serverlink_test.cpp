// kessaro end to end: the server link right after a start, when no address is known yet,
// beside connections from the calling datalogger's own address that never identify
// themselves, as the field meets them. While the link has room none of them costs the
// datalogger its call: E5678 of the example file, calling with "EVENT DETECTED", is served
// on its first call (altussim calls once), both of its event files saved:
//   - a neighbour behind the same carrier address on a bad line, whose calls drop before
//     its banner a few seconds apart, E5678 calling a moment after the last of them;
//   - a terminal server in front of the datalogger's serial line, holding an idle
//     connection to the server port and connecting again whenever kessaro closes it (at
//     each time-out), beside a port check that opens and closes a connection every 10 s,
//     both from the datalogger's address, E5678 calling two minutes on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

// A call from `from` that drops before its banner: connected, then closed at once.
bool dropped_call(const char *from, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{}, to{};
  a.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                  connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

struct BesideCase {
  const char *name;
  const char *from;  // the address of E5678 and of the connections beside it
  int drops;         // calls dropping before the banner, `pause` s apart, E5678 0.2 s after
  double pause;
  double beside;  // else: seconds of a terminal server and a port check before E5678 calls
};

// Starts kessaro, makes the connections of `c` beside it, and has E5678 call once.
void served_beside(const BesideCase &c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  StreamRig rig;
  ASSERT_TRUE(stream_rig(dir, 1 << 24, 100, &rig));
  pid_t kes = -1;
  int server = 0;
  ASSERT_TRUE(start_listening(dir, rig, &kes, &server));
  std::unique_ptr<Strangers> terminal, check;
  for (int k = 0; k < c.drops; k++) {
    if (k > 0) clock_sleep(c.pause);
    ASSERT_TRUE(dropped_call(c.from, server));
  }
  if (c.drops > 0) clock_sleep(0.2);
  if (c.beside > 0) {
    Strangers::Options o;
    o.port = server;
    o.count = 1;
    o.hosts = {c.from};
    o.reconnect = true;
    terminal = std::make_unique<Strangers>(o);
    o.kinds = {Strangers::HANG_UP};
    o.pace = 10;
    check = std::make_unique<Strangers>(o);
    clock_sleep(c.beside);
    EXPECT_GT(terminal->closed(), 1) << "kessaro closed the terminal server's connection";
  }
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
  terminal.reset();
  check.reset();
  ASSERT_TRUE(stopped_cleanly(kes, rig.kesout));
  e2e_stop(caller, SIGTERM, 10);
  e2e_stop(rig.sim, SIGTERM, 10);
  expect_e5678_files(evt, rig.kesout);
}

TEST(KessaroServerLink, ADataloggerIsServedBesideItsNeighboursDroppedCalls) {
  const BesideCase cases[] = {
      {"a neighbour's calls dropping 3 s apart", "127.0.0.5", 4, 3, 0},
      {"a neighbour's calls dropping 1 s apart", "127.0.0.5", 6, 1, 0},
  };
  for (const auto &c : cases) served_beside(c);
}

// Minutes of its own: a ctest entry apart (see CMakeLists.txt).
TEST(KessaroServerLink, ADataloggerIsServedBesideATerminalServerAndAPortCheck) {
  served_beside({"a terminal server and a port check every 10 s", "127.0.0.1", 0, 0, 125});
}

}  // namespace
