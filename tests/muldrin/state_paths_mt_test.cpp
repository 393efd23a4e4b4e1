// The acquisition states a session's four threads go through against the simulator, one
// table of (start, simulator behaviour, parameters) -> (state path, log lines): registration
// retries and hibernation, a silent datalogger, the acquisition time-out in listen and in
// acquisition mode, control inactivity and the status requests at interval 0 that keep it
// off, and a data stall that re-registers and resumes the stream with every record once.
// A second table asks for a stop in the middle of each step that takes the link down or up
// (a link restart, a reboot's re-registration, a failed registration or open, a
// registration itself) and checks that the stop stands.
//
// The path is sampled on the clock seam: every pause of every session thread records the
// state it sees, and so does every log line. The data thread pauses in each state without
// a line of its own (0 to 3) and logs in each of the others, so no state of the path goes
// unseen; consecutive repeats are folded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/tbl.h"
#include "muldrin_run.h"
#include "muldrin_write.h"
#include "pwb.h"
#include "q330_fixture.h"
#include "q330_qdp.h"
#include "q330_threads.h"
#include "q330sim.h"
#include "q330sim_data.h"
#include "sim_session.h"
#include "testkit/testkit.h"

namespace {

constexpr double kScale = 0.02;  // clock seconds last 20 ms

struct Recorder;
// The recorder the clock's pauses sample into (the simulator's loop pauses too).
std::atomic<Recorder *> g_recorder{nullptr};

// The state path, the log lines and the data records of one session.
struct Recorder {
  std::mutex mutex;
  Q330 *q = nullptr;
  bool sampling = true;
  std::vector<int> path;
  std::vector<std::string> lines;
  std::vector<uint32_t> records;  // data record sequence of each record handed over
  // Called with every log line, on the thread that logs it, outside the lock; set before
  // the session's threads start.
  std::function<void(const char *)> hook;

  void sample_locked() {
    if (!sampling || !q) return;
    const int s = q->state_acquisition.load();
    if (path.empty() || path.back() != s) path.push_back(s);
  }
  void sample() {
    std::lock_guard<std::mutex> lock(mutex);
    sample_locked();
  }
  static int callback(Q330 *q, int type, void *data, int size) {
    auto *self = static_cast<Recorder *>(q->user_data);
    if ((type == Q330_OUT_LOG || type == Q330_OUT_STDOUT) && self->hook)
      self->hook(static_cast<char *>(data));
    std::lock_guard<std::mutex> lock(self->mutex);
    if (type == Q330_OUT_LOG || type == Q330_OUT_STDOUT) {
      self->sample_locked();
      self->lines.emplace_back(static_cast<char *>(data));
      free(data);
    } else if (type == Q330_OUT_TIME) {
      free(data);
    } else if (type == Q330_OUT_DATA && size >= 16) {
      const auto *p = static_cast<const unsigned char *>(data);
      self->records.push_back(static_cast<uint32_t>(p[12]) << 24 | p[13] << 16 | p[14] << 8 |
                              p[15]);
    }
    return 0;
  }
  std::vector<int> get_path() {
    std::lock_guard<std::mutex> lock(mutex);
    return path;
  }
  size_t nrecords() {
    std::lock_guard<std::mutex> lock(mutex);
    return records.size();
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string all;
    for (const std::string &l : lines) all += l;
    return all;
  }
  int count(const std::string &needle, size_t from = 0) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (size_t i = from; i < lines.size(); i++) n += lines[i].find(needle) != std::string::npos;
    return n;
  }
  size_t nlines() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines.size();
  }
};

// Scaled clocks whose pauses sample the state first.
struct SamplingClock {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double wall0 = static_cast<double>(time(nullptr));
  ClockDriver driver{[](void *u) {
                       return static_cast<SamplingClock *>(u)->elapsed() +
                              static_cast<SamplingClock *>(u)->wall0;
                     },
                     [](void *u) { return static_cast<SamplingClock *>(u)->elapsed(); },
                     [](double s, void *) {
                       if (Recorder *r = g_recorder.load()) r->sample();
                       if (s > 0)
                         std::this_thread::sleep_for(std::chrono::duration<double>(s * kScale));
                     },
                     this};
  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kScale;
  }
  SamplingClock() {
    clock_set_scale(kScale);  // waits that do not pause through the seam
    clock_set_driver(&driver);
  }
  ~SamplingClock() {
    clock_set_driver(nullptr);
    clock_set_scale(1.0);
  }
};

