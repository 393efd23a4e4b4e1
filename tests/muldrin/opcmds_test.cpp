// Operator commands: the front ends' parsing and sensor-mapping defaults (against a
// scripted control thread), and the executors against the Q330 simulator through a
// control thread that runs the operator-command rows; the "dlcalwf" row.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/pf.h"
#include "base/pmtfifo.h"
#include "base/tbl.h"
#include "parse_pf.h"
#include "q330_fixture.h"
#include "q330_opcmds.h"
#include "q330_qdp.h"
#include "q330sim.h"
#include "q330sim_commands.h"
#include "sim_session.h"
#include "testkit/testkit.h"

namespace {

// Returns pointers into each string's own buffer, so the result is valid only while w lives and
// none of its strings is reassigned or resized; callers therefore keep w in a named vector and
// rebuild argv after changing it. No terminating null pointer is added, so the count must be
// passed separately.
std::vector<char *> words(std::vector<std::string> &w) {
  std::vector<char *> out;
  for (std::string &s : w) out.push_back(s.data());
  return out;
}

// Sensor control lines: line n (1-based) gets definition defs[n-1].
void map_lines(Q330 *q, std::vector<uint32_t> defs) {
  defs.resize(8, 0);
  // The definitions are written straight into the session's stored configuration packet; the front
  // ends' mapping search reads them from there, with no exchange with a datalogger.
  Q330SCPkt &sc = q->config.config_pkt.sc;
  uint32_t *lines[8] = {&sc.sensor_output_1_definition, &sc.sensor_output_2_definition,
                        &sc.sensor_output_3_definition, &sc.sensor_output_4_definition,
                        &sc.sensor_output_5_definition, &sc.sensor_output_6_definition,
                        &sc.sensor_output_7_definition, &sc.sensor_output_8_definition};
  for (int i = 0; i < 8; i++) *lines[i] = defs[static_cast<size_t>(i)];
}

// A session with the output recorder and the fallback values the front ends use when an option is
// missing. The session thread is started in the constructor.
struct FrontRig {
  // Members initialise in declaration order, so the session exists before rec is constructed;
  // attach in the constructor body then links the recorder to it.
  Q330 *q = q330_create(OutputRecorder::callback, nullptr);
  OutputRecorder rec;
  FrontRig() {
    rec.attach(q);
    Q330DLParams &p = q->params;
    // Each default string is strdup'd because the destructor releases these fields with free.
    p.massrecenter_sensors = strdup("AB");
    p.masslockunlock_sensors = strdup("AB");
    // Printed as "2.500000" in the posted row when massrecenter gets no -duration; the lock
    // default of 4 likewise posts "4.000000".
    p.massrecenter_duration_dbl = 2.5;
    p.masslockunlock_duration_dbl = 4;
    p.calibration_duration = 60;
    p.calibration_waveform_str = strdup("sine");
    p.calibration_amplitude = 3;
    p.calibration_settling_time = 5;
    p.calibration_trailer_time = 6;
    p.calibration_calibration_bitmap_str = strdup("A");
    p.calibration_monitor_channel_bitmap_str = strdup("0");
    p.calibration_frequency_divider = 10;
    EXPECT_EQ(q330_thread_start(q), 0);
  }
  // The five strings freed here are the ones strdup'd in the constructor; free_session then
  // releases the session itself.
  ~FrontRig() {
    Q330DLParams &p = q->params;
    for (char *s : {p.massrecenter_sensors, p.masslockunlock_sensors, p.calibration_waveform_str,
                    p.calibration_calibration_bitmap_str, p.calibration_monitor_channel_bitmap_str})
      free(s);
    free_session(q);
  }
};

struct FrontCase {
  const char *name;
  // Also the index into the command names checked after a successful run: 0 massrecenter, 1
  // masslock, 2 massunlock.
  int cmd;  // 0-2 mass commands, 3 calibrate
  std::vector<std::string> words;
  std::vector<uint32_t> lines;
  const char *error;  // expected error text, or none
  // Keys the posted command must carry with these exact string values; keys not listed are not
  // checked.
  std::vector<std::pair<std::string, std::string>> posted;
};

TEST(OpCmdsFront, DefaultsAndSensorMapping) {
  const std::vector<FrontCase> cases = {
      {"recentre both: line 1 (active high) and line 6",
       0,
       {"massrecenter"},
       {0x102, 0, 0, 0, 0, 5},
       nullptr,
       {{"sensor_control_bitmap", "33"}, {"duration", "2.500000"}}},
      {"recentre B only ignores sensor A's lines",
       0,
       {"massrecenter", "-sensors", "B"},
       {0, 2, 0, 0, 0, 5},
       nullptr,
       {{"sensor_control_bitmap", "32"}}},
      {"sensor B's code on a sensor A line is not B's",
       0,
       {"massrecenter", "-sensors", "B"},
       {5, 0, 0, 0, 0, 0},
       "q330_masscmds: Cannot find sensor 'B' in control mappings.\n",
       {}},
      {"lock both with no lock codes",
       1,
       {"masslock"},
       {2, 0, 0, 0, 5},
       "q330_masscmds: Cannot find any mass lock settings in control mappings.\n",
       {}},
      {"unlock A with the given duration",
       2,
       {"massunlock", "-sensors", "A", "-duration", "25"},
       {8, 8},
       nullptr,
       {{"sensor_control_bitmap", "3"}, {"duration", "25"}}},
      {"given bitmap: the mapping is not read",
       1,
       {"masslock", "-sensor_control_bitmap", "3"},
       {},
       nullptr,
       {{"sensor_control_bitmap", "3"}, {"duration", "4.000000"}}},
      {"bad sensors text",
       0,
       {"massrecenter", "-sensors", "C"},
       {2},
       "q330_masscmds: Unrecognized sensors value 'C'.\n",
       {}},
      {"missing value",
       0,
       {"massrecenter", "-duration"},
       {2},
       "q330_masscmds: Need -duration argument.\n",
       {}},
      {"unknown word",
       0,
       {"massrecenter", "-fast"},
       {2},
       "q330_masscmds: Unrecognized masscmds arg '-fast'.\n",
       {}},
      {"calibrate both: lines with codes 1 and 4",
       3,
       {"calibrate"},
       {1, 0, 0, 0, 0x104},
       nullptr,
       {{"sensor_control_bitmap", "17"},
        {"coupling_bytes", "RESISTIVE"},
        {"calibration_bitmap", "A"},
        {"duration", "60"},
        {"time", "0.0"},
        {"waveform", "sine"},
        {"frequency_divider", "10"}}},
      {"calibrate 0x38 selects sensor B",
       3,
       {"calibrate", "-sensors", "0x38"},
       {1, 0, 0, 0, 4},
       nullptr,
       {{"sensor_control_bitmap", "16"}, {"calibration_bitmap", "0x38"}}},
      {"calibrate sensors 0: no mapping search, bitmap 0",
       3,
       {"calibrate", "-sensors", "0"},
       {},
       nullptr,
       {{"sensor_control_bitmap", "0"}, {"calibration_bitmap", "0"}}},
      {"calibrate capacitive adds code 3 lines and the coupling",
       3,
       {"calibrate", "-sensors", "A", "-capacitive"},
       {1, 3},
       nullptr,
       {{"sensor_control_bitmap", "3"}, {"coupling_bytes", "CAPACITIVE"}}},
      {"calibrate given bitmap",
       3,
       {"calibrate", "-sensor_control_bitmap", "3"},
       {},
       nullptr,
       {{"sensor_control_bitmap", "3"}}},
      {"calibrate sensors with bits beyond six channels",
       3,
       {"calibrate", "-sensors", "0x40"},
       {1},
       "q330_calibrate: Unrecognized -sensors argument '0x40'.\n",
       {}},
      {"calibrate B with no code 4",
       3,
       {"calibrate", "-sensors", "B"},
       {1},
       "q330_calibrate: Cannot find sensor 'B' in control mappings.\n",
       {}},
      {"calibrate both with no codes",
       3,
       {"calibrate"},
       {2},
       "q330_calibrate: Cannot find any calibration settings in control mappings.\n",
       {}},
      {"calibrate missing value",
       3,
       {"calibrate", "-period"},
       {1},
       "q330_calibrate: Need period argument.\n",
       {}},
  };
  // Each case gets a fresh rig and control so neither the mapping nor the recorded lines of one
  // case reach the next.
  for (const FrontCase &c : cases) {
    SCOPED_TRACE(c.name);
    FrontRig rig;
    map_lines(rig.q, c.lines);
    // Receives whatever the front end posts to the control fifo, with an empty script, and keeps
    // the posted parameter objects for inspection.
    ScriptedControl control(rig.q, {});
    // A mutable copy is needed because words() hands out non-const pointers and c is const.
    std::vector<std::string> w = c.words;
    std::vector<char *> argv = words(w);
    // Starts empty so a successful call that writes nothing still prints an empty string after a
    // failed EXPECT.
    char error[512] = "";
    int rc = c.cmd == 3 ? q330_calibrate(rig.q, static_cast<int>(argv.size()), argv.data(), error,
                                         sizeof error)
                        : q330_masscmds(rig.q, c.cmd, static_cast<int>(argv.size()), argv.data(),
                                        error, sizeof error);
    // commands and kept are filled by the control's own thread, so they are read only under its
    // mutex.
    std::lock_guard<std::mutex> lock(control.mutex);
    if (c.error) {
      // A refusal must return -1, give the exact text, post nothing and also log the message as
      // the last recorded line.
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(error, c.error);
      EXPECT_TRUE(control.commands.empty());
      auto lines = rig.rec.lines();
      ASSERT_FALSE(lines.empty());
      // Only the first 20 characters of the expected text need appear in that line, so a trailing
      // newline or other text around the logged message does not affect the check.
      EXPECT_NE(lines.back().find(std::string(c.error).substr(0, 20)), std::string::npos);
      continue;
    }
    EXPECT_EQ(rc, 0) << error;
    // Exactly one command is posted per accepted call.
    ASSERT_EQ(control.kept.size(), 1u);
    const char *names[] = {"massrecenter", "masslock", "massunlock", "calibrate"};
    EXPECT_EQ(control.commands[0], names[c.cmd]);
    for (const auto &[key, value] : c.posted) {
      // pfget_string gives null for a key the posted object lacks; "(none)" lets the failure print
      // instead of passing null to EXPECT_STREQ.
      const char *got = pfget_string(control.kept[0], key.c_str());
      EXPECT_STREQ(got ? got : "(none)", value.c_str()) << key;
    }
  }
}

// ---- Executors against the simulator ----------------------------------------------------

// A control thread that runs the operator-command rows.
struct OpControl {
  Q330 *q;
  std::thread thread;
  explicit OpControl(Q330 *q330) : q(q330) {
    // Runs each popped command through the operator-command rows and answers it, until the fifo
    // stops handing out items.
    thread = std::thread([this] {
      for (;;) {
        void *p = nullptr;
        // Any result other than 1 ends the thread; the destructor depends on pmtfifo_release_block
        // making the blocked pop return so the join can finish.
        if (pmtfifo_pop(q->control_mtfifo_in, &p) != 1) return;
        auto *item = static_cast<Q330Cmd *>(p);
        // A null item carries nothing to answer and is skipped.
        if (!item) continue;
        char answer[512] = "";
        // When no row handles the command name, the answer "unknown" is sent instead of leaving
        // the caller waiting.
        if (!q330_opcmds_exec(q, pfget_string(item->pf, "cmd"), item->pf, answer, sizeof answer))
          snprintf(answer, sizeof answer, "unknown");
        // The item is answered before it is freed, so the answer call still sees its parameters.
        q330_cmd_answer(q, item, answer);
        q330_cmd_free(item);
      }
    });
  }
  ~OpControl() {
    pmtfifo_release_block(q->control_mtfifo_in);
    thread.join();
  }
};

// Real clocks except clock_now, which stands at a fixed time.
constexpr double kNow = 1700000000.0;
struct FixedNow {
  ClockDriver driver{
      [](void *) { return kNow; },
      [](void *) {
        // The monotonic clock stays real, in seconds from the steady clock, so waits and timeouts
        // still pass.
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
      },
      [](double s, void *) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); },
      nullptr};
  // Installed for the rig's lifetime; the destructor clears it with a null driver.
  FixedNow() { clock_set_driver(&driver); }
  ~FixedNow() { clock_set_driver(nullptr); }
};

