// q330_opcmds.cpp - operator commands: front ends, executors and the "dlcalwf" row.
#include "q330_opcmds.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/elog.h"
#include "base/pf.h"
#include "base/textutil.h"
#include "base/timetext.h"
#include "q330_qdp.h"
#include "reldb/db.h"

namespace {

// Turns a null text into an empty one, so that building a std::string or printing with "%s" never
// receives a null pointer from argv, the parameters or a caller.
const char *nz(const char *s) { return s ? s : ""; }

// Writes only when a buffer of positive size is given; snprintf cuts the text to err_sz - 1
// characters and always ends it with a NUL, so a long refusal is shortened rather than overrunning
// the caller's buffer.
void put_error(char *error, int err_sz, const std::string &text) {
  if (!error || err_sz <= 0) return;
  snprintf(error, static_cast<size_t>(err_sz), "%s", text.c_str());
}

// A front end's failure: back to the caller, emitted and logged, the object freed. -1.
int front_fail(Q330 *q330, Pf *pf, char *error, int err_sz, const std::string &text) {
  // The failure goes three ways: into the caller's buffer, to the session's log output and to the
  // error log. The parameter object is freed here because on this path it never reaches q330_cmd.
  put_error(error, err_sz, text);
  q330_output(q330, Q330_OUT_LOG, "%s", text.c_str());
  elog_log(0, "%s", text.c_str());
  pffree(pf);
  return -1;
}

// An executor's failure: into `error` and emitted as "%s\n". -1.
int exec_fail(Q330 *q330, char *error, int err_sz, const std::string &text) {
  // Unlike front_fail, no object is freed here: the executors do not free `pf` on any path shown.
  // Only the session's output gets the trailing newline; the caller's buffer holds the bare text.
  put_error(error, err_sz, text);
  q330_output(q330, Q330_OUT_LOG, "%s\n", text.c_str());
  return -1;
}

// The sensors a mass command's sensors text names: "A", "B" or "AB" (both). false for
// any other text.
bool mass_sensors(const std::string &sensors, bool *a, bool *b) {
  *a = sensors == "A" || sensors == "AB";
  *b = sensors == "B" || sensors == "AB";
  // Any text other than the three forms, such as "BA", "a" or "", sets neither sensor and is
  // refused.
  return *a || *b;
}

// The pulse of a mass command in hundredths of a second, from its duration in seconds (a
// duration above 10 s is cut to 10 s first, in *seconds); 0 or less is too short to send.
int mass_ticks(double *seconds) {
  // Examples: 12 s is cut to 10 s and gives 1000; 2.504 s gives 250.4 + 0.5, truncated to 250;
  // 0.004 s gives 0.4 + 0.5, truncated to 0, so it is too short; a negative duration also gives 0
  // or less.
  if (*seconds > 10.0) *seconds = 10.0;
  return static_cast<int>(*seconds / 0.01 + 0.5);
}

// The integer fields of a calibration, in the order the executor reads them, each within
// what its 16-bit field holds (a larger value would wrap on the wire); `pf_key` is the
// parameter-file key of its default.
struct CalNumber {
  // The argument key under which the front end and the executor find the value.
  const char *key;
  // The parameter-file key that q330_opcmds_default_check matches when checking a default.
  const char *pf_key;
  // Inclusive bounds, checked by check_cal_number before the value is cast to 16 bits.
  int min, max;
  // A pointer to the packet member, so read_cal_numbers can fill every field with one loop.
  uint16_t Q330QCALPkt::*field;
};
// The order of the rows is the order in which read_cal_numbers reads the values and reports the
// first refusal. The frequency divider is held to 1..255, and duration must be at least 1.
const CalNumber kCalNumbers[] = {
    {"duration", "calibration_duration", 1, 65535, &Q330QCALPkt::duration},
    {"amplitude", "calibration_amplitude", 0, 65535, &Q330QCALPkt::amplitude},
    {"settling_time", "calibration_settling_time", 0, 65535, &Q330QCALPkt::settling_time},
    {"trailer_time", "calibration_trailer_time", 0, 65535, &Q330QCALPkt::trailer_time},
    {"frequency_divider", "calibration_period", 1, 255, &Q330QCALPkt::frequency_divider}};

// Reads a whole text as an integer of base 0 (decimal, octal or 0x hexadecimal). false
// when no digit can be read or the value leaves the range of long.
bool read_number(const char *text, long *value) {
  // strtol sets errno only on failure, so it is cleared first; otherwise a stale ERANGE left by an
  // earlier call would refuse a good number.
  if (!text) return false;
  errno = 0;
  char *end = nullptr;
  long v = strtol(text, &end, 0);
  // No check is made on `end` beyond the first character, so text after the leading digits is
  // ignored: "12abc" reads as 12, while "A" reads no digit and fails.
  if (end == text || errno == ERANGE) return false;
  *value = v;
  return true;
}

uint32_t sensor_line(const Q330SCPkt &sc, int line) {
  // Gathers the eight definition fields into an array so that a line can be picked by index (0 to
  // 7). The callers only pass indexes inside that range.
  const uint32_t lines[8] = {sc.sensor_output_1_definition, sc.sensor_output_2_definition,
                             sc.sensor_output_3_definition, sc.sensor_output_4_definition,
                             sc.sensor_output_5_definition, sc.sensor_output_6_definition,
                             sc.sensor_output_7_definition, sc.sensor_output_8_definition};
  return lines[line];
}

// The lines (bit n-1 for line n) whose function code is `code`, among lines first..last
// (1-based).
unsigned lines_with(const Q330SCPkt &sc, unsigned code, int first, int last) {
  unsigned bitmap = 0;
  for (int line = first; line <= last; line++) {
    // The low byte of a definition is compared with the function code; a definition of 0 is
    // skipped, so an unused line never matches a code of 0.
    uint32_t def = sensor_line(sc, line - 1);
    if (def != 0 && (def & 0xFF) == code) bitmap |= 1u << (line - 1);
  }
  return bitmap;
}

}  // namespace

