// parse_pf_dlparams.cpp - datalogger parameter blocks: the scalar key table, the
// authentication codes, the data, status and ep channel maps, and deep copies of the
// parameters. See parse_pf.h.
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/arr.h"
#include "base/elog.h"
#include "base/pf.h"
#include "base/tbl.h"
#include "base/textutil.h"
#include "parse_pf.h"
#include "q330_dblk.h"
#include "q330_opcmds.h"

// Adapts q330_get_status_from_name to the ParsePfStatusLookup shape. A null definition gives -1
// and leaves the outputs untouched. Otherwise the type picks which definition struct the sample
// interval is read from: Q330DataStatusDef for type 2, Q330StatusDef for any other type.
int q330_status_lookup(const char *name, int *type, const void **stdef, double *dt) {
  int t = 0;
  const void *d = q330_get_status_from_name(name, &t);
  if (d == nullptr) return -1;
  *type = t;
  *stdef = d;
  *dt = t == 2 ? static_cast<const Q330DataStatusDef *>(d)->dt
               : static_cast<const Q330StatusDef *>(d)->dt;
  return 0;
}

// Installed at static initialization. Both status steps test the pointer for null before calling
// it, so setting it to null makes every status name unknown.
ParsePfStatusLookup parse_pf_status_lookup = q330_status_lookup;