// Members after the FrontRig base build in order, so the fixed clock is installed before the
// simulator starts and the session is pointed at it.
struct ExecRig : FrontRig {
  FixedNow clock;
  Q330Sim sim{options()};
  std::shared_ptr<Q330SimCommands> model;
  std::unique_ptr<OpControl> control;
  static Q330SimOptions options() {
    Q330SimOptions o;
    // The session is given "2" as its authentication code when it is pointed at the simulator, so
    // registration can succeed.
    o.auth_code = 0x2;
    return o;
  }
  ExecRig() {
    EXPECT_EQ(sim.start(), 0);
    // The simulator's record of the commands it received; its thread appends under model->mutex.
    model = sim.commands();
    sim_session_point(q, sim, 1, 0.5, 3, "0100000012345678", {"2"});
    char error[256] = "";
    // Registration comes before the control thread starts, so the executors find a registered
    // session on their first command.
    EXPECT_EQ(q330_register_pvt(q, error, sizeof error), 0) << error;
    control = std::make_unique<OpControl>(q);
  }
  ~ExecRig() {
    // The control thread is joined first, while the simulator can still answer anything it is
    // sending, then the simulator stops and the session is released.
    control.reset();
    sim.stop();
    sim_session_release(q);
  }
  // Takes the words by value so "calibrate" can be put in front as argv[0]; the error buffer
  // passed must hold 512 characters.
  int calibrate(std::vector<std::string> w, char *error) {
    w.insert(w.begin(), "calibrate");
    auto argv = words(w);
    return q330_calibrate(q, static_cast<int>(argv.size()), argv.data(), error, 512);
  }
};