// ---- Front ends -------------------------------------------------------------------------

int q330_masscmds(Q330 *q330, int cmd, int argc, char **argv, char *error, int err_sz) {
  // Every failure after this point goes through front_fail, which frees `pf`; on success `pf` is
  // passed on to q330_cmd.
  Pf *pf = pfnew(PFFILE);
  if (!pf) {
    elog_log(0, "q330_masscmds: pfnew() error.\n");
    return -1;
  }
  char line[512];
  // 0 is recenter, 1 lock and 2 unlock. The value indexes the tables codes, names and what further
  // down, so anything outside 0..2 is refused first.
  if (cmd < 0 || cmd > 2) {
    snprintf(line, sizeof line, "q330_masscmds: Unrecognized cmd %d.\n", cmd);
    return front_fail(q330, pf, error, err_sz, line);
  }
  bool have_duration = false, have_bitmap = false;
  std::string sensors;
  bool have_sensors = false;
  for (int i = 1; i < argc; i++) {
    std::string word = nz(argv[i]);
    // Only three options are known. Each one takes the next word as its value, which is why the
    // loop index is advanced again when the value is read.
    const char *key = word == "-duration"                ? "duration"
                      : word == "-sensor_control_bitmap" ? "sensor_control_bitmap"
                      : word == "-sensors"               ? "sensors"
                                                         : nullptr;
    if (!key)
      return front_fail(q330, pf, error, err_sz,
                        "q330_masscmds: Unrecognized masscmds arg '" + word + "'.\n");
    // An option given as the last word, with no value after it, is refused.
    if (i + 1 >= argc)
      return front_fail(q330, pf, error, err_sz,
                        std::string("q330_masscmds: Need ") + word + " argument.\n");
    const char *value = nz(argv[++i]);
    // The sensors choice is kept locally rather than put into the object, because it only decides
    // which control lines the bitmap is built from.
    if (word == "-sensors") {
      sensors = value;
      have_sensors = true;
    } else {
      pfput_string(pf, key, value);
      (word == "-duration" ? have_duration : have_bitmap) = true;
    }
  }
  const Q330DLParams &p = q330->params;
  // Recenter takes its own default sensors; lock and unlock share theirs.
  if (!have_sensors) sensors = nz(cmd == 0 ? p.massrecenter_sensors : p.masslockunlock_sensors);
  bool a = false, b = false;
  if (!mass_sensors(sensors, &a, &b))
    return front_fail(q330, pf, error, err_sz,
                      "q330_masscmds: Unrecognized sensors value '" + sensors + "'.\n");
  // The default duration is formatted with "%f", for example 2.5 becomes "2.500000". The executor
  // reads it back with parse_param.
  if (!have_duration) {
    snprintf(line, sizeof line, "%f",
             cmd == 0 ? p.massrecenter_duration_dbl : p.masslockunlock_duration_dbl);
    pfput_string(pf, "duration", line);
  }
  static const unsigned codes[3][2] = {{Q330_SC_RECENTER_A, Q330_SC_RECENTER_B},
                                       {Q330_SC_LOCK_A, Q330_SC_LOCK_B},
                                       {Q330_SC_UNLOCK_A, Q330_SC_UNLOCK_B}};
  static const char *const names[3] = {"massrecenter", "masslock", "massunlock"};
  static const char *const what[3] = {"mass recenter", "mass lock", "mass unlock"};
  if (!have_bitmap) {
    const Q330SCPkt &sc = q330->config.config_pkt.sc;
    unsigned bitmap = 0;
    if (a) bitmap |= lines_with(sc, codes[cmd][0], 1, 4);
    if (b) bitmap |= lines_with(sc, codes[cmd][1], 5, 8);
    // No matching line for the chosen sensors is an error. The message names the command when both
    // sensors were chosen, and the sensor text otherwise.
    if (bitmap == 0) {
      if (a && b)
        snprintf(line, sizeof line,
                 "q330_masscmds: Cannot find any %s settings in control mappings.\n", what[cmd]);
      else
        snprintf(line, sizeof line, "q330_masscmds: Cannot find sensor '%s' in control mappings.\n",
                 sensors.c_str());
      return front_fail(q330, pf, error, err_sz, line);
    }
    pfput_int(pf, "sensor_control_bitmap", static_cast<int>(bitmap));
  }
  // names[cmd] picks the executor run later: "massrecenter", "masslock" or "massunlock".
  return q330_cmd(q330, names[cmd], pf, error, err_sz);
}

