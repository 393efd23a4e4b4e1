// kessaro end to end: the server link beside callers that give E5678's banner but are not
// E5678. A banner is a claim and block mode the proof: E5678 of the example file, calling
// with its banner (or with "EVENT DETECTED"), opens beside them and is served on its first
// call, both of its event files saved, while they go on calling again whenever they are
// closed, from an address of their own:
//   - 20 strangers that give its banner and then say nothing;
//   - 1 and 4 strangers that give its banner and answer every console prompt a little
//     inside the link's time-out (10 s), so that none of them is ever silent for as long;
//   - 4 of those while E5678 opens through a line of 240 bytes a second.
//
// The strangers wait by the clock seam; the test waits through it, with bounds that only
// end a run that went wrong.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "kessaro_e2e_kit.h"
#include "testkit/bannercallers.h"
#include "testkit/e2e_process.h"
#include "testkit/paced_relay.h"
#include "testkit/testkit.h"

namespace {

using namespace kes_e2e;

struct BannerCase {
  const char *name;
  int strangers;
  double answer_after;  // 0: they say nothing after the banner
  bool event;           // E5678 calls with "EVENT DETECTED" rather than its banner
  double line_rate;     // bytes a second of E5678's line (0: the loopback itself)
};

void served_beside_banners(const BannerCase &c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  StreamRig rig;
  ASSERT_TRUE(stream_rig(dir, 1 << 26, 100, &rig));
  pid_t kes = -1;
  int server = 0;
  ASSERT_TRUE(start_listening(dir, rig, &kes, &server));
  BannerCallers::Options so;
  so.port = server;
  so.count = c.strangers;
  so.hosts = {"127.0.0.3"};
  so.kind = c.answer_after > 0 ? BannerCallers::PROMPT : BannerCallers::SILENT;
  so.reply_delay = c.answer_after;
  so.model = "Altus Etna";
  auto strangers = std::make_unique<BannerCallers>(so);
  for (double waited = 0; waited < 60 && strangers->banners() < c.strangers; waited += 0.1)
    clock_sleep(0.1);
  ASSERT_GE(strangers->banners(), c.strangers) << read_file(rig.kesout);
  std::unique_ptr<PacedRelay> relay;
  int port = server;
  if (c.line_rate > 0) {
    relay = std::make_unique<PacedRelay>(server, c.line_rate);
    ASSERT_GT(relay->port(), 0);
    port = relay->port();
  }
  std::vector<std::string> args = {ALTUSSIM_BIN, "-dialin", std::to_string(port),
                                   "-serial",    "5678",    "-station",
                                   "E5678",      "-model",  "Etna",
                                   "-events",    "2"};
  if (c.event) {
    args.push_back("-event");
  } else {
    for (const char *a : {"-banner-model", "Altus Etna", "-banner-serial", "5678"})
      args.push_back(a);
  }
  const std::string callout = dir.file("caller.out");
  const pid_t caller = e2e_start(args, dir.path(), callout);
  ASSERT_GT(caller, 0);
  // Served on its first call: a call that ended without it fails the test at once.
  const std::string evt = e5678_folder(dir);
  const double called = clock_monotonic();
  EXPECT_TRUE(e5678_served(evt, callout, rig.kesout, 240));
  printf("%s: E5678 served %.1f s after its call; %d banners of strangers, %d closed\n", c.name,
         clock_monotonic() - called, strangers->banners(), strangers->closed());
  clock_sleep(1);  // the last file written whole
  EXPECT_EQ(e2e_count_text(callout, "altussim: call "), 1) << read_file(callout);
  strangers.reset();
  relay.reset();
  ASSERT_TRUE(stopped_cleanly(kes, rig.kesout));
  e2e_stop(caller, SIGTERM, 10);
  e2e_stop(rig.sim, SIGTERM, 10);
  expect_e5678_files(evt, rig.kesout);
}

TEST(KessaroServerLinkBanner, ADataloggerIsServedBesideSilentStrangersGivingItsBanner) {
  served_beside_banners({"20 silent strangers giving its banner", 20, 0, false, 0});
}

// Minutes of its own: a ctest entry apart (see CMakeLists.txt).
TEST(KessaroServerLinkBanner, ADataloggerIsServedBesideStrangersAnsweringInsideTheTimeout) {
  const BannerCase cases[] = {
      {"1 stranger answering 8 s late", 1, 8, false, 0},
      {"4 strangers answering 8 s late", 4, 8, false, 0},
      {"4 strangers answering 8 s late, E5678 calling with EVENT DETECTED", 4, 8, true, 0},
  };
  for (const auto &c : cases) served_beside_banners(c);
}

TEST(KessaroServerLinkBanner, ADataloggerOnASlowLineIsServedBesideStrangersAnswering) {
  served_beside_banners(
      {"4 strangers answering 8 s late, E5678 on a line of 240 B/s", 4, 8, false, 240});
}

}  // namespace