TEST(OpCmdsExec, MassCommandsSendTicks) {
  ExecRig rig;
  char error[512] = "";
  std::vector<std::string> w = {"masslock", "-sensor_control_bitmap", "5", "-duration", "25"};
  auto argv = words(w);
  // The count 5 is the size of w.
  ASSERT_EQ(q330_masscmds(rig.q, 1, 5, argv.data(), error, sizeof error), 0) << error;
  w = {"massrecenter", "-sensor_control_bitmap", "1", "-duration", "0.004"};
  argv = words(w);
  // The 0.004 s recentre is refused before any pulse is sent, so only the lock's pulse is
  // recorded.
  EXPECT_EQ(q330_masscmds(rig.q, 0, 5, argv.data(), error, sizeof error), -1);
  EXPECT_STREQ(error, "ERROR: massrecenter 0.004000 duration not allowed - too small.");
  std::lock_guard<std::mutex> lock(rig.model->mutex);
  ASSERT_EQ(rig.model->pulses.size(), 1u);
  EXPECT_EQ(rig.model->pulses[0].bitmap, 5);
  // Pulses are recorded in arrival order, so index 0 is the masslock.
  EXPECT_EQ(rig.model->pulses[0].duration, 1000);  // clamped to 10 s
}

TEST(OpCmdsExec, CalibrationFields) {
  ExecRig rig;
  char error[512] = "";
  struct WaveCase {
    const char *text;
    // A waveform text combines a shape or number with modifiers after '|'; unknown modifiers and
    // numbers too large are refused with the parsing message.
    int waveform;  // -1: refused
  } waves[] = {{"red|neg", 0x41}, {"0x41|auto", 0xC1}, {"sine", 0},
               {"white|12", 12},  {"step|bogus", -1},  {"70000", -1}};
  for (const WaveCase &wc : waves) {
    SCOPED_TRACE(wc.text);
    // The same error buffer serves every case; each refused case overwrites it.
    int rc = rig.calibrate({"-sensor_control_bitmap", "1", "-waveform", wc.text}, error);
    if (wc.waveform < 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_NE(std::string(error).find("ERROR: error parsing calibrate waveform"),
                std::string::npos);
      continue;
    }
    ASSERT_EQ(rc, 0) << error;
    std::lock_guard<std::mutex> lock(rig.model->mutex);
    // back() is the calibration this iteration sent.
    EXPECT_EQ(rig.model->qcals.back().waveform, wc.waveform);
  }
  // The simulator's thread appends under the model's lock.
  auto qcals_sent = [&] {
    std::lock_guard<std::mutex> lock(rig.model->mutex);
    return rig.model->qcals.size();
  };
  // Counted once before the refused cases so the later check proves none of them sent a
  // calibration.
  const size_t sent = qcals_sent();
  // Values beyond their fields, and a waveform text too long for the executor.
  struct Refused {
    std::vector<std::string> words;
    const char *error;
  } refused[] = {
      {{"-period", "256"}, "ERROR: calibrate 256 frequency_divider not allowed - too big."},
      {{"-period", "0"}, "ERROR: calibrate 0 frequency_divider not allowed - too small."},
      {{"-duration", "70000"}, "ERROR: calibrate 70000 duration not allowed - too big."},
      {{"-settling_time", "65536"}, "ERROR: calibrate 65536 settling_time not allowed - too big."},
      {{"-trailer_time", "-1"}, "ERROR: calibrate -1 trailer_time not allowed - too small."},
      {{"-amplitude", "99999"}, "ERROR: calibrate 99999 amplitude not allowed - too big."},
      {{"-monitor_channels", "0x40"},
       "ERROR: calibrate 0x40 monitor_channel_bitmap not allowed - too big."},
      {{"-waveform", std::string(512, 'x')},
       "ERROR: calibrate waveform of 512 characters not allowed - too long."},
      {{"-time", "yesterday"}, "ERROR: error parsing calibrate time 'yesterday'."},
  };
  for (Refused &r : refused) {
    SCOPED_TRACE(r.error);
    // A sensor control bitmap is always given so no mapping search can refuse first and each case
    // meets only its own out-of-range value.
    std::vector<std::string> w = {"-sensor_control_bitmap", "1"};
    w.insert(w.end(), r.words.begin(), r.words.end());
    EXPECT_EQ(rig.calibrate(w, error), -1);
    EXPECT_STREQ(error, r.error);
  }
  EXPECT_EQ(qcals_sent(), sent);  // nothing reached the datalogger

  // A start in the past begins settling + 10 s from now; the coupling is padded.
  ASSERT_EQ(rig.calibrate({"-sensors", "0x38", "-sensor_control_bitmap", "2", "-time",
                           "2001-01-01 00:00:00", "-settling_time", "7", "-trailer_time", "9",
                           "-monitor_channels", "0x3", "-amplitude", "4", "-period", "20"},
                          error),
            0)
      << error;
  std::lock_guard<std::mutex> lock(rig.model->mutex);
  const Q330SimQcal &q = rig.model->qcals.back();
  // A start in the past becomes now + settling 7 + 10 s, counted from 2000-01-01 (Unix time
  // 946684800) and rounded: 1700000000 + 17 - 946684800 = 753315217, plus 0.5 truncated, gives
  // 753315217.
  EXPECT_EQ(q.starting_time, static_cast<uint32_t>(kNow + 7 + 10 - 946684800.0 + 0.5));
  // "RESISTIVE" has nine characters; three spaces pad it to twelve.
  EXPECT_EQ(q.coupling, "RESISTIVE   ");
  EXPECT_EQ(q.calibration_bitmap, 0x38);
  EXPECT_EQ(q.sensor_control_bitmap, 2);
  EXPECT_EQ(q.monitor_channel_bitmap, 3);
  EXPECT_EQ(q.settling_time, 7);
  EXPECT_EQ(q.trailer_time, 9);
  EXPECT_EQ(q.amplitude, 4);
  EXPECT_EQ(q.frequency_divider, 20);
  // No -duration is given, so the rig's calibration_duration of 60 is sent.
  EXPECT_EQ(q.duration, 60);
  // The session's calibration cache holds the start and bitmap just sent.
  EXPECT_EQ(rig.q->calcache.starting_time, q.starting_time);
  EXPECT_EQ(rig.q->calcache.calibration_bitmap, 0x38);
}