namespace {

// What the calibration arguments chose beside the values they put into the object.
struct CalibrateArgs {
  // Not given a default here; q330_calibrate sets it from the parameter file before the arguments
  // are read.
  int capacitive;  // -capacitive / -nocapacitive, else the parameter file's
  bool a = true;   // sensor A, B calibrated
  bool b = true;
  // Cleared by -sensor_control_bitmap, and also by a numeric -sensors value that names neither
  // sensor's channels.
  bool compute = true;  // the sensor control bitmap comes from the control mappings
};

// The calibrate command's arguments into `pf`. "" or the failure text.
std::string read_calibrate_args(int argc, char **argv, Pf *pf, CalibrateArgs *args) {
  struct Option {
    const char *word, *key, *missing;
  };
  // Columns are the argument word, the object key the value is stored under, and the name used in
  // the "Need ... argument" message. -sensors is stored as calibration_bitmap and -period as
  // frequency_divider.
  static const Option options[] = {
      {"-duration", "duration", "-duration"},
      {"-time", "time", "time"},
      {"-waveform", "waveform", "waveform"},
      {"-amplitude", "amplitude", "amplitude"},
      {"-settling_time", "settling_time", "settling_time"},
      {"-trailer_time", "trailer_time", "trailer_time"},
      {"-sensors", "calibration_bitmap", "sensors"},
      {"-sensor_control_bitmap", "sensor_control_bitmap", "sensor_control_bitmap"},
      {"-monitor_channels", "monitor_channel_bitmap", "monitor_channels"},
      {"-period", "frequency_divider", "period"},
  };
  for (int i = 1; i < argc; i++) {
    std::string word = nz(argv[i]);
    if (word == "-capacitive" || word == "-nocapacitive") {
      // A later -capacitive or -nocapacitive overrides an earlier one and the parameter-file
      // default.
      args->capacitive = word == "-capacitive";
      continue;
    }
    const Option *opt = nullptr;
    for (const Option &o : options)
      if (word == o.word) opt = &o;
    if (!opt) return "q330_calibrate: Unrecognized calibration arg '" + word + "'.\n";
    if (i + 1 >= argc) return std::string("q330_calibrate: Need ") + opt->missing + " argument.\n";
    std::string value = nz(argv[++i]);
    // Each value goes into the object as text, so later defaults cannot replace it.
    pfput_string(pf, opt->key, value.c_str());
    if (word == "-sensor_control_bitmap") args->compute = false;
    if (word != "-sensors") continue;
    // A letter form keeps its text. read_cal_bitmap later turns "A" into 7, "B" into 56 and "AB"
    // or "BA" into 63.
    if (value == "A" || value == "B" || value == "AB" || value == "BA") {
      args->a = value != "B";
      args->b = value != "A";
      continue;
    }
    long n = 0;
    // Bits beyond the six channels have no meaning and would be sent on unchecked.
    if (!read_number(value.c_str(), &n) || n < 0 || (n & ~0x3FL) != 0)
      return "q330_calibrate: Unrecognized -sensors argument '" + value + "'.\n";
    // Example: a value with bits only in Q330_CHANS_A calibrates sensor A alone. A value of 0
    // names neither sensor, so compute is cleared and no mapping search runs.
    args->a = (n & Q330_CHANS_A) != 0;
    args->b = (n & Q330_CHANS_B) != 0;
    if (!args->a && !args->b) args->compute = false;
  }
  return "";
}

// The values the arguments left out, from the parameter file.
void fill_calibrate_defaults(const Q330DLParams &p, Pf *pf) {
  // Shared buffer for fill_int; each call formats into it and stores it before the next call
  // reuses it.
  char text[64];
  auto fill = [&](const char *key, const char *value) {
    // Only keys still missing are filled, so anything the arguments set is kept. A null parameter
    // string is stored as "".
    if (!pfget_string(pf, key)) pfput_string(pf, key, nz(value));
  };
  auto fill_int = [&](const char *key, int value) {
    snprintf(text, sizeof text, "%d", value);
    fill(key, text);
  };
  fill_int("duration", p.calibration_duration);
  // The time has no parameter-file default and starts as "0.0". The executor moves any start that
  // is too soon forward.
  fill("time", "0.0");
  fill("waveform", p.calibration_waveform_str);
  fill_int("amplitude", p.calibration_amplitude);
  fill_int("settling_time", p.calibration_settling_time);
  fill_int("trailer_time", p.calibration_trailer_time);
  fill("calibration_bitmap", p.calibration_calibration_bitmap_str);
  fill("monitor_channel_bitmap", p.calibration_monitor_channel_bitmap_str);
  fill_int("frequency_divider", p.calibration_frequency_divider);
}

// The sensor control bitmap of the chosen sensors' calibration lines (and capacitive
// lines, which make the coupling "CAPACITIVE"), from the control mappings. "" or the
// failure text.
std::string map_calibration_lines(const Q330SCPkt &sc, const CalibrateArgs &args, Pf *pf,
                                  const char **coupling) {
  unsigned bitmap = 0;
  if (args.a) bitmap |= lines_with(sc, Q330_SC_CALIB_A, 1, 8);
  if (args.b) bitmap |= lines_with(sc, Q330_SC_CALIB_B, 1, 8);
  // Capacitive lines are added only when capacitive coupling was asked for. The coupling switches
  // to "CAPACITIVE" only if at least one such line exists; otherwise the caller's "RESISTIVE"
  // stands.
  if (args.capacitive) {
    unsigned cap = (args.a ? lines_with(sc, Q330_SC_CAPACITIVE_A, 1, 8) : 0) |
                   (args.b ? lines_with(sc, Q330_SC_CAPACITIVE_B, 1, 8) : 0);
    if (cap) *coupling = "CAPACITIVE";
    bitmap |= cap;
  }
  // When only one sensor is chosen, the message names A if A was chosen, and B otherwise.
  if (bitmap == 0)
    return args.a && args.b ? std::string(
                                  "q330_calibrate: Cannot find any calibration settings in control "
                                  "mappings.\n")
                            : std::string("q330_calibrate: Cannot find sensor '") +
                                  (args.a ? "A" : "B") + "' in control mappings.\n";
  pfput_int(pf, "sensor_control_bitmap", static_cast<int>(bitmap));
  return "";
}

}  // namespace

