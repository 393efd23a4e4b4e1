#include "base/clock.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <thread>

#include "testkit/testkit.h"

namespace {
double real_elapsed(void (*fn)()) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
// The clock's advance over what `fn` takes, with the real time it took in *real. The clock
// is read first and last, so the advance is at least real/scale at the pace that runs,
// however slowly `fn` went.
double pace_over(double *real, const std::function<void()> &fn) {
  double c0 = clock_monotonic();
  auto t0 = std::chrono::steady_clock::now();
  fn();
  *real = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return clock_monotonic() - c0;
}
}  // namespace

TEST(Clock, ScaledSleepIsShortAndClocksKeepMeaning) {
  ClockScale scale(0.001, kPausesOnly);  // the test's own pause
  double mono0 = clock_monotonic();
  double wall0 = clock_now();
  double real = real_elapsed([] { clock_sleep(60.0); });
  // 60 ms of real time; the bound is the unscaled sleep's own length, which only a sleep
  // that ignores the scale reaches.
  EXPECT_LT(real, 60.0);
  EXPECT_GE(clock_monotonic() - mono0, 60.0 - 1e-3);
  EXPECT_GE(clock_now() - wall0, 60.0 - 1e-3);
  EXPECT_DOUBLE_EQ(clock_real_seconds(3.0), 0.003);
  EXPECT_EQ(clock_real_ms(1000), 1);
  EXPECT_EQ(clock_real_ms(-1), -1);
}

// The tests' scaled clock says which of its waits are on real input or output: one named
// below the floor, or none named, fails the test that asks for it; a nested scale gives
// back the one it found.
TEST(Clock, TestScaleRefusesWaitsBelowTheFloorAndNests) {
  EXPECT_NONFATAL_FAILURE({ ClockScale fast(0.01, 5); },
                          "lasts 0.05 s of real time, below the 1 s");
  EXPECT_NONFATAL_FAILURE({ ClockScale fast(0.01, 0); }, "or declare kPausesOnly");
  EXPECT_NONFATAL_FAILURE({ ClockWatch fast(0.01, 5); }, "give it 100 s, or run the clock at 0.2");
  { ClockScale fast(0.01, 100); }  // a real second
  ClockScale outer(0.1, kPausesOnly);
  {
    ClockScale inner(0.01, kPausesOnly);
    EXPECT_DOUBLE_EQ(clock_get_scale(), 0.01);
  }
  EXPECT_DOUBLE_EQ(clock_get_scale(), 0.1);
}

// A scale made while a watch runs sets the watch's whole pace: its clock reads and pauses
// with the real waits, and the watch's own pace comes back at its end. One watch at a time.
TEST(Clock, ScaleInsideAWatchSetsItsWholePace) {
  ClockWatch watch(0.1, kPausesOnly);
  double real = 0;
  {
    ClockScale inner(0.001, kPausesOnly);
    EXPECT_DOUBLE_EQ(clock_real_seconds(10.0), 0.01);
    double advance = pace_over(&real, [] { clock_sleep(10.0); });
    EXPECT_GE(advance, real / 0.001 * (1 - 1e-6)) << "clock reads at the watch's own pace";
    EXPECT_GE(advance, 10.0 - 1e-3);
  }
  EXPECT_EQ(watch.sleeps(10.0), 1);
  EXPECT_DOUBLE_EQ(clock_get_scale(), 0.1);
  double advance = pace_over(&real, [] { clock_sleep(0.5); });
  EXPECT_GE(advance, real / 0.1 * (1 - 1e-6));
  EXPECT_NONFATAL_FAILURE({ ClockWatch second(0.1, kPausesOnly); }, "one at a time");
}

// A held pause keeps its thread until it is let go: a thread stuck where nothing of the
// program can reach it.
TEST(Clock, WatchHoldsAPauseUntilReleased) {
  ClockWatch watch(0.01, kPausesOnly);  // the sleeper's pause alone
  watch.hold(5.0);
  std::atomic<bool> back{false};
  std::thread sleeper([&] {
    clock_sleep(5.0);
    back = true;
  });
  ASSERT_TRUE(watch.wait_sleeps(5.0, 0));
  clock_sleep(1.0);  // another length is not held
  EXPECT_FALSE(back.load()) << "a held pause returned";
  watch.release();
  EXPECT_TRUE(wait_until([&] { return back.load(); }));
  sleeper.join();
}

TEST(Clock, UnscaledClocksAreTheSystemOnes) {
  EXPECT_NEAR(clock_now(), (double)time(nullptr), 2.0);
  EXPECT_EQ(clock_real_ms(250), 250);
  double real = real_elapsed([] { clock_sleep(0.02); });
  EXPECT_GE(real, 0.019);
  clock_sleep(-1);  // nothing
}

TEST(Clock, ScaleChangesDoNotMakeTimeGoBack) {
  double m0 = clock_monotonic();
  {
    ClockScale scale(0.001, kPausesOnly);
    clock_sleep(5.0);
  }
  double m1 = clock_monotonic();
  EXPECT_GE(m1, m0);
}

TEST(Clock, DriverReplacesTheClocks) {
  struct Driven {
    double t = 1000.0;
  } driven;
  ClockDriver d{[](void *u) { return static_cast<Driven *>(u)->t; },
                [](void *u) { return static_cast<Driven *>(u)->t; },
                [](double s, void *u) { static_cast<Driven *>(u)->t += s; }, &driven};
  clock_set_driver(&d);
  clock_sleep(3600);
  EXPECT_DOUBLE_EQ(clock_now(), 4600.0);
  EXPECT_DOUBLE_EQ(clock_monotonic(), 4600.0);
  clock_set_driver(nullptr);
  EXPECT_GT(clock_now(), 1e9);
}

TEST(Clock, TimespecOfSeconds) {
  struct Case {
    double seconds;
    time_t sec;
    long nsec;
  } cases[] = {
      {0, 0, 0},
      {-1.5, 0, 0},
      {NAN, 0, 0},
      {1.25, 1, 250000000},
      {2.0, 2, 0},
      {0.3, 0, 300000000},
      {1e-9, 0, 1},          // rounded, not cut
      {0.9999999999, 1, 0},  // carried into seconds
      {4e9, 4000000000, 0},  // past 2038 on 32-bit too
  };
  for (const Case &c : cases) {
    timespec ts = clock_timespec(c.seconds);
    EXPECT_EQ(ts.tv_sec, c.sec) << c.seconds;
    EXPECT_EQ(ts.tv_nsec, c.nsec) << c.seconds;
  }
  timespec before{};
  clock_gettime(CLOCK_REALTIME, &before);
  timespec until = clock_realtime_after(2.5);
  double gap = (double)(until.tv_sec - before.tv_sec) + (until.tv_nsec - before.tv_nsec) / 1e9;
  EXPECT_GE(gap, 2.5);
  EXPECT_LT(gap, 3.5);
  EXPECT_LT(until.tv_nsec, 1000000000L);
}