// Defaults as an earlier parameter file wrote them reach the datalogger as they were
// documented; a default the command cannot take is refused by the command when issued
// without the option in its place, with the command's own message (the start only warned).
TEST(OpCmdsExec, DefaultsOfAnEarlierFileAreUsedAsDocumented) {
  ExecRig rig;
  // Recentre on line 1 (sensor A) and line 5 (B); lock on line 2 (A) and line 6 (B).
  map_lines(rig.q, {Q330_SC_RECENTER_A, Q330_SC_LOCK_A, 0, 0, Q330_SC_RECENTER_B, Q330_SC_LOCK_B});
  // Parses the block straight into the session's parameters, with no program record and not as
  // defaults; the capture keeps the old-form warnings of these values out of the test's output.
  auto apply = [&](const char *block) {
    Pf *pf = nullptr;
    EXPECT_EQ(pfcompile(block, &pf), 0);
    ElogCapture quiet;
    EXPECT_EQ(parse_dlparams(pf, nullptr, &rig.q->params, 0), 0) << take_registered();
    pffree(pf);
  };
  // Any first word other than calibrate, massrecenter or masslock goes to q330_masscmds as command
  // 2.
  auto run = [&](std::vector<std::string> w, char *error) {
    auto argv = words(w);
    if (w[0] == "calibrate")
      return q330_calibrate(rig.q, static_cast<int>(argv.size()), argv.data(), error, 512);
    const int cmd = w[0] == "massrecenter" ? 0 : w[0] == "masslock" ? 1 : 2;
    return q330_masscmds(rig.q, cmd, static_cast<int>(argv.size()), argv.data(), error, 512);
  };
  char error[512] = "";
  // -12 dB is an old amplitude form and "1", "1,2" are old sensor forms; the earlier file's values
  // must work as documented.
  apply("calibration_amplitude -12\nmassrecenter_sensors 1\nmasslockunlock_sensors 1,2\n");
  ASSERT_EQ(run({"calibrate", "-sensor_control_bitmap", "1"}, error), 0) << error;
  ASSERT_EQ(run({"massrecenter"}, error), 0) << error;
  ASSERT_EQ(run({"masslock"}, error), 0) << error;
  {
    std::lock_guard<std::mutex> lock(rig.model->mutex);
    EXPECT_EQ(rig.model->qcals.back().amplitude, 2);  // -12 dB: 5 V / 2^2
    ASSERT_EQ(rig.model->pulses.size(), 2u);
    EXPECT_EQ(rig.model->pulses[0].bitmap, 0x01);  // "1": sensor A's recentre line
    EXPECT_EQ(rig.model->pulses[1].bitmap, 0x22);  // "1,2": both sensors' lock lines
  }
  // -5 is not a multiple of 6, so it is kept as -5; "3" and "square" are also kept, and each is
  // refused only when a command falls back on it.
  apply("calibration_amplitude -5\nmassrecenter_sensors 3\ncalibration_waveform square\n");
  const struct {
    std::vector<std::string> words;
    const char *error;
  } refused[] = {
      {{"calibrate", "-sensor_control_bitmap", "1", "-waveform", "sine"},
       "ERROR: calibrate -5 amplitude not allowed - too small."},
      {{"calibrate", "-sensor_control_bitmap", "1", "-amplitude", "1"},
       "ERROR: error parsing calibrate waveform 'square'."},
      {{"massrecenter"}, "q330_masscmds: Unrecognized sensors value '3'.\n"},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(r.error);
    EXPECT_EQ(run(r.words, error), -1);
    EXPECT_STREQ(error, r.error);
  }
  // The option in its place: the command runs.
  EXPECT_EQ(run({"massrecenter", "-sensors", "B"}, error), 0) << error;
  EXPECT_EQ(run({"calibrate", "-sensor_control_bitmap", "1", "-amplitude", "3", "-waveform", "red"},
                error),
            0)
      << error;
  std::lock_guard<std::mutex> lock(rig.model->mutex);
  EXPECT_EQ(rig.model->pulses.back().bitmap, 0x10);
  EXPECT_EQ(rig.model->qcals.back().amplitude, 3);
}

