#include "testkit/testkit.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "base/elog.h"

namespace {
std::mutex g_mutex;
std::vector<std::string> g_lines;

void sink(const std::string &line, void *) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.push_back(line);
}

void throw_exit(int status) { throw ElogExit{status}; }
}  // namespace

ElogCapture::ElogCapture() {
  clear();
  elog_clear_register(0);
  elog_set_sink(sink, nullptr);
}
ElogCapture::~ElogCapture() { elog_set_sink(nullptr, nullptr); }
std::vector<std::string> ElogCapture::lines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}
std::string ElogCapture::text() const {
  std::string out;
  for (const auto &l : lines()) out += l;
  return out;
}
bool ElogCapture::contains(const std::string &needle) const {
  return text().find(needle) != std::string::npos;
}
void ElogCapture::clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

ElogExitTrap::ElogExitTrap() { elog_set_exit_hook(throw_exit); }
ElogExitTrap::~ElogExitTrap() { elog_set_exit_hook(nullptr); }

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vantrel-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}
std::string TempDir::write(const std::string &name, const std::string &text) const {
  std::string p = file(name);
  std::ofstream out(p, std::ios::binary);
  out << text;
  return p;
}

namespace {
// The driven clock's time is read by threads of the code under test while a pause on
// another thread moves it on: both go through this lock (32-bit ARM has no lock-free
// 8-byte atomics).
std::mutex g_driven_mutex;
}  // namespace

DrivenClock::DrivenClock(double start) : now(start) {
  driver_.now = [](void *u) {
    std::lock_guard<std::mutex> g(g_driven_mutex);
    return static_cast<DrivenClock *>(u)->now;
  };
  driver_.monotonic = driver_.now;
  driver_.sleep = [](double s, void *u) {
    std::lock_guard<std::mutex> g(g_driven_mutex);
    static_cast<DrivenClock *>(u)->now += s;
  };
  driver_.user = this;
  clock_set_driver(&driver_);
}

DrivenClock::~DrivenClock() { clock_set_driver(nullptr); }

namespace {

// Fails the test when a wait of `io_wait` clock seconds on real input or output would last
// less than the floor at `scale`, or when none is named.
void check_floor(const char *who, double scale, double io_wait) {
  char text[400];
  if (!(io_wait > 0)) {
    snprintf(text, sizeof text,
             "%s(%g, %g): name the shortest wait on real input or output in clock seconds, "
             "or declare kPausesOnly when every wait under the scale is a pause",
             who, scale, io_wait);
    ADD_FAILURE() << text;
    return;
  }
  if (io_wait * scale >= kRealWaitFloor * (1 - 1e-9)) return;
  snprintf(text, sizeof text,
           "%s(%g): a wait on real input or output of %g s of clock time lasts %g s of real "
           "time, below the %g s a loaded machine needs: give it %g s, or run the clock at %g",
           who, scale, io_wait, io_wait * scale, kRealWaitFloor, kRealWaitFloor / scale,
           kRealWaitFloor / io_wait);
  ADD_FAILURE() << text;
}

double real_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

}  // namespace

struct ClockWatch::State {
  // The pace: changed by a ClockScale made while the watch runs.
  std::mutex time_mutex;
  double scale = 1;
  double real_mono0 = 0;        // the real monotonic clock when the pace was last set
  double mono0 = 0, wall0 = 0;  // the seam's clocks then
  // The sleeps.
  std::mutex mutex;
  std::condition_variable began, released;
  std::map<double, int> counts;  // sleeps begun, by length
  int total = 0;                 // sleeps begun, of any length
  double held = std::nan("");    // the length of the sleeps held, or none
  ClockDriver driver{};

  // The seam's clocks at the pace set last.
  void clocks(double *mono, double *wall) {
    std::lock_guard<std::mutex> lock(time_mutex);
    double passed = (real_clock(CLOCK_MONOTONIC) - real_mono0) / scale;
    if (mono) *mono = mono0 + passed;
    if (wall) *wall = wall0 + passed;
  }
  void set_scale(double s) {
    double mono, wall;
    clocks(&mono, &wall);
    std::lock_guard<std::mutex> lock(time_mutex);
    real_mono0 = real_clock(CLOCK_MONOTONIC);
    mono0 = mono;
    wall0 = wall;
    scale = s;
  }
  double pace() {
    std::lock_guard<std::mutex> lock(time_mutex);
    return scale;
  }
};