int q330_calibrate(Q330 *q330, int argc, char **argv, char *error, int err_sz) {
  Pf *pf = pfnew(PFFILE);
  if (!pf) {
    elog_log(0, "q330_calibrate: pfnew() error.\n");
    return -1;
  }
  CalibrateArgs args;
  // The default is set before the arguments are read so that -capacitive or -nocapacitive can
  // override it.
  args.capacitive = q330->params.calibration_capacitive;
  std::string why = read_calibrate_args(argc, argv, pf, &args);
  if (!why.empty()) return front_fail(q330, pf, error, err_sz, why);
  // Defaults are filled after the arguments, because fill only adds keys that are missing.
  fill_calibrate_defaults(q330->params, pf);
  const char *coupling = "RESISTIVE";
  // Without computing, a bitmap given with -sensor_control_bitmap is kept. If none was given, "0"
  // is stored so the executor's parse_param still finds the key.
  if (args.compute) {
    why = map_calibration_lines(q330->config.config_pkt.sc, args, pf, &coupling);
    if (!why.empty()) return front_fail(q330, pf, error, err_sz, why);
  } else if (!pfget_string(pf, "sensor_control_bitmap")) {
    pfput_string(pf, "sensor_control_bitmap", "0");
  }
  // The coupling text is what read_cal_bitmaps later copies into the packet's coupling field.
  pfput_string(pf, "coupling_bytes", coupling);
  return q330_cmd(q330, "calibrate", pf, error, err_sz);
}

int q330_umsg(Q330 *q330, const char *msg) {
  Pf *pf = pfnew(PFFILE);
  if (!pf) {
    elog_log(0, "q330_umsg: pfnew() error.\n");
    return -1;
  }
  // A null message is sent as an empty one. The null error buffer means q330_cmd gets no place for
  // a failure text.
  pfput_string(pf, "msg", nz(msg));
  return q330_cmd(q330, "umsg", pf, nullptr, 0);
}

// ---- Executors --------------------------------------------------------------------------

namespace {

int mass_pvt(Q330 *q330, Pf *pf, char *error, int err_sz, const char *word) {
  // The error buffer is cleared first, so a success leaves it empty.
  if (error && err_sz > 0) error[0] = '\0';
  int bitmap = 0;
  double duration = 0;
  char line[512];
  if (parse_param(pf, "sensor_control_bitmap", P_LINT, 1, &bitmap) < 0) {
    // The log register is cleared before this function's own error line is reported.
    elog_clear_register(1);
    snprintf(line, sizeof line, "ERROR: parse_param(sensor_control_bitmap) error for %s.", word);
    return exec_fail(q330, error, err_sz, line);
  }
  if (parse_param(pf, "duration", P_DBL, 1, &duration) < 0) {
    elog_clear_register(1);
    snprintf(line, sizeof line, "ERROR: parse_param(duration) error for %s.", word);
    return exec_fail(q330, error, err_sz, line);
  }
  // The duration is cut to 10 s inside mass_ticks, so the log line below shows the duration
  // actually sent.
  const int ticks = mass_ticks(&duration);
  if (ticks <= 0) {
    snprintf(line, sizeof line, "ERROR: %s %f duration not allowed - too small.", word, duration);
    return exec_fail(q330, error, err_sz, line);
  }
  // The packet is zeroed first; only the bitmap and the pulse length in hundredths of a second are
  // set.
  Q330PULSEPkt pulse{};
  pulse.sensor_control_bitmap = static_cast<uint16_t>(bitmap);
  pulse.duration = static_cast<uint16_t>(ticks);
  q330_output(q330, Q330_OUT_LOG, "Sending %s cmd with 0x%x for %f secs.\n", word,
              static_cast<unsigned>(bitmap), ticks * 0.01);
  char xerr[512] = "";
  if (q330_exec_cmd_pvt(q330, Q330_C1_PULSE, Q330_C1_CACK, nullptr, 0,
                        reinterpret_cast<char *>(&pulse), xerr, sizeof xerr) < 0) {
    // "%.400s" keeps the prefix plus the command's error text within the 512-byte line.
    snprintf(line, sizeof line, "ERROR: q330_exec_cmd_pvt(C1_PULSE) error: %.400s.", xerr);
    return exec_fail(q330, error, err_sz, line);
  }
  return 0;
}

}  // namespace

// All three entries run the same pulse; they differ only in the word used in their messages. The
// bitmap chosen by the front end decides which lines are pulsed.
int q330_massrecenter_pvt(Q330 *q330, Pf *pf, char *error, int err_sz) {
  return mass_pvt(q330, pf, error, err_sz, "massrecenter");
}
int q330_masslock_pvt(Q330 *q330, Pf *pf, char *error, int err_sz) {
  return mass_pvt(q330, pf, error, err_sz, "masslock");
}
int q330_massunlock_pvt(Q330 *q330, Pf *pf, char *error, int err_sz) {
  return mass_pvt(q330, pf, error, err_sz, "massunlock");
}

