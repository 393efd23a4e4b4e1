// testkit.h - small fixtures shared by the tests: error-log capture, fatal-exit trap,
// temporary directories and the clock scale.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/threadstart.h"

// Collects every line the error log prints while it lives.
class ElogCapture {
 public:
  ElogCapture();
  ~ElogCapture();
  ElogCapture(const ElogCapture &) = delete;
  ElogCapture &operator=(const ElogCapture &) = delete;
  std::vector<std::string> lines() const;
  std::string text() const;  // all lines joined
  bool contains(const std::string &needle) const;
  void clear();
};

// Thrown in place of the process exit of elog_die and elog_fault while an ElogExitTrap
// lives.
struct ElogExit {
  int status;
};
class ElogExitTrap {
 public:
  ElogExitTrap();
  ~ElogExitTrap();
};

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // Writes `text` to name in the directory and returns its path.
  std::string write(const std::string &name, const std::string &text) const;

 private:
  std::string path_;
};

// The least real time a test lets a wait on real input or output last under a scaled
// clock: a time-out on a socket, pipe or pseudo-terminal, an answer awaited from another
// thread, a stop that waits for threads to end. An emulated program on a loaded machine
// may go this long without its turn; a wait shorter than this ends early now and then, and
// a test that counts on it fails by the machine's pace.
constexpr double kRealWaitFloor = 1.0;

// Which waits of a scaled clock are on real input or output: every ClockScale and
// ClockWatch says it, in one of two forms.
//  - (scale, io_wait): a rig under which a thread, a simulator, a ring or another process
//    may answer, or a socket, pipe or pseudo-terminal be written by another party, while
//    the test waits. `io_wait` is the shortest time-out, in clock seconds, within which the
//    test counts on such an answer (HUGE_VAL when it counts on none within a limit); a
//    scale that would make it last less than kRealWaitFloor of real time, or none named,
//    fails the test, naming what would do.
//  - (scale, kPausesOnly): nothing answers under it: every scaled wait is a pause, or a
//    time-out that nothing can end early. A comment beside it says why.
// So `grep -rn kPausesOnly tests` lists every rig that claims to wait on nothing real, and
// every other scaled clock names its shortest real wait.
struct PausesOnly {
  explicit constexpr PausesOnly() = default;
};
inline constexpr PausesOnly kPausesOnly{};

// Runs clock time faster (scale 0.01: a 1 s pause takes 10 ms) while it lives, and puts
// back the scale it found. Made while a ClockWatch runs, it changes the watch's pace whole
// (its pauses, its clock reads and the real waits) until it ends.
class ClockScale {
 public:
  ClockScale(double scale, double io_wait);
  ClockScale(double scale, PausesOnly);
  ~ClockScale();
  ClockScale(const ClockScale &) = delete;
  ClockScale &operator=(const ClockScale &) = delete;

 private:
  double old_scale_;
  void *watch_;  // the watch whose pace it set, or none
};

// A clock that stands where the test puts it: wall and monotonic time are `now`, and a
// pause moves it on by its length. Installed as the clock driver while it lives. Waits on
// real input or output keep the real pace of the scale (ClockScale) that runs.
class DrivenClock {
 public:
  explicit DrivenClock(double start = 0);
  ~DrivenClock();
  DrivenClock(const DrivenClock &) = delete;
  DrivenClock &operator=(const DrivenClock &) = delete;
  double now;

 private:
  ClockDriver driver_{};
};

// Clock time run faster as with ClockScale (the same two forms), with every clock_sleep
// counted by its length, so that a test can wait until a thread has begun a pause (a worker
// gone idle, a retry after a failure) instead of sleeping itself. Restores the scale it
// found and removes its clock driver at the end; one at a time (a second fails the test).
class ClockWatch {
 public:
  ClockWatch(double scale, double io_wait);
  ClockWatch(double scale, PausesOnly);
  ~ClockWatch();
  ClockWatch(const ClockWatch &) = delete;
  ClockWatch &operator=(const ClockWatch &) = delete;
  // How many sleeps of exactly `seconds` have begun so far; with no length, of any.
  int sleeps(double seconds);
  int sleeps();
  // Waits (at most a minute of real time) until more than `count` sleeps of `seconds`
  // have begun; false when they did not.
  bool wait_sleeps(double seconds, int count);
  // From now on a sleep of exactly `seconds` is counted and then held: it returns when
  // release() is called or the watch ends. A thread held so stands for one stuck where
  // nothing of the program can end its wait.
  void hold(double seconds);
  void release();

  struct State;

 private:
  void start(double scale);
  State *state_;
  double old_scale_;
};

// Waits, at most `seconds` of real time, until `done` returns true (asked every
// millisecond); false when it never did. For a test that waits on another thread: it
// asserts the result and prints what the threads logged, never sleeps and then asserts.
bool wait_until(const std::function<bool()> &done, double seconds = 60);

std::string read_file(const std::string &path);

// The "cmdtime" line of a hand-written command text: the clock's time now, to the
// microsecond, so that two commands of one "sequence" are two commands.
std::string cmdtime_line();

// The messages registered on this thread (elog_log) since `mark` (elog_mark; 0: all),
// one per entry, dropped from the register.
std::vector<std::string> take_registered_list(int mark = 0);
// The same joined into one text.
std::string take_registered(int mark = 0);

// Runs `fn` on a thread started like the programs' threads of `kind` (its configured stack
// behind a guard page) and returns the deepest stack use it reached, in bytes; an overflow
// hits the guard page and ends the test. -1 when the use cannot be measured.
long run_on_thread_stack(ThreadKind kind, const std::function<void()> &fn);