struct PathCase {
  const char *what;
  Q330AcqState start;  // acquisition state the threads start in
  const char *code;    // authentication code the session offers ("2" is accepted)
  bool silent;         // the simulator answers nothing on its control port
  int maxretries_register;
  int disposition;            // 0 acquire, 2 listen
  double shutdown_timeout;    // acquisition time-out after each open; 0 none
  double control_inactivity;  // 0 none
  int statusrequest_interval;
  bool stall;             // the data port stops after 5 records until the next open
  std::vector<int> path;  // the path, from the start
  bool stays;             // the path ends in a state the session keeps
  std::vector<std::pair<const char *, int>> lines;  // (text, how many times; -1 at least once)
  double hold = 0;          // clock seconds the session runs on once the path is reached
  int status_requests = 0;  // C1_RQSTAT the simulator must have had by then, at least
};

// The simulator of both tables, started: it accepts authentication code 2, makes a record
// every 0.25 s and answers with `fault` when one is given. None when it cannot start.
std::unique_ptr<Q330Sim> path_sim(const Q330SimFault *fault) {
  Q330SimOptions o;
  o.auth_code = 0x2;
  auto sim = std::make_unique<Q330Sim>(o);
  if (fault) sim->add_fault(*fault);
  Q330SimDataKnobs k = sim->data().get_knobs();
  k.seed = 99;
  k.record_interval = 0.25;
  sim->data().set_knobs(k);
  if (sim->start() < 0) return nullptr;
  return sim;
}

// A session pointed at `sim` that logs into `rec`, offering authentication code `code`,
// registering again after 5 s; the caller sets its state and the rest before its threads
// start.
Q330 *path_session(Recorder &rec, const Q330Sim &sim, const char *code, bool silent) {
  Q330 *q = q330_create(Recorder::callback, nullptr);
  q->user_data = &rec;
  Q330DLParams &p = q->params;
  set_q330_str(&p.dlname, "XX_PATH");
  set_q330_str(&q->target_name, "tgt");
  p.register_retry_sleep = 5;
  p.statusreport_interval = INT_MAX;  // no program statistics
  p.udp_packetcache_size_data = 16;
  // Replies and data are awaited 50 s of clock time, 1 s of real time: the simulator's
  // threads answer within them however busy the machine. A silent datalogger's waits all
  // run out, and shorter ones keep its case short.
  p.timeout_data = 50;
  p.throttle_q330 = -1;
  sim_session_point(q, sim, Q330SimOptions{}.logical, silent ? 5 : 50, 2, nullptr, {code});
  std::lock_guard<std::mutex> lock(rec.mutex);
  rec.q = q;
  return q;
}

void path_session_free(Q330 *q) {
  packet_window_buffer_free(q->pwb);  // a kill leaves the last link open
  q->pwb = nullptr;
  sim_session_release(q);
  free_session(q);
}