namespace {

// A calibration executor's failure text, formatted as printf does, into *why. false.
__attribute__((format(printf, 2, 3))) bool cal_fail(std::string *why, const char *fmt, ...) {
  // The text is cut at 1023 characters. The function returns false so a caller can write `return
  // cal_fail(...)` in a single step.
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  *why = line;
  return false;
}

// One integer of a calibration within its field's range; false with the refusal.
bool check_cal_number(const CalNumber &c, int value, std::string *why) {
  // Example: a frequency_divider of 300 is over 255 and is refused as "too big"; a duration of 0
  // is under 1 and is refused as "too small".
  if (value < c.min)
    return cal_fail(why, "ERROR: calibrate %d %s not allowed - too small.", value, c.key);
  if (value > c.max)
    return cal_fail(why, "ERROR: calibrate %d %s not allowed - too big.", value, c.key);
  return true;
}

// The integer values in their order (kCalNumbers).
bool read_cal_numbers(Pf *pf, Q330QCALPkt *qcal, std::string *why) {
  // Stops at the first value that is missing or out of range. Fields already set stay set in
  // *qcal, but the caller abandons the packet on failure.
  for (const CalNumber &c : kCalNumbers) {
    int value = 0;
    if (parse_param(pf, c.key, P_LINT, 1, &value) < 0) {
      elog_clear_register(1);
      return cal_fail(why, "ERROR: parse_param(%s) error for calibration.", c.key);
    }
    if (!check_cal_number(c, value, why)) return false;
    // The cast is lossless here because check_cal_number has already bounded the value by its
    // field's range.
    qcal->*c.field = static_cast<uint16_t>(value);
  }
  return true;
}

// The waveform word from "|"-separated words (sine, red, white, step, random, neg, auto)
// or a number (0x and up to four hexadecimal digits, or up to 65535).
bool read_cal_waveform(const std::string &waveform, uint16_t *word, std::string *why) {
  // The whole text's length is bounded by Q330_WAVEFORM_MAX before any word is read.
  if (waveform.size() > static_cast<size_t>(Q330_WAVEFORM_MAX))
    return cal_fail(why, "ERROR: calibrate waveform of %d characters not allowed - too long.",
                    static_cast<int>(waveform.size()));
  unsigned long wf = 0;
  // The `<=` lets the last word, after the final bar, be read. An empty text, or a leading,
  // trailing or doubled bar, yields an empty word, which matches nothing and is refused.
  for (size_t start = 0; start <= waveform.size();) {
    size_t bar = waveform.find('|', start);
    if (bar == std::string::npos) bar = waveform.size();
    std::string token = waveform.substr(start, bar - start);
    start = bar + 1;
    const char *t = token.c_str();
    // `hex` counts the hexadecimal digits after "0x". It is 0 when there is no "0x" or nothing
    // follows it.
    size_t hex = token.size() > 2 && token.compare(0, 2, "0x") == 0
                     ? strspn(t + 2, "0123456789abcdefABCDEF")
                     : 0;
    // "sine" adds no bit, so its value is 0 in the low bits. The other names OR their bits into
    // the word.
    if (token == "sine") {
    } else if (token == "red") {
      wf |= 1;
    } else if (token == "white") {
      wf |= 2;
    } else if (token == "step") {
      wf |= 3;
    } else if (token == "random") {
      wf |= 4;
    } else if (token == "neg") {
      wf |= 0x40;
    } else if (token == "auto") {
      wf |= 0x80;
    } else if (hex && hex == token.size() - 2 && hex <= 4) {
      wf = strtoul(t + 2, nullptr, 16);
    } else if (!token.empty() && token.size() <= 5 && strspn(t, "0123456789") == token.size() &&
               strtoul(t, nullptr, 10) <= 0xFFFF) {
      wf = strtoul(t, nullptr, 10);
    } else {
      return cal_fail(why, "ERROR: error parsing calibrate waveform '%s'.", t);
    }
  }
  *word = static_cast<uint16_t>(wf);
  return true;
}

// The calibration bitmap from its text: a number (base 0), else 7 for an "A" in it plus 56
// for a "B"; false with the refusal when it names bits beyond the six channels.
bool read_cal_bitmap(const char *text, uint16_t *bitmap, std::string *why) {
  long calbits = 0;
  // A text with no leading number falls back to letters: "A" gives 7, "B" gives 56, "AB" gives 63.
  // Any other text without digits gives 0.
  if (!read_number(text, &calbits))
    calbits = (strchr(text, 'A') ? 7 : 0) + (strchr(text, 'B') ? 56 : 0);
  // Negative values or bits above the six channels are refused, e.g. "0x40" or "-1"; "63" passes.
  if (calbits < 0 || (calbits & ~0x3FL))
    return cal_fail(why, "ERROR: calibrate %s calibration_bitmap not allowed - too big.", text);
  *bitmap = static_cast<uint16_t>(calbits);
  return true;
}

// The monitor channel bitmap, the six channels at most; false with the refusal.
bool check_cal_monitor(int monitor, std::string *why) {
  // A negative value also has bits outside 0x3F, so it is refused too.
  if (monitor & ~0x3F)
    return cal_fail(why, "ERROR: calibrate 0x%X monitor_channel_bitmap not allowed - too big.",
                    static_cast<unsigned>(monitor));
  return true;
}

// The sensor control, calibration and monitor bitmaps and the coupling bytes.
bool read_cal_bitmaps(Pf *pf, Q330QCALPkt *qcal, const char **cbm, std::string *why) {
  int scb = 0;
  // Read as a number, so the value stored by the front end, whether computed, given or "0", must
  // parse.
  if (parse_param(pf, "sensor_control_bitmap", P_LINT, 1, &scb) < 0) {
    elog_clear_register(1);
    return cal_fail(why, "ERROR: parse_param(sensor_control_bitmap) error for calibration.");
  }
  // The bitmap is not range-checked; the cast keeps its low 16 bits.
  qcal->sensor_control_bitmap = static_cast<uint16_t>(scb);
  *cbm = pfget_string(pf, "calibration_bitmap");
  // *cbm is kept pointing at the text so the log can show it beside the number.
  if (!*cbm) return cal_fail(why, "ERROR: parse_param(calibration_bitmap) error for calibration.");
  if (!read_cal_bitmap(*cbm, &qcal->calibration_bitmap, why)) return false;
  int monitor = 0;
  if (parse_param(pf, "monitor_channel_bitmap", P_LINT, 1, &monitor) < 0) {
    elog_clear_register(1);
    return cal_fail(why, "ERROR: parse_param(monitor_channel_bitmap) error for calibration.");
  }
  if (!check_cal_monitor(monitor, why)) return false;
  qcal->monitor_channel_bitmap = static_cast<uint16_t>(monitor);
  const char *coupling = pfget_string(pf, "coupling_bytes");
  if (!coupling) return cal_fail(why, "ERROR: parse_param(coupling_bytes) error for calibration.");
  // The field is filled with spaces and then overlaid by the coupling text. A longer text is cut
  // to the field's size, and no NUL is added, which is why the log prints it with a precision.
  memset(qcal->coupling, ' ', sizeof qcal->coupling);
  memcpy(qcal->coupling, coupling, std::min(strlen(coupling), sizeof qcal->coupling));
  return true;
}

// The calibration about to be sent, one line per field.
void log_calibration(Q330 *q330, const Q330QCALPkt &qcal, double start_time,
                     const std::string &waveform, const char *cbm) {
  // The text returned by q330_strtime is freed right after it is printed; it may be null, which nz
  // covers.
  char *starttext = q330_strtime(start_time);
  q330_output(q330, Q330_OUT_LOG, "Sending calibration cmd with following params:\n");
  q330_output(q330, Q330_OUT_LOG, "%27s = %u (%s)\n", "starting_time", qcal.starting_time,
              nz(starttext));
  free(starttext);
  q330_output(q330, Q330_OUT_LOG, "%27s = 0x%4.4X (%s)\n", "waveform", qcal.waveform,
              waveform.c_str());
  // The volts shown are 5 / 2^amplitude, e.g. an amplitude of 3 shows 0.625V.
  q330_output(q330, Q330_OUT_LOG, "%27s = %d (%.3fV)\n", "amplitude", qcal.amplitude,
              5.0 / std::pow(2.0, qcal.amplitude));
  q330_output(q330, Q330_OUT_LOG, "%27s = %d (sec)\n", "duration", qcal.duration);
  q330_output(q330, Q330_OUT_LOG, "%27s = %d (sec)\n", "settling_time", qcal.settling_time);
  q330_output(q330, Q330_OUT_LOG, "%27s = 0x%4.4X (%s)\n", "calibration_bitmap",
              qcal.calibration_bitmap, cbm);
  q330_output(q330, Q330_OUT_LOG, "%27s = %d (sec)\n", "trailer_time", qcal.trailer_time);
  q330_output(q330, Q330_OUT_LOG, "%27s = 0x%4.4X\n", "sensor_control_bitmap",
              qcal.sensor_control_bitmap);
  q330_output(q330, Q330_OUT_LOG, "%27s = 0x%4.4X\n", "monitor_channel_bitmap",
              qcal.monitor_channel_bitmap);
  // The frequency shown is 1 / divider Hz, e.g. a divider of 4 shows 0.250Hz. The divider is at
  // least 1 after read_cal_numbers, so no division by zero occurs.
  q330_output(q330, Q330_OUT_LOG, "%27s = %d (%.3fHz)\n", "frequency_divider",
              qcal.frequency_divider, 1.0 / qcal.frequency_divider);
  q330_output(q330, Q330_OUT_LOG, "%27s = %.12s\n", "coupling",
              reinterpret_cast<const char *>(qcal.coupling));
}

}  // namespace