namespace {

// The watch that runs, if any.
std::mutex g_watch_mutex;
ClockWatch::State *g_watch = nullptr;

// Sets the scale of the seam and of the watch that runs; the watch it set, or none.
ClockWatch::State *set_pace(double scale) {
  std::lock_guard<std::mutex> lock(g_watch_mutex);
  if (g_watch) g_watch->set_scale(scale);
  clock_set_scale(scale);
  return g_watch;
}

double watch_monotonic(void *user) {
  double mono;
  static_cast<ClockWatch::State *>(user)->clocks(&mono, nullptr);
  return mono;
}

double watch_now(void *user) {
  double wall;
  static_cast<ClockWatch::State *>(user)->clocks(nullptr, &wall);
  return wall;
}

void watch_sleep(double seconds, void *user) {
  auto *s = static_cast<ClockWatch::State *>(user);
  {
    std::unique_lock<std::mutex> lock(s->mutex);
    s->counts[seconds]++;
    s->total++;
    s->began.notify_all();
    s->released.wait(lock, [&] { return !(s->held == seconds); });
  }
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds * s->pace()));
}

}  // namespace

ClockScale::ClockScale(double scale, double io_wait) : old_scale_(clock_get_scale()) {
  check_floor("ClockScale", scale, io_wait);
  watch_ = set_pace(scale);
}
ClockScale::ClockScale(double scale, PausesOnly)
    : old_scale_(clock_get_scale()), watch_(set_pace(scale)) {}
ClockScale::~ClockScale() {
  std::lock_guard<std::mutex> lock(g_watch_mutex);
  if (watch_ != nullptr && watch_ == g_watch) g_watch->set_scale(old_scale_);
  clock_set_scale(old_scale_);
}

ClockWatch::ClockWatch(double scale, double io_wait)
    : state_(new State), old_scale_(clock_get_scale()) {
  check_floor("ClockWatch", scale, io_wait);
  start(scale);
}
ClockWatch::ClockWatch(double scale, PausesOnly)
    : state_(new State), old_scale_(clock_get_scale()) {
  start(scale);
}

void ClockWatch::start(double scale) {
  state_->scale = scale;
  state_->real_mono0 = real_clock(CLOCK_MONOTONIC);
  state_->mono0 = clock_monotonic();
  state_->wall0 = clock_now();
  state_->driver = {watch_now, watch_monotonic, watch_sleep, state_};
  std::lock_guard<std::mutex> lock(g_watch_mutex);
  if (g_watch != nullptr) ADD_FAILURE() << "ClockWatch: another ClockWatch runs; one at a time";
  g_watch = state_;
  clock_set_scale(scale);  // for the waits measured with clock_real_seconds
  clock_set_driver(&state_->driver);
}

ClockWatch::~ClockWatch() {
  release();
  {
    std::lock_guard<std::mutex> lock(g_watch_mutex);
    if (g_watch == state_) g_watch = nullptr;
    clock_set_driver(nullptr);
    clock_set_scale(old_scale_);
  }
  // A thread of the code under test may have read the driver just before and still be in
  // one of its calls: the state stays (reachable), so that the call ends on valid memory.
  static std::vector<State *> &retired = *new std::vector<State *>;
  static std::mutex retired_mutex;
  std::lock_guard<std::mutex> lock(retired_mutex);
  retired.push_back(state_);
}

int ClockWatch::sleeps(double seconds) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->counts.find(seconds);
  return it == state_->counts.end() ? 0 : it->second;
}

int ClockWatch::sleeps() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->total;
}

bool ClockWatch::wait_sleeps(double seconds, int count) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->began.wait_for(lock, std::chrono::seconds(60),
                                [&] { return state_->counts[seconds] > count; });
}

void ClockWatch::hold(double seconds) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->held = seconds;
}

void ClockWatch::release() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->held = std::nan("");
  }
  state_->released.notify_all();
}

bool wait_until(const std::function<bool()> &done, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> take_registered_list(int mark) {
  Elog_msg *list = nullptr;
  int n = elog_query(2, mark, &list);
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    out.push_back(list[i].msg);
    elog_free_msg(&list[i]);
  }
  free(list);
  return out;
}

std::string take_registered(int mark) {
  std::string out;
  for (const std::string &m : take_registered_list(mark)) out += m;
  return out;
}

namespace {

struct StackRun {
  const std::function<void()> *fn;
  long peak;
};

void *stack_run(void *arg) {
  auto *run = static_cast<StackRun *>(arg);
  long painted = threadstart_stack_paint();
  (*run->fn)();
  run->peak = painted < 0 ? -1 : threadstart_stack_peak();
  return nullptr;
}

}  // namespace

long run_on_thread_stack(ThreadKind kind, const std::function<void()> &fn) {
  StackRun run{&fn, -1};
  pthread_t tid;
  if (threadstart_create(&tid, kind, stack_run, &run) != 0) return -1;
  pthread_join(tid, nullptr);
  return run.peak;
}

std::string cmdtime_line() {
  char line[48];
  snprintf(line, sizeof line, "cmdtime %.6f\n", clock_now());
  return line;
}
