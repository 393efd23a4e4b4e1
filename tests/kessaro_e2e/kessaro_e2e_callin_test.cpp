// kessaro end to end: dataloggers that call in while strangers hold connections on the same
// server port, from another loopback address, and call again as soon as they are closed
// (silent, one byte, "EVENT DETECTED" and nothing more). kessaro takes every caller at once
// and keeps a bounded number of those that have not identified themselves, closing the one
// that has shown the least progress when a further caller comes:
//   - a network-wide call-in: the example parameter file with 40 more dial-in dataloggers
//     (K2s with serial numbers 2001 to 2040, one event file each), K1234 streaming; all 40
//     call at once from one address, every fourth with "EVENT DETECTED": every one is
//     opened and its event file saved, and K1234's stream goes on undisturbed;
//   - the example's E5678 calling with "EVENT DETECTED" beside the strangers: served on its
//     first call (altussim calls once), both event files saved.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "altussim_block.h"
#include "altussim_evtwriter.h"
#include "kessaro_e2e_kit.h"
#include "ring/orb.h"
#include "testkit/e2e_process.h"
#include "testkit/strangers.h"
#include "testkit/testkit.h"

namespace {

using namespace kes_e2e;

constexpr int kDataloggers = 40;

long threads_of(pid_t pid) {
  const std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = s.find("\nThreads:");
  return at == std::string::npos ? 0 : atol(s.c_str() + at + 9);
}

// Strangers from 127.0.0.2 of `kinds` that call again when closed, a new connection every
// `pace` s.
std::unique_ptr<Strangers> flood(int port, int count, std::vector<Strangers::Kind> kinds,
                                 double pace) {
  Strangers::Options o;
  o.port = port;
  o.count = count;
  o.hosts = {"127.0.0.2"};
  o.kinds = std::move(kinds);
  o.reconnect = true;
  o.pace = pace;
  return std::make_unique<Strangers>(o);
}

// Waits until kessaro has closed a caller to make room: the strangers fill its places.
bool places_full(const std::string &kesout) {
  return e2e_wait_text(kesout, "closed to make room", 1, 120);
}

TEST(KessaroCallIn, FortyDataloggersAtOnceFromOneAddressBesideAFloodFromAnother) {
  TempDir dir;
  StreamRig rig;
  ASSERT_TRUE(stream_rig(dir, 1 << 26, 100, &rig));
  std::string rows;
  for (int k = 0; k < kDataloggers; k++)
    rows += "    K" + std::to_string(2001 + k) + " - XX - - - yes default\n";
  const std::string e5678 = "    E5678   -   XX  -   -       -   yes default\n";
  ASSERT_TRUE(replace_once(&rig.pf, e5678, e5678 + rows));
  dir.write("kes.pf", rig.pf);
  pid_t kes = -1;
  int server = 0;
  ASSERT_TRUE(start_listening(dir, rig, &kes, &server));
  ASSERT_TRUE(e2e_wait_text(rig.simout, "streaming on connection 1", 1, 90))
      << read_file(rig.simout) << read_file(rig.kesout);
  const long threads_before = threads_of(kes);

  // Strangers that send "EVENT DETECTED" and nothing more fill the places and go on calling
  // (41 dataloggers may call in: 46 places). Their openings wait for the monitor-mode answer
  // in vain: after 30 s most of them are stalled. kessaro's threads stay bounded meanwhile:
  // the callers it keeps, and those closed whose threads are not joined yet, each at most
  // the bound.
  auto strangers = flood(server, 60, {Strangers::EVENT}, 5.0);
  ASSERT_TRUE(places_full(rig.kesout)) << read_file(rig.kesout);
  long threads = 0;
  for (int k = 0; k < 300; k++) {
    threads = std::max(threads, threads_of(kes));
    clock_sleep(0.1);
  }
  EXPECT_LE(threads, threads_before + 2 * 46);

  // The call-in from 127.0.0.1: every datalogger opened and its event file saved, while the
  // strangers go on calling.
  std::vector<std::string> argv = {ALTUSSIM_BIN};
  for (int k = 0; k < kDataloggers; k++) {
    const std::string serial = std::to_string(2001 + k);
    if (k > 0) argv.push_back("--");
    for (const std::string &w :
         {std::string("-dialin"), std::to_string(server), std::string("-serial"), serial,
          std::string("-banner-serial"), serial, std::string("-station"), "S" + serial,
          std::string("-model"), std::string("K2"), std::string("-events"), std::string("1")})
      argv.push_back(w);
    if (k % 4 == 3) argv.push_back("-event");
  }
  const std::string callout = dir.file("callers.out");
  pid_t callers = e2e_start(argv, dir.path(), callout);
  ASSERT_GT(callers, 0);
  auto saved = [&](int k) { return dir.file("evt/XX_" + std::to_string(2001 + k) + "/001.EVT"); };
  // Until every file is saved, or every call has ended (a datalogger calls once), for 240 s
  // at most.
  int opened = 0, ended = 0;
  for (double waited = 0; waited < 240 && opened < kDataloggers; waited += 0.5) {
    ended = e2e_count_text(callout, "altussim: line of call ");  // before the files it ends
    opened = 0;
    for (int k = 0; k < kDataloggers; k++) opened += access(saved(k).c_str(), F_OK) == 0;
    if (opened < kDataloggers && ended == kDataloggers) break;
    if (opened < kDataloggers) clock_sleep(0.5);
  }
  EXPECT_EQ(opened, kDataloggers) << ended << " calls ended\n"
                                  << read_file(callout) << read_file(rig.kesout);
  EXPECT_GT(strangers->closed(), 0) << "the strangers made room";
  clock_sleep(1);  // the last file written whole
  strangers.reset();
  ASSERT_TRUE(stopped_cleanly(kes, rig.kesout));
  e2e_stop(callers, SIGTERM, 10);
  e2e_stop(rig.sim, SIGTERM, 10);

  const std::string want = sim_event_file("K2", 0);
  for (int k = 0; k < kDataloggers; k++) {
    const std::string got = read_file(saved(k));
    EXPECT_TRUE(got == want) << saved(k) << ": " << got.size() << " bytes, " << want.size()
                             << " expected";
  }
  // The stream went on over one connection: every sample once, none missing.
  EXPECT_EQ(e2e_count_text(rig.simout, "streaming on connection"), 1) << read_file(rig.simout);
  std::map<std::string, Channel> stream =
      read_channels(rig.ring, {{"HHZ", 0}, {"HHN", 1}, {"HHE", 2}}, "1234");
  for (const char *c : {"HHZ", "HHN", "HHE"}) {
    SCOPED_TRACE(c);
    ASSERT_TRUE(stream.count(c));
    const Channel &ch = stream[c];
    EXPECT_EQ(ch.wrong, 0);
    EXPECT_EQ(ch.seen.begin()->first, 0);
    EXPECT_EQ(ch.seen.rbegin()->first + 1, (long)ch.seen.size()) << "no sample missing";
    EXPECT_EQ(
        std::count_if(ch.seen.begin(), ch.seen.end(), [](const auto &e) { return e.second > 1; }),
        0)
        << "no sample twice";
  }
}

// The field case: E5678 of the example file calls with "EVENT DETECTED" from 127.0.0.1 while
// 32 strangers from 127.0.0.2 hold every place and call again whenever they are closed. It
// is taken at once and served on its first call: block mode reached and both of its event
// files saved.
TEST(KessaroCallIn, TheExampleEventCallerIsServedBesideStrangers) {
  TempDir dir;
  StreamRig rig;
  ASSERT_TRUE(stream_rig(dir, 1 << 26, 100, &rig));
  pid_t kes = -1;
  int server = 0;
  ASSERT_TRUE(start_listening(dir, rig, &kes, &server));
  auto strangers =
      flood(server, 32, {Strangers::SILENT, Strangers::ONE_BYTE, Strangers::EVENT}, 1.0);
  ASSERT_TRUE(places_full(rig.kesout)) << read_file(rig.kesout);
  const std::string callout = dir.file("caller.out");
  pid_t caller = call_e5678(dir, server, callout);
  ASSERT_GT(caller, 0);
  // Served within 150 s of its call; a call that ended without it fails the test at once.
  const std::string evt = e5678_folder(dir);
  ASSERT_TRUE(e5678_served(evt, callout, rig.kesout, 150));
  clock_sleep(1);  // the last file written whole
  strangers.reset();
  ASSERT_TRUE(stopped_cleanly(kes, rig.kesout));
  e2e_stop(caller, SIGTERM, 10);
  e2e_stop(rig.sim, SIGTERM, 10);
  expect_e5678_files(evt, rig.kesout);
}

}  // namespace