void run_case(const PathCase &c) {
  SCOPED_TRACE(c.what);
  SamplingClock clock;
  const Q330SimFault silence{-1, 0, Q330SIM_DROP, 0, 0};
  std::unique_ptr<Q330Sim> started = path_sim(c.silent ? &silence : nullptr);
  ASSERT_TRUE(started);
  Q330Sim &sim = *started;

  Recorder rec;
  Q330 *q = path_session(rec, sim, c.code, c.silent);
  Q330DLParams &p = q->params;
  p.maxretries_register = c.maxretries_register;
  p.disposition = c.disposition;
  p.shutdown_timeout = c.shutdown_timeout;
  p.control_inactivity_timeout = c.control_inactivity;
  p.statusrequest_interval = c.statusrequest_interval;
  q->state_acquisition = c.start;
  g_recorder = &rec;

  std::thread staller;
  std::atomic<bool> given_up{false};  // the path was not reached: the staller stops waiting
  if (c.stall)
    staller = std::thread([&] {
      wait_until([&] { return given_up || rec.nrecords() >= 5; });
      Q330SimDataKnobs s = sim.data().get_knobs();
      s.stall = true;
      sim.data().set_knobs(s);
      const int opens = sim.data().get_counters().opens;
      wait_until([&] { return given_up || sim.data().get_counters().opens != opens; });
      s.stall = false;
      sim.data().set_knobs(s);
    });

  ASSERT_EQ(q330_threads_start(q), 0);
  auto reached = [&] {
    std::vector<int> got = rec.get_path();
    return got.size() >= c.path.size() && (!c.stall || rec.nrecords() >= 15);
  };
  const bool was_reached = wait_until(reached);
  given_up = !was_reached;
  // A state the session keeps: a few more of its passes change nothing.
  if (was_reached && c.stays)
    std::this_thread::sleep_for(std::chrono::duration<double>(3 * kScale));
  if (was_reached && c.hold > 0)
    std::this_thread::sleep_for(std::chrono::duration<double>(c.hold * kScale));
  {
    std::lock_guard<std::mutex> lock(rec.mutex);
    rec.sampling = false;
  }
  q330_kill_thread(q);
  q330_threads_join(q);
  if (staller.joinable()) staller.join();
  g_recorder = nullptr;
  EXPECT_TRUE(was_reached) << "the path was not reached; the session logged:\n" << rec.text();
  const int status_requests = sim.count(0x1F);  // C1_RQSTAT
  sim.stop();
  EXPECT_GE(status_requests, c.status_requests);

  std::vector<int> got = rec.get_path();
  if (c.stays) {
    EXPECT_EQ(got, c.path);
  } else {
    ASSERT_GE(got.size(), c.path.size());
    EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + static_cast<long>(c.path.size())),
              c.path);
  }
  for (const auto &[text, n] : c.lines) {
    if (n < 0)
      EXPECT_GT(rec.count(text), 0) << text;
    else
      EXPECT_EQ(rec.count(text), n) << text;
  }
  if (c.stall) {
    // Every record once, in order, across the stall and the new link.
    std::lock_guard<std::mutex> lock(rec.mutex);
    for (size_t i = 1; i < rec.records.size(); i++)
      EXPECT_EQ(rec.records[i], rec.records[i - 1] + 1) << "record " << i;
  }
  path_session_free(q);
}

// The states by short names, for the path table.
constexpr Q330AcqState kStopped = Q330_ACQ_STOPPED, kWaiting = Q330_ACQ_WAITING,
                       kHibernating = Q330_ACQ_HIBERNATING, kSleeping = Q330_ACQ_SLEEPING,
                       kRegister = Q330_ACQ_REGISTER, kOpenData = Q330_ACQ_OPEN_DATA,
                       kAcquiring = Q330_ACQ_ACQUIRING, kShutdown = Q330_ACQ_SHUTDOWN,
                       kRestartLink = Q330_ACQ_RESTART_LINK;

TEST(StatePaths, Table) {
  const char *sleep = "Breakout to re-register after sleep";
  const char *hibernate = "Going into hibernation";
  const std::vector<PathCase> cases = {
      {"refused code, three tries: hibernation after the third failure",
       kRegister,
       "7",
       false,
       3,
       0,
       0,
       0,
       10,
       false,
       {kRegister, kSleeping, kRegister, kSleeping, kRegister, kHibernating},
       true,
       {{sleep, 2}, {hibernate, 1}}},
      {"refused code, no limit: retries for ever",
       kRegister,
       "7",
       false,
       0,
       0,
       0,
       0,
       10,
       false,
       {kRegister, kSleeping, kRegister, kSleeping, kRegister, kSleeping, kRegister, kSleeping,
        kRegister},
       false,
       {{hibernate, 0}}},
      {"silent datalogger, two tries",
       kRegister,
       "2",
       true,
       2,
       0,
       0,
       0,
       10,
       false,
       {kRegister, kSleeping, kRegister, kHibernating},
       true,
       {{sleep, 1}, {hibernate, 1}, {"q330_register() error", -1}}},
      {"listen: the acquisition time-out ends the link and listens again",
       kRegister,
       "2",
       false,
       0,
       2,
       20,
       0,
       10,
       false,
       {kRegister, kOpenData, kAcquiring, kShutdown, kWaiting},
       true,
       {{"Acquisition timeout....", 1}, {"Shutting down data connection.", 1}}},
      {"acquire: the acquisition time-out restarts the link through 8",
       kRegister,
       "2",
       false,
       0,
       0,
       20,
       0,
       10,
       false,
       {kRegister, kOpenData, kAcquiring, kRestartLink, kRegister, kOpenData, kAcquiring},
       false,
       {{"Acquisition timeout....", -1}, {hibernate, 0}}},
      {"no status for the control inactivity time: the link restarts",
       kRegister,
       "2",
       false,
       0,
       0,
       0,
       15,
       1000,  // no status request within the inactivity time
       false,
       {kRegister, kOpenData, kAcquiring, kRestartLink, kRegister, kOpenData, kAcquiring},
       false,
       {{"Control inactivity timeout...restarting link", -1}}},
      // An inactivity time of 1 s of real time, which a loaded machine's answers meet.
      {"status requests at interval 0 keep the control port alive",
       kRegister,
       "2",
       false,
       0,
       0,
       0,
       50,
       0,
       false,
       {kRegister, kOpenData, kAcquiring},
       true,
       {{"Control inactivity timeout", 0}},
       130,  // well past the inactivity time
       30},  // about one request a second, at least a quarter of them
      {"a data stall re-registers and resumes",
       kRegister,
       "2",
       false,
       0,
       0,
       0,
       0,
       10,
       true,
       {kRegister, kOpenData, kAcquiring, kRegister, kOpenData, kAcquiring},
       false,
       {{"Breakout to re-register...", 1}, {hibernate, 0}}},
      {"stopped: nothing happens",
       kStopped,
       "2",
       false,
       0,
       0,
       0,
       0,
       10,
       false,
       {kStopped},
       true,
       {{"Data connection startup.", 0}}},
  };
  for (const PathCase &c : cases) run_case(c);
}