TEST(OpCmdsExec, RefusedCalibrationLeavesCache) {
  ExecRig rig;
  char error[512] = "";
  // The simulator answers the next QCAL command with an error.
  rig.sim.add_fault({Q330_C1_QCAL, 0, Q330SIM_CERR, 9, 0});
  EXPECT_EQ(rig.calibrate({"-sensor_control_bitmap", "1"}, error), -1);
  // rfind with position 0 checks that the message begins with this prefix.
  EXPECT_EQ(std::string(error).rfind("ERROR: q330_exec_cmd_pvt(C1_QCAL) error: ", 0), 0u) << error;
  // A refused calibration leaves the cache's starting time at 0, its value before any calibration
  // was accepted.
  EXPECT_EQ(rig.q->calcache.starting_time, 0u);
}

TEST(OpCmdsExec, StopAndUserMessages) {
  ExecRig rig;
  EXPECT_EQ(q330_stop_calibration(rig.q), 0);
  // The 100-character message reaches the datalogger cut to 79 characters, and a null message
  // arrives as an empty one.
  EXPECT_EQ(q330_umsg(rig.q, std::string(100, 'm').c_str()), 0);
  EXPECT_EQ(q330_umsg(rig.q, nullptr), 0);
  // A session's own user message goes through the same road with its prefix.
  q330_output(rig.q, Q330_OUT_UMSG, "%s", "hello");
  rig.sim.add_fault({Q330_C1_UMSG, 0, Q330SIM_CERR, 4, 0});
  char error[64] = "";
  // The fault makes the next UMSG fail; the error buffer is only 64 characters, and the message
  // fits.
  EXPECT_EQ(q330_cmd(rig.q, "umsg", nullptr, error, sizeof error), -1);
  EXPECT_STREQ(error, "q330_umsg_pvt() error");
  std::lock_guard<std::mutex> lock(rig.model->mutex);
  EXPECT_EQ(rig.model->stops, 1);
  EXPECT_EQ(rig.model->cal_events, std::vector<int>{2});
  // Three messages, not four: the faulted one is not among those the simulator kept.
  ASSERT_EQ(rig.model->umsgs.size(), 3u);
  EXPECT_EQ(rig.model->umsgs[0], std::string(79, 'm'));
  EXPECT_EQ(rig.model->umsgs[1], "");
  EXPECT_EQ(rig.model->umsgs[2].rfind("vtl: ", 0), 0u);
  EXPECT_NE(rig.model->umsgs[2].find("hello"), std::string::npos);
}

