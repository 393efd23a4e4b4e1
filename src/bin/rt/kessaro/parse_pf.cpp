// parse_pf.cpp - kessaro's parameter file (see parse_pf.h).
#include "parse_pf.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/arr.h"
#include "base/elog.h"
#include "base/pf.h"
#include "base/tbl.h"
#include "base/textutil.h"
#include "bytestream/serialbuf.h"  // SerialbufKind
#include "kessaro.h"
#include "ring/orb.h"
#include "ringsvc/orbreapthr.h"
#include "ringsvc/orbwrite.h"
#include "support/netstachan.h"

namespace {

// Largest reorder buffer a datalogger may ask for (entries); more is refused rather than
// allocated.
constexpr int kMaxStrbuf = 65536;

// A host a TCP link may call: a dotted IPv4 address (each part 0-255) or a host name of
// letters, digits and '-' in labels joined by '.'. Refused here, a bad address stops the
// start-up instead of being retried for ever.
bool host_ok(const std::string &h) {
  // Empty text and text of more than 253 characters are refused before any label is looked at.
  if (h.empty() || h.size() > 253) return false;
  if (h.find_first_not_of("0123456789.") == std::string::npos) {
    struct in_addr a;
    return inet_pton(AF_INET, h.c_str(), &a) == 1;
  }
  size_t start = 0;
  // Walks the labels between dots. The `<=` lets a trailing dot produce one last empty label,
  // which is refused, just as a leading or doubled dot is. Example "a.": label "a", then start 2,
  // end 2, label "" gives false.
  while (start <= h.size()) {
    size_t end = h.find('.', start);
    if (end == std::string::npos) end = h.size();
    const std::string label = h.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!isalnum((unsigned char)c) && c != '-') return false;
    // After the last label, end is h.size(), so start moves past the size and the loop stops.
    start = end + 1;
  }
  return true;
}

// A time in seconds that may not be negative: -1 with the key named when it is.
// `pf`, when given, is the block the key was read from: the message then names its file
// and line too.
int refuse_negative(const std::string &who, const char *key, double value, Pf *pf = nullptr) {
  if (value >= 0) return 0;
  char where[300] = "";
  // When no block is given, `where` stays empty and the message has no "Read at" part.
  if (pf != nullptr) pfwhere(pf, key, where, sizeof where);
  elog_log(0, "parse_pf: %s->%s %g is negative.%s%s\n", who.c_str(), key, value,
           where[0] != '\0' ? " Read at " : "", where);
  return -1;
}

// Why the event folder cannot serve, or none. The folder itself is made when the first
// event file is saved; its parent must exist already, so that a slip in the path shows at
// start and not at the first download.
const char *evt_dir_problem(const char *dir) {
  // An unset or empty path passes with no check.
  if (dir == nullptr || dir[0] == '\0') return nullptr;
  struct stat st {};
  // A path that exists has to be a folder. Only when stat fails is the parent checked.
  if (stat(dir, &st) == 0) return S_ISDIR(st.st_mode) ? nullptr : "is not a folder";
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  size_t slash = parent.rfind('/');
  // Examples: "evt" has no slash and gives "."; "/evt" gives "/"; "/data/evt" gives "/data".
  parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
  if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "cannot be made: its parent folder does not exist";
  return nullptr;
}

// Splits on any run of whitespace. "a  b\t" gives two words, and blank text gives none.
std::vector<std::string> words_of(const char *text) {
  std::vector<std::string> w;
  const char *p = text;
  while (*p != '\0') {
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) p++;
    const char *s = p;
    while (*p != '\0' && !isspace(static_cast<unsigned char>(*p))) p++;
    // p equals s only when trailing whitespace has run the pointer to the end, so no empty word is
    // ever pushed.
    if (p > s) w.emplace_back(s, p - s);
  }
  return w;
}