namespace {

// How a key's value is met beyond its kind. Only what cannot work for acquisition
// refuses the file; an operator command's default is checked by the command when it is
// issued, and said at start when the command would refuse it.
enum class KeyRule {
  // For maxretries_control with {0, 1000}, both 1001 and -1 are registered as refusals by
  // parse_param_range.
  kRange,    // a number outside `range` refuses the file
  // For maxretries_register with {0, 1000000}, -5 is read as 0 and 1000001 refuses.
  kNever,    // 0 means never: below 0 reads as 0 with a warning, above range.max refuses
  // These rows carry kAny, so the range check in read_plain_param lets every value of the kind
  // through.
  kCommand,  // an operator command's default: any value of the kind is taken (see
             // check_command_defaults)
};

// One row of the scalar key table: the key, its parse_param kind, whether the top-level block must
// give it, the byte offset of the Q330DLParams member it is written to, its range and its rule.
// The member's C type must be the one the parse helpers write for that kind, since it is reached
// only through the offset. A row with five initializers gets kRange.
struct Q330Params {
  const char *name;
  int type;
  int required_default;
  size_t offset;
  PfRange range;  // numbers: what the key may hold
  KeyRule rule = KeyRule::kRange;
};

// A leap year in seconds (366 × 86400 = 31,622,400). It is the upper bound of timeouts and
// intervals that may be long but not unbounded.
constexpr double kYear = 366.0 * 86400.0;
// Unbounded range for numeric keys without limits, and the placeholder range of text and boolean
// keys.
constexpr PfRange kAny = {-HUGE_VAL, HUGE_VAL};
// The 32-bit int limits as doubles. Rows use kAnyInt.min as the lower bound to leave negatives
// open while capping the top; log_mtu, for example, takes -1 but refuses 65536.
constexpr PfRange kAnyInt = {-2147483648.0, 2147483647.0};
constexpr KeyRule kNever = KeyRule::kNever;
constexpr KeyRule kCommand = KeyRule::kCommand;

// Gives a member's byte offset, so that one loop can read every scalar key into its member.
#define DLP(member) offsetof(Q330DLParams, member)

// Scalar keys of a parameter block; required_default: must be among the top-level keys.
const Q330Params q330_dlparams[] = {
    {"q330_port_base", P_LINT, 1, DLP(q330_port_base), kAny},
    {"q330_port_logical", P_LINT, 0, DLP(q330_port_logical), {0, 4}},
    {"local_port_control", P_STR, 1, DLP(local_port_control_str), kAny},
    {"local_port_data", P_STR, 1, DLP(local_port_data_str), kAny},
    {"local_ipaddr", P_STR, 0, DLP(local_ipaddr), kAny},
    {"maxretries_control", P_LINT, 1, DLP(maxretries_control), {0, 1000}},
    {"maxretries_register", P_LINT, 1, DLP(maxretries_register), {0, 1000000}, kNever},
    {"udp_packetcache_size_data", P_LINT, 1, DLP(udp_packetcache_size_data), {0, 100000}},
    {"udp_packetcache_size_control", P_LINT, 1, DLP(udp_packetcache_size_control), {0, 100000}},
    {"datarate_interval", P_DBL, 1, DLP(datarate_interval), kAny},
    {"commeff_interval", P_DBL, 1, DLP(commeff_interval), kAny},
    {"thruput_interval", P_DBL, 1, DLP(thruput_interval), kAny},
    // 0 or less: a full readout every second.
    {"statusrequest_interval", P_LINT, 1, DLP(statusrequest_interval), {kAnyInt.min, kYear}},
    {"statusreport_interval", P_LINT, 1, DLP(statusreport_interval), kAny},
    {"timeout_datathread_hang", P_DBL, 0, DLP(timeout_datathread_hang), {0, kYear}, kNever},
    {"timeout_controlthread_hang", P_DBL, 0, DLP(timeout_controlthread_hang), {0, kYear}, kNever},
    {"timeout_control", P_DBL, 1, DLP(timeout_control), {0, 3600}},
    {"timeout_data", P_DBL, 1, DLP(timeout_data), {0, 3600}},
    {"control_inactivity_timeout", P_DBL, 1, DLP(control_inactivity_timeout), {0, kYear}, kNever},
    {"register_retry_sleep", P_DBL, 1, DLP(register_retry_sleep), {0, kYear}},
    {"q330_ipaddress", P_STR, 0, DLP(q330_ipaddress), kAny},
    {"q330_serial_number", P_STR, 0, DLP(q330_serial_number), kAny},
    {"user_message_level", P_LINT, 1, DLP(user_message_level), kAny},
    {"verbose_log", P_LINT, 1, DLP(verbose_log), kAny},
    {"debug_data", P_LINT, 1, DLP(debug_data), kAny},
    {"debug_ack", P_LINT, 0, DLP(debug_ack), kAny},
    {"debug_control", P_LINT, 1, DLP(debug_control), kAny},
    {"debug_udp", P_LINT, 1, DLP(debug_udp), kAny},
    {"ack_print_bit_flag", P_BOOL, 0, DLP(ack_print_bit_flag), kAny},
    {"stop_acks", P_BOOL, 0, DLP(stop_acks), kAny},
    {"output_time_packet", P_BOOL, 0, DLP(output_time_packet), kAny},
    {"throttle", P_LINT, 1, DLP(throttle), kAny},  // see check_throttle
    {"disposition", P_STR, 0, DLP(disposition_str), kAny},
    {"log_flags", P_LINT, 0, DLP(log_flags), {kAnyInt.min, 65535}},
    {"log_mtu", P_LINT, 0, DLP(log_mtu), {kAnyInt.min, 65535}},
    {"log_group_count", P_LINT, 0, DLP(log_group_count), {kAnyInt.min, 65535}},
    {"log_maximum_resend_timeout", P_DBL, 0, DLP(log_maximum_resend_timeout_dbl), {-kYear, 6553.5}},
    {"log_group_timeout", P_DBL, 0, DLP(log_group_timeout_dbl), {-kYear, 6553.5}},
    {"log_minimum_resend_timeout", P_DBL, 0, DLP(log_minimum_resend_timeout_dbl), {-kYear, 6553.5}},
    {"log_window_size", P_LINT, 0, DLP(log_window_size), {kAnyInt.min, 65535}},
    {"log_acknowledge_count", P_LINT, 0, DLP(log_acknowledge_count), {kAnyInt.min, 65535}},
    {"log_acknowledge_timeout", P_DBL, 0, DLP(log_acknowledge_timeout_dbl), {-kYear, 6553.5}},
    {"massrecenter_duration", P_DBL, 1, DLP(massrecenter_duration_dbl), kAny, kCommand},
    {"massrecenter_sensors", P_STR, 1, DLP(massrecenter_sensors), kAny, kCommand},
    {"masslockunlock_duration", P_DBL, 1, DLP(masslockunlock_duration_dbl), kAny, kCommand},
    {"masslockunlock_sensors", P_STR, 1, DLP(masslockunlock_sensors), kAny, kCommand},
    {"calibration_duration", P_LINT, 1, DLP(calibration_duration), kAny, kCommand},
    {"calibration_amplitude", P_LINT, 1, DLP(calibration_amplitude), kAny, kCommand},
    {"calibration_settling_time", P_LINT, 1, DLP(calibration_settling_time), kAny, kCommand},
    {"calibration_trailer_time", P_LINT, 1, DLP(calibration_trailer_time), kAny, kCommand},
    {"calibration_period", P_LINT, 1, DLP(calibration_frequency_divider), kAny, kCommand},
    {"calibration_waveform", P_STR, 1, DLP(calibration_waveform_str), kAny, kCommand},
    {"calibration_sensors", P_STR, 1, DLP(calibration_calibration_bitmap_str), kAny, kCommand},
    {"calibration_monitor_channels", P_STR, 1, DLP(calibration_monitor_channel_bitmap_str), kAny,
     kCommand},
    {"calibration_capacitive", P_BOOL, 1, DLP(calibration_capacitive), kAny, kCommand},
    {"shutdown_timeout", P_DBL, 1, DLP(shutdown_timeout), {0, kYear}, kNever},
    {"shutdown_buffer_thresh", P_DBL, 1, DLP(shutdown_buffer_thresh), {0, 100}},
    {"shutdown_buffer_wait", P_DBL, 1, DLP(shutdown_buffer_wait), {0, kYear}},
    {"flush_buffer_thresh", P_DBL, 1, DLP(flush_buffer_thresh), {0, 100}, kNever},
    {"flush_buffer_age", P_DBL, 1, DLP(flush_buffer_age), {0, kYear}},
    {"trim_link_overlaps", P_BOOL, 1, DLP(trim_link_overlaps), kAny},
    {"inactivity_timeout", P_DBL, 1, DLP(inactivity_timeout), {0, kYear}, kNever},
    {"data_drop_packet_pcnt", P_DBL, 0, DLP(data_drop_packet_pcnt), {0, 100}},
    {"control_drop_packet_pcnt", P_DBL, 0, DLP(control_drop_packet_pcnt), {0, 100}},
    {"dptokens_port_1", P_STR, 0, DLP(dptokens_port_1), kAny},
    {"dptokens_port_2", P_STR, 0, DLP(dptokens_port_2), kAny},
    {"dptokens_port_3", P_STR, 0, DLP(dptokens_port_3), kAny},
    {"dptokens_port_4", P_STR, 0, DLP(dptokens_port_4), kAny},
    {"lcq_locked", P_DBL, 0, DLP(lcq_locked), {0, 100}},
    {"lcq_track", P_DBL, 0, DLP(lcq_track), {0, 100}},
    {"lcq_hold", P_DBL, 0, DLP(lcq_hold), {0, 100}},
    {"lcq_off", P_DBL, 0, DLP(lcq_off), {0, 100}},
    {"lcq_high", P_DBL, 0, DLP(lcq_high), {0, 100}},
    {"lcq_low", P_DBL, 0, DLP(lcq_low), {0, 100}},
    {"lcq_never", P_DBL, 0, DLP(lcq_never), {0, 100}},
    {"lcq_degrade_time", P_DBL, 0, DLP(lcq_degrade_time), {0, kYear}},
};
// Pins the row count. Adding or removing a key means changing this number, and parse_dlparams_key
// walks the same rows.
static_assert(sizeof(q330_dlparams) / sizeof(q330_dlparams[0]) == 76);

#undef DLP

// Blank-separated words of a text.
std::vector<std::string> words(const char *text) {
  std::vector<std::string> out;
  std::string w;
  // Splits on isspace, so runs of blanks yield no empty words. A null or all-blank text gives an
  // empty vector, which callers treat as a scanning error. For example, "  BHZ  1.0 " gives
  // {"BHZ", "1.0"}.
  for (const char *p = text ? text : ""; *p; ++p) {
    if (isspace(static_cast<unsigned char>(*p))) {
      if (!w.empty()) out.push_back(w);
      w.clear();
    } else {
      w += *p;
    }
  }
  if (!w.empty()) out.push_back(w);
  return out;
}

// Reads a whole decimal integer; 0 or -1.
int read_int(const std::string &text, int *value) {
  // strtol would read "" as 0 with nothing consumed, so empty text is refused before the call.
  if (text.empty()) return -1;
  char *end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  // Trailing characters ("12x"), overflow (errno set), and values outside int where long is 64
  // bits all give -1 and leave *value unchanged. Leading blanks and a sign are accepted by strtol.
  if (*end || errno || v < -2147483647L - 1 || v > 2147483647L) return -1;
  *value = static_cast<int>(v);
  return 0;
}

int read_double(const std::string &text, double *value) {
  if (text.empty()) return -1;
  char *end = nullptr;
  double v = strtod(text.c_str(), &end);
  // strtod accepts "inf" and "nan", which isfinite refuses, so every value stored through this
  // helper is a finite number.
  if (*end || !std::isfinite(v)) return -1;
  *value = v;
  return 0;
}

// Copies text into a fixed field of `size` bytes; -1 when it does not fit.
int put_field(char *dst, size_t size, const std::string &text) {
  // The field must also hold the terminator: with size 8, seven characters fit and eight are
  // refused. On -1, dst is left unchanged.
  if (text.size() >= size) return -1;
  memcpy(dst, text.c_str(), text.size() + 1);
  return 0;
}

// Keeps null as null instead of turning it into an empty text, so an unset member stays unset in a
// copy.
char *dup_text(const char *text) { return text ? strdup(text) : nullptr; }

void free_text(void *text) { free(text); }

// Builds a new Arr with the same keys and freshly duplicated values. The copy can be freed with
// free_text_arr without touching the source. Null gives null.
Arr *dup_text_arr(const Arr *arr) {
  if (!arr) return nullptr;
  Arr *out = newarr(nullptr);
  // Only the key table itself is freed afterwards; its entries are passed to no free function.
  Tbl *keys = keysarr(arr);
  for (long i = 0; i < maxtbl(keys); i++) {
    const char *key = static_cast<const char *>(gettbl(keys, i));
    setarr(out, key, dup_text(static_cast<const char *>(getarr(arr, key))));
  }
  freetbl(keys, nullptr);
  return out;
}

// Frees every value with free_text and then nulls the holder, so a second call on the same holder
// does nothing.
void free_text_arr(Arr **arr) {
  if (*arr) freearr(*arr, free_text);
  *arr = nullptr;
}

// Element destructors for freearr on the two channel-record maps. The records must come from new,
// as every place in this file that allocates them does.
void free_status_chan(void *p) { delete static_cast<Q330StatusChan *>(p); }
void free_ep_chan(void *p) { delete static_cast<Q330Chan *>(p); }

// The text members the parameters own.
char *Q330DLParams::*const owned_texts[] = {
    &Q330DLParams::dlname,
    &Q330DLParams::dlnet,
    &Q330DLParams::dlsta,
    &Q330DLParams::disposition_str,
    &Q330DLParams::local_port_control_str,
    &Q330DLParams::local_port_data_str,
    &Q330DLParams::local_ipaddr,
    &Q330DLParams::q330_lastipaddress,
    &Q330DLParams::q330_ipaddress,
    &Q330DLParams::q330_serial_number,
    &Q330DLParams::q330_com,
    &Q330DLParams::dptokens_port_1,
    &Q330DLParams::dptokens_port_2,
    &Q330DLParams::dptokens_port_3,
    &Q330DLParams::dptokens_port_4,
    &Q330DLParams::massrecenter_sensors,
    &Q330DLParams::masslockunlock_sensors,
    &Q330DLParams::calibration_waveform_str,
    &Q330DLParams::calibration_calibration_bitmap_str,
    &Q330DLParams::calibration_monitor_channel_bitmap_str,
};
// Maps whose values are texts owned by the parameters. Each is freed with free_text_arr and
// duplicated with dup_text_arr. The record maps are not listed because their values are structs.
Arr *Q330DLParams::*const owned_maps[] = {
    &Q330DLParams::pchans_arr,  &Q330DLParams::rates_arr, &Q330DLParams::status_arr,
    &Q330DLParams::statusd_arr, &Q330DLParams::ep_arr,    &Q330DLParams::epd_arr,
};

// Replaces the held map by `fresh` when a block gave one; gives the map in force.
Arr *map_in_force(Arr **held, Arr *fresh) {
  // Without a fresh map, the held one stays in force. With one, the held map and its texts are
  // freed first, so no caller may keep pointers into the old map past this call.
  if (fresh) {
    free_text_arr(held);
    *held = fresh;
  }
  return *held;
}

// Looks up a packet definition for a channel: 0 with *pdef (none for "0"), -1 with the
// message already logged.
int find_packet_def(Muldrin *muldrin, const std::string &name, PacketDef **pdef, const char *fn,
                    const char *what, const char *line) {
  *pdef = nullptr;
  // "0" in a disposition or acq_matrix cell means no packet output. It succeeds with a null
  // definition.
  if (name == "0") return 0;
  PacketDef *p = muldrin && muldrin->packet_defs
                     ? static_cast<PacketDef *>(getarr(muldrin->packet_defs, name.c_str()))
                     : nullptr;
  if (!p) {
    elog_log(0, "%s: Cannot find packet_def '%s' for %s at line '%s'.\n", fn, name.c_str(), what,
             line);
    return -1;
  }
  // A definition whose data_orbtag named no command-line orbtag is refused, so every channel that
  // keeps a definition has an orbtag to write to.
  if (!p->orbtag) {
    elog_log(0, "%s: packet_def '%s' has an undefined orbtag for %s at line '%s'.\n", fn,
             name.c_str(), what, line);
    return -1;
  }
  *pdef = p;
  return 0;
}

int tenths(double seconds) {
  // Rounds to the nearest tenth: 1.25 s gives 12.5 + 0.5 = 13. Zero, negatives and NaN (the
  // negated comparison catches NaN) give -1, and huge values clamp to INT_MAX. The table caps the
  // LOG times at 6553.5 s, which is exactly 65535 tenths.
  if (!(seconds > 0)) return -1;
  double t = seconds * 10 + 0.5;
  return t >= 2147483647.0 ? 2147483647 : static_cast<int>(t);
}

bool is_hex16(const char *text) {
  // Checks the exact length first, so 15 or 17 digits, blanks and any prefix all fail. Upper and
  // lower case a–f both pass.
  if (strlen(text) != 16) return false;
  for (const char *p = text; *p; ++p)
    if (!isxdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

}  // namespace

int parse_bool(const char *text) {
  // A leading digit reads the whole number with atoi: "0" gives 0, while "10" and "1abc" give 1.
  // Otherwise only the first letter counts, so "yes" and "True" give 1, and "no", "false" and ""
  // give 0.
  if (!text) return 0;
  if (isdigit(static_cast<unsigned char>(text[0]))) return atoi(text) != 0;
  return text[0] == 'T' || text[0] == 'Y' || text[0] == 't' || text[0] == 'y';
}

int parse_netstachanloc(const Q330DLParams *dlp, const char *text, char net[8], char sta[16],
                        char chan[16], char loc[8]) {
  // split_netstachanloc fills the four parts. Net, sta and chan must be non-empty; loc may be
  // empty.
  std::string n, s, c, l;
  split_netstachanloc(text, n, s, c, l);
  if (n.empty()) {
    elog_log(0, "parse_netstachanloc: Need net code in '%s'.\n", text);
    return -1;
  }
  if (s.empty()) {
    elog_log(0, "parse_netstachanloc: Need sta code in '%s'.\n", text);
    return -1;
  }
  if (c.empty()) {
    elog_log(0, "parse_netstachanloc: Need chan code in '%s'.\n", text);
    return -1;
  }
  // The length check below runs after substitution, so a datalogger net code longer than 2
  // characters is refused here as well.
  if (n == "$DLNET") {
    n = dlp->dlnet ? dlp->dlnet : "";
  } else if (n[0] == '$') {
    elog_log(0, "parse_netstachanloc: Illegal net substitution code in '%s'.\n", text);
    return -1;
  }
  if (n.size() > 2) {
    elog_log(
        0,
        "parse_netstachanloc: Illegal net code in '%s' (code can be no more than 2 characters).\n",
        text);
    return -1;
  }
  // "$PROPTG" is kept literally as the station and is exempt from the 5-character limit. Callers
  // find it in sta and turn it into stafromproptag.
  bool proptag = false;
  if (s == "$DLSTA") {
    s = dlp->dlsta ? dlp->dlsta : "";
  } else if (s == "$PROPTG") {
    proptag = true;
  } else if (s[0] == '$') {
    elog_log(0, "parse_netstachanloc: Illegal sta substitution code in '%s'.\n", text);
    return -1;
  }
  if (!proptag && s.size() > 5) {
    elog_log(
        0,
        "parse_netstachanloc: Illegal sta code in '%s' (code can be no more than 5 characters).\n",
        text);
    return -1;
  }
  if (c.size() > 3) {
    elog_log(
        0,
        "parse_netstachanloc: Illegal chan code in '%s' (code can be no more than 3 characters).\n",
        text);
    return -1;
  }
  if (l.size() > 2) {
    elog_log(
        0,
        "parse_netstachanloc: Illegal loc code in '%s' (code can be no more than 2 characters).\n",
        text);
    return -1;
  }
  // The lengths checked above (at most 2, 7, 3 and 2 characters) always fit the 8, 16, 16 and 8
  // byte fields, so put_field cannot refuse here.
  put_field(net, 8, n);
  put_field(sta, 16, s);
  put_field(chan, 16, c);
  put_field(loc, 8, l);
  return 0;
}

void q330_free_params(Q330DLParams *dlp) {
  // Every owned pointer is released, then the whole struct is value-initialised, so scalar
  // settings are reset as well. The ep_channels slots point into ep_chan_arr and are cleared by
  // the reset rather than freed.
  for (auto m : owned_texts) free(dlp->*m);
  for (auto m : owned_maps) free_text_arr(&(dlp->*m));
  if (dlp->q330_authentication_codes) freetbl(dlp->q330_authentication_codes, free_text);
  if (dlp->acq_bitmap) freetbl(dlp->acq_bitmap, free_text);
  if (dlp->status_chan_arr) freearr(dlp->status_chan_arr, free_status_chan);
  if (dlp->ep_chan_arr) freearr(dlp->ep_chan_arr, free_ep_chan);
  *dlp = Q330DLParams{};
}

int q330_copy_params(Q330DLParams *to, const Q330DLParams *from) {
  // Copying onto itself must return at once; freeing `to` first would free what `from` still
  // points to.
  if (to == from) return 0;
  q330_free_params(to);
  *to = *from;
  // After the shallow struct copy, every owned pointer still aims at from's memory. Each is
  // replaced by a fresh duplicate before anything can free it.
  for (auto m : owned_texts) to->*m = dup_text(from->*m);
  for (auto m : owned_maps) to->*m = dup_text_arr(from->*m);
  // Authentication codes are fixed 18-byte buffers (16 digits and two zero bytes, as
  // read_auth_codes builds them), so they are copied byte for byte rather than with strdup.
  to->q330_authentication_codes = nullptr;
  if (from->q330_authentication_codes) {
    to->q330_authentication_codes = newtbl(0);
    for (long i = 0; i < maxtbl(from->q330_authentication_codes); i++) {
      char *code = static_cast<char *>(calloc(18, 1));
      // An allocation failure stops the program through elog_die instead of returning -1.
      if (!code) elog_die(0, "q330_copy_params: malloc(authentication code) error.\n");
      memcpy(code, gettbl(from->q330_authentication_codes, i), 18);
      pushtbl(to->q330_authentication_codes, code);
    }
  }
  to->acq_bitmap = nullptr;
  if (from->acq_bitmap) {
    to->acq_bitmap = newtbl(0);
    for (long i = 0; i < maxtbl(from->acq_bitmap); i++)
      pushtbl(to->acq_bitmap, dup_text(static_cast<char *>(gettbl(from->acq_bitmap, i))));
  }
  // Status records are copied by value. Their stdef and output_wf_pdef still point to the shared
  // status tables and to packet definitions held by the program record, so those are not
  // duplicated.
  to->status_chan_arr = nullptr;
  if (from->status_chan_arr) {
    to->status_chan_arr = newarr(nullptr);
    if (!to->status_chan_arr) elog_die(0, "q330_copy_params: newarr(status_chan_arr) error.\n");
    Tbl *keys = keysarr(from->status_chan_arr);
    for (long i = 0; i < maxtbl(keys); i++) {
      const char *key = static_cast<const char *>(gettbl(keys, i));
      auto *src = static_cast<Q330StatusChan *>(getarr(from->status_chan_arr, key));
      auto *copy = new (std::nothrow) Q330StatusChan(*src);
      if (!copy) elog_die(0, "q330_copy_params: malloc(stchan_copy) error.\n");
      setarr(to->status_chan_arr, key, copy);
    }
    freetbl(keys, nullptr);
  }
  to->ep_chan_arr = nullptr;
  // ep_channels indexes records inside ep_chan_arr, and after the struct copy it points at from's
  // records. It is cleared, then each slot is rebuilt for the copy of the record that held it.
  for (auto &slot : to->ep_channels) slot = nullptr;
  if (from->ep_chan_arr) {
    to->ep_chan_arr = newarr(nullptr);
    if (!to->ep_chan_arr) elog_die(0, "q330_copy_params: newarr(ep_chan_arr) error.\n");
    Tbl *keys = keysarr(from->ep_chan_arr);
    for (long i = 0; i < maxtbl(keys); i++) {
      const char *key = static_cast<const char *>(gettbl(keys, i));
      auto *src = static_cast<Q330Chan *>(getarr(from->ep_chan_arr, key));
      auto *copy = new (std::nothrow) Q330Chan(*src);
      if (!copy) elog_die(0, "q330_copy_params: malloc(epchan_copy) error.\n");
      setarr(to->ep_chan_arr, key, copy);
      int n = src->ep_channel;
      // A slot is carried over only if it held exactly this source record. A channel with no
      // disposition, or one whose number another channel took, leaves the copy's slot empty as
      // well.
      if (n >= 0 && n < 256 && from->ep_channels[n] == src) to->ep_channels[n] = copy;
    }
    freetbl(keys, nullptr);
  }
  return 0;
}

namespace {

// One pchan_map entry for physical channel p ("netstachanloc calib calper segtype", or
// "netstachanloc $DB" for the calibration from the site database) into *c. 0, or -1
// (logged).
int read_pchan(Q330DLParams *dlp, const char *value, int p, Q330Chan *c) {
  std::vector<std::string> w = words(value);
  *c = Q330Chan{};
  // The record was reset first, so a rejected entry leaves no half-filled fields, and an entry
  // never read keeps outputthischan 0, which fill_data_channels skips. For example, "XX_STA_BHZ_00
  // 1.5 1.0 V" gives calib 1.5, calper 1.0 and segtype "V". "XX_STA_BHZ_00 $DB" sets calibfromdb
  // instead. Any other word count is refused.
  if (w.size() < 2) {
    elog_log(0, "parse_channelparams: Need calib in '%s' for pchan %d.\n", value, p);
    return -1;
  }
  if (parse_netstachanloc(dlp, w[0].c_str(), c->net, c->sta, c->chan, c->loc) < 0) {
    elog_log(0, "parse_channelparams: netstachanloc parsing error in '%s' for pchan %d.\n", value,
             p);
    return -1;
  }
  if (w[1] == "$DB") {
    if (w.size() > 2) {
      elog_log(0, "parse_channelparams: Too many arguments in '%s' for pchan %d.\n", value, p);
      return -1;
    }
    c->calibfromdb = 1;
    c->outputthischan = 1;
  } else if (w.size() == 4) {
    if (read_double(w[1], &c->calib) < 0 || read_double(w[2], &c->calper) < 0) {
      elog_log(0, "parse_channelparams: Wrong number of arguments in '%s' for pchan %d.\n", value,
               p);
      return -1;
    }
    if (w[3].size() > 1) {
      elog_log(0,
               "parse_channelparams: Illegal segtype code in '%s' for pchan %d (code can be no "
               "more than 1 character).\n",
               value, p);
      return -1;
    }
    put_field(c->segtype, sizeof c->segtype, w[3]);
    c->outputthischan = 1;
  } else {
    elog_log(0, "parse_channelparams: Wrong number of arguments in '%s' for pchan %d.\n", value, p);
    return -1;
  }
  // The literal station left by parse_netstachanloc is cleared and flagged, so the flag rather
  // than the text marks a station still to be filled in.
  if (strcmp(c->sta, "$PROPTG") == 0) {
    c->sta[0] = 0;
    c->stafromproptag = 1;
  }
  return 0;
}

// The channel and location code masks of the rate_mask entries, by stream.
struct RateCodes {
  // Indexed by stream 0 to 7. present marks the streams the rate_mask names; a stream not named
  // gets no data channels.
  std::string chanm[8], locm[8];
  bool present[8] = {};
};

// One rate_mask entry for stream r ("chanm [locm]") into *codes. 0, or -1 (logged).
int read_rate(const char *value, int r, RateCodes *codes) {
  // For example, "LH" for stream 2 sets chanm "LH" and an empty locm, which leaves location codes
  // unchanged. Words after the second are not read.
  std::vector<std::string> w = words(value);
  if (w.empty()) {
    elog_log(0, "parse_channelparams: Need chanm in '%s' for rate %d.\n", value, r);
    return -1;
  }
  if (w[0].size() > 3) {
    elog_log(0,
             "parse_channelparams: Illegal chanm code in '%s' for rate %d (code can be no more "
             "than 3 characters).\n",
             value, r);
    return -1;
  }
  if (w.size() > 1 && w[1].size() > 2) {
    elog_log(0,
             "parse_channelparams: Illegal locm code in '%s' for rate %d (code can be no more "
             "than 2 characters).\n",
             value, r);
    return -1;
  }
  codes->chanm[r] = w[0];
  codes->locm[r] = w.size() > 1 ? w[1] : "";
  codes->present[r] = true;
  return 0;
}

// Every entry of a map keyed by an index from 0 to `last`, through `read`; stops at the
// first bad one. 0, or -1 (logged).
template <typename Read>
int read_index_map(Arr *map, int last, const char *what, Read read) {
  // A null map gives an empty key table, so nothing is read and the result is 0.
  Tbl *keys = map ? keysarr(map) : newtbl(0);
  int rc = 0;
  for (long i = 0; rc == 0 && i < maxtbl(keys); i++) {
    const char *key = static_cast<const char *>(gettbl(keys, i));
    const char *value = static_cast<const char *>(getarr(map, key));
    int n = -1;
    // Keys must be whole decimals from 0 to `last`. For pchan_map, `last` is 5, so "6", "-1" or
    // "a" refuse the map; read_int also takes "05" as 5.
    if (read_int(key, &n) < 0 || n < 0 || n > last) {
      elog_log(0, "parse_channelparams: Illegal %s = %s.\n", what, key);
      rc = -1;
      break;
    }
    rc = read(value, n);
  }
  freetbl(keys, nullptr);
  return rc;
}

// The data channel table: one channel per stream of the rate mask and physical channel
// of the map, its codes masked by the stream's ("." keeps the map's character).
void fill_data_channels(Q330DLParams *dlp, const Q330Chan pch[6], const RateCodes &codes) {
  // Overlays a mask on a code one character at a time; "." keeps the code's character. The walk
  // stops at the end of either text, so a mask never lengthens a code. For example, "BHZ" with "L"
  // gives "LHZ", and with "..N" gives "BHN".
  auto mask = [](char *field, const std::string &m) {
    for (size_t k = 0; field[k] && k < m.size(); k++)
      if (m[k] != '.') field[k] = m[k];
  };
  // All 8 × 6 = 48 records are reset, so a stream or pchan dropped from a map loses its channel.
  // user_data is cleared, and parse_acqparams, which runs next, puts the packet definitions back.
  for (int r = 0; r < 8; r++) {
    for (int p = 0; p < 6; p++) {
      Q330Chan *d = &dlp->data_chan[r][p];
      *d = Q330Chan{};
      if (!codes.present[r] || !pch[p].outputthischan) continue;
      *d = pch[p];
      mask(d->chan, codes.chanm[r]);
      mask(d->loc, codes.locm[r]);
      // For example, stream 3 of pchan 1 is named "data3:1".
      snprintf(d->channel_name, sizeof d->channel_name, "data%d:%d", r, p);
      d->user_data = nullptr;
    }
  }
}

}  // namespace

int parse_channelparams(Pf *pf, Q330DLParams *dlp, int required) {
  Arr *pchans = nullptr, *rates = nullptr;
  if (parse_param(pf, "pchan_map", P_ARRSTR, required, &pchans) < 0) {
    elog_log(0, "parse_channelparams: parse_param(pchan_map) error.\n");
    return -1;
  }
  if (parse_param(pf, "rate_mask", P_ARRSTR, required, &rates) < 0) {
    free_text_arr(&pchans);
    elog_log(0, "parse_channelparams: parse_param(rate_mask) error.\n");
    return -1;
  }
  // A block that gives neither map leaves the data channels and their packet definitions as they
  // are.
  if (!pchans && !rates) return 0;

  // Check both maps (a new one, else the one in force) before anything held changes.
  Q330Chan pch[6] = {};
  RateCodes codes;
  // Both maps are read into locals before map_in_force frees anything, so a refused entry leaves
  // the held maps and the data channels built from them unchanged. A block that gives only
  // pchan_map is combined with the rate_mask in force, and the reverse.
  if (read_index_map(pchans ? pchans : dlp->pchans_arr, 5, "pchan",
                     [&](const char *value, int p) { return read_pchan(dlp, value, p, &pch[p]); }) <
          0 ||
      read_index_map(rates ? rates : dlp->rates_arr, 7, "rate",
                     [&](const char *value, int r) { return read_rate(value, r, &codes); }) < 0) {
    free_text_arr(&pchans);
    free_text_arr(&rates);
    return -1;
  }
  // The fresh maps now belong to dlp, and every data channel is rebuilt from the combined entries.
  map_in_force(&dlp->pchans_arr, pchans);
  map_in_force(&dlp->rates_arr, rates);
  fill_data_channels(dlp, pch, codes);
  return 0;
}

int parse_acqparams(Pf *pf, Muldrin *muldrin, Q330DLParams *dlp, int required) {
  Tbl *rows = nullptr;
  // acq_matrix: rows are physical channels 0 to 5 in order, and the eight columns are streams.
  // Each cell names a packet_def or is "0".
  if (parse_param(pf, "acq_matrix", P_TBL, required, &rows) < 0) {
    elog_log(0, "parse_acqparams: parse_param(acq_matrix) error.\n");
    return -1;
  }
  // The rows in force are applied after every block, so data channels rebuilt by a
  // channel map without a matrix keep their packet definitions.
  const Tbl *matrix = rows ? rows : dlp->acq_bitmap;
  // With no matrix in force, the data channels keep the user_data they hold, which after
  // fill_data_channels is none.
  if (!matrix) return 0;
  PacketDef *pdefs[8][6] = {};
  for (long row = 0; row < maxtbl(matrix); row++) {
    const char *line = static_cast<const char *>(gettbl(matrix, row));
    std::vector<std::string> w = words(line);
    // Blank rows are skipped but still counted, so a blank line shifts the rows after it to later
    // physical channels.
    if (w.empty()) continue;
    int rc = 0;
    // Each row must have exactly eight cells, and there may be at most six rows. A seventh
    // non-blank row refuses the matrix even if it is all zeros.
    if (w.size() != 8) {
      elog_log(0, "parse_acqparams: Wrong number of rates for acq_matrix line '%s'.\n", line);
      rc = -1;
    } else if (row >= 6) {
      elog_log(0, "parse_acqparams: Too many pchans for acq_matrix at line '%s'.\n", line);
      rc = -1;
    }
    for (int r = 0; rc == 0 && r < 8; r++) {
      if (w[r] == "0") continue;
      PacketDef *p = muldrin && muldrin->packet_defs
                         ? static_cast<PacketDef *>(getarr(muldrin->packet_defs, w[r].c_str()))
                         : nullptr;
      if (!p) {
        elog_log(0, "parse_acqparams: Cannot find packet_def '%s' for acq_matrix at line '%s'.\n",
                 w[r].c_str(), line);
        rc = -1;
      } else if (!p->orbtag) {
        elog_log(0,
                 "parse_acqparams: packet_def '%s' has an undefined orbtag for acq_matrix at line "
                 "'%s'.\n",
                 w[r].c_str(), line);
        rc = -1;
      } else {
        // pdefs is indexed [stream][pchan] to match data_chan, while the matrix lists pchans down
        // and streams across.
        pdefs[r][row] = p;
      }
    }
    // Nothing has been written yet, so on a refused row only the fresh rows are freed; the held
    // matrix and the data channels stay as they were.
    if (rc < 0) {
      if (rows) freetbl(rows, free_text);
      return -1;
    }
  }
  // Written only after every row passed. Cells given as "0", and pchans with no row, get no
  // definition.
  for (int r = 0; r < 8; r++)
    for (int p = 0; p < 6; p++) dlp->data_chan[r][p].user_data = pdefs[r][p];
  // The matrix just read replaces the held one, so later blocks that rebuild the data channels
  // without an acq_matrix reapply these rows.
  if (rows) {
    if (dlp->acq_bitmap) freetbl(dlp->acq_bitmap, free_text);
    dlp->acq_bitmap = rows;
  }
  return 0;
}

int parse_statuschannelparams(Pf *pf, Q330DLParams *dlp, int required) {
  Arr *fresh = nullptr;
  // status_map: each key is a status name, and each value is "pfkey [net_sta_chan_loc]".
  if (parse_param(pf, "status_map", P_ARRSTR, required, &fresh) < 0) {
    elog_log(0, "parse_statuschannelparams: parse_param(status_map) error.\n");
    return -1;
  }
  // The map in force is read again even when this block gives none, and status_chan_arr is always
  // rebuilt from it. The rebuilt records start without dispositions, which
  // parse_statuschanneldisposition then reapplies.
  Arr *map = fresh ? fresh : dlp->status_arr;
  if (!map) return 0;
  Arr *chans = newarr(nullptr);
  if (!chans) {
    elog_log(0, "parse_statuschannelparams: newarr(status_chan_arr) error.\n");
    free_text_arr(&fresh);
    return -1;
  }
  Tbl *keys = keysarr(map);
  int rc = 0;
  for (long i = 0; rc == 0 && i < maxtbl(keys); i++) {
    const char *name = static_cast<const char *>(gettbl(keys, i));
    const char *value = static_cast<const char *>(getarr(map, name));
    int type = 0;
    const void *stdef = nullptr;
    double dt = 0;
    // Unknown names are skipped with a complaint rather than refusing the file; a null lookup
    // makes every name unknown.
    if (!parse_pf_status_lookup || parse_pf_status_lookup(name, &type, &stdef, &dt) < 0) {
      elog_complain(0, "parse_statuschannelparams: unrecognized status '%s' - skipping.\n", name);
      continue;
    }
    std::vector<std::string> w = words(value);
    if (w.empty()) {
      elog_log(0, "parse_statuschannelparams: error scanning '%s' for status '%s'.\n", value, name);
      rc = -1;
      break;
    }
    auto *sc = new (std::nothrow) Q330StatusChan{};
    if (!sc) {
      elog_log(0, "parse_statuschannelparams: malloc(stchan) error.\n");
      rc = -1;
      break;
    }
    // The record goes into chans before its fields are checked, so freeing chans on a refusal
    // frees it too.
    setarr(chans, name, sc);
    // pfkey holds at most 63 characters. The net_sta_chan_loc is optional; a record without one
    // keeps an empty chan, which the disposition step refuses when it asks for waveform packets.
    if (put_field(sc->pfkey, sizeof sc->pfkey, w[0]) < 0) {
      elog_log(0,
               "parse_statuschannelparams: pfkey '%s' too long for status '%s' (no more than 63 "
               "characters).\n",
               w[0].c_str(), name);
      rc = -1;
    } else if (w.size() > 1 &&
               parse_netstachanloc(dlp, w[1].c_str(), sc->net, sc->sta, sc->chan, sc->loc) < 0) {
      elog_log(0,
               "parse_statuschannelparams: netstachanloc parsing error in '%s' for status '%s'.\n",
               value, name);
      rc = -1;
    }
    if (strcmp(sc->sta, "$PROPTG") == 0) {
      sc->sta[0] = 0;
      sc->stafromproptag = 1;
    }
    sc->type = type;
    sc->stdef = stdef;
  }
  freetbl(keys, nullptr);
  if (rc < 0) {
    freearr(chans, free_status_chan);
    free_text_arr(&fresh);
    return -1;
  }
  // Reached only on success. The fresh map replaces the held one, and the new records replace the
  // old ones, whose dispositions are dropped until the next step.
  map_in_force(&dlp->status_arr, fresh);
  if (dlp->status_chan_arr) freearr(dlp->status_chan_arr, free_status_chan);
  dlp->status_chan_arr = chans;
  return 0;
}

int parse_statuschanneldisposition(Pf *pf, Muldrin *muldrin, Q330DLParams *dlp, int required) {
  static const char fn[] = "parse_statuschanneldisposition";
  Arr *fresh = nullptr;
  // status_disposition values are "out_log in_pf [packet_def]". Both flags go through parse_bool,
  // and the third word names a packet_def or is "0".
  if (parse_param(pf, "status_disposition", P_ARRSTR, required, &fresh) < 0) {
    elog_log(0, "parse_statuschanneldisposition: parse_param(status_disposition) error.\n");
    return -1;
  }
  Arr *map = fresh ? fresh : dlp->statusd_arr;
  if (!map) return 0;
  Tbl *keys = keysarr(map);
  int rc = 0;
  for (long i = 0; rc == 0 && i < maxtbl(keys); i++) {
    const char *name = static_cast<const char *>(gettbl(keys, i));
    const char *value = static_cast<const char *>(getarr(map, name));
    // Dispositions attach to records built by parse_statuschannelparams, which must run first. A
    // name with no record is skipped with a complaint.
    auto *sc = dlp->status_chan_arr
                   ? static_cast<Q330StatusChan *>(getarr(dlp->status_chan_arr, name))
                   : nullptr;
    if (!sc) {
      elog_complain(0, "parse_statuschanneldisposition: undefined status '%s' - skipping.\n", name);
      continue;
    }
    std::vector<std::string> w = words(value);
    int n = 0;
    // A single word is refused because in_pf is needed. A fourth word is refused only when it
    // reads as an integer; otherwise it is not looked at.
    if (w.empty()) {
      elog_log(0, "%s: error scanning '%s' for status '%s'.\n", fn, value, name);
      rc = -1;
    } else if (w.size() == 1) {
      elog_log(0, "%s: Need in_pf in '%s' for status '%s'.\n", fn, value, name);
      rc = -1;
    } else if (w.size() > 3 && read_int(w[3], &n) == 0) {
      elog_log(0, "%s: extra parameters in '%s' for status '%s'.\n", fn, value, name);
      rc = -1;
    }
    if (rc < 0) break;
    PacketDef *pdef = nullptr;
    std::string what = std::string("status ") + name;
    // Without a third word, or with "0", pdef stays null and output_wf_pdef is cleared.
    if (w.size() > 2 && find_packet_def(muldrin, w[2], &pdef, fn, what.c_str(), value) < 0) {
      rc = -1;
      break;
    }
    if (pdef) {
      double dt = 0;
      int type = 0;
      const void *stdef = nullptr;
      // A data state-of-health status whose definition has a sample interval of 0 cannot be sent
      // as waveform packets, so naming a packet_def for it is refused.
      if (sc->type == 2 && parse_pf_status_lookup &&
          parse_pf_status_lookup(name, &type, &stdef, &dt) == 0 && dt == 0) {
        elog_log(0,
                 "%s: You cannot define waveform packets for %s 'reported as needed' status at "
                 "line '%s'.\n",
                 fn, name, value);
        rc = -1;
        break;
      }
      // Waveform packets need a channel code, so a status_map entry without net_sta_chan_loc
      // cannot take a packet_def.
      if (!sc->chan[0]) {
        elog_log(0, "%s: No net_sta_chan_loc defined for status %s at line '%s'.\n", fn, name,
                 value);
        rc = -1;
        break;
      }
    }
    // Each record is updated as soon as its entry passes. If a later entry is refused, the earlier
    // records keep the new values while the held map stays the old one.
    sc->outputthischan_log = parse_bool(w[0].c_str());
    sc->outputthischan_pf = parse_bool(w[1].c_str());
    sc->output_wf_pdef = pdef;
  }
  freetbl(keys, nullptr);
  if (rc < 0) {
    free_text_arr(&fresh);
    return -1;
  }
  map_in_force(&dlp->statusd_arr, fresh);
  return 0;
}

namespace {

// The fields of an ep_map entry ("number pfkey netstachanloc samprate segtype calib
// calper", at least seven words) into the channel named `name`. 0, or -1 (logged).
int fill_ep_channel(Q330DLParams *dlp, const char *name, const char *value,
                    const std::vector<std::string> &w, Q330Chan *c) {
  static const char fn[] = "parse_epchannelparams";
  c->pf_dvalue = 2.0e30f;
  // The checks run in order and stop at the first failure: the name and pfkey lengths, the code,
  // then the numbers. samprate is read twice, first as any int and then through pfnumber against 1
  // to 1000, so "0" or "5000" are refused with pfnumber's reason.
  int rc = 0;
  // channel_name holds the ep_map key, at most 127 characters.
  if (put_field(c->channel_name, sizeof c->channel_name, name) < 0) {
    elog_log(0, "%s: ep channel name '%s' too long (no more than 127 characters).\n", fn, name);
    rc = -1;
  } else if (put_field(c->pfkey, sizeof c->pfkey, w[1]) < 0) {
    elog_log(0, "%s: pfkey '%s' too long for ep channel '%s' (no more than 63 characters).\n", fn,
             w[1].c_str(), name);
    rc = -1;
  } else if (parse_netstachanloc(dlp, w[2].c_str(), c->net, c->sta, c->chan, c->loc) < 0) {
    elog_log(0, "%s: netstachanloc parsing error in '%s' for ep channel '%s'.\n", fn, value, name);
    rc = -1;
  } else if (read_int(w[3], &c->samprate) < 0 || read_double(w[5], &c->calib) < 0 ||
             read_double(w[6], &c->calper) < 0) {
    elog_log(0, "%s: error scanning '%s' for ep channel '%s'.\n", fn, value, name);
    rc = -1;
  } else if (char why[200]; pfnumber("samprate", w[3].c_str(), P_LINT, {1, 1000}, &c->samprate, why,
                                     sizeof why) < 0) {
    elog_log(0, "%s: ep_map->%s: %s.\n", fn, name, why);
    rc = -1;
  } else if (put_field(c->segtype, sizeof c->segtype, w[4]) < 0) {
    elog_log(0, "%s: segtype '%s' too long for ep channel '%s' (no more than 3 characters).\n", fn,
             w[4].c_str(), name);
    rc = -1;
  }
  // Applied even on refusal; in that case the record is freed with its map.
  if (strcmp(c->sta, "$PROPTG") == 0) {
    c->sta[0] = 0;
    c->stafromproptag = 1;
  }
  return rc;
}

}  // namespace

int parse_epchannelparams(Pf *pf, Q330DLParams *dlp, int required) {
  static const char fn[] = "parse_epchannelparams";
  Arr *fresh = nullptr;
  // ep_map: each key is the channel name, and each value is "number pfkey netstachanloc samprate
  // segtype calib calper", with the number in hexadecimal.
  if (parse_param(pf, "ep_map", P_ARRSTR, required, &fresh) < 0) {
    elog_log(0, "parse_epchannelparams: parse_param(ep_map) error.\n");
    return -1;
  }
  Arr *map = fresh ? fresh : dlp->ep_arr;
  if (!map) return 0;
  Arr *chans = newarr(nullptr);
  if (!chans) {
    elog_log(0, "parse_epchannelparams: newarr(ep_chan_arr) error.\n");
    free_text_arr(&fresh);
    return -1;
  }
  Tbl *keys = keysarr(map);
  int rc = 0;
  for (long i = 0; rc == 0 && i < maxtbl(keys); i++) {
    const char *name = static_cast<const char *>(gettbl(keys, i));
    const char *value = static_cast<const char *>(getarr(map, name));
    std::vector<std::string> w = words(value);
    if (w.empty()) {
      elog_log(0, "%s: error scanning '%s' for ep channel '%s'.\n", fn, value, name);
      rc = -1;
      break;
    }
    char *end = nullptr;
    errno = 0;
    // "1f" gives 31 and "ff" gives 255, while "100" (256) is refused below. A first word that is
    // not hexadecimal, such as "none", makes the entry skipped with a complaint rather than
    // refused.
    unsigned long num = strtoul(w[0].c_str(), &end, 16);
    if (*end || errno || !isxdigit(static_cast<unsigned char>(w[0][0]))) {
      elog_complain(0, "%s: no specifications for ep channel '%s' - skipping.\n", fn, name);
      continue;
    }
    // The word count is checked only after the number reads, so a skipped entry may have any
    // number of words.
    if (w.size() < 7) {
      elog_log(0, "%s: too few parameters in '%s' for ep channel '%s'.\n", fn, value, name);
      rc = -1;
      break;
    }
    if (num > 255) {
      elog_log(0, "%s: ep channel number %s out of range 0-ff for ep channel '%s'.\n", fn,
               w[0].c_str(), name);
      rc = -1;
      break;
    }
    auto *c = new (std::nothrow) Q330Chan{};
    if (!c) {
      elog_log(0, "%s: malloc(epchan) error.\n", fn);
      rc = -1;
      break;
    }
    // Goes into chans before it is filled, so a refusal frees it with the map.
    setarr(chans, name, c);
    c->ep_channel = static_cast<int>(num);
    rc = fill_ep_channel(dlp, name, value, w, c);
  }
  freetbl(keys, nullptr);
  if (rc < 0) {
    freearr(chans, free_ep_chan);
    free_text_arr(&fresh);
    return -1;
  }
  map_in_force(&dlp->ep_arr, fresh);
  if (dlp->ep_chan_arr) freearr(dlp->ep_chan_arr, free_ep_chan);
  dlp->ep_chan_arr = chans;
  // ep_channels pointed into the records just freed, so every slot is emptied.
  // parse_epchanneldisposition, which runs next, places the channels that get a disposition.
  for (auto &slot : dlp->ep_channels) slot = nullptr;
  return 0;
}

int parse_epchanneldisposition(Pf *pf, Muldrin *muldrin, Q330DLParams *dlp, int required) {
  static const char fn[] = "parse_epchanneldisposition";
  Arr *fresh = nullptr;
  // ep_disposition values are "in_pf packet_def", with "0" for no packet_def. Unlike status
  // dispositions, the packet_def word is required.
  if (parse_param(pf, "ep_disposition", P_ARRSTR, required, &fresh) < 0) {
    elog_log(0, "parse_epchanneldisposition: parse_param(ep_disposition) error.\n");
    return -1;
  }
  Arr *map = fresh ? fresh : dlp->epd_arr;
  if (!map) return 0;
  Tbl *keys = keysarr(map);
  int rc = 0;
  // Channels that pass are indexed into ep_channels only after every entry has passed, so a
  // refusal leaves the index untouched.
  std::vector<Q330Chan *> placed;
  for (long i = 0; rc == 0 && i < maxtbl(keys); i++) {
    const char *name = static_cast<const char *>(gettbl(keys, i));
    const char *value = static_cast<const char *>(getarr(map, name));
    auto *c = dlp->ep_chan_arr ? static_cast<Q330Chan *>(getarr(dlp->ep_chan_arr, name)) : nullptr;
    if (!c) {
      elog_complain(0, "%s: undefined ep channel '%s' - skipping.\n", fn, name);
      continue;
    }
    std::vector<std::string> w = words(value);
    if (w.empty()) {
      elog_log(0, "%s: error scanning '%s' for ep channel '%s'.\n", fn, value, name);
      rc = -1;
      break;
    }
    if (w.size() < 2) {
      elog_log(0, "%s: too few parameters in '%s' for ep channel '%s'.\n", fn, value, name);
      rc = -1;
      break;
    }
    PacketDef *pdef = nullptr;
    std::string what = std::string("ep channel ") + name;
    if (find_packet_def(muldrin, w[1], &pdef, fn, what.c_str(), value) < 0) {
      rc = -1;
      break;
    }
    if (pdef && !c->chan[0]) {
      elog_log(0, "%s: No net_sta_chan_loc defined for ep channel %s at line '%s'.\n", fn, name,
               value);
      rc = -1;
      break;
    }
    c->outputthischan_pf = parse_bool(w[0].c_str());
    c->user_data = pdef;
    // outputthischan is 1 exactly when a packet_def was found. "0" sets only outputthischan_pf.
    c->outputthischan = pdef != nullptr;
    placed.push_back(c);
  }
  freetbl(keys, nullptr);
  if (rc < 0) {
    free_text_arr(&fresh);
    return -1;
  }
  map_in_force(&dlp->epd_arr, fresh);
  // The index is rebuilt from scratch. An ep channel without a disposition gets no slot, and of
  // two channels with the same number, the later one in key order keeps the slot.
  for (auto &slot : dlp->ep_channels) slot = nullptr;
  // parse_epchannelparams keeps ep_channel within 0–255, so it indexes the slot array directly.
  for (Q330Chan *c : placed) dlp->ep_channels[c->ep_channel] = c;
  return 0;
}

namespace {

// One key of the table q330_dlparams into the parameters (required only in the
// defaults). 0, or -1 with the file, line, key and value registered.
int read_plain_param(Pf *pf, const Q330Params &row, int required, Q330DLParams *dlp) {
  // The member is found by the row's byte offset, and the parse helpers write through it as the
  // kind in row.type.
  char *member = reinterpret_cast<char *>(dlp) + row.offset;
  int rc;
  if (row.type == P_STR) {
    char *text = nullptr;
    rc = parse_param(pf, row.name, P_STR, required, &text);
    // A text key absent from the block leaves the held text. A given one replaces it and the old
    // text is freed, which is how a block overrides only the keys it names.
    if (rc == 0 && text) {
      char **dst = reinterpret_cast<char **>(member);
      free(*dst);
      *dst = text;
    }
  } else if (row.rule == KeyRule::kNever) {
    rc = parse_param_never(pf, row.name, row.type, required, member, row.range.max,
                           "parse_dlparams");
  } else {
    rc = parse_param_range(pf, row.name, row.type, required, member, row.range);
  }
  if (rc < 0) {
    elog_log(0, "parse_dlparams: parse_param(%s) error.\n", row.name);
    return -1;
  }
  return 0;
}

// Replaces an owned text of the parameters.
void replace_text(char **field, const char *text) {
  // The copy is made before the free, so replacing a field with its own text stays valid.
  char *copy = strdup(text);
  if (!copy) elog_die(0, "parse_dlparams: malloc(%s) error.\n", text);
  free(*field);
  *field = copy;
}

// The forms the earlier example file and reference gave the command defaults, which
// map exactly onto today's: an amplitude in dB, 0 to -42 in steps of 6 (-6k dB is k
// halvings of 5 V), and the sensors "1", "2" and "1,2" (A, B and both). Read as today's
// with one warning naming the form to write.
void read_old_forms(Pf *pf, Q330DLParams *dlp) {
  char what[300];
  // Only a value given in this block is converted, so an amplitude carried over from an earlier
  // block is not converted a second time.
  const char *amplitude = pfget_string(pf, "calibration_amplitude");
  const int db = dlp->calibration_amplitude;
  // -18 dB passes (negative, at least -42, a multiple of 6) and becomes amplitude 3, warned as 5 V
  // / 2^3 = 0.625 V. The values 0, -5 and -48 are left as they are for check_command_defaults.
  if (amplitude && db < 0 && db >= -42 && db % 6 == 0) {
    dlp->calibration_amplitude = -db / 6;
    const int k = dlp->calibration_amplitude;
    snprintf(what, sizeof what,
             "is the old form in dB: read as amplitude %d (5 V / 2^%d = %.3f V); write "
             "calibration_amplitude %d",
             k, k, 5.0 / (1 << k), k);
    pfwarn_value(pf, "calibration_amplitude", "parse_dlparams", what);
  }
  static const struct {
    const char *key;
    char *Q330DLParams::*field;
  } sensor_keys[] = {{"massrecenter_sensors", &Q330DLParams::massrecenter_sensors},
                     {"masslockunlock_sensors", &Q330DLParams::masslockunlock_sensors}};
  static const struct {
    const char *old_form, *form;
  } sensors[] = {{"1", "A"}, {"2", "B"}, {"1,2", "AB"}};
  // Each sensor text is compared exactly with the old forms, so "1, 2" with a blank or "2,1" is
  // not converted.
  for (const auto &k : sensor_keys) {
    if (!pfget_string(pf, k.key) || !(dlp->*k.field)) continue;
    for (const auto &f : sensors) {
      if (strcmp(dlp->*k.field, f.old_form) != 0) continue;
      snprintf(what, sizeof what, "is the old form: read as %s; write %s %s", f.form, k.key,
               f.form);
      pfwarn_value(pf, k.key, "parse_dlparams", what);
      replace_text(&(dlp->*k.field), f.form);
      break;
    }
  }
}

// The command defaults that this block gives and that their command would refuse: taken,
// with one warning each that names the command's refusal (the command gives it again
// when it is issued without an option in its place).
void check_command_defaults(Pf *pf, const Q330DLParams *dlp) {
  for (const Q330Params &row : q330_dlparams) {
    // Booleans are skipped, and so are keys this block does not give, so a default inherited from
    // the top level is not warned about again for every block.
    if (row.rule != KeyRule::kCommand || row.type == P_BOOL || !pfget_string(pf, row.name))
      continue;
    const char *member = reinterpret_cast<const char *>(dlp) + row.offset;
    char value[64];
    const char *text = value;
    // The value is turned back into text for the opcmds check. A text is passed as held; a double
    // is formatted with %.17g so it reads back as the same double; an int is formatted with %d.
    if (row.type == P_STR)
      text = *reinterpret_cast<char *const *>(member);
    else if (row.type == P_DBL)
      snprintf(value, sizeof value, "%.17g", *reinterpret_cast<const double *>(member));
    else
      snprintf(value, sizeof value, "%d", *reinterpret_cast<const int *>(member));
    char why[300] = "";
    // Only a result of 1 means the command would refuse the value; any other result takes it
    // silently.
    if (q330_opcmds_default_check(row.name, text, why, sizeof why) != 1) continue;
    // Keys are grouped by prefix. Every other kCommand key in the table begins with calibration_,
    // so those are reported against calibrate.
    const char *command = strncmp(row.name, "massrecenter", 12) == 0     ? "massrecenter"
                          : strncmp(row.name, "masslockunlock", 14) == 0 ? "masslock and massunlock"
                                                                         : "calibrate";
    std::string what = std::string("is kept, but ") + command +
                       " refuses it when it is not given in the command: " + why;
    pfwarn_value(pf, row.name, "parse_dlparams", what.c_str());
  }
}

// The throttle a block gives: -1 (unset), 0 (none) or 10 or more bytes a second; 1 to 9
// give the datalogger no rate. 0, or -1 with the file, line, key and value registered.
int check_throttle(Pf *pf, const Q330DLParams *dlp) {
  const int t = dlp->throttle;
  // A throttle of 5 or -3 refuses the file, while -1, 0 and 5000 pass. A throttle carried from an
  // earlier block is not checked again.
  if (!pfget_string(pf, "throttle") || t == -1 || t == 0 || t >= 10) return 0;
  char where[300] = "";
  // pfwhere supplies the file and line of the key, so the message points at the value to change.
  pfwhere(pf, "throttle", where, sizeof where);
  elog_log(0,
           "parse_dlparams: %s: key 'throttle': Illegal throttle %d (allowed: -1 unset, 0 "
           "none, or 10 or more bytes a second).\n",
           where, t);
  return -1;
}

// The plain parameters of the table q330_dlparams, every one of them: a block with
// several refused values names each. 0, or -1 (logged).
int read_plain_params(Pf *pf, Q330DLParams *dlp, int is_default) {
  int rc = 0;
  // Keys are required only at the top level, and only those marked required_default, so templates
  // and datalogger blocks may leave any key out. Every row is read even after a refusal, so all
  // refused keys are registered together.
  for (const Q330Params &row : q330_dlparams) {
    if (read_plain_param(pf, row, is_default ? row.required_default : 0, dlp) < 0) rc = -1;
  }
  if (check_throttle(pf, dlp) < 0) rc = -1;
  // Runs after all keys are read. Old forms are converted before check_command_defaults judges the
  // values, so an amplitude given in dB is checked as the converted amplitude.
  read_old_forms(pf, dlp);
  check_command_defaults(pf, dlp);
  return rc;
}

// The channel, acquisition, status-channel and environmental-channel sections, in order.
// 0, or -1 (logged).
int read_sections(Pf *pf, Muldrin *muldrin, Q330DLParams *dlp, int is_default) {
  struct Step {
    const char *name;
    int (*fn)(Pf *, Muldrin *, Q330DLParams *, int);
  };
  // The order matters. parse_acqparams reapplies packet definitions to the data channels
  // parse_channelparams just rebuilt, and each disposition step needs the records its channel step
  // built. Unlike the plain keys, the first failing section stops the rest.
  const Step steps[] = {
      {"parse_channelparams",
       [](Pf *p, Muldrin *, Q330DLParams *d, int r) { return parse_channelparams(p, d, r); }},
      {"parse_acqparams", parse_acqparams},
      {"parse_statuschannelparams",
       [](Pf *p, Muldrin *, Q330DLParams *d, int r) { return parse_statuschannelparams(p, d, r); }},
      {"parse_statuschanneldisposition", parse_statuschanneldisposition},
      {"parse_epchannelparams",
       [](Pf *p, Muldrin *, Q330DLParams *d, int r) { return parse_epchannelparams(p, d, r); }},
      {"parse_epchanneldisposition", parse_epchanneldisposition},
  };
  for (const Step &step : steps) {
    if (step.fn(pf, muldrin, dlp, is_default) < 0) {
      elog_log(0, "parse_dlparams: %s() error.\n", step.name);
      return -1;
    }
  }
  return 0;
}

// q330_authentication_code, one code or a list, each exactly 16 hexadecimal digits; kept
// as 18-byte entries in q330_authentication_codes. 0, or -1 (logged).
int read_auth_codes(Pf *pf, Q330DLParams *dlp, int is_default) {
  Tbl *codes = nullptr;
  // A list value is read as a table and is never required. A single value is read as text and, at
  // the top level, must be given.
  if (pfget(pf, "q330_authentication_code", nullptr) == PFTBL) {
    if (parse_param(pf, "q330_authentication_code", P_TBL, 0, &codes) < 0) {
      elog_log(0, "parse_dlparams: parse_param(q330_authentication_code,P_TBL) error.\n");
      return -1;
    }
  } else {
    char *code = nullptr;
    if (parse_param(pf, "q330_authentication_code", P_STR, is_default, &code) < 0) {
      elog_log(0, "parse_dlparams: parse_param(q330_authentication_code,P_STR) error.\n");
      return -1;
    }
    if (code) {
      codes = newtbl(1);
      if (!codes) {
        free(code);
        elog_log(0, "parse_dlparams: newtbl(q330_authentication_code) error.\n");
        return -1;
      }
      pushtbl(codes, code);
    }
  }
  if (!codes) return 0;
  // Every code is checked before anything held changes. A refused code frees the whole list, and
  // the held codes stay.
  for (long i = 0; i < maxtbl(codes); i++) {
    const char *code = static_cast<const char *>(gettbl(codes, i));
    // A code of 15 or 17 characters refuses with the length message; 16 characters containing a
    // "g" refuse with the hex message.
    if (strlen(code) != 16) {
      elog_log(0,
               "parse_dlparams: q330_authentication_code '%s', entry %ld, must be exactly 16 "
               "characters long.\n",
               code, i);
      freetbl(codes, free_text);
      return -1;
    }
    if (!is_hex16(code)) {
      elog_log(0,
               "parse_dlparams: q330_authentication_code '%s', entry %ld, must be 16 hexadecimal "
               "digits.\n",
               code, i);
      freetbl(codes, free_text);
      return -1;
    }
  }
  // Each code is kept in an 18-byte zero-filled buffer, so its 16 digits are followed by two zero
  // bytes.
  Tbl *padded = newtbl(maxtbl(codes));
  if (!padded) {
    freetbl(codes, free_text);
    elog_log(0, "parse_dlparams: inittbl(q330_authentication_codes) error.\n");
    return -1;
  }
  for (long i = 0; i < maxtbl(codes); i++) {
    char *entry = static_cast<char *>(calloc(18, 1));
    if (!entry) elog_die(0, "parse_dlparams: malloc(q330_authentication_code) error.\n");
    memcpy(entry, gettbl(codes, i), 16);
    pushtbl(padded, entry);
  }
  freetbl(codes, free_text);
  if (dlp->q330_authentication_codes) freetbl(dlp->q330_authentication_codes, free_text);
  dlp->q330_authentication_codes = padded;
  return 0;
}

// The values derived from the texts read: the disposition, the throttle word and the
// LOG times in tenths of a second. 0, or -1 (logged).
int derive_values(Q330DLParams *dlp) {
  // Local ports stay texts here; parse_pf hands out "auto_fixed" ports once per datalogger.
  if (dlp->disposition_str) {
    // Each disposition name maps to its value in this table. Any other text refuses the block and
    // leaves the held disposition.
    static const struct {
      const char *name;
      int value;
    } dispositions[] = {{"nothread", 0}, {"startthr", 1}, {"startacq", 3}, {"listen", 2}};
    int found = -1;
    for (const auto &d : dispositions)
      if (strcmp(dlp->disposition_str, d.name) == 0) found = d.value;
    if (found < 0) {
      elog_log(0, "parse_dlparams: Unrecognized disposition '%s'.\n", dlp->disposition_str);
      return -1;
    }
    dlp->disposition = found;
  }
  // Recomputed after every block from the throttle in force, so a block that changes only the
  // throttle still updates throttle_q330.
  dlp->throttle_q330 = q330_throttle(dlp->throttle);
  // The LOG times are held as seconds in the _dbl members and rederived each time. A value of 0 or
  // less gives -1, as tenths shows.
  dlp->log_maximum_resend_timeout = tenths(dlp->log_maximum_resend_timeout_dbl);
  dlp->log_minimum_resend_timeout = tenths(dlp->log_minimum_resend_timeout_dbl);
  dlp->log_group_timeout = tenths(dlp->log_group_timeout_dbl);
  dlp->log_acknowledge_timeout = tenths(dlp->log_acknowledge_timeout_dbl);
  return 0;
}

}  // namespace

int parse_dlparams(Pf *pf, Muldrin *muldrin, Q330DLParams *dlp, int is_default) {
  // Each part is read whatever the one before gave, so that a refused file names every
  // refused key of the block at once.
  int rc = read_plain_params(pf, dlp, is_default);
  // dlp keeps whatever parts were accepted even when the result is -1, so it reflects a mix of new
  // and held values.
  if (read_sections(pf, muldrin, dlp, is_default) < 0) rc = -1;
  if (read_auth_codes(pf, dlp, is_default) < 0) rc = -1;
  // Runs last because it reads the disposition, throttle and LOG times that read_plain_params has
  // just set.
  if (derive_values(dlp) < 0) rc = -1;
  return rc;
}

int parse_dlparams_key(int index, const char **name, int *required_at_top) {
  const int n = static_cast<int>(sizeof q330_dlparams / sizeof q330_dlparams[0]);
  // Indices run from 0 to 75, so a caller can walk the table until -1 comes back.
  if (index < 0 || index >= n) return -1;
  *name = q330_dlparams[index].name;
  *required_at_top = q330_dlparams[index].required_default;
  return 0;
}
