// kessaro end to end through an orderly restart: altussim streams one datalogger (three
// channels) over a TCP-client link, kessaro acquires it into a real ring file with the
// example parameter file and a state file, is stopped by SIGTERM while the stream runs and
// started again on its state file after an outage far shorter than the simulator's resend
// buffer. The second run keeps the datalogger's counters and fetches what the outage left
// in the datalogger: every sample from the first on once, none twice.
//
// The children run at real speed; the test waits for them through the clock seam, with
// bounds that only end a run that went wrong.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kessaro_e2e_kit.h"
#include "testkit/e2e_process.h"
#include "testkit/testkit.h"

namespace {

using namespace kes_e2e;

TEST(KessaroEndToEnd, AnOrderlyRestartKeepsTheCountersAndLosesNothing) {
  TempDir dir;
  StreamRig rig;
  ASSERT_TRUE(stream_rig(dir, 1 << 26, 3000, &rig));
  const std::string &ring = rig.ring, &simout = rig.simout, &kesout = rig.kesout;
  const std::vector<std::string> &kessaro = rig.kessaro;
  const pid_t sim = rig.sim;
  const std::map<std::string, int> streams = {{"HHZ", 0}, {"HHN", 1}, {"HHE", 2}};

  pid_t kes = e2e_start(kessaro, dir.path(), kesout);
  ASSERT_GT(kes, 0);
  ASSERT_TRUE(e2e_wait_text(simout, "unit 0: streaming on connection 1", 1, 90))
      << read_file(simout) << read_file(kesout);
  clock_sleep(5);
  ASSERT_TRUE(stopped_cleanly(kes, kesout));
  long first_run_end = -1;
  {
    std::map<std::string, Channel> r = read_channels(ring, streams, "1234");
    ASSERT_TRUE(r.count("HHZ")) << read_file(kesout);
    first_run_end = r["HHZ"].seen.rbegin()->first;
  }

  // An outage of a few seconds, then the second run until its stream has run a while.
  clock_sleep(3);
  kes = e2e_start(kessaro, dir.path(), kesout);
  ASSERT_GT(kes, 0);
  ASSERT_TRUE(e2e_wait_text(simout, "unit 0: streaming on connection 2", 1, 90))
      << read_file(simout) << read_file(kesout);
  clock_sleep(3);
  ASSERT_TRUE(stopped_cleanly(kes, kesout));
  e2e_stop(sim, SIGTERM, 10);

  std::string log;
  std::map<std::string, Channel> r = read_channels(ring, streams, "1234", &log);
  size_t resets = 0;
  for (size_t at = log.find("resetting counters"); at != std::string::npos;
       at = log.find("resetting counters", at + 1))
    resets++;
  EXPECT_EQ(resets, 1u) << log;  // the first start only
  EXPECT_EQ(e2e_count_text(simout, "counters reset"), 1) << read_file(simout);
  for (const auto &[name, index] : streams) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(r.count(name)) << log;
    const Channel &ch = r[name];
    EXPECT_EQ(ch.wrong, 0);
    long gaps = 0, twice = 0, expect = 0;
    for (const auto &[k, n] : ch.seen) {
      gaps += k != expect;
      twice += n > 1;
      expect = k + 1;
    }
    EXPECT_EQ(ch.seen.begin()->first, 0);
    EXPECT_EQ(gaps, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_GT(ch.seen.rbegin()->first, first_run_end);  // the second run brought more
  }
}

}  // namespace
