// fdwait on pipes, with writers and signals from other threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fdwait.h"
#include "testkit/testkit.h"

namespace {

struct Pipe {
  int rd = -1, wr = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      rd = fds[0];
      wr = fds[1];
    }
  }
  ~Pipe() {
    if (rd >= 0) close(rd);
    if (wr >= 0) close(wr);
  }
  void close_writer() {
    close(wr);
    wr = -1;
  }
};

std::atomic<int> g_signals{0};
void on_signal(int) { g_signals++; }

// Catches SIGUSR1 without SA_RESTART while it lives, so a blocked poll sees EINTR.
class SignalCatcher {
 public:
  SignalCatcher() {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, &old_);
  }
  ~SignalCatcher() { sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_;
};

}  // namespace

TEST(Fdwait, PipeStates) {
  ClockScale scale(0.2, kPausesOnly);  // the test wrote the pipes before it waits
  struct Case {
    const char *name;
    bool write_byte;
    bool close_writer;
    int ms;
    int result;
    double min_wait;  // clock seconds the call must at least take
  } cases[] = {
      {"empty pipe times out", false, false, 100, 0, 0.1},
      {"empty pipe, no wait", false, false, 0, 0, 0},
      {"a byte waiting", true, false, 10000, 1, 0},
      {"a byte waiting, no limit", true, false, -1, 1, 0},
      {"writer closed", false, true, 10000, 1, 0},
  };
  for (const Case &c : cases) {
    Pipe p;
    ASSERT_GE(p.rd, 0);
    if (c.write_byte) {
      ASSERT_EQ(write(p.wr, "x", 1), 1);
    }
    if (c.close_writer) p.close_writer();
    double t0 = clock_monotonic();
    EXPECT_EQ(fdwait(p.rd, c.ms), c.result) << c.name;
    double took = clock_monotonic() - t0;
    EXPECT_GE(took, c.min_wait * 0.99) << c.name;
    if (c.result == 1 && c.ms > 0) {
      EXPECT_LT(took, c.ms / 1000.0) << c.name << ": ended by the limit, not by the pipe";
    }
  }
}

TEST(Fdwait, BadDescriptors) {
  Pipe p;
  int closed = p.rd;
  close(p.rd);
  p.rd = -1;
  for (int fd : {-1, closed}) {
    errno = 0;
    EXPECT_EQ(fdwait(fd, 1000), -1) << fd;
    EXPECT_EQ(errno, EBADF) << fd;
  }
}

TEST(Fdwait, WakesWhenAnotherThreadWrites) {
  Pipe p;
  // Taken before the writer starts its pause, however late this thread runs on after it.
  double t0 = clock_monotonic();
  std::thread writer([&] {
    clock_sleep(0.05);
    EXPECT_EQ(write(p.wr, "x", 1), 1);
  });
  EXPECT_EQ(fdwait(p.rd, -1), 1);
  EXPECT_GE(clock_monotonic() - t0, 0.04);
  writer.join();
}

namespace {

// Real time that leaps ahead once a signal has come.
struct LeapingClock {
  double leap;                    // how far the clock leaps at the first signal
  int signals_before;             // g_signals before the wait
  std::atomic<bool> read{false};  // the wait has read the clock (its deadline is set)
  static double now(void *user) {
    auto *c = static_cast<LeapingClock *>(user);
    c->read = true;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9 +
           (g_signals.load() > c->signals_before ? c->leap : 0);
  }
  static void sleep(double seconds, void *) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

}  // namespace

// A signal in the middle of the wait neither ends it early nor starts the full limit
// again: the wait goes on for the time that is left. The clock is real time that leaps
// ahead at the first signal, leaving half a second of a minute's limit however late the
// signal comes; a wait that started its limit again would last another minute. Signals
// come until the wait ends, so that one finds it in poll() at any pace.
TEST(Fdwait, SignalsDoNotCutTheWaitShort) {
  using namespace std::chrono_literals;
  SignalCatcher catcher;
  pthread_t waiter = pthread_self();
  struct Case {
    const char *name;
    double leap;
    double write_after;  // real seconds after the first signal; negative: nothing is written
    int result;
    double min_wait;  // real seconds the call must at least take
  } cases[] = {
      {"times out at the limit", 59.5, -1, 0, 0.5},
      {"data after the signal", 0, 0.1, 1, 0.1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    LeapingClock clk;
    clk.leap = c.leap;
    clk.signals_before = g_signals.load();
    ClockDriver driver{LeapingClock::now, LeapingClock::now, LeapingClock::sleep, &clk};
    clock_set_driver(&driver);
    std::atomic<bool> done{false};
    std::thread other([&] {
      if (!wait_until([&] { return clk.read.load(); })) return;
      std::this_thread::sleep_for(20ms);
      const auto first = std::chrono::steady_clock::now();
      bool written = false;
      while (!done && std::chrono::steady_clock::now() < first + 20s) {
        pthread_kill(waiter, SIGUSR1);
        std::this_thread::sleep_for(20ms);
        if (!written && c.write_after >= 0 &&
            std::chrono::steady_clock::now() - first >=
                std::chrono::duration<double>(c.write_after)) {
          EXPECT_EQ(write(p.wr, "x", 1), 1);
          written = true;
        }
      }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fdwait(p.rd, 60000), c.result);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    other.join();
    clock_set_driver(nullptr);
    EXPECT_GT(g_signals.load(), clk.signals_before);
    EXPECT_GE(took, c.min_wait * 0.99) << "ended early";
    EXPECT_LT(took, 30.0) << "the limit started again";
  }
}