// A whole decimal integer in int range.
bool to_int(const std::string &s, int *out) {
  if (s.empty()) return false;
  // errno is cleared because strtol sets it only on overflow. Without the reset, an old value
  // would refuse a good number.
  errno = 0;
  char *end = nullptr;
  long v = strtol(s.c_str(), &end, 10);
  // The whole text has to be the number; strtol still allows leading blanks and a sign. Where long
  // is wider than int, "3000000000" parses but is refused by the range test.
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

bool to_double(const std::string &s, double *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  double v = strtod(s.c_str(), &end);
  // Trailing text is refused, and so are infinity and NaN. "1e400" overflows to infinity and gives
  // false.
  if (*end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Replaces an owned text.
void set_text(char *&field, const char *value) {
  // The copy is made before the free, so `value` may point into the field's own text. A null value
  // leaves the field null.
  char *copy = value ? strdup(value) : nullptr;
  free(field);
  field = copy;
}

std::string trimmed(const std::string &text) {
  // strtrim works in place on a writable terminated string, so the text is copied into a buffer
  // first. The result becomes a std::string before the buffer goes away.
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  return strtrim(buf.data());
}

Orbtag *find_orbtag(Kessaro *altus, const char *name) {
  // The tags come from the command line (see the messages of the callers). Null means the name is
  // not among them.
  return static_cast<Orbtag *>(getarr(altus->orbtags_arr, name));
}

}  // namespace

// Only the five negative words count as false, and case is ignored. Null, empty text, "yes" and
// any other word give 1.
int tobool(const char *text) {
  if (text == nullptr) return 1;
  static const char *const no[] = {"0", "n", "no", "f", "false"};
  for (const char *w : no) {
    if (strcasecmp(text, w) == 0) return 0;
  }
  return 1;
}

int replace_string(std::string &text, const char *token, const char *replacement) {
  const size_t n = strlen(token);
  // An empty token returns at once, because find would otherwise match at the same place for ever.
  if (n == 0) return 0;
  size_t pos = 0;
  while ((pos = text.find(token, pos)) != std::string::npos) {
    text.replace(pos, n, replacement);
    // The search goes on after the inserted text, so a replacement that contains the token is not
    // scanned again.
    pos += strlen(replacement);
  }
  return 0;
}

int process_modem_string(std::string &text) {
  // Turns the markup of the parameter file into control characters. Example: "ATZ<r>" becomes
  // "ATZ" followed by a carriage return. "<bl>" does not contain "<b>", so the order of these
  // calls does not matter for it.
  replace_string(text, "<r>", "\r");
  replace_string(text, "<n>", "\n");
  replace_string(text, "<t>", "\t");
  replace_string(text, "<b>", "\b");
  replace_string(text, "<bl>", " ");
  return 0;
}

Pf *pf_substitute(Pf *pf, const char *pfsubs) {
  // With no substitution file the tree is returned as it is. On success the old tree is freed and
  // a new one returned. On any failure null comes back and `pf` is left for the caller to free.
  if (pfsubs == nullptr) return pf;
  Pf *subs = nullptr;
  if (pfread(pfsubs, &subs) != 0) {
    elog_log(0, "pf_substitute: pfread(%s) error.\n", pfsubs);
    return nullptr;
  }
  Tbl *keys = pfkeys(subs);
  if (keys == nullptr) {
    elog_log(0, "pf_substitute: Cannot get keys for %s.\n", pfsubs);
    pffree(subs);
    return nullptr;
  }
  // An empty substitution file changes nothing and returns the tree it was given.
  if (maxtbl(keys) == 0) {
    freetbl(keys, nullptr);
    pffree(subs);
    return pf;
  }
  // The whole tree is flattened to text, so a key is replaced wherever it stands: in names, values
  // and nested blocks alike.
  char *text = pf2string(pf);
  if (text == nullptr) {
    elog_log(0, "pf_substitute: pf2string() error.\n");
    freetbl(keys, nullptr);
    pffree(subs);
    return nullptr;
  }
  std::string str(text);
  free(text);
  for (long i = 0; i < maxtbl(keys); i++) {
    const char *key = static_cast<const char *>(gettbl(keys, i));
    char *value = nullptr;
    // Each key of the substitution file has to have a text value.
    if (parse_param(subs, key, P_STR, 1, &value) != 0) {
      elog_log(0, "pf_substitute: parse_param(%s) error.\n", key);
      freetbl(keys, nullptr);
      pffree(subs);
      return nullptr;
    }
    // Each key works on the text left by the keys before it, in the order pfkeys gives. A value
    // that contains a later key is therefore replaced again.
    char *out = strsub(str.c_str(), key, value);
    free(value);
    str = out;
    free(out);
  }
  freetbl(keys, nullptr);
  pffree(subs);
  Pf *result = nullptr;
  // If compiling fails, the original tree has not been freed yet, so the caller still owns and
  // frees it.
  if (pfcompile(str.c_str(), &result) != 0) {
    elog_log(0, "pf_substitute: pfcompile() error.\n");
    return nullptr;
  }
  // The old tree is freed only once the new one has compiled.
  pffree(pf);
  return result;
}

// ---- program keys and packet definitions ----

// Every key is read, so that one start names each refused one. 0, or -1 (logged).
static int read_program_keys(Pf *pf, Kessaro *altus) {
  // The locals receive values whose field types may differ from the parse types; each is copied
  // into its field after parsing.
  double d = 0.0;
  int n = 0;
  int rc = 0;
  // A required key. After a refusal, d still holds 0, and that is what gets stored.
  if (parse_param(pf, "status_interval", P_DBL, 1, &d) != 0) {
    elog_log(0, "parse_pf: parse_param(altus->status_interval) error.\n");
    rc = -1;
  }
  altus->status_interval = d;
  if (parse_param(pf, "datarate_interval", P_DBL, 1, &altus->datarate_interval) != 0) {
    elog_log(0, "parse_pf: parse_param(altus->datarate_interval) error.\n");
    rc = -1;
  }
  // The `||` stops at the first negative value, so a negative status_interval hides a negative
  // datarate_interval until the next start.
  if (refuse_negative("kessaro", "status_interval", altus->status_interval, pf) != 0 ||
      refuse_negative("kessaro", "datarate_interval", altus->datarate_interval, pf) != 0)
    rc = -1;
  // The 60-second value is set first, so it holds when the optional key is absent.
  altus->ring_refusal_drop_time = 60.0;
  // 0 never drops; below 0 reads as 0, as in muldrin.
  double drop_time = 60.0;
  if (parse_param_never(pf, "ring_refusal_drop_time", P_DBL, 0, &drop_time, 366.0 * 86400.0,
                        "parse_pf") != 0) {
    elog_log(0, "parse_pf: parse_param(altus->ring_refusal_drop_time) error.\n");
    rc = -1;
  }
  altus->ring_refusal_drop_time = drop_time;
  // The process-wide writer record gets the same limit, so the waveform stall of every ring
  // follows this key.
  orbwrite_default()->drop_after = altus->ring_refusal_drop_time;
  if (parse_param(pf, "log_poc", P_LINT, 1, &n) != 0) {
    elog_log(0, "parse_pf: parse_param(altus->log_poc) error.\n");
    rc = -1;
  }
  altus->log_poc = n;
  char *text = nullptr;
  if (parse_param(pf, "evt_file_dir", P_STR, 1, &text) != 0) {
    elog_log(0, "parse_pf: parse_param(altus->evt_file_dir) error.\n");
    rc = -1;
  }
  // set_text keeps its own copy, so the text from parse_param is freed right after.
  set_text(altus->evt_file_dir, text);
  free(text);
  // The check runs after the path has been stored, so the message can quote it.
  if (const char *why = evt_dir_problem(altus->evt_file_dir)) {
    char where[300] = "";
    pfwhere(pf, "evt_file_dir", where, sizeof where);
    elog_log(0, "parse_pf: %s: key 'evt_file_dir': '%s' %s.\n", where, altus->evt_file_dir, why);
    rc = -1;
  }
  // Markup such as "<r>" becomes control characters here. parse_modem copies both strings into
  // every link, so this has to run before read_links.
  static const char *const strings[] = {"connect_listen_string", "connect_response_string"};
  char **fields[] = {&altus->connect_listen_string, &altus->connect_response_string};
  for (int i = 0; i < 2; i++) {
    text = nullptr;
    if (parse_param(pf, strings[i], P_STR, 1, &text) != 0) {
      elog_log(0, "parse_pf: parse_param(altus->%s) error.\n", strings[i]);
      rc = -1;
      continue;
    }
    std::string s(text);
    free(text);
    process_modem_string(s);
    set_text(*fields[i], s.c_str());
  }
  // With no target name, the source names start with "/". Example: log gives "/log".
  const char *target = altus->targetname ? altus->targetname : "";
  struct {
    const char *key;
    Orbtag **field;
    char **srcname;
    const char *format;
  } tags[] = {
      {"cmd_orbtag", &altus->cmd, &altus->cmd_srcname, nullptr},
      {"log_orbtag", &altus->log, &altus->log_srcname, "%s/log"},
      {"status_orbtag", &altus->status, &altus->status_srcname, "%s/pf/st"},
      {"evtinfo_orbtag", &altus->evtinfo, &altus->evtinfo_srcname, "%s/pf/evtinfo"},
  };
  for (auto &t : tags) {
    char buf[P_STRCP_SIZE] = "";
    if (parse_param(pf, t.key, P_STRCP, 0, buf) != 0) {
      elog_log(0, "parse_pf: parse_param(%s) error.\n", t.key);
      rc = -1;
      continue;
    }
    if (buf[0] == '\0' || strcmp(buf, "none") == 0) continue;
    Orbtag *tag = find_orbtag(altus, buf);
    if (tag == nullptr) {
      elog_log(0, "parse_pf: Cannot find %s '%s' in command line.\n", t.key, buf);
      rc = -1;
      continue;
    }
    *t.field = tag;
    std::string src = t.format ? string_printf(t.format, target) : std::string(".*/pf/dlcm");
    // Source names are cut to 127 characters.
    if (src.size() > 127) src.resize(127);
    set_text(*t.srcname, src.c_str());
  }
  return rc;
}

static int read_packet_defs(Pf *pf, Kessaro *altus) {
  // The array is made on the first call and shared by every definition. parse_acqparams looks the
  // definitions up by name here.
  if (altus->packet_defs_arr == nullptr) altus->packet_defs_arr = newarr(nullptr);
  Pf *defs = nullptr;
  if (parse_param(pf, "packet_defs", P_ARR, 1, &defs) != 0) {
    elog_log(0, "parse_pf: parse_param(packet_defs) error.\n");
    return -1;
  }
  // The block and its key table are freed on every return, refusals included.
  std::unique_ptr<Pf, void (*)(Pf *)> hold(defs, pffree);
  Tbl *keys = pfkeys(defs);
  std::unique_ptr<Tbl, void (*)(Tbl *)> hold_keys(keys, [](Tbl *t) { freetbl(t, nullptr); });
  for (long i = 0; i < maxtbl(keys); i++) {
    const char *name = static_cast<const char *>(gettbl(keys, i));
    void *node = nullptr;
    // Every entry of packet_defs has to be a block of its own.
    if (pfget(defs, name, &node) != PFARR) {
      elog_log(0, "parse_pf: parse_param(packet_defs->%s->data_orbtag) error.\n", name);
      return -1;
    }
    Pf *entry = static_cast<Pf *>(node);
    // The name has to fit the fixed name field together with its terminator.
    if (strlen(name) >= sizeof(PacketDef{}.name)) {
      elog_log(0, "parse_pf: packet_defs->%s: name too long.\n", name);
      return -1;
    }
    // The new definition is owned here until it is stored, so each early return frees it.
    std::unique_ptr<PacketDef> def(new PacketDef());
    kessaro_copytext(def->name, name);
    char buf[P_STRCP_SIZE] = "";
    if (parse_param(entry, "data_orbtag", P_STRCP, 1, buf) != 0) {
      elog_log(0, "parse_pf: parse_param(packet_defs->%s->data_orbtag) error.\n", name);
      return -1;
    }
    // An unknown tag name is not refused here and leaves orbtag null. parse_acqparams refuses such
    // a definition only when an acq_matrix line uses it.
    def->orbtag = find_orbtag(altus, buf);
    if (parse_param(entry, "twin", P_LINT, 1, &def->twin) != 0) {
      elog_log(0, "parse_pf: parse_param(packet_defs->%s->twin) error.\n", name);
      return -1;
    }
    if (parse_param(entry, "multiplexed", P_BOOL, 1, &def->multiplexed) != 0) {
      elog_log(0, "parse_pf: parse_param(packet_defs->%s->multiplexed) error.\n", name);
      return -1;
    }
    buf[0] = '\0';
    if (parse_param(entry, "suffix", P_STRCP, 1, buf) != 0) {
      elog_log(0, "parse_pf: parse_param(packet_defs->%s->suffix) error.\n", name);
      return -1;
    }
    // Only GENC and MGENC are accepted. MGENC may be multiplexed or not; GENC may not.
    if (strcmp(buf, "GENC") != 0 && strcmp(buf, "MGENC") != 0) {
      elog_log(0, "parse_pf: packet_defs->%s: suffix '%s' not implemented.\n", name, buf);
      return -1;
    }
    if (strcmp(buf, "GENC") == 0 && def->multiplexed) {
      elog_log(0, "parse_pf: packet_defs->%s: Cannot multiplex with GENC suffix.\n", name);
      return -1;
    }
    kessaro_copytext(def->suffix, buf);
    buf[0] = '\0';
    // subcode is optional (empty when absent), and one too long for its field is refused.
    if (parse_param(entry, "subcode", P_STRCP, 0, buf) != 0 || strlen(buf) >= sizeof def->subcode) {
      elog_log(0, "parse_pf: parse_param(packet_defs->%s->subcode) error.\n", name);
      return -1;
    }
    kessaro_copytext(def->subcode, buf);
    // setarr hands back whatever was stored under the name before, and it is deleted. A repeated
    // name keeps the last definition.
    PacketDef *old = static_cast<PacketDef *>(setarr(altus->packet_defs_arr, name, def.release()));
    delete old;
  }
  return 0;
}

// ---- links ----

static char *Modem::*const modem_strings[] = {
    &Modem::listen_string,         &Modem::nolisten_string,      &Modem::dialout_string_prefix,
    &Modem::dialout_string_suffix, &Modem::hangup_string,        &Modem::attention_string,
    &Modem::ring_rec_string,       &Modem::busy_rec_string,      &Modem::connect_rec_string,
    &Modem::offhook_rec_string,    &Modem::attention_rec_string,
};

// Reads the link keys of `pf` into `m`; `tmpl` none for the defaults (all required).
static int read_modem_keys(Pf *pf, Modem *m, const char *tmpl) {
  // The defaults need every key. A template starts from a copy of the defaults (see read_links),
  // so a key it leaves out keeps the default value.
  const int req = tmpl == nullptr;
  const std::string who =
      tmpl ? string_printf("modem_templates(%s)", tmpl) : std::string("modem_defaults");
  auto fail = [&](const char *key) {
    elog_log(0, "parse_pf: parse_param(%s->%s) error.\n", who.c_str(), key);
    return -1;
  };
  if (parse_param(pf, "baud", P_LINT, req, &m->baud) != 0) return fail("baud");
  char *text = nullptr;
  if (parse_param(pf, "flow", P_STR, req, &text) != 0) return fail("flow");
  // Null means an optional key was absent, and the inherited flow stays. "none" gives 0 and
  // "rtscts" gives 1.
  if (text != nullptr) {
    std::string flow(text);
    free(text);
    if (flow == "none") {
      m->flow = 0;
    } else if (flow == "rtscts") {
      m->flow = 1;
    } else {
      if (tmpl)
        elog_log(0, "parse_pf: Unknown modem_templates(%s)->flow '%s'.\n", tmpl, flow.c_str());
      else
        elog_log(0, "parse_pf: Unknown modem_defaults->flow '%s'.\n", flow.c_str());
      return -1;
    }
  }
  // dialout_string has no field of its own. It is split at "<pn>" into a prefix and a suffix, and
  // the phone number goes between them. Example: "ATDT<pn><r>" gives prefix "ATDT" and suffix
  // "\r".
  struct {
    const char *key;
    char *Modem::*field;
  } strings[] = {
      {"listen_string", &Modem::listen_string},
      {"nolisten_string", &Modem::nolisten_string},
      {"dialout_string", nullptr},
      {"hangup_string", &Modem::hangup_string},
      {"attention_string", &Modem::attention_string},
      {"ring_rec_string", &Modem::ring_rec_string},
      {"busy_rec_string", &Modem::busy_rec_string},
      {"connect_rec_string", &Modem::connect_rec_string},
      {"offhook_rec_string", &Modem::offhook_rec_string},
      {"attention_rec_string", &Modem::attention_rec_string},
  };
  for (auto &s : strings) {
    text = nullptr;
    if (parse_param(pf, s.key, P_STR, req, &text) != 0) return fail(s.key);
    if (text == nullptr) continue;
    std::string value(text);
    free(text);
    if (s.field != nullptr) {
      process_modem_string(value);
      set_text(m->*s.field, value.c_str());
      continue;
    }
    // The token is looked for before the markup is turned into characters, so it is found in the
    // text as written.
    size_t pn = value.find("<pn>");
    if (pn == std::string::npos) {
      elog_log(0, "parse_pf: Cannot find '<pn>' token in %s->dialout_string.\n", who.c_str());
      return -1;
    }
    std::string prefix = value.substr(0, pn), suffix = value.substr(pn + 4);
    process_modem_string(prefix);
    process_modem_string(suffix);
    set_text(m->dialout_string_prefix, prefix.c_str());
    set_text(m->dialout_string_suffix, suffix.c_str());
  }
  if (parse_param(pf, "timeout", P_DBL, req, &m->timeout) != 0) return fail("timeout");
  if (parse_param(pf, "timeout_connect", P_DBL, req, &m->timeout_connect) != 0)
    return fail("timeout_connect");
  if (parse_param(pf, "timeout_control", P_DBL, req, &m->timeout_control) != 0)
    return fail("timeout_control");
  // maxtries has to lie in 0..1000.
  if (parse_param_range(pf, "maxtries", P_LINT, req, &m->maxtries, {0, 1000}) != 0)
    return fail("maxtries");
  // test is optional even in the defaults.
  if (parse_param(pf, "test", P_LINT, 0, &m->test) != 0) return fail("test");
  // The `||` stops at the first negative time, so only that one is named.
  if (refuse_negative(who, "timeout", m->timeout, pf) != 0 ||
      refuse_negative(who, "timeout_connect", m->timeout_connect, pf) != 0 ||
      refuse_negative(who, "timeout_control", m->timeout_control, pf) != 0)
    return -1;
  return 0;
}

// A serial line: "device[:speed]".
static int read_serial_device(Modem *m, const std::string &dev, size_t colon, const char *device,
                              const char *dialin, const char *dialout) {
  // Example "/dev/ttyS0:9600" gives the device "/dev/ttyS0" and speed 9600. Without a colon,
  // substr takes the whole text and the template's baud stays.
  m->com_mode = SERIALBUF_SERIAL;
  if (colon != std::string::npos) {
    int baud = 0;
    // Here the speed only has to be a positive integer. check_serial_baud later tests whether a
    // port can be set to it.
    if (!to_int(dev.substr(colon + 1), &baud) || baud <= 0) {
      elog_log(0, "parse_modem: Illegal speed in '%s'\n", device);
      return -1;
    }
    m->baud = baud;
  }
  set_text(m->dev, dev.substr(0, colon).c_str());
  m->dialin = tobool(dialin);
  m->dialout = tobool(dialout);
  return 0;
}

// A TCP client: "address:port"; an address "-" is none (then no dial-in), a port "-" none.
static int read_tcpclient_device(Modem *m, const char *name, const std::string &dev, size_t colon,
                                 const char *device, const char *dialin, const char *dialout) {
  m->com_mode = SERIALBUF_TCPCLIENT;
  if (colon == std::string::npos) {
    elog_log(0, "parse_modem: Need port number in '%s'\n", device);
    return -1;
  }
  const std::string addr = dev.substr(0, colon), port = dev.substr(colon + 1);
  if (addr != "-" && !host_ok(addr)) {
    elog_log(0, "parse_modem: %s: bad address '%s' in '%s'\n", name, addr.c_str(), device);
    return -1;
  }
  // "-" is stored as a null address, which the two rules below test.
  set_text(m->ipaddr, addr == "-" ? nullptr : addr.c_str());
  if (port == "-") {
    m->port = -1;
  } else if (!to_int(port, &m->port) || m->port < 0 || m->port > 65535) {
    elog_log(0, "parse_modem: Need port number in '%s'\n", device);
    return -1;
  }
  m->dialin = tobool(dialin);
  m->dialout = tobool(dialout);
  if (m->dialin && m->ipaddr == nullptr) {
    elog_log(0, "parse_modem: dialin not allowed for modem with undefined ip-address\n");
    return -1;
  }
  if (m->ipaddr != nullptr && m->port == -1) {
    elog_log(0, "parse_modem: port must be specified with defined ip-address\n");
    return -1;
  }
  return 0;
}

Modem *parse_modem(Kessaro *altus, const char *name, const char *com_mode,
                   const char *modem_control, const char *dialin, const char *dialout,
                   const char *template_name, const char *device) {
  // The template is looked up by name among modem_templates_arr, and "default" is always there
  // (see read_links). An unknown name returns null.
  const Modem *tmpl = static_cast<const Modem *>(getarr(altus->modem_templates_arr, template_name));
  if (tmpl == nullptr) {
    elog_log(0, "parse_modem: cannot find modem template '%s' for modem name '%s'\n", template_name,
             name);
    return nullptr;
  }
  // The link starts as modem_copy of its template and is freed on every refusal. On success the
  // caller owns it.
  std::unique_ptr<Modem, void (*)(Modem *)> m(modem_copy(tmpl), modem_free);
  // userdata points back at the program through its AltuscomContext base.
  m->userdata = static_cast<AltuscomContext *>(altus);
  set_text(m->name, name);
  // Every link gets the program-wide connect strings from read_program_keys.
  set_text(m->connect_listen_string, altus->connect_listen_string);
  set_text(m->connect_response_string, altus->connect_response_string);
  const std::string dev(device);
  // The first colon is found once; the serial and TCP-client forms both split at it.
  const size_t colon = dev.find(':');
  if (strcmp(com_mode, "serial") == 0) {
    if (read_serial_device(m.get(), dev, colon, device, dialin, dialout) != 0) return nullptr;
  } else if (strcmp(com_mode, "tcpclient") == 0) {
    if (read_tcpclient_device(m.get(), name, dev, colon, device, dialin, dialout) != 0)
      return nullptr;
  } else if (strcmp(com_mode, "tcpserver") == 0) {
    // A TCP server's device is a bare port number. It only listens, so dial-in is forced on and
    // dial-out off.
    m->com_mode = SERIALBUF_TCPSERVER;
    if (!to_int(dev, &m->port) || m->port < 0 || m->port > 65535) {
      elog_log(0, "parse_modem: Need port number in '%s'\n", device);
      return nullptr;
    }
    m->dialin = 1;
    m->dialout = 0;
  } else {
    elog_log(0, "parse_modem: Illegal modem->com_mode (%s).\n", com_mode);
    return nullptr;
  }
  if (strcmp(modem_control, "none") == 0) {
    m->modem_control = MODEM_CONTROL_NONE;
    // With no modem control, every modem text in modem_strings is cleared, so no dialog is sent
    // and none is waited for.
    for (char *Modem::*s : modem_strings) set_text(m.get()->*s, nullptr);
  } else if (strcmp(modem_control, "local") == 0) {
    m->modem_control = MODEM_CONTROL_LOCAL;
  } else if (strcmp(modem_control, "remote") == 0) {
    m->modem_control = MODEM_CONTROL_REMOTE;
  } else {
    elog_log(0, "parse_modem: Illegal modem->modem_control (%s).\n", modem_control);
    return nullptr;
  }
  return m.release();
}

// A serial link opens its device at its speed: one the port cannot be set to is refused
// here, naming the file, line and key it came from (the speed after the device of the
// modems line `row`, else the baud of the link's template, else of the defaults) and the
// speeds a port takes. TCP links have no speed. 0, or -1 (logged).
static int check_serial_baud(Pf *pf, const Modem *m, const std::vector<std::string> &w, long row) {
  // TCP links and speeds the port accepts pass. Only a serial link with an unsettable speed goes
  // on.
  if (m->com_mode != SERIALBUF_SERIAL || serialbuf_baud_ok(m->baud)) return 0;
  char where[300] = "";
  // w[6] is the device word. A colon there means the speed came from the modems line, so its place
  // is the entry at index `row` of the modems table.
  if (w[6].find(':') != std::string::npos) {
    void *list = nullptr;
    if (pfget(pf, "modems", &list) == PFTBL)
      pfwhere(static_cast<Pf *>(list), std::to_string(row).c_str(), where, sizeof where);
    elog_log(0,
             "parse_pf: %s: key 'modems': link %s: speed '%d' of '%s' is no serial speed "
             "(allowed: %s).\n",
             where, w[0].c_str(), m->baud, w[6].c_str(), serialbuf_bauds());
    return -1;
  }
  // Otherwise the speed came from the template's block if that block sets baud, else from the
  // top-level key of the defaults.
  Pf *from = pf;
  void *templates = nullptr, *block = nullptr;
  if (pfget(pf, "modem_templates", &templates) == PFARR &&
      pfget(static_cast<Pf *>(templates), w[5].c_str(), &block) == PFARR &&
      pfget(static_cast<Pf *>(block), "baud", nullptr) != PFINVALID)
    from = static_cast<Pf *>(block);
  pfwhere(from, "baud", where, sizeof where);
  elog_log(0,
           "parse_pf: %s: key 'baud': '%d' is no serial speed for serial link %s (allowed: "
           "%s).\n",
           where, m->baud, w[0].c_str(), serialbuf_bauds());
  return -1;
}

// The watcher of a modem link looks for the off-hook text in every byte read while
// connected, event files and stream packets included: a text that data carries (the
// attention reply, or a short one) hangs the line up in the middle of a download. Said
// once for each place the text is set (the template block or the top level), naming file,
// key and value; the link still starts.
static void warn_offhook_text(Pf *pf, const Modem *m, const std::string &tmpl,
                              std::set<Pf *> *warned) {
  // Links without modem control, and links with no off-hook text, are never warned about.
  if (m->modem_control == MODEM_CONTROL_NONE || m->offhook_rec_string == nullptr) return;
  const std::string text = m->offhook_rec_string;
  const bool same = m->attention_rec_string != nullptr && text == m->attention_rec_string;
  // Only a text equal to the attention reply, or shorter than 4 characters, is warned about.
  // Example: "OK" warns, "NO CARRIER" does not.
  if (!same && text.size() >= 4) return;
  Pf *from = pf;
  void *templates = nullptr, *block = nullptr;
  if (pfget(pf, "modem_templates", &templates) == PFARR &&
      pfget(static_cast<Pf *>(templates), tmpl.c_str(), &block) == PFARR &&
      pfget(static_cast<Pf *>(block), "offhook_rec_string", nullptr) != PFINVALID)
    from = static_cast<Pf *>(block);
  // The set holds the blocks already named, so links that share one template draw a single
  // warning.
  if (!warned->insert(from).second) return;
  const std::string what =
      std::string(same ? "is also the attention reply" : "is shorter than 4 characters") +
      ": it is looked for in every byte read while connected, and data that carries it hangs "
      "up link " +
      m->name + " (the modem's text for a lost carrier, such as NO CARRIER)";
  pfwarn_value(from, "offhook_rec_string", "parse_pf", what.c_str());
}

static int read_links(Pf *pf, Kessaro *altus) {
  // The defaults are a member of the program, not a heap object. They are stored as the "default"
  // template and are never freed as one.
  Modem *defaults = &altus->modem_defaults;
  set_text(defaults->name, "default");
  // As for the dataloggers: every block is read, a refused template still kept.
  int rc = 0;
  if (read_modem_keys(pf, defaults, nullptr) != 0) rc = -1;
  if (altus->modem_templates_arr == nullptr) altus->modem_templates_arr = newarr(nullptr);
  // Every modems line, and every auto link, may name "default" as its template.
  setarr(altus->modem_templates_arr, "default", defaults);
  Pf *tmpls = nullptr;
  if (parse_param(pf, "modem_templates", P_ARR, 0, &tmpls) != 0) {
    elog_log(0, "parse_pf: parse_param(modem_templates) error.\n");
    return -1;
  }
  std::unique_ptr<Pf, void (*)(Pf *)> hold(tmpls, pffree);
  Tbl *keys = tmpls ? pfkeys(tmpls) : nullptr;
  std::unique_ptr<Tbl, void (*)(Tbl *)> hold_keys(keys, [](Tbl *t) { freetbl(t, nullptr); });
  for (long i = 0; i < maxtbl(keys); i++) {
    const char *name = static_cast<const char *>(gettbl(keys, i));
    void *node = nullptr;
    if (pfget(tmpls, name, &node) != PFARR) {
      elog_log(0, "parse_pf: parse_param(modem_templates) error.\n");
      return -1;
    }
    // Each template starts from the defaults, so any key it omits inherits.
    std::unique_ptr<Modem, void (*)(Modem *)> m(modem_copy(defaults), modem_free);
    set_text(m->name, name);
    if (read_modem_keys(static_cast<Pf *>(node), m.get(), name) != 0) rc = -1;
    Modem *old = static_cast<Modem *>(setarr(altus->modem_templates_arr, name, m.release()));
    // setarr hands back the value stored under the name before. It is freed unless it is the
    // defaults member, which a template named "default" replaces.
    if (old != defaults) modem_free(old);
  }
  if (altus->modems_array == nullptr) altus->modems_array = newarr(nullptr);
  Tbl *lines = nullptr;
  if (parse_param(pf, "modems", P_TBL, 1, &lines) != 0) {
    elog_log(0, "parse_pf: parse_param(modems) error.\n");
    return -1;
  }
  // The table owns its line strings, so they are freed with it.
  std::unique_ptr<Tbl, void (*)(Tbl *)> hold_lines(lines, [](Tbl *t) { freetbl(t, free); });
  std::set<Pf *> warned_offhook;
  // Every line is read, so that one start names every refused link.
  for (long i = 0; i < maxtbl(lines); i++) {
    std::string line(static_cast<const char *>(gettbl(lines, i)));
    std::vector<std::string> w = words_of(line.c_str());
    // Blank and comment lines are skipped by their first word. w[0][0] is safe because a word is
    // never empty.
    if (w.empty() || w[0][0] == '#') continue;
    line = trimmed(line);
    if (w.size() != 7) {
      elog_log(0, "parse_pf: cannot parse modems line '%s'\n", line.c_str());
      rc = -1;
      continue;
    }
    // A repeated name is refused and the first link stays.
    if (getarr(altus->modems_array, w[0].c_str()) != nullptr) {
      elog_log(0, "parse_pf: cannot list modems name '%s' more than once\n", w[0].c_str());
      rc = -1;
      continue;
    }
    Modem *m = parse_modem(altus, w[0].c_str(), w[1].c_str(), w[2].c_str(), w[3].c_str(),
                           w[4].c_str(), w[5].c_str(), w[6].c_str());
    if (m == nullptr) {
      elog_log(0, "parse_pf: parse_modem(%s) error.\n", w[0].c_str());
      rc = -1;
      continue;
    }
    // A refused link is kept, so that its dataloggers draw no second refusal.
    if (check_serial_baud(pf, m, w, i) != 0) rc = -1;
    warn_offhook_text(pf, m, w[5], &warned_offhook);
    setarr(altus->modems_array, w[0].c_str(), m);
  }
  return rc;
}

// ---- dataloggers ----

int parse_netstachanloc(const AltusDatalogger *dl, AltusChan *ch) {
  // Splits into net, sta, chan and loc. The first three are required and loc is optional. "$DLNET"
  // and "$DLSTA" take the datalogger's codes, and any other "$" code is refused. Example:
  // "$DLNET_$DLSTA_HHZ" for net "ET" and sta "0123" becomes "ET_0123_HHZ".
  const char *name = ch->netstachanloc;
  std::string p[4];
  split_netstachanloc(name, p[0], p[1], p[2], p[3]);
  if (p[0].empty()) {
    elog_log(0, "parse_netstachanloc: Need net code in '%s'.\n", name);
    return -1;
  }
  if (p[1].empty()) {
    elog_log(0, "parse_netstachanloc: Need sta code in '%s'.\n", name);
    return -1;
  }
  if (p[2].empty()) {
    elog_log(0, "parse_netstachanloc: Need chan code in '%s'.\n", name);
    return -1;
  }
  // With no datalogger, the substitution gives an empty code.
  if (p[0] == "$DLNET") {
    p[0] = dl ? dl->dlnet : "";
  } else if (p[0][0] == '$') {
    elog_log(0, "parse_netstachanloc: Illegal net substitution code in '%s'.\n", name);
    return -1;
  } else if (p[0].size() > 2) {
    elog_log(
        0,
        "parse_netstachanloc: Illegal net code in '%s' (code can be no more than 2 characters).\n",
        name);
    return -1;
  }
  if (p[1] == "$DLSTA") {
    p[1] = dl ? dl->dlsta : "";
  } else if (p[1][0] == '$') {
    elog_log(0, "parse_netstachanloc: Illegal sta substitution code in '%s'.\n", name);
    return -1;
  } else if (p[1].size() > 5) {
    elog_log(
        0,
        "parse_netstachanloc: Illegal sta code in '%s' (code can be no more than 5 characters).\n",
        name);
    return -1;
  }
  // The limits are 2 for net, 5 for sta, 3 for chan and 2 for loc.
  if (p[2].size() > 3) {
    elog_log(
        0,
        "parse_netstachanloc: Illegal chan code in '%s' (code can be no more than 3 characters).\n",
        name);
    return -1;
  }
  if (p[3].size() > 2) {
    elog_log(
        0,
        "parse_netstachanloc: Illegal loc code in '%s' (code can be no more than 2 characters).\n",
        name);
    return -1;
  }
  // A substituted code comes from the datalogger line, which keeps it within these fields.
  if (p[0].size() >= sizeof ch->net || p[1].size() >= sizeof ch->sta) {
    elog_log(
        0,
        "parse_netstachanloc: Illegal net code in '%s' (code can be no more than 2 characters).\n",
        name);
    return -1;
  }
  // loc is added only when present. The name is written back substituted, so a later call sees no
  // "$" codes.
  std::string out = p[0] + "_" + p[1] + "_" + p[2];
  if (!p[3].empty()) out += "_" + p[3];
  kessaro_copytext(ch->net, p[0].c_str());
  kessaro_copytext(ch->sta, p[1].c_str());
  kessaro_copytext(ch->chan, p[2].c_str());
  kessaro_copytext(ch->loc, p[3].c_str());
  kessaro_copytext(ch->netstachanloc, out.c_str());
  return 0;
}

// The calibration words of a pchan_map entry (from the third on): "$DB", or calib
// ("$DATA" or a number), calper and segtype code. 0, or -1 (logged).
static int read_calib_words(const std::vector<std::string> &w, const char *value, int pchan,
                            AltusChan *ev) {
  // There are three forms: "ev st $DB" (exactly three words, getcalib 0, calibration from the
  // database); "ev st $DATA calper seg" (getcalib 1); "ev st <calib> calper seg" (getcalib 2).
  // Example: "A B 0.5 1.0 V" gives calib 0.5, calper 1.0 and segtype "V".
  if (w[2] == "$DB") {
    if (w.size() > 3) {
      elog_log(0, "parse_channelparams: Too many arguments in '%s' for pchan %d.\n", value, pchan);
      return -1;
    }
    ev->getcalib = 0;
  } else {
    double calper = 0.0;
    if (w.size() != 5 || !to_double(w[3], &calper)) {
      elog_log(0, "parse_channelparams: Wrong number of arguments in '%s' for pchan %d.\n", value,
               pchan);
      return -1;
    }
    // Words are never empty, so the segtype code is exactly one character.
    if (w[4].size() > 1) {
      elog_log(
          0,
          "parse_channelparams: Illegal segtype code in '%s' for pchan %d (code can be no more "
          "than 1 character).\n",
          value, pchan);
      return -1;
    }
    if (w[2] == "$DATA") {
      ev->getcalib = 1;
    } else {
      double calib = 0.0;
      if (!to_double(w[2], &calib)) {
        elog_log(0, "parse_channelparams: Illegal calib in '%s' for pchan %d.\n", value, pchan);
        return -1;
      }
      ev->getcalib = 2;
      ev->calib = calib;
    }
    ev->calper = calper;
    kessaro_copytext(ev->segtype, w[4].c_str());
  }
  return 0;
}

// One pchan_map entry into the table of event (first half) and stream channels.
static int read_pchan_entry(const Arr *use, const char *key, AltusChan *table) {
  int pchan = -1;
  // The key is the pchan number and has to lie in 0..ALTUS_MAXCHAN-1. Example: "3" fills table[3]
  // and table[ALTUS_MAXCHAN+3].
  if (!to_int(key, &pchan) || pchan < 0 || pchan >= ALTUS_MAXCHAN) {
    elog_log(0, "parse_channelparams: Illegal pchan = %s.\n", key);
    return -1;
  }
  const char *value = static_cast<const char *>(getarr(use, key));
  std::vector<std::string> w = words_of(value ? value : "");
  // The words are the event channel name, the stream channel name, then the calibration words.
  if (w.size() < 3) {
    elog_log(0, "parse_channelparams: Need calib in '%s' for pchan %d.\n", value, pchan);
    return -1;
  }
  AltusChan &ev = table[pchan];
  AltusChan &st = table[ALTUS_MAXCHAN + pchan];
  // Both names have to fit their fields with a terminator.
  if (w[0].size() >= sizeof ev.netstachanloc || w[1].size() >= sizeof st.netstachanloc) {
    elog_log(0, "parse_channelparams: Channel name too long in '%s' for pchan %d.\n", value, pchan);
    return -1;
  }
  kessaro_copytext(ev.netstachanloc, w[0].c_str());
  kessaro_copytext(st.netstachanloc, w[1].c_str());
  if (read_calib_words(w, value, pchan, &ev) != 0) return -1;
  ev.outputthischan = 1;
  // Example: pchan 3 is named "dataev:3" and "datast:3".
  snprintf(ev.channel_name, sizeof ev.channel_name, "dataev:%d", pchan);
  // The stream channel takes over the calibration read for the event channel.
  st.getcalib = ev.getcalib;
  st.calib = ev.calib;
  st.calper = ev.calper;
  kessaro_copytext(st.segtype, ev.segtype);
  st.outputthischan = 1;
  snprintf(st.channel_name, sizeof st.channel_name, "datast:%d", pchan);
  return 0;
}

int parse_channelparams(Pf *pf, AltusDatalogger *dl, int required) {
  Arr *map = nullptr;
  // Without map, `use` falls back to the map the datalogger already holds.
  if (parse_param(pf, "pchan_map", P_ARRSTR, required, &map) != 0) {
    elog_log(0, "parse_channelparams: parse_param(pchan_map) error.\n");
    return -1;
  }
  // A map read fresh is owned here until it replaces the datalogger's. A refusal frees it.
  std::unique_ptr<Arr, void (*)(Arr *)> fresh(map, [](Arr *a) { freearr(a, free); });
  const Arr *use = map ? map : dl->pchans_arr;
  // The table is value-initialised, so pchans without an entry get zeroed channels with a null
  // pdef.
  auto table = std::make_unique<AltusChan[]>(2 * ALTUS_MAXCHAN);
  Tbl *keys = use ? keysarr(use) : nullptr;
  std::unique_ptr<Tbl, void (*)(Tbl *)> hold_keys(keys, [](Tbl *t) { freetbl(t, nullptr); });
  for (long i = 0; i < maxtbl(keys); i++) {
    if (read_pchan_entry(use, static_cast<const char *>(gettbl(keys, i)), table.get()) != 0)
      return -1;
  }
  // The copy replaces whole channels, pdef included. That is why parse_acqparams has to run after
  // this function (see read_matrix_keys).
  for (int mode = 0; mode < 2; mode++) {
    for (int pchan = 0; pchan < ALTUS_MAXCHAN; pchan++)
      dl->data_chan[mode][pchan] = table[mode * ALTUS_MAXCHAN + pchan];
  }
  // The datalogger's old map is freed only after every entry has passed, so a refusal leaves the
  // datalogger as it was.
  if (map != nullptr) {
    freearr(dl->pchans_arr, free);
    dl->pchans_arr = fresh.release();
  }
  return 0;
}

// Each non-blank line is the next pchan and holds two packet_def names, event then stream, with
// "0" for none. Example: the lines "G1 0" and "0 G2" give pchan 0 an event definition G1 and pchan
// 1 a stream definition G2.
int parse_acqparams(Pf *pf, Kessaro *altus, AltusDatalogger *dl, int required) {
  Tbl *list = nullptr;
  if (parse_param(pf, "acq_matrix", P_TBL, required, &list) != 0) {
    elog_log(0, "parse_acqparams: parse_param(acq_matrix) error.\n");
    return -1;
  }
  std::unique_ptr<Tbl, void (*)(Tbl *)> fresh(list, [](Tbl *t) { freetbl(t, free); });
  const Tbl *use = list ? list : dl->acq_matrix_tbl;
  // Zeroed, so pchans past the last line and "0" words get a null pdef.
  PacketDef *pdefs[2][ALTUS_MAXCHAN] = {};
  int pchan = 0;
  for (long i = 0; i < maxtbl(use); i++) {
    const char *line = static_cast<const char *>(gettbl(use, i));
    std::vector<std::string> w = words_of(line ? line : "");
    if (w.empty()) continue;
    // This test comes after the blank-line skip, so blank lines do not use up pchans.
    if (pchan >= ALTUS_MAXCHAN) {
      elog_log(0, "parse_acqparams: Too many pchans for acq_matrix at line '%s'.\n", line);
      return -1;
    }
    if (w.size() != 2) {
      elog_log(0, "parse_acqparams: Wrong number of modes for acq_matrix line '%s'.\n", line);
      return -1;
    }
    for (int mode = 0; mode < 2; mode++) {
      if (w[mode] == "0") continue;
      PacketDef *def = static_cast<PacketDef *>(getarr(altus->packet_defs_arr, w[mode].c_str()));
      if (def == nullptr) {
        elog_log(0, "parse_acqparams: Cannot find packet_def '%s' for acq_matrix at line '%s'.\n",
                 w[mode].c_str(), line);
        return -1;
      }
      if (def->orbtag == nullptr) {
        elog_log(0,
                 "parse_acqparams: packet_def '%s' has an undefined orbtag for acq_matrix at line "
                 "'%s'.\n",
                 w[mode].c_str(), line);
        return -1;
      }
      pdefs[mode][pchan] = def;
    }
    pchan++;
  }
  // The definitions are set only after the whole matrix has passed.
  for (int mode = 0; mode < 2; mode++) {
    for (int p = 0; p < ALTUS_MAXCHAN; p++) dl->data_chan[mode][p].pdef = pdefs[mode][p];
  }
  if (list != nullptr) {
    freetbl(dl->acq_matrix_tbl, free);
    dl->acq_matrix_tbl = fresh.release();
  }
  return 0;
}

// Two passes. The first turns off channels without a definition, and names the others and checks
// their codes. The second checks the calibration source and gives each channel its own copy of its
// definition.
int setup_output_channels(Kessaro *altus, AltusDatalogger *dl) {
  static const char *const modes[] = {"event", "stream"};
  for (int mode = 0; mode < 2; mode++) {
    for (int pchan = 0; pchan < ALTUS_MAXCHAN; pchan++) {
      AltusChan *ch = &dl->data_chan[mode][pchan];
      if (ch->pdef == nullptr) {
        ch->outputthischan = 0;
        continue;
      }
      // A copy of the name is kept for the message, because parsing rewrites it.
      std::string before = ch->netstachanloc;
      if (parse_netstachanloc(dl, ch) != 0) {
        elog_log(0, "setup_output_channels: netstachanloc parsing error in '%s' for pchan %d.\n",
                 before.c_str(), pchan);
        return -1;
      }
      const char *missing = ch->net[0] == '\0'    ? "net"
                            : ch->sta[0] == '\0'  ? "sta"
                            : ch->chan[0] == '\0' ? "chan"
                                                  : nullptr;
      if (missing != nullptr) {
        elog_log(0,
                 "setup_output_channels: No %s code for '%s' in %s mode output definition for "
                 "pchan %d.\n",
                 missing, ch->netstachanloc, modes[mode], pchan);
        return -1;
      }
      // The codes are short (netstachanloc checked above), so the name always fits.
      snprintf(ch->srcname, sizeof ch->srcname, "%.*s/GENC",
               static_cast<int>(sizeof ch->srcname - sizeof "/GENC"), ch->netstachanloc);
    }
  }
  // Copies of a multiplexed definition are shared among the channels of this one datalogger only.
  std::map<const PacketDef *, PacketDef *> shared;
  for (int mode = 0; mode < 2; mode++) {
    for (int pchan = 0; pchan < ALTUS_MAXCHAN; pchan++) {
      AltusChan *ch = &dl->data_chan[mode][pchan];
      if (!ch->outputthischan || ch->pdef == nullptr) continue;
      // A "$DB" channel needs a database named on the command line.
      if (ch->getcalib == 0 && altus->dbname == nullptr) {
        elog_log(
            0,
            "setup_output_channels: A calib database is needed for %s but none was specified in "
            "the command line.\n",
            dl->target_name ? dl->target_name : "");
        return -1;
      }
      const PacketDef *orig = ch->pdef;
      // data_orbtags_arr collects every ring that gets waveform data, keyed by tag name.
      if (orig->orbtag != nullptr)
        setarr(altus->data_orbtags_arr, orig->orbtag->orbtag, orig->orbtag);
      if (orig->multiplexed) {
        auto it = shared.find(orig);
        // The first channel of a multiplexed definition makes the copy, and later channels of the
        // same definition reuse it.
        if (it == shared.end()) it = shared.emplace(orig, new PacketDef(*orig)).first;
        ch->pdef = it->second;
      } else {
        ch->pdef = new PacketDef(*orig);
      }
    }
  }
  return 0;
}

// Frees a datalogger with the packet-definition copies its channels hold (those that are
// not the definitions of packet_defs_arr).
static void free_datalogger(Kessaro *altus, AltusDatalogger *dl) {
  if (dl == nullptr) return;
  // The set lists a shared copy once, so it is deleted once.
  std::set<PacketDef *> copies;
  for (auto &mode : dl->data_chan) {
    for (auto &ch : mode) {
      if (ch.pdef == nullptr) continue;
      // A definition that is the very one stored under its name in packet_defs_arr is an original
      // and is left alone.
      if (altus->packet_defs_arr != nullptr &&
          getarr(altus->packet_defs_arr, ch.pdef->name) == ch.pdef)
        continue;
      copies.insert(ch.pdef);
    }
  }
  for (PacketDef *d : copies) delete d;
  altusdatalogger_free(dl);
}

namespace {
// One datalogger section of the parameter file: the defaults (every key required) or a
// template.
struct DataloggerKeys {
  Pf *pf;
  const char *tmpl;  // the template's name; none for the defaults
  int req;           // keys required
  std::string who;   // the section in messages
  int fail(const char *key) const {
    elog_log(0, "parse_pf: parse_param(%s->%s) error.\n", who.c_str(), key);
    return -1;
  }
};
}  // namespace

// The stream time-out: 0 (none) or 7..32767.
static void clamp_stream_timeout(AltusDatalogger *dl) {
  // Example: 3 becomes 7, 0 or below becomes 0, and 40000 becomes 32767.
  if (dl->stream_timeout < 1)
    dl->stream_timeout = 0;
  else if (dl->stream_timeout < 7)
    dl->stream_timeout = 7;
  else if (dl->stream_timeout > 32767)
    dl->stream_timeout = 32767;
}

// The dial-in command and the switches and buffer sizes.
static int read_switch_keys(const DataloggerKeys &k, AltusDatalogger *dl) {
  char *text = nullptr;
  // A missing optional key leaves text null and keeps the inherited command.
  if (parse_param(k.pf, "dialin_cmd", P_STR, k.req, &text) != 0) return k.fail("dialin_cmd");
  // Another command (an earlier example gave "none") leaves a dial-in without its command:
  // the call is still taken, its events still fetched when their count changed, and each
  // dial-in says that it cannot run the command. Said once here.
  if (text != nullptr && strcmp(text, "getevents") != 0 && strcmp(text, "status") != 0 &&
      strcmp(text, "strstart") != 0) {
    const std::string what = "(" + k.who +
                             ") is none of getevents, status, strstart: a dial-in runs no "
                             "command";
    pfwarn_value(k.pf, "dialin_cmd", "parse_pf", what.c_str());
  }
  if (text != nullptr) {
    set_text(dl->dialin_cmd, text);
    free(text);
  }
  struct IntKey {
    const char *key;
    int kind;
    int *field;
    PfRange range;  // counts and sizes: what the key may hold
  };
  constexpr PfRange kAny = {-HUGE_VAL, HUGE_VAL};  // flags; the buffers bounded later
  // The flag is read through a local and stored only when every key has passed.
  int order = dl->order_output_data;
  const IntKey first[] = {
      {"accept_pocs_from_dialin", P_BOOL, &dl->accept_pocs_from_dialin, kAny},
      {"dialout_if_getevents_incomplete", P_BOOL, &dl->dialout_if_getevents_incomplete, kAny},
      {"auto_stream", P_BOOL, &dl->auto_stream, kAny},
      {"auto_delete", P_BOOL, &dl->auto_delete, kAny},
      {"auto_getevents", P_BOOL, &dl->auto_getevents, kAny},
      {"auto_getevents_at_startup", P_BOOL, &dl->auto_getevents_at_startup, kAny},
      {"save_evt_files", P_BOOL, &dl->save_evt_files, kAny},
      {"callmode_on_close", P_BOOL, &dl->callmode_on_close, kAny},
      {"max_strbuf", P_LINT, &dl->max_strbuf, kAny},
      {"altus_stream_buffer_size", P_LINT, &dl->altus_stream_buffer_size, {0, 65535}},
      {"max_retran", P_LINT, &dl->max_strretranbuf, kAny},
      {"order_output_data", P_BOOL, &order, kAny},
  };
  // The first refused key stops the section.
  for (const IntKey &ik : first) {
    if (parse_param_range(k.pf, ik.key, ik.kind, k.req, ik.field, ik.range) != 0)
      return k.fail(ik.key);
  }
  dl->order_output_data = order;
  return 0;
}

// The waits and intervals, none negative, and the stream time-out.
static int read_interval_keys(const DataloggerKeys &k, AltusDatalogger *dl) {
  // The locals start from the inherited values, and the result is written back after each key.
  double d = dl->tmpfile_maxwaittime;
  if (parse_param(k.pf, "evtfile_maxwaittime", P_DBL, k.req, &d) != 0)
    return k.fail("evtfile_maxwaittime");
  dl->tmpfile_maxwaittime = d;
  d = dl->request_params_interval;
  if (parse_param(k.pf, "request_params_interval", P_DBL, k.req, &d) != 0)
    return k.fail("request_params_interval");
  dl->request_params_interval = d;
  // samprate has to lie in 1..2000.
  if (parse_param_range(k.pf, "samprate", P_LINT, k.req, &dl->request_samprate, {1, 2000}) != 0)
    return k.fail("samprate");
  if (parse_param(k.pf, "auto_getevents_window", P_DBL, k.req, &dl->auto_getevents_window) != 0)
    return k.fail("auto_getevents_window");
  if (refuse_negative(k.who, "evtfile_maxwaittime", dl->tmpfile_maxwaittime, k.pf) != 0 ||
      refuse_negative(k.who, "request_params_interval", dl->request_params_interval, k.pf) != 0 ||
      refuse_negative(k.who, "auto_getevents_window", dl->auto_getevents_window, k.pf) != 0)
    return -1;
  if (parse_param(k.pf, "altus_stream_timeout", P_LINT, k.req, &dl->stream_timeout) != 0)
    return k.fail("stream_timeout");
  clamp_stream_timeout(dl);
  return 0;
}

// The block-mode password, at most 8 characters.
static int read_password(const DataloggerKeys &k, AltusDatalogger *dl) {
  char *text = nullptr;
  // The password is optional even in the defaults.
  if (parse_param(k.pf, "password", P_STR, 0, &text) != 0) return k.fail("password");
  if (text != nullptr) {
    std::string pw(text);
    free(text);
    if (pw.size() > 8) {
      if (k.tmpl)
        elog_log(0, "parse_pf: datalogger_templates(%s)->password error: '%s' too long.\n", k.tmpl,
                 pw.c_str());
      else
        elog_log(0, "parse_pf: datalogger_defaults->password error: '%s' too long.\n", pw.c_str());
      return -1;
    }
    kessaro_copytext(dl->password, pw.c_str());
  }
  return 0;
}

// The functional-test count, the stream sequence check and the debug switches.
static int read_debug_keys(const DataloggerKeys &k, AltusDatalogger *dl) {
  // The locals start from the inherited values, so what is written back keeps them when a key
  // leaves its local untouched.
  int v_strseq = dl->v_strseq;
  int debug_data = dl->debug_data, debug_serial = dl->debug_serial;
  double d = 0.0;
  if (parse_param(k.pf, "test", P_LINT, 0, &dl->test) != 0) return k.fail("test");
  if (parse_param(k.pf, "v_strseq", P_BOOL, k.req, &v_strseq) != 0) return k.fail("v_strseq");
  dl->v_strseq = v_strseq;
  d = dl->v_strseq_timeout;
  if (parse_param(k.pf, "v_strseq_timeout", P_DBL, k.req, &d) != 0)
    return k.fail("v_strseq_timeout");
  dl->v_strseq_timeout = d;
  if (parse_param(k.pf, "debug_data", P_LINT, k.req, &debug_data) != 0) return k.fail("debug_data");
  dl->debug_data = debug_data;
  d = dl->debug_data_timeout;
  if (parse_param(k.pf, "debug_data_timeout", P_DBL, k.req, &d) != 0)
    return k.fail("debug_data_timeout");
  dl->debug_data_timeout = d;
  if (parse_param(k.pf, "debug_serial", P_LINT, k.req, &debug_serial) != 0)
    return k.fail("debug_serial");
  dl->debug_serial = debug_serial;
  d = dl->debug_serial_timeout;
  if (parse_param(k.pf, "debug_serial_timeout", P_DBL, k.req, &d) != 0)
    return k.fail("debug_serial_timeout");
  dl->debug_serial_timeout = d;
  if (parse_param(k.pf, "log_data_errors", P_LINT, k.req, &dl->log_data_errors) != 0)
    return k.fail("log_data_errors");
  return 0;
}

// The channel and acquisition matrices (blockmode_unhang read before them for a template,
// after them for the defaults).
static int read_matrix_keys(const DataloggerKeys &k, Kessaro *altus, AltusDatalogger *dl) {
  if (k.tmpl != nullptr &&
      parse_param(k.pf, "blockmode_unhang", P_LINT, 0, &dl->blockmode_unhang) != 0)
    return k.fail("blockmode_unhang");
  // parse_channelparams has to come before parse_acqparams, because its copy into the channels
  // clears their definitions.
  if (parse_channelparams(k.pf, dl, k.req) != 0) {
    if (k.tmpl)
      elog_log(0, "parse_pf: parse_channelparams(datalogger_templates(%s)->acq_matrix) error.\n",
               k.tmpl);
    else
      elog_log(0, "parse_pf: parse_channelparams(datalogger_defaults->acq_matrix) error.\n");
    return -1;
  }
  if (parse_acqparams(k.pf, altus, dl, k.req) != 0) {
    if (k.tmpl)
      elog_log(0, "parse_pf: parse_acqparams(datalogger_templates(%s)->acq_matrix) error.\n",
               k.tmpl);
    else
      elog_log(0, "parse_pf: parse_acqparams(datalogger_defaults->acq_matrix) error.\n");
    return -1;
  }
  if (k.tmpl == nullptr &&
      parse_param(k.pf, "blockmode_unhang", P_LINT, 0, &dl->blockmode_unhang) != 0)
    return k.fail("blockmode_unhang");
  return 0;
}

// Reads the datalogger keys of `pf` into `dl`; `tmpl` none for the defaults.
static int read_datalogger_keys(Pf *pf, Kessaro *altus, AltusDatalogger *dl, const char *tmpl) {
  // Fields: the block, the template name, keys required only for the defaults, and the section
  // name used in messages.
  const DataloggerKeys k{
      pf, tmpl, tmpl == nullptr,
      tmpl ? string_printf("datalogger_templates(%s)", tmpl) : std::string("datalogger_defaults")};
  // The `||` stops at the first refused section, so the rest of that block is not read.
  if (read_switch_keys(k, dl) != 0 || read_interval_keys(k, dl) != 0 || read_password(k, dl) != 0 ||
      read_debug_keys(k, dl) != 0 || read_matrix_keys(k, altus, dl) != 0)
    return -1;
  return 0;
}

namespace {
struct ModelLetter {
  char letter;
  const char *model;
  const char *designator;
};
// The first letter of a serial picks the model name and a two-letter designator, which is the
// default net. Example: "K1234" gives model "K2" and net "K2".
const ModelLetter model_letters[] = {
    {'R', "ROCK", "RK"},      {'E', "Etna", "ET"},    {'K', "K2", "K2"},
    {'W', "MtWhitney", "MW"}, {'V', "Everest", "EV"}, {'L', "Makalu", "ML"},
};
}  // namespace

namespace {
// What a dataloggers line names, checked against the tables read so far.
struct DataloggerLine {
  std::string serial;  // model letter and number
  const ModelLetter *ml = nullptr;
  std::string digits;  // the number as written
  int number = 0;
  std::string net, sta, target;
  const AltusDatalogger *tmpl = nullptr;
};
}  // namespace

// Reads the words of one line (padded to 11): 0, or -1 (logged).
static int read_datalogger_words(Kessaro *altus, const std::string &line,
                                 const std::vector<std::string> &w, DataloggerLine *d) {
  d->serial = w[0];
  // The letters are distinct, so at most one entry matches.
  for (const ModelLetter &m : model_letters) {
    if (d->serial[0] == m.letter) d->ml = &m;
  }
  if (d->ml == nullptr) {
    elog_log(0, "parse_pf: Unrecognized model character in '%s'\n", d->serial.c_str());
    return -1;
  }
  d->digits = d->serial.substr(1);
  // The number has to be non-empty, all digits, and shorter than the station field. Example:
  // "E0123" gives digits "0123" and number 123.
  bool ok = !d->digits.empty() && d->digits.size() < sizeof AltusDatalogger{}.dlsta;
  for (char c : d->digits) ok = ok && isdigit(static_cast<unsigned char>(c));
  if (!ok || !to_int(d->digits, &d->number)) {
    elog_log(
        0,
        "parse_pf: Unrecognized model serial number in '%s' (model designator should be only one "
        "character)\n",
        d->serial.c_str());
    return -1;
  }
  d->net = w[2] == "-" ? d->ml->designator : w[2];
  // A "-" sta uses the digits as written. Example: "E0123" gives sta "0123".
  d->sta = w[3] == "-" ? d->digits : w[3];
  // A "-" target is net_sta. Example: "ET_0123".
  d->target = w[1] == "-" ? d->net + "_" + d->sta : w[1];
  // The codes are substituted into channel names, whose fields hold at most this much.
  if (d->net.size() >= sizeof AltusChan{}.net || d->sta.size() >= sizeof AltusChan{}.sta) {
    elog_log(0, "parse_pf: cannot parse dataloggers line '%s'\n", line.c_str());
    return -1;
  }
  d->tmpl =
      static_cast<const AltusDatalogger *>(getarr(altus->datalogger_templates_arr, w[7].c_str()));
  if (d->tmpl == nullptr) {
    elog_log(0, "parse_pf: cannot find datalogger template '%s' for datalogger serial '%s'\n",
             w[7].c_str(), d->serial.c_str());
    return -1;
  }
  // Serials and targets each have to be unique; the first line listed stays.
  if (getarr(altus->dlserials_array, d->serial.c_str()) != nullptr) {
    elog_log(0, "parse_pf: cannot list dataloggers serial '%s' more than once\n",
             d->serial.c_str());
    return -1;
  }
  if (getarr(altus->dltargets_array, d->target.c_str()) != nullptr) {
    elog_log(0, "parse_pf: cannot list dataloggers target '%s' more than once\n",
             d->target.c_str());
    return -1;
  }
  return 0;
}

// The link of an "auto" line, a TCP client to the line's address named "m_<target>";
// *pattern becomes its name. Lines with POC words (or without an address) keep them.
static int make_auto_link(Kessaro *altus, AltusDatalogger *dl, const std::vector<std::string> &w,
                          size_t nw, const std::string &target, std::string *pattern) {
  // w[5] is the line's address:port and w[8] the link template, with "-" meaning "default". The
  // link is a TCP client with no modem control, dial-out only.
  const std::string name = "m_" + target;
  if (getarr(altus->modems_array, name.c_str()) != nullptr) {
    elog_log(0, "parse_pf: cannot list modems name '%s' more than once\n", name.c_str());
    return -1;
  }
  const char *link_tmpl = w[8] == "-" ? "default" : w[8].c_str();
  Modem *m =
      parse_modem(altus, name.c_str(), "tcpclient", "none", "no", "yes", link_tmpl, w[5].c_str());
  if (m == nullptr) {
    elog_log(0, "parse_pf: parse_modem(%s) error.\n", name.c_str());
    return -1;
  }
  setarr(altus->modems_array, name.c_str(), m);
  // The new link name becomes the dial-out pattern, so attach_dialout_modems finds it.
  dl->single_modem = m;
  *pattern = name;
  // An 11-word line, or an address "-", needs both POC words. With 9 words these are the padding
  // left by read_datalogger_line, which is empty, so an address "-" is refused there.
  if (nw == 11 || m->ipaddr == nullptr) {
    if (w[9].empty()) {
      elog_log(0, "parse_pf: Need poc_name for %s\n", target.c_str());
      return -1;
    }
    if (w[10].empty()) {
      elog_log(0, "parse_pf: Need poc_value for %s\n", target.c_str());
      return -1;
    }
    set_text(dl->poc_name, w[9].c_str());
    set_text(dl->poc_value, w[10].c_str());
  }
  return 0;
}

// The links matching `pattern` that a dial-out datalogger may use: 0, or -1 for none.
static int attach_dialout_modems(Kessaro *altus, AltusDatalogger *dl, const std::string &pattern,
                                 const std::string &serial) {
  // The link names matching the pattern become the datalogger's dial-out table. A pattern matching
  // no link is refused.
  Tbl *links = greparr(pattern.c_str(), altus->modems_array);
  if (links == nullptr) {
    elog_log(0, "parse_pf: greparr(%s) error.\n", pattern.c_str());
    return -1;
  }
  if (maxtbl(links) == 0) {
    freetbl(links, nullptr);
    elog_log(0, "parse_pf: no dialout modems %s defined for %s.\n", pattern.c_str(),
             serial.c_str());
    return -1;
  }
  // The earlier table is freed and replaced.
  freetbl(dl->dialout_modems, nullptr);
  dl->dialout_modems = links;
  set_text(dl->dialout_modem, pattern.c_str());
  return 0;
}

// The stream buffers within their bounds (the reorder buffer allocated) and the stream
// time-out 0 or 7..32767.
static int bound_stream_buffers(AltusDatalogger *dl, const std::string &target) {
  // The retransmit buffer is clamped to 0..ALTUS_MAX_STRRETRAN.
  if (dl->max_strretranbuf > ALTUS_MAX_STRRETRAN) dl->max_strretranbuf = ALTUS_MAX_STRRETRAN;
  if (dl->max_strretranbuf < 0) dl->max_strretranbuf = 0;
  // Below 1 there is no reorder buffer, and ordering the output is turned off with it.
  if (dl->max_strbuf < 1) {
    dl->max_strbuf = 0;
    dl->strbuf = nullptr;
    dl->order_output_data = 0;
  } else {
    if (dl->max_strbuf > kMaxStrbuf) {
      elog_log(0, "parse_pf: max_strbuf %d too large for %s (at most %d).\n", dl->max_strbuf,
               target.c_str(), kMaxStrbuf);
      return -1;
    }
    // calloc gives zeroed entries, one per slot of the reorder buffer.
    dl->strbuf = static_cast<AltusStrbufEntry *>(calloc(dl->max_strbuf, sizeof(AltusStrbufEntry)));
    if (dl->strbuf == nullptr) {
      elog_log(0, "parse_pf: malloc(datalogger) error.\n");
      return -1;
    }
  }
  // The same clamp is applied as when the template was read.
  clamp_stream_timeout(dl);
  return 0;
}

// One line of the dataloggers table, already split into words.
static int read_datalogger_line(Kessaro *altus, const std::string &line,
                                std::vector<std::string> w) {
  // Word counts accepted: 8 (serial, target, net, sta, dial-out, phone or address, dialin,
  // template); 9 only for "auto", adding the link template; and 11.
  const size_t nw = w.size();
  const bool is_auto = nw >= 5 && w[4] == "auto";
  if (!(nw == 8 || nw == 11 || (nw == 9 && is_auto))) {
    elog_log(0, "parse_pf: cannot parse dataloggers line '%s'\n", line.c_str());
    return -1;
  }
  // The line is padded with empty words so that indices up to 10 are always valid. w[8] is
  // "default" when the line gives none.
  w.resize(11);
  if (nw < 9) w[8] = "default";
  DataloggerLine d;
  if (read_datalogger_words(altus, line, w, &d) != 0) return -1;
  auto release = [altus](AltusDatalogger *p) { free_datalogger(altus, p); };
  // The datalogger starts from a copy of its template. Every early return frees it, together with
  // any definition copies.
  std::unique_ptr<AltusDatalogger, decltype(release)> dl(altusdatalogger_copy(d.tmpl), release);
  dl->userdata = static_cast<AltuscomContext *>(altus);
  dl->lasttime = 0.0;
  set_text(dl->target_name, d.target.c_str());
  kessaro_copytext(dl->dlnet, d.net.c_str());
  kessaro_copytext(dl->dlsta, d.sta.c_str());
  dl->any_serial = 0;
  dl->serial = d.number;
  dl->any_model = 0;
  kessaro_copytext(dl->model, d.ml->model);
  set_text(dl->serial_name, d.serial.c_str());
  dl->dialin = tobool(w[6].c_str());
  std::string pattern = w[4];
  // "auto" always dials out. "-" or a negative word does not. Any other word dials out, and the
  // word is the pattern for link names.
  dl->dialout = is_auto ? 1 : (pattern == "-" || !tobool(pattern.c_str())) ? 0 : 1;
  set_text(dl->phone_number, w[5].c_str());
  // The auto link is made before dial-out links are attached, so the pattern finds it.
  if (is_auto && make_auto_link(altus, dl.get(), w, nw, d.target, &pattern) != 0) return -1;
  if (dl->dialout && attach_dialout_modems(altus, dl.get(), pattern, d.serial) != 0) return -1;
  if (bound_stream_buffers(dl.get(), d.target) != 0) return -1;
  // Channels are set up last; the definition copies they make belong to the datalogger from then
  // on.
  if (setup_output_channels(altus, dl.get()) != 0) {
    elog_log(0, "parse_pf: setup_output_channel() error.\n");
    return -1;
  }
  AltusDatalogger *done = dl.release();
  // One object is stored under both its serial and its target. parse_pf_release frees it only
  // through the serials.
  setarr(altus->dlserials_array, done->serial_name, done);
  setarr(altus->dltargets_array, done->target_name, done);
  return 0;
}

static int read_dataloggers(Pf *pf, Kessaro *altus) {
  AltusDatalogger *defaults = &altus->datalogger_defaults;
  // Set before the defaults are read, so every template and line starts with it.
  defaults->output_packet_twin = 1.0;
  // The defaults, every template and every line are read whatever the one before gave, so
  // that one start names every refused block and line; a refused template is still kept,
  // so that its dataloggers draw no second refusal.
  int rc = 0;
  if (read_datalogger_keys(pf, altus, defaults, nullptr) != 0) rc = -1;
  if (altus->datalogger_templates_arr == nullptr) altus->datalogger_templates_arr = newarr(nullptr);
  // Lines may name "default" as their template.
  setarr(altus->datalogger_templates_arr, "default", defaults);
  Pf *tmpls = nullptr;
  if (parse_param(pf, "datalogger_templates", P_ARR, 0, &tmpls) != 0) {
    elog_log(0, "parse_pf: parse_param(datalogger_templates) error.\n");
    return -1;
  }
  std::unique_ptr<Pf, void (*)(Pf *)> hold(tmpls, pffree);
  Tbl *keys = tmpls ? pfkeys(tmpls) : nullptr;
  std::unique_ptr<Tbl, void (*)(Tbl *)> hold_keys(keys, [](Tbl *t) { freetbl(t, nullptr); });
  auto release = [altus](AltusDatalogger *d) { free_datalogger(altus, d); };
  for (long i = 0; i < maxtbl(keys); i++) {
    const char *name = static_cast<const char *>(gettbl(keys, i));
    void *node = nullptr;
    if (pfget(tmpls, name, &node) != PFARR) {
      elog_log(0, "parse_pf: parse_param(datalogger_templates) error.\n");
      return -1;
    }
    std::unique_ptr<AltusDatalogger, decltype(release)> dl(altusdatalogger_copy(defaults), release);
    // A template named "default" meets this warning, since the defaults are already stored under
    // that name.
    if (getarr(altus->datalogger_templates_arr, name) != nullptr)
      elog_log(0,
               "parse_pf: WARNING - repeated datalogger template name '%s' will overwrite previous "
               "definition.\n",
               name);
    if (read_datalogger_keys(static_cast<Pf *>(node), altus, dl.get(), name) != 0) rc = -1;
    auto *old =
        static_cast<AltusDatalogger *>(setarr(altus->datalogger_templates_arr, name, dl.release()));
    // The replaced entry is freed unless it is the defaults member.
    if (old != defaults) free_datalogger(altus, old);
  }
  // The arrays are made before any line, because the duplicate checks and setup_output_channels
  // read and fill them.
  if (altus->dlserials_array == nullptr) altus->dlserials_array = newarr(nullptr);
  if (altus->dltargets_array == nullptr) altus->dltargets_array = newarr(nullptr);
  if (altus->data_orbtags_arr == nullptr) altus->data_orbtags_arr = newarr(nullptr);
  Tbl *lines = nullptr;
  if (parse_param(pf, "dataloggers", P_TBL, 1, &lines) != 0) {
    elog_log(0, "parse_pf: parse_param(dataloggers) error.\n");
    return -1;
  }
  std::unique_ptr<Tbl, void (*)(Tbl *)> hold_lines(lines, [](Tbl *t) { freetbl(t, free); });
  for (long i = 0; i < maxtbl(lines); i++) {
    // Lines are trimmed before the comment test, so an indented "#" still marks a comment.
    const std::string line = trimmed(static_cast<const char *>(gettbl(lines, i)));
    if (line.empty() || line[0] == '#') continue;
    if (read_datalogger_line(altus, line, words_of(line.c_str())) != 0) rc = -1;
  }
  return rc;
}

// ---- the whole file ----

int parse_pf_tree(Pf *pf, Kessaro *altus) {
  // The tree is kept so that parse_pf_pocds reads the same tree and parse_pf_release frees it. The
  // order counts: program keys before links (connect strings), packet definitions and links before
  // dataloggers.
  altus->pf = pf;
  // Each part is read whatever the one before gave, so that a refused file names the
  // refusals of each part at once.
  int rc = 0;
  if (read_program_keys(pf, altus) != 0) rc = -1;
  if (read_packet_defs(pf, altus) != 0) rc = -1;
  if (read_links(pf, altus) != 0) rc = -1;
  if (read_dataloggers(pf, altus) != 0) rc = -1;
  // The writers' table of repackagers starts empty and is filled on first use.
  if (altus->repackage_tbl == nullptr) altus->repackage_tbl = newtbl(0);
  return rc;
}

int parse_pf_pocds(Kessaro *altus) {
  Tbl *lines = nullptr;
  // pocds is optional. Each line is a tag name from the command line and a select expression.
  if (parse_param(altus->pf, "pocds", P_TBL, 0, &lines) != 0) {
    elog_log(0, "parse_pf: parse_param(pocds) error.\n");
    return -1;
  }
  std::unique_ptr<Tbl, void (*)(Tbl *)> hold_lines(lines, [](Tbl *t) { freetbl(t, free); });
  if (altus->pocds_tbl == nullptr) altus->pocds_tbl = newtbl(0);
  for (long i = 0; i < maxtbl(lines); i++) {
    const std::string line = trimmed(static_cast<const char *>(gettbl(lines, i)));
    std::vector<std::string> w = words_of(line.c_str());
    if (w.empty()) continue;
    // The first bad line stops the reading; daemons already made stay in pocds_tbl.
    if (w.size() != 2) {
      elog_log(0, "parse_pf: Unable to scan '%s' pocds table entry.\n", line.c_str());
      return -1;
    }
    Orbtag *tag = find_orbtag(altus, w[0].c_str());
    if (tag == nullptr) {
      elog_log(0, "parse_pf: Cannot find pocd_orbtag '%s' in command line.\n", w[0].c_str());
      return -1;
    }
    auto *pocd = static_cast<POCDaemon *>(calloc(1, sizeof(POCDaemon)));
    if (pocd == nullptr) {
      elog_log(0, "parse_pf: malloc(POCDaemon) error.\n");
      return -1;
    }
    pocd->altus = altus;
    pocd->label = strdup(string_printf("POC-%s", tag->orbname).c_str());
    // The daemon is pushed before its ring is opened, so a failure below still leaves it for
    // parse_pf_release, with orb still null from calloc.
    pushtbl(altus->pocds_tbl, pocd);
    const int orb = orbopen(tag->orbname, "r&");
    if (orb < 0) {
      elog_log(0, "parse_pf: orbopen(POCDaemon:%s) error.\n", tag->orbname);
      return -1;
    }
    if (orbselect(orb, w[1].c_str()) < 0) {
      // The ring is closed here because no reader owns it yet.
      orbclose(orb);
      elog_log(0, "parse_pf: orbselect(POCDaemon:%s:%s) error.\n", tag->orbname, w[1].c_str());
      return -1;
    }
    pocd->orb = orbreapthr_new(orb, 1.0, 10);
    if (pocd->orb == nullptr) {
      orbclose(orb);
      elog_log(0, "parse_pf: orbreapthr_new(POCDaemon:%s) error.\n", tag->orbname);
      return -1;
    }
  }
  return 0;
}

// Reads the file, substitutes, reads the tree and the pocds, then warns of keys nothing used.
int parse_pf(const char *pfname, const char *pfsubs, Kessaro *altus) {
  Pf *pf = nullptr;
  if (pfread(pfname, &pf) != 0) {
    elog_log(0, "parse_pf: pfread(%s) error.\n", pfname);
    return -1;
  }
  Pf *used = pf_substitute(pf, pfsubs);
  if (used == nullptr) {
    // pf_substitute leaves the tree to its caller on failure, so it is freed here. After success
    // the tree is in altus->pf, and parse_pf_release frees it.
    pffree(pf);
    elog_log(0, "parse_pf: pf_substitute(%s,%s) error.\n", pfname, pfsubs ? pfsubs : "");
    return -1;
  }
  if (parse_pf_tree(used, altus) != 0 || parse_pf_pocds(altus) != 0) return -1;
  // Keys nothing read are typing slips or settings of another version: said once, here.
  static const char *const left_for_others[] = {"pf_revision_time", nullptr};
  pfwarn_unused(used, "parse_pf", left_for_others);
  return 0;
}

void parse_pf_release(Kessaro *altus) {
  if (altus == nullptr) return;
  // Each reader thread is stopped and waited for before its daemon is freed. A daemon whose ring
  // never opened has a null orb.
  for (long i = 0; i < maxtbl(altus->pocds_tbl); i++) {
    auto *pocd = static_cast<POCDaemon *>(gettbl(altus->pocds_tbl, i));
    if (pocd->orb != nullptr) {
      orbreapthr_stop_and_wait(pocd->orb);
      orbreapthr_destroy(pocd->orb);
    }
    free(pocd->label);
    free(pocd);
  }
  freetbl(altus->pocds_tbl, nullptr);
  // Dataloggers are freed through the serials only, because the targets array holds the same
  // objects.
  Tbl *dls = valsarr(altus->dlserials_array);
  for (long i = 0; i < maxtbl(dls); i++)
    free_datalogger(altus, static_cast<AltusDatalogger *>(gettbl(dls, i)));
  freetbl(dls, nullptr);
  Tbl *tmpls = valsarr(altus->datalogger_templates_arr);
  for (long i = 0; i < maxtbl(tmpls); i++) {
    auto *d = static_cast<AltusDatalogger *>(gettbl(tmpls, i));
    // The defaults are a member of the program; only their contents are freed, just below.
    if (d != &altus->datalogger_defaults) altusdatalogger_free(d);
  }
  freetbl(tmpls, nullptr);
  altusdatalogger_free_contents(&altus->datalogger_defaults);
  Tbl *links = valsarr(altus->modems_array);
  for (long i = 0; i < maxtbl(links); i++) modem_free(static_cast<Modem *>(gettbl(links, i)));
  freetbl(links, nullptr);
  Tbl *mt = valsarr(altus->modem_templates_arr);
  for (long i = 0; i < maxtbl(mt); i++) {
    auto *m = static_cast<Modem *>(gettbl(mt, i));
    if (m != &altus->modem_defaults) modem_free(m);
  }
  freetbl(mt, nullptr);
  modem_free_texts(&altus->modem_defaults);
  // Definitions are freed after the dataloggers, because free_datalogger looks them up to tell
  // originals from copies.
  Tbl *defs = valsarr(altus->packet_defs_arr);
  for (long i = 0; i < maxtbl(defs); i++) delete static_cast<PacketDef *>(gettbl(defs, i));
  freetbl(defs, nullptr);
  // The arrays are freed without a value free: their values are already freed above or are not
  // owned by them.
  for (Arr *a : {altus->modems_array, altus->modem_templates_arr, altus->datalogger_templates_arr,
                 altus->dlserials_array, altus->dltargets_array, altus->pending_cmd_arr,
                 altus->orbtags_arr, altus->data_orbtags_arr, altus->packet_defs_arr})
    freearr(a, nullptr);
  freetbl(altus->repackage_tbl, nullptr);
  pffree(altus->pf);
  for (char *t :
       {altus->evt_file_dir, altus->connect_listen_string, altus->connect_response_string,
        altus->cmd_srcname, altus->log_srcname, altus->status_srcname, altus->evtinfo_srcname})
    free(t);
  // The program object itself goes last, after everything it points to.
  delete altus;
}