// ---- The "dlcalwf" row ---------------------------------------------------------------------

TEST(OpCmdsRow, DlcalwfPayload) {
  // SCHEMA_DIR is set before the row is built; the third argument 1 replaces any value already in
  // the environment.
  setenv("SCHEMA_DIR", VANTREL_DATA_DIR, 1);
  FrontRig rig;
  // Cleared so the single recorded item is the row; the session's start can already have recorded
  // lines.
  rig.rec.clear();
  ASSERT_EQ(q330_output_db_dlcalwf(rig.q, "XX", "STA", "BHZ", "00", 1700000000.0, 1700000060.0,
                                   "q330", "0100000012345678", "STA-2023318:22:13:20", "step,neg",
                                   "ok", "d", "0x2", 1, 40.0, 1.25, 0.25, 7.0, -1.0),
            0);
  std::lock_guard<std::mutex> lock(rig.rec.mutex);
  ASSERT_EQ(rig.rec.items.size(), 1u);
  const auto &item = rig.rec.items[0];
  EXPECT_EQ(item.type, Q330_OUT_DB);
  // The payload is the NUL-terminated table name followed by the row text: "dlcalwf" is seven
  // characters plus its NUL, so the row starts at offset 8.
  const char *payload = static_cast<const char *>(item.address);
  EXPECT_STREQ(payload, "dlcalwf");
  std::string row = payload + 8;
  // The recorded size covers the name block, the row and the row's terminating NUL.
  EXPECT_EQ(item.size, static_cast<int>(8 + row.size() + 1));
  // Only presence is checked, not order: times print with five decimals, the two middle numbers
  // with six, and the last two in a width with three decimals, so 7.0 becomes " 7.000".
  for (const char *field :
       {"XX", "STA", "BHZ", "1700000000.00000", "1700000060.00000", "q330", "0100000012345678",
        "STA-2023318:22:13:20", "step,neg", "0x2", "1.250000", "0.250000", " 7.000", " -1.000"})
    EXPECT_NE(row.find(field), std::string::npos) << field << " in " << row;
  // The recorder hands over the payload, so the test releases it.
  free(const_cast<char *>(payload));

  // Without an output callback nothing is built.
  rig.q->out_callback = nullptr;
  // With no output callback the call still returns 0.
  EXPECT_EQ(q330_output_db_dlcalwf(rig.q, "", "", "", "", 0, 0, "", "", "", "", "", "", "", 0, 0, 0,
                                   0, 0, 0),
            0);
}

}  // namespace