int q330_calibrate_pvt(Q330 *q330, Pf *pf, char *error, int err_sz) {
  // The steps run in order (numbers, waveform, time, bitmaps, log, send), and the first refusal
  // ends the run, so nothing is sent for a packet that failed any check.
  if (error && err_sz > 0) error[0] = '\0';
  std::string why;
  Q330QCALPkt qcal{};
  if (!read_cal_numbers(pf, &qcal, &why)) return exec_fail(q330, error, err_sz, why);
  const char *wave = pfget_string(pf, "waveform");
  if (!wave)
    return exec_fail(q330, error, err_sz, "ERROR: parse_param(waveform) error for calibration.");
  const std::string waveform = wave;
  if (!read_cal_waveform(waveform, &qcal.waveform, &why))
    return exec_fail(q330, error, err_sz, why);

  const char *timetext = pfget_string(pf, "time");
  if (!timetext)
    return exec_fail(q330, error, err_sz, "ERROR: parse_param(time) error for calibration.");
  double start_time = 0;
  if (zstr2epoch(timetext, &start_time) < 0) {
    cal_fail(&why, "ERROR: error parsing calibrate time '%s'.", timetext);
    return exec_fail(q330, error, err_sz, why);
  }
  // A start too soon to settle the sensor first is moved on.
  double now = clock_now();
  // Example: with now = 1000 and a settling time of 60, a start of 1030 is not after 1060, so it
  // becomes 1070; a start of 1100 is kept.
  if (start_time <= now + qcal.settling_time) start_time = now + qcal.settling_time + 10.0;
  // The start is sent as whole seconds after the datalogger's 2000 epoch, rounded to the nearest
  // second.
  qcal.starting_time = static_cast<uint32_t>(start_time - q330->epoch_2000 + 0.5);

  const char *cbm = nullptr;
  if (!read_cal_bitmaps(pf, &qcal, &cbm, &why)) return exec_fail(q330, error, err_sz, why);
  log_calibration(q330, qcal, start_time, waveform, cbm);
  char xerr[512] = "";
  if (q330_exec_cmd_pvt(q330, Q330_C1_QCAL, Q330_C1_CACK, nullptr, 0,
                        reinterpret_cast<char *>(&qcal), xerr, sizeof xerr) < 0) {
    cal_fail(&why, "ERROR: q330_exec_cmd_pvt(C1_QCAL) error: %s.", xerr);
    return exec_fail(q330, error, err_sz, why);
  }
  // The packet is cached only after the command was acknowledged; a failed send leaves the cache
  // as it was.
  q330->calcache = qcal;
  return 0;
}