// ---- A stop in the middle of a step ----------------------------------------------------------

// How the stop comes: the orderly shutdown of a stop signal (muldrin_halt, then
// muldrin_shutdown on the main thread), or the operator's stop command, after which the
// session must stay stopped.
enum StopBy { kSignal, kCommand };

struct StopCase {
  const char *what;
  const char *code;         // authentication code the session offers ("2" is accepted)
  double shutdown_timeout;  // acquisition time-out (a link restart) after each open; 0 none
  bool reboot;              // the unit reboots after 5 records and stays down past the stop
  int refused;              // a command the simulator answers C1_CERR for ever (0x34
                            // C1_RQFLGS: no open); -1 none
  const char *at;           // the line of the control thread during which the stop is asked,
  Q330AcqState in;          // the first time it comes in this state
  StopBy by;
};

// The stop's wait for the session (shutdown_wait_time), 3 s of real time, and the reply
// wait of the session (timeout_control), 2 s: a deregistration from a silent unit, a reply
// wait and a second, fits the stop's wait with a real second to spare; two do not.
constexpr double kStopWait = 150, kReplyWait = 100;

// Whether the unit holds a registration once the datagrams `got` have reached it (`good`:
// it accepts the registration answers), a reboot, which ends a registration, having come
// after the first `rebooted_at` of them (none when negative).
bool unit_registered(const std::vector<Q330SimDatagram> &got, bool good, long rebooted_at) {
  bool registered = false;
  for (size_t i = 0; i <= got.size(); i++) {
    if (static_cast<long>(i) == rebooted_at) registered = false;
    if (i == got.size() || got[i].port_type != 1) continue;
    if (got[i].command == 0x11) registered = good;   // C1_SRVRSP
    if (got[i].command == 0x12) registered = false;  // C1_DSRV
  }
  return registered;
}

