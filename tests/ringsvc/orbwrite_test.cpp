// Tests of the writer's puts that wait out a ring refusing packets, on two real rings.
#include "ringsvc/orbwrite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/elog.h"
#include "ring/orb.h"
#include "testkit/ring_read.h"
#include "testkit/testkit.h"

namespace {

// Rings A (0) and B (1), each with a writer and a reader connection, and a writer record
// whose stalls are past after 10 s.
class OrbWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; i++) {
      path[i] = dir.file(i == 0 ? "A.ring" : "B.ring");
      ASSERT_EQ(orbcreate(path[i].c_str(), 1 << 20), 0);
      wr[i] = orbopen(path[i].c_str(), "w");
      rd[i] = orbopen(path[i].c_str(), "r");
      ASSERT_GE(wr[i], 0);
      ASSERT_GE(rd[i], 0);
    }
    w.drop_after = 10;
  }
  void TearDown() override {
    orbfault_reset();
    for (int i = 0; i < 2; i++) {
      orbclose(wr[i]);
      orbclose(rd[i]);
    }
    elog_clear_register(0);
  }
  int put(int ring, const std::string &srcname, OrbWriteKind kind) {
    return orbwrite_put(&w, wr[ring], srcname.c_str(), clock_now(), "x", 1, kind);
  }
  // The source names of the packets ring `ring` took since the last call, those that
  // begin with `prefix`.
  std::vector<std::string> taken(int ring, const std::string &prefix) {
    std::vector<std::string> out;
    for (const RingPacket &p : ring_take(rd[ring]))
      if (p.srcname.compare(0, prefix.size(), prefix) == 0) out.push_back(p.srcname);
    return out;
  }
  static std::vector<std::string> names(const std::string &prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; i++) out.push_back(prefix + std::to_string(i));
    return out;
  }

  TempDir dir;
  std::string path[2];
  int wr[2] = {-1, -1}, rd[2] = {-1, -1};
  OrbWrite w;
};

// Ring A is cut, or refuses its next 40 puts, while both rings get a waveform, a log and
// a status packet a second, with the writer's retry once a second. Ring B takes every one
// of its packets on time: A's stall is A's alone (B's puts neither end nor restart it), A's
// waveform packets are dropped once its stall is past the limit, and its log packets are
// kept, in order, and written once it takes packets again. Every line about the stall
// names ring A.
TEST_F(OrbWriteTest, EachRingStallsAloneAndTheOtherLosesNothing) {
  struct Case {
    const char *what;
    bool cut;
    int refusals;  // of A's puts, when not cut
  } cases[] = {
      {"ring A refuses 40 puts", false, 40}, {"ring A cut", true, 0},  // for good: the last case
  };
  const int rounds = 40;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    orbwrite_reset(&w);
    DrivenClock clock(1.7e9);
    ElogCapture cap;
    taken(0, "");
    taken(1, "");
    int again = -1;  // a second connection to ring A
    if (c.cut) {
      again = orbopen(path[0].c_str(), "w");
      ASSERT_GE(again, 0);
      ASSERT_EQ(truncate(path[0].c_str(), 4096), 0);
    } else {
      orbfault_fail_on(ORBFAULT_PUT, wr[0], c.refusals);
    }
    int kept = 0;
    for (int i = 0; i < rounds; i++) {
      const std::string n = std::to_string(i);
      put(0, "A/wf/" + n, ORBWRITE_WAVEFORM);
      if (put(0, "A/log/" + n, ORBWRITE_KEEP) == ORBWRITE_KEPT) kept++;
      EXPECT_EQ(put(1, "B/wf/" + n, ORBWRITE_WAVEFORM), ORBWRITE_TAKEN);
      EXPECT_EQ(put(1, "B/log/" + n, ORBWRITE_KEEP), ORBWRITE_TAKEN);
      EXPECT_EQ(put(1, "B/st/" + n, ORBWRITE_ONCE), ORBWRITE_TAKEN);
      EXPECT_FALSE(orbwrite_stalled(&w, wr[1]));
      clock_sleep(1.0);
      orbwrite_retry(&w, 0);
    }
    EXPECT_GT(kept, 0) << "A's log packets were kept while its stall was past the limit";
    std::vector<std::string> b = taken(1, "");
    std::vector<std::string> want;
    for (int i = 0; i < rounds; i++)
      for (const char *kind : {"B/wf/", "B/log/", "B/st/"})
        want.push_back(kind + std::to_string(i));
    EXPECT_EQ(b, want) << "ring B lost nothing";
    for (const std::string &line : cap.lines()) {
      if (line.find("orbwrite") == std::string::npos) continue;
      EXPECT_NE(line.find("ring '" + path[0] + "'"), std::string::npos) << line;
    }
    EXPECT_FALSE(cap.contains(path[1])) << cap.text();
    EXPECT_TRUE(cap.contains("waveform packets for ring '" + path[0] +
                             "' dropped while it refused everything"))
        << cap.text();
    EXPECT_TRUE(cap.contains("ring '" + path[0] + "' has refused every put for more than 10 s"))
        << cap.text();
    if (c.cut) {
      EXPECT_TRUE(orbwrite_stalled(&w, wr[0]));
      EXPECT_FALSE(cap.contains("' takes packets again")) << cap.text();
      // Another connection to the cut ring is the same ring: its log packets wait at once.
      EXPECT_TRUE(orbwrite_stalled(&w, again));
      EXPECT_EQ(orbwrite_put(&w, again, "A/log/late", clock_now(), "x", 1, ORBWRITE_KEEP),
                ORBWRITE_KEPT);
      orbclose(again);
      // A shutdown that gives up on the ring drops what it kept, with one line.
      w.give_up = [](void *, const char *, int, double *) { return 1; };
      EXPECT_EQ(orbwrite_retry(&w, 1), 0);
      w.give_up = nullptr;
      EXPECT_TRUE(cap.contains("orbwrite_retry: ring '" + path[0] + "' still refuses: " +
                               std::to_string(kept + 1) + " kept packets given up"))
          << cap.text();
      continue;
    }
    EXPECT_FALSE(orbwrite_stalled(&w, wr[0]));
    EXPECT_EQ(orbwrite_retry(&w, 1), 0);
    EXPECT_EQ(taken(0, "A/log/"), names("A/log/", 0, rounds)) << "every log packet, in order";
    EXPECT_TRUE(cap.contains("ring '" + path[0] + "' takes packets again")) << cap.text();
  }
}

}  // namespace
