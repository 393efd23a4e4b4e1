// Tests of the time, signal-name, signal-wait and timer functions.
#include "support/stdtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "testkit/testkit.h"

namespace {

TEST(StdTime, NowReadsTheClockSeam) {
  struct Driven {
    double t = 1234567890.25;
  } driven;
  // Both read callbacks return the same field and the sleep callback adds to it, so
  // clock_sleep(2.5) moves 1234567890.25 to 1234567892.75 without any real wait.
  ClockDriver driver{[](void *u) { return static_cast<Driven *>(u)->t; },
                     [](void *u) { return static_cast<Driven *>(u)->t; },
                     [](double s, void *u) { static_cast<Driven *>(u)->t += s; }, &driven};
  clock_set_driver(&driver);
  EXPECT_EQ(std_now(), 1234567890.25);
  clock_sleep(2.5);
  EXPECT_EQ(now_(), 1234567892.75);
  // With the driver cleared, the seam reads the system clock again, which the comparison with
  // gettimeofday checks to within a second.
  clock_set_driver(nullptr);

  timeval tv;
  gettimeofday(&tv, nullptr);
  EXPECT_NEAR(std_now(), (double)tv.tv_sec + tv.tv_usec / 1e6, 1.0);
}

TEST(StdTime, SignalNamesAndNumbers) {
  struct Case {
    const char *name;
    int number;  // -1: not a name
  } names[] = {{"SIGTERM", 15}, {"TERM", 15}, {"sigterm", -1}, {"Term", -1},    {"IOT", 6},
               {"ABRT", 6},     {"CLD", 17},  {"SIGCHLD", 17}, {"SIGKILL", -1}, {"SIG", -1},
               {"sigTERM", -1}, {"XFSZ", 25}, {"SYS", 31},     {"BUS", 7},      {"", -1}};
  for (const Case &c : names) {
    // n is checked only for names that resolve; a refused name is judged by its -1 result alone.
    int n = -99;
    EXPECT_EQ(str2sig(c.name, &n), c.number < 0 ? -1 : 0) << c.name;
    if (c.number >= 0) {
      EXPECT_EQ(n, c.number) << c.name;
    }
  }

  struct Back {
    int number;
    const char *name;  // none: not in the table
  } numbers[] = {{6, "SIGIOT"}, {17, "SIGCLD"}, {1, "SIGHUP"}, {26, "SIGVTALRM"},
                 {9, nullptr},  {0, nullptr},   {64, nullptr}};
  for (const Back &b : numbers) {
    // The buffer is preset so that a number outside the table is shown to leave it untouched as
    // well as to return -1.
    char name[SIG2STR_MAX] = "unchanged";
    EXPECT_EQ(sig2str(b.number, name), b.name ? 0 : -1) << b.number;
    EXPECT_STREQ(name, b.name ? b.name : "unchanged") << b.number;
  }

  // Every row names its own number back through the table.
  ASSERT_EQ(Nsig, 30);
  // Each of the Nsig rows of Siglist must resolve by its own name to its own number, so aliases
  // listed in the table cannot map to another row's number.
  for (int k = 0; k < Nsig; ++k) {
    int n = 0;
    EXPECT_EQ(str2sig(Siglist[k].name, &n), 0);
    EXPECT_EQ(n, Siglist[k].sig) << Siglist[k].name;
  }
}

TEST(StdTime, SigwaitReturnsThePendingSignal) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  // SIGUSR2 is blocked before raise, so it stays pending instead of taking its default action,
  // which ends the process; std_sigwait then takes it from the pending set.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  raise(SIGUSR2);
  EXPECT_EQ(std_sigwait(&set), SIGUSR2);
  // Restores the mask held before the test.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

std::atomic<int> g_alarms{0};
void on_alarm(int) { g_alarms.fetch_add(1); }

// A zeroed itimerval stops ITIMER_REAL, and SIGALRM goes back to its default, so on_alarm counts
// no alarm after the test.
void disarm() {
  itimerval zero{};
  setitimer(ITIMER_REAL, &zero, nullptr);
  signal(SIGALRM, SIG_DFL);
}

// Waits (at most two seconds of real time) for the alarm handler to run.
bool alarm_arrives() {
  // Dividing by the scale turns the real-time bound into clock time: at scale 0.01 the bound is
  // 200 clock seconds and each look sleeps 0.1 clock seconds.
  const double scale = clock_get_scale();
  const double end = clock_monotonic() + 2.0 / scale;
  while (g_alarms.load() == 0 && clock_monotonic() < end) clock_sleep(0.001 / scale);
  return g_alarms.load() > 0;
}

TEST(StdTime, SetTimerArmsOneShotForWholeAndFractionalSeconds) {
  ASSERT_EQ(std_set_timer(on_alarm, 2.5), 0);
  itimerval now{};
  ASSERT_EQ(getitimer(ITIMER_REAL, &now), 0);
  // The timer is read and disarmed at once, so the 2.5 s alarm never fires in a later test; a zero
  // interval shows it was armed for one shot.
  disarm();
  double left = now.it_value.tv_sec + now.it_value.tv_usec / 1e6;
  EXPECT_GT(left, 2.4);
  EXPECT_LE(left, 2.5);
  EXPECT_EQ(now.it_interval.tv_sec, 0);
  EXPECT_EQ(now.it_interval.tv_usec, 0);
}

TEST(StdTime, SetTimerFiresTheHandlerEvenBelowAMicrosecond) {
  // A zero timer value would disarm the timer; these must still fire.
  for (double seconds : {0.0, 1e-7, 0.02}) {
    g_alarms = 0;
    ASSERT_EQ(std_set_timer(on_alarm, seconds), 0) << seconds;
    EXPECT_TRUE(alarm_arrives()) << seconds;
    disarm();
  }
}

TEST(StdTime, SetTimerRunsOnScaledClockTime) {
  // At scale 0.01 a 30 s clock timer arms ITIMER_REAL for 0.3 s of real time, so tv_sec reads 0
  // rather than 30.
  ClockScale fast(0.01, 200);  // the alarm, awaited 2 s of real time
  g_alarms = 0;
  ASSERT_EQ(std_set_timer(on_alarm, 30.0), 0);  // 0.3 s of real time
  itimerval now{};
  getitimer(ITIMER_REAL, &now);
  EXPECT_EQ(now.it_value.tv_sec, 0);
  EXPECT_TRUE(alarm_arrives());
  disarm();
}

TEST(StdTime, IgnoreSigpipeSetsIgnoreWithRestart) {
  struct sigaction old {};
  // The old disposition is saved and put back, so later tests keep the process's own handling of
  // SIGPIPE.
  sigaction(SIGPIPE, nullptr, &old);
  ignoreSIGPIPE();
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  EXPECT_TRUE(now.sa_flags & SA_RESTART);
  sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