// Checks one default from the parameter file with the same readers the commands use. Returns 0
// when accepted, 1 when refused (with the text in `why`), and -1 when the key is not one it
// checks.
int q330_opcmds_default_check(const char *key, const char *value, char *why, int why_size) {
  const std::string k = nz(key), v = nz(value);
  std::string refusal;
  if (k == "massrecenter_sensors" || k == "masslockunlock_sensors") {
    bool a = false, b = false;
    if (!mass_sensors(v, &a, &b))
      refusal = "q330_masscmds: Unrecognized sensors value '" + v + "'.";
  } else if (k == "massrecenter_duration" || k == "masslockunlock_duration") {
    // As the front end passes it on ("%f") and the executor reads it.
    char text[64];
    // The value takes the same round trip through "%f" as the front end's default, so rounding
    // matches the executor: "0.004" becomes "0.004000", gives 0 ticks and is refused.
    snprintf(text, sizeof text, "%f", strtod(v.c_str(), nullptr));
    double seconds = strtod(text, nullptr);
    if (mass_ticks(&seconds) <= 0) {
      snprintf(text, sizeof text, "%f", seconds);
      // The refusal names masslock for both lock and unlock, since they share this one duration
      // default.
      refusal = std::string("ERROR: ") +
                (k == "massrecenter_duration" ? "massrecenter " : "masslock ") + text +
                " duration not allowed - too small.";
    }
  } else if (k == "calibration_waveform") {
    uint16_t word = 0;
    // The readers' return values are ignored; any refusal reaches `refusal` through their error
    // text.
    read_cal_waveform(v, &word, &refusal);
  } else if (k == "calibration_sensors") {
    uint16_t bitmap = 0;
    read_cal_bitmap(v.c_str(), &bitmap, &refusal);
  } else if (k == "calibration_monitor_channels") {
    int monitor = 0;
    // Parsed over the whole int range first, so that a too-large value reaches check_cal_monitor
    // and is refused as "too big" rather than as unparseable.
    if (pfnumber("monitor_channel_bitmap", v.c_str(), P_LINT, {INT_MIN, INT_MAX}, &monitor, nullptr,
                 0) < 0)
      refusal = "ERROR: parse_param(monitor_channel_bitmap) error for calibration.";
    else
      check_cal_monitor(monitor, &refusal);
  } else {
    const CalNumber *number = nullptr;
    for (const CalNumber &c : kCalNumbers)
      if (k == c.pf_key) number = &c;
    // Keys matching no CalNumber's parameter-file key are left to the caller, as -1.
    if (number == nullptr) return -1;
    int n = 0;
    if (pfnumber(number->key, v.c_str(), P_LINT, {INT_MIN, INT_MAX}, &n, nullptr, 0) < 0)
      cal_fail(&refusal, "ERROR: parse_param(%s) error for calibration.", number->key);
    else
      check_cal_number(*number, n, &refusal);
  }
  if (refusal.empty()) return 0;
  put_error(why, why_size, refusal);
  return 1;
}

int q330_calibrate_stop_pvt(Q330 *q330) {
  q330_output(q330, Q330_OUT_LOG, "Stopping calibration.\n");
  char xerr[512] = "";
  if (q330_exec_cmd_pvt(q330, Q330_C1_STOP, Q330_C1_CACK, nullptr, 0, nullptr, xerr, sizeof xerr) <
      0) {
    q330_output(q330, Q330_OUT_LOG, "ERROR: q330_exec_cmd_pvt(C1_STOP) error: %s.\n", xerr);
    return -1;
  }
  return 0;
}

int q330_umsg_pvt(Q330 *q330, Pf *pf) {
  const char *msg = pfget_string(pf, "msg");
  if (!msg) {
    q330_output(q330, Q330_OUT_LOG, "ERROR: parse_param(msg) error for umsg.\n");
    return -1;
  }
  q330_output(q330, Q330_OUT_LOG, "Sending user message = '%s'\n", msg);
  char xerr[512] = "";
  if (q330_exec_cmd_pvt(q330, Q330_C1_UMSG, Q330_C1_CACK, nullptr, 0, const_cast<char *>(msg), xerr,
                        sizeof xerr) < 0) {
    q330_output(q330, Q330_OUT_LOG, "ERROR: q330_exec_cmd_pvt(C1_UMSG) error: %s.\n", xerr);
    return -1;
  }
  return 0;
}

int q330_opcmds_exec(Q330 *q330, const char *name, Pf *pf, char *answer, int answer_sz) {
  // Returns 0 for a name that is not one of these commands (null included), so the caller can try
  // other handlers; 1 means the command was handled and `answer` says how it went.
  if (!name) return 0;
  std::string n = name;
  int rc;
  std::string fixed;
  char error[512] = "";
  if (n == "massrecenter") {
    rc = q330_massrecenter_pvt(q330, pf, error, sizeof error);
  } else if (n == "masslock") {
    rc = q330_masslock_pvt(q330, pf, error, sizeof error);
  } else if (n == "massunlock") {
    rc = q330_massunlock_pvt(q330, pf, error, sizeof error);
  } else if (n == "calibrate") {
    rc = q330_calibrate_pvt(q330, pf, error, sizeof error);
  } else if (n == "cal_stop") {
    rc = q330_calibrate_stop_pvt(q330);
    // These two executors take no error buffer, so a fixed text stands in for their failure.
    fixed = "q330_calibrate_stop_pvt() error";
  } else if (n == "umsg") {
    rc = q330_umsg_pvt(q330, pf);
    fixed = "q330_umsg_pvt() error";
  } else {
    return 0;
  }
  // "OK" on success; otherwise the fixed text if there is one, else the executor's own refusal.
  put_error(answer, answer_sz, rc == 0 ? std::string("OK") : fixed.empty() ? error : fixed);
  return 1;
}