void run_stop(const StopCase &c) {
  SCOPED_TRACE(c.what);
  SamplingClock clock;
  const Q330SimFault refusal{c.refused, 0, Q330SIM_CERR, 1, 0};
  std::unique_ptr<Q330Sim> started = path_sim(c.refused >= 0 ? &refusal : nullptr);
  ASSERT_TRUE(started);
  Q330Sim &sim = *started;

  Recorder rec;
  Q330 *q = path_session(rec, sim, c.code, false);
  Q330DLParams &p = q->params;
  p.maxretries_register = 0;
  p.shutdown_timeout = c.shutdown_timeout;
  p.timeout_control = kReplyWait;
  p.statusrequest_interval = 1000;  // no status request holds the control thread
  p.debug_control = 1;              // the control thread's lines, where the stop is asked
  q->state_acquisition = Q330_ACQ_REGISTER;

  // The stop hook: on the control thread, in the middle of the step. A signal's stop is
  // made by the main thread; the step goes on once it is asked for.
  std::atomic<bool> asked{false};
  size_t lines_at_stop = 0;
  double stopped_at = 0;  // clock time; both set before `asked`
  rec.hook = [&](const char *line) {
    if (asked || !strstr(line, c.at) || q->state_acquisition.load() != c.in) return;
    lines_at_stop = rec.nlines();
    stopped_at = clock_monotonic();
    asked = true;
    if (c.by == kCommand) {
      q330_stop_acquisition(q, 0);
    } else {
      muldrin_halt();
      wait_until([&] { return q->state_acquisition.load() != c.in; });
    }
  };
  myshutdown = 0;
  Muldrin m;
  m.target_name = const_cast<char *>("tgt");
  m.shutdown_wait_time = kStopWait;
  ASSERT_EQ(muldrin_write_setup(&m), 0);
  m.q330s_tbl = newtbl(1);
  settbl(m.q330s_tbl, 0, q);
  pthread_t writer;
  ASSERT_EQ(pthread_create(&writer, nullptr, run_write_thread, nullptr), 0);

  std::thread rebooter;
  std::atomic<bool> given_up{false};
  long rebooted_at = -1;
  if (c.reboot)
    rebooter = std::thread([&] {
      wait_until([&] { return given_up || rec.nrecords() >= 5; });
      rebooted_at = static_cast<long>(sim.received().size());
      sim.reboot(10 * kStopWait);
    });

  ElogCapture cap;
  ASSERT_EQ(q330_threads_start(q), 0);
  bool stopped;
  if (c.by == kSignal) {
    stopped = wait_until([&] { return myshutdown.load() == 1; });
    if (stopped) muldrin_shutdown(&m);
  } else {
    // Stopped, and still so once a registration retry would have come.
    stopped = wait_until([&] {
      return asked && q330_acq_idle(q->state_acquisition.load()) &&
             clock_monotonic() > stopped_at + 2 * p.register_retry_sleep;
    });
    EXPECT_EQ(q->state_acquisition.load(), Q330_ACQ_STOPPED);
  }
  given_up = true;
  if (rebooter.joinable()) rebooter.join();
  q330_kill_thread(q);
  q330_threads_join(q);
  if (c.by == kCommand || !stopped) muldrin_stop_writer(&m);  // else the shutdown stopped it
  pthread_join(writer, nullptr);
  const std::vector<Q330SimDatagram> got = sim.received();
  sim.stop();

  EXPECT_TRUE(stopped) << "not stopped in the step; the session logged:\n" << rec.text();
  EXPECT_EQ(rec.count("Registering for ip address", lines_at_stop), 0) << rec.text();
  EXPECT_FALSE(unit_registered(got, strcmp(c.code, "2") == 0, rebooted_at)) << rec.text();
  if (c.by == kSignal) {
    // The shutdown waited its steps of 0.1 s of clock time: within kStopWait it ended.
    EXPECT_TRUE(cap.contains("muldrin_shutdown: Acquisition stopped...")) << cap.text();
    EXPECT_FALSE(cap.contains("Timeout waiting for acquisition to stop")) << rec.text();
  }
  myshutdown = 0;
  freetbl(m.q330s_tbl, nullptr);
  muldrin_write_teardown(&m);
  path_session_free(q);
}

TEST(StatePaths, AStopAskedForInTheMiddleOfAStepStands) {
  const char *dsrv = "q330_deregister_pvt: sending C1_DSRV";
  const std::vector<StopCase> cases = {
      {"a link restart's deregistration", "2", 20, false, -1, dsrv, kRestartLink, kSignal},
      {"a reboot's deregistration, the unit silent", "2", 0, true, -1, dsrv, kAcquiring, kSignal},
      {"the deregistration after a refused registration", "7", 0, false, -1, dsrv, kRegister,
       kCommand},
      {"the deregistration after a failed open", "2", 0, false, 0x34, dsrv, kOpenData, kCommand},
      {"a registration's challenge", "2", 0, false, -1,
       "q330_register_pvt: sending request server registration command.", kRegister, kSignal},
      {"a registration's answer, which the unit accepts", "2", 0, false, -1,
       "q330_register_pvt: Sending server response.", kRegister, kSignal},
  };
  for (const StopCase &c : cases) run_stop(c);
}

}  // namespace