// ---- Calibration row --------------------------------------------------------------------

namespace {

// One temporary database is shared by every session; the mutex guards opening it and the use of
// its scratch record.
std::mutex dlcalwf_mutex;
Dbptr dlcalwf_db;
bool dlcalwf_open = false;

}  // namespace

int q330_output_db_dlcalwf(Q330 *q330, const char *snet, const char *fsta, const char *fchan,
                           const char *loc, double time, double endtime, const char *model,
                           const char *ssident, const char *dlcalseq, const char *dlcaltype,
                           const char *dlcalerr, const char *dlcalinput, const char *dlcalchanbm,
                           int phchan, double samprate, double dlcalamp, double dlcalfreq,
                           double dlcalsettle, double dlcaltrailer) {
  static const char table[] = "dlcalwf";
  // Without an output callback there is nowhere to send the row, so nothing is built and 0 is
  // returned.
  if (!q330 || !q330->out_callback) return 0;
  std::string row;
  {
    std::lock_guard<std::mutex> lock(dlcalwf_mutex);
    // The temporary database is created lazily on the first row and kept open for later calls. If
    // creating it fails, it is tried again on the next call.
    if (!dlcalwf_open) {
      Dbptr db = dbtmp("css3.0");
      if (db.database < 0) {
        elog_log(0, "q330_output_db_dlcalwf: dbtmp() error.\n");
        q330_output(q330, Q330_OUT_LOG, "ERROR: unable to create tmp database for table '%s'\n",
                    table);
        return -1;
      }
      dlcalwf_db = db;
      dlcalwf_open = true;
    }
    Dbptr db = dblookup(dlcalwf_db, nullptr, table, "dbALL", "dbNULL");
    if (db.table < 0) {
      elog_log(0, "q330_output_db_dlcalwf: cannot lookup '%s' table in tmp database.\n", table);
      q330_output(q330, Q330_OUT_LOG, "ERROR: cannot lookup '%s' table in tmp database.\n", table);
      return -1;
    }
    auto get_failed = [&] {
      elog_log(0, "q330_output_db_dlcalwf: dbget() error tmp database.\n");
      q330_output(q330, Q330_OUT_LOG, "ERROR: dbget() error in tmp database for table '%s'.\n",
                  table);
      return -1;
    };
    // The first dbget starts the scratch record from the table's null record, so any field not set
    // below keeps its null value.
    if (dbget(db, nullptr) < 0) return get_failed();
    db = dblookup(db, nullptr, nullptr, "dbALL", "dbSCRATCH");
    if (dbputv(db, nullptr, "snet", nz(snet), "fsta", nz(fsta), "fchan", nz(fchan), "loc", nz(loc),
               "time", time, "endtime", endtime, "model", nz(model), "ssident", nz(ssident),
               "dlcalseq", nz(dlcalseq), "dlcaltype", nz(dlcaltype), "dlcalerr", nz(dlcalerr),
               "dlcalinput", nz(dlcalinput), "dlcalchanbm", nz(dlcalchanbm), "phchan", phchan,
               "samprate", samprate, "dlcalamp", dlcalamp, "dlcalfreq", dlcalfreq, "dlcalsettle",
               dlcalsettle, "dlcaltrailer", dlcaltrailer, nullptr) < 0) {
      elog_log(0, "q330_output_db_dlcalwf: dbputv() error tmp database.\n");
      q330_output(q330, Q330_OUT_LOG, "ERROR: dbputv() error in tmp database for table '%s'.\n",
                  table);
      return -1;
    }
    int size = 0;
    // The record size must be between 1 and 2047; the buffer gets one more byte for the NUL.
    if (dbquery(db, dbRECORD_SIZE, &size) < 0 || size <= 0 || size > 2047) return get_failed();
    std::string text(static_cast<size_t>(size) + 1, '\0');
    if (dbget(db, text.data()) < 0) return get_failed();
    row.assign(text.c_str());
  }
  // The payload is the table name with its NUL, then the row with its NUL. For a 100-character row
  // that is 8 + 100 + 1 = 109 bytes.
  size_t size = sizeof table + row.size() + 1;
  char *payload = static_cast<char *>(malloc(size));
  if (!payload) {
    elog_log(0, "q330_output_db_dlcalwf: malloc(%d) error.\n", static_cast<int>(size));
    return -1;
  }
  memcpy(payload, table, sizeof table);
  memcpy(payload + sizeof table, row.c_str(), row.size() + 1);
  // The row's text is built inside the lock, while the callback is made after the lock is
  // released, so a slow consumer does not hold up other sessions' rows.
  q330->out_callback(q330, Q330_OUT_DB, payload, static_cast<int>(size));
  return 0;
}

int q330_output_cal_rows(Q330 *q330, const char *who) {
  // Each stored row is output in turn. A failure is only complained about and the rest still go
  // out, so this function always returns 0.
  for (const Q330CalRow &r : q330->cal_rows)
    if (q330_output_db_dlcalwf(q330, r.net.c_str(), r.sta.c_str(), r.chan.c_str(), r.loc.c_str(),
                               r.time, r.endtime, "q330", q330->params.q330_serial_number,
                               r.calseq.c_str(), r.type.c_str(), r.error.c_str(), r.input.c_str(),
                               r.bitmap.c_str(), r.physical, r.samprate, r.amplitude, r.frequency,
                               r.settle, r.trailer) < 0)
      elog_complain(0, "%s: q330_output_db_dlcalwf() error.\n", who);
  return 0;
}
