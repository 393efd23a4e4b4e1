// parse_pf.cpp - reading muldrin's parameter file into the program record: top-level
// settings, packet definitions, defaults, templates, the dataloggers table (one session
// per row) and the point-of-contact sources. See parse_pf.h.
#include "parse_pf.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/arr.h"
#include "base/clock.h"
#include "base/elog.h"
#include "base/pf.h"
#include "base/tbl.h"
#include "base/textutil.h"
#include "q330_journal.h"
#include "q330_qdp.h"
#include "q330_state.h"
#include "ring/orb.h"
#include "ringsvc/orbreapthr.h"

namespace {

// Looks a ring up by the tag given on the command line; none when no ring was listed or the tag is
// none, so callers treat a null as "not found".
Orbtag *find_orbtag(Muldrin *m, const char *tag) {
  if (!m->orbtags || !tag) return nullptr;
  return static_cast<Orbtag *>(getarr(m->orbtags, tag));
}

// Puts `arg` (empty when none) in place of the first "%s" of `fmt` and returns a malloc'd copy
// that the caller frees. For example, "%s/log" with "q3" gives "q3/log".
char *text_printf(const char *fmt, const char *arg) {
  std::string s(fmt);
  size_t at = s.find("%s");
  s.replace(at, 2, arg ? arg : "");
  return strdup(s.c_str());
}

// Splits on runs of white space of any kind, so leading, trailing and doubled blanks make no empty
// words. For example, " a  b\t" gives "a" and "b".
std::vector<std::string> split_words(const char *text) {
  std::vector<std::string> out;
  std::string w;
  for (const char *p = text; *p; ++p) {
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

// A port number 1-65535 written in decimal digits; -1 otherwise.
int read_port(const char *text) {
  // strisnumber also accepts an empty text, hence the separate empty check. The five-digit limit
  // keeps atoi within range: "123456" is refused before conversion, and "70000" is refused by the
  // range test.
  if (!text[0] || !strisnumber(text) || strlen(text) > 5) return -1;
  int v = atoi(text);
  return v >= 1 && v <= 65535 ? v : -1;
}

// Copies `text` with its zero byte only when it fits whole: a text of size-1 characters fits, and
// one more is refused rather than cut.
int fill_field(char *dst, size_t size, const char *text) {
  size_t n = strlen(text);
  if (n >= size) return -1;
  memcpy(dst, text, n + 1);
  return 0;
}

// Step 2: the top-level settings, every one of them: a file with several refused values
// names each. 0, or -1 (logged).
int parse_toplevel(Pf *pf, Muldrin *m) {
  // Every setting is tried even after a failure, so `rc` collects them all and one start reports
  // every bad key.
  int rc = 0;
  if (parse_param(pf, "pfstatusreport_interval", P_LINT, 1, &m->statusreport_interval) < 0) {
    elog_log(0, "parse_pf: parse_param(pfstatusreport_interval) error.\n");
    rc = -1;
  } else if (m->statusreport_interval < 0) {
    elog_log(0, "parse_pf: Illegal pfstatusreport_interval %d (an interval cannot be negative).\n",
             m->statusreport_interval);
    rc = -1;
  }
  if (parse_param(pf, "pfstatusreport_verbosity", P_LINT, 1, &m->statusreport_verbosity) < 0) {
    elog_log(0, "parse_pf: parse_param(pfstatusreport_mode) error.\n");
    rc = -1;
  }
  if (parse_param(pf, "local_port_base", P_LINT, 1, &m->local_port_base) < 0) {
    elog_log(0, "parse_pf: parse_param(local_port_base) error.\n");
    rc = -1;
  }
  // The default is stored before the parse, so a file without the key keeps 20 seconds.
  m->shutdown_wait_time = 20.0;
  if (parse_param_range(pf, "shutdown_wait_time", P_DBL, 0, &m->shutdown_wait_time, {0, 3600}) <
      0) {
    elog_log(0, "parse_pf: parse_param(shutdown_wait_time) error.\n");
    rc = -1;
  }
  // The default of 0 means the write queue never holds a producer (see myout_callback's
  // Q330_OUT_QUERY check).
  m->mtfifo_write_queue = 0;
  // A count of queued items: 0 is "no limit", a negative one would hold every producer.
  if (parse_param_range(pf, "mtfifo_write_queue", P_LINT, 0, &m->mtfifo_write_queue,
                        {0, 10000000}) < 0) {
    elog_log(0, "parse_pf: parse_param(mtfifo_write_queue) error.\n");
    rc = -1;
  }
  // The default of 60 seconds is how long a ring may refuse everything before its waveform packets
  // are dropped; orbwrite gets it as drop_after in muldrin_write_setup.
  m->ring_refusal_drop_time = 60.0;
  // 0 never drops; below 0 reads as 0, as in kessaro.
  if (parse_param_never(pf, "ring_refusal_drop_time", P_DBL, 0, &m->ring_refusal_drop_time,
                        366.0 * 86400.0, "parse_pf") < 0) {
    elog_log(0, "parse_pf: parse_param(ring_refusal_drop_time) error.\n");
    rc = -1;
  }
  // Each role ties a parameter key to the program record's ring and, when it has one, to its
  // source name built from the target name.
  struct Role {
    const char *key;
    Orbtag **orbtag;
    char **srcname;
    const char *srcfmt;
  };
  // db_orbtag has no source name: database rows carry the one stuffPkt gives them (see
  // write_dbrow).
  const Role roles[] = {
      {"cmd_orbtag", &m->cmd, &m->cmd_srcname, "%s/pf/cm"},
      {"log_orbtag", &m->log, &m->log_srcname, "%s/log"},
      {"status_orbtag", &m->status, &m->status_srcname, "%s/pf/st"},
      {"db_orbtag", &m->db, nullptr, nullptr},
      {"config_orbtag", &m->config, &m->config_srcname, "%s/pf/cf"},
  };
  for (const Role &role : roles) {
    char *tag = nullptr;
    if (parse_param(pf, role.key, P_STR, 0, &tag) < 0) {
      elog_log(0, "parse_pf: parse_param(%s) error.\n", role.key);
      rc = -1;
      continue;
    }
    // A missing key or "none" leaves the role's ring unset, and the writers then skip that kind of
    // output.
    if (!tag || strcmp(tag, "none") == 0) {
      free(tag);
      continue;
    }
    Orbtag *o = find_orbtag(m, tag);
    if (!o) {
      elog_log(0, "parse_pf: Cannot find %s '%s' in command line.\n", role.key, tag);
      free(tag);
      rc = -1;
      continue;
    }
    free(tag);
    *role.orbtag = o;
    if (role.srcname) {
      // The old name is freed first, so reading the file again replaces the name instead of
      // leaking it.
      free(*role.srcname);
      *role.srcname = text_printf(role.srcfmt, m->target_name);
    }
  }
  return rc;
}

// Frees a sub-table handed back by parse_param(P_ARRPF); it is the free callback for `entries`.
void free_pf_entry(void *p) { pffree(static_cast<Pf *>(p)); }

// Step 3: packet_defs.
int parse_packet_defs(Pf *pf, Muldrin *m) {
  Arr *entries = nullptr;
  // Each entry of packet_defs is a sub-table keyed by the definition's name.
  if (parse_param(pf, "packet_defs", P_ARRPF, 1, &entries) < 0) {
    elog_log(0, "parse_pf: parse_param(packet_defs) error.\n");
    return -1;
  }
  if (!m->packet_defs) m->packet_defs = newarr(nullptr);
  if (!m->packet_defs) {
    freearr(entries, free_pf_entry);
    elog_log(0, "parse_pf: newarr(packet_defs) error.\n");
    return -1;
  }
  Tbl *keys = keysarr(entries);
  int rc = 0;
  for (long i = 0; i < maxtbl(keys); i++) {
    const char *name = static_cast<const char *>(gettbl(keys, i));
    Pf *entry = static_cast<Pf *>(getarr(entries, name));
    // A definition is checked through one else-if chain, so only its first bad field is reported;
    // the other entries are still read.
    auto *pd = new (std::nothrow) PacketDef{};
    if (!pd) {
      elog_log(0, "parse_pf: malloc(PacketDef) error.\n");
      rc = -1;
      break;
    }
    char *orbtag = nullptr, *suffix = nullptr, *subcode = nullptr;
    int entry_rc = 0;
    if (fill_field(pd->name, sizeof pd->name, name) < 0) {
      elog_log(0, "parse_pf: packet_defs->%s: name longer than 31 characters.\n", name);
      entry_rc = -1;
    } else if (parse_param(entry, "data_orbtag", P_STR, 1, &orbtag) < 0) {
      elog_log(0, "parse_pf: parse_param(packet_defs->%s->data_orbtag) error.\n", name);
      entry_rc = -1;
    } else if (parse_param(entry, "twin", P_LINT, 1, &pd->twin) < 0) {
      elog_log(0, "parse_pf: parse_param(packet_defs->%s->twin) error.\n", name);
      entry_rc = -1;
    } else if (pd->twin < 1) {
      elog_log(0, "parse_pf: Illegal packet_defs->%s->twin %d (one second or more).\n", name,
               pd->twin);
      entry_rc = -1;
    } else if (parse_param(entry, "multiplexed", P_BOOL, 1, &pd->multiplexed) < 0) {
      elog_log(0, "parse_pf: parse_param(packet_defs->%s->multiplexed) error.\n", name);
      entry_rc = -1;
    } else if (parse_param(entry, "suffix", P_STR, 1, &suffix) < 0) {
      elog_log(0, "parse_pf: parse_param(packet_defs->%s->suffix) error.\n", name);
      entry_rc = -1;
    } else if (parse_param(entry, "subcode", P_STR, 0, &subcode) < 0) {
      elog_log(0, "parse_pf: parse_param(packet_defs->%s->subcode) error.\n", name);
      entry_rc = -1;
    } else if (fill_field(pd->suffix, sizeof pd->suffix, suffix) < 0) {
      elog_log(0, "parse_pf: packet_defs->%s: suffix longer than 31 characters.\n", name);
      entry_rc = -1;
    } else if (subcode && fill_field(pd->subcode, sizeof pd->subcode, subcode) < 0) {
      elog_log(0, "parse_pf: packet_defs->%s: subcode longer than 31 characters.\n", name);
      entry_rc = -1;
    } else if (strcmp(suffix, "GENC") != 0 && strcmp(suffix, "MGENC") != 0) {
      elog_log(0, "parse_pf: packet_defs->%s: suffix '%s' not implemented.\n", name, suffix);
      entry_rc = -1;
    } else if (strcmp(suffix, "GENC") == 0 && pd->multiplexed) {
      elog_log(0, "parse_pf: packet_defs->%s: Cannot multiplex with GENC suffix.\n", name);
      entry_rc = -1;
    } else {
      // Stays none when data_orbtag names no ring from the command line.
      pd->orbtag = find_orbtag(m, orbtag);
    }
    free(orbtag);
    free(suffix);
    free(subcode);
    // A refused entry is deleted and never listed, while the whole step still fails.
    if (entry_rc < 0) {
      delete pd;
      rc = -1;
      continue;
    }
    // setarr returns any definition already stored under the name; it is deleted so the new one
    // replaces it.
    delete static_cast<PacketDef *>(setarr(m->packet_defs, name, pd));
  }
  freetbl(keys, nullptr);
  freearr(entries, free_pf_entry);
  return rc;
}

// The free callback for template entries: releases the parameters' own storage, then the record
// itself.
void free_params(void *p) {
  auto *dlp = static_cast<Q330DLParams *>(p);
  q330_free_params(dlp);
  delete dlp;
}

// Step 5: datalogger_templates.
int parse_templates(Pf *pf, Muldrin *m) {
  Arr *entries = nullptr;
  if (parse_param(pf, "datalogger_templates", P_ARRPF, 1, &entries) < 0) {
    elog_log(0, "parse_pf: parse_param(datalogger_templates) error.\n");
    return -1;
  }
  if (!m->datalogger_templates) m->datalogger_templates = newarr(nullptr);
  if (!m->datalogger_templates) {
    freearr(entries, free_pf_entry);
    elog_log(0, "parse_pf: newarr(datalogger_templates) error.\n");
    return -1;
  }
  Tbl *keys = keysarr(entries);
  int rc = 0;
  for (long i = 0; i < maxtbl(keys); i++) {
    const char *name = static_cast<const char *>(gettbl(keys, i));
    // Each template starts as a copy of q330_default, which parse_pf fills before this step, so a
    // template only overrides what it names.
    auto *dlp = new (std::nothrow) Q330DLParams{};
    if (!dlp) {
      elog_log(0, "parse_pf: malloc(Q330DLParams) error.\n");
      rc = -1;
      break;
    }
    q330_copy_params(dlp, &m->q330_default);
    // A refused template is said and the others still read, so that one start names every
    // refused key; the file is refused all the same.
    if (parse_dlparams(static_cast<Pf *>(getarr(entries, name)), m, dlp, 0) < 0) {
      elog_log(0, "parse_pf: parse_dlparams(datalogger_templates->%s) error.\n", name);
      rc = -1;
    }
    // A template is stored even when refused, replacing and freeing any earlier one of the same
    // name.
    void *old = setarr(m->datalogger_templates, name, dlp);
    if (old) free_params(old);
  }
  freetbl(keys, nullptr);
  freearr(entries, free_pf_entry);
  return rc;
}

// The datalogger's net and sta for a channel that leaves them empty.
void fill_codes(char net[8], char sta[16], int stafromproptag, const Q330DLParams *dlp) {
  // The channel's own net and sta win. Only empty codes take the datalogger's, cut to the buffer
  // sizes 8 and 16. A station taken from the property tag (stafromproptag) is never filled.
  if (!net[0]) snprintf(net, 8, "%s", dlp->dlnet ? dlp->dlnet : "");
  if (!sta[0] && !stafromproptag) snprintf(sta, 16, "%s", dlp->dlsta ? dlp->dlsta : "");
}

void fill_channel_codes(Q330DLParams *dlp) {
  // Data channels are filled only when they are output and have a packet definition; status
  // channels only when they have a channel name. Every ep channel is filled.
  for (auto &rate : dlp->data_chan)
    for (Q330Chan &c : rate)
      if (c.outputthischan && c.user_data) fill_codes(c.net, c.sta, c.stafromproptag, dlp);
  if (dlp->ep_chan_arr) {
    Tbl *keys = keysarr(dlp->ep_chan_arr);
    for (long i = 0; i < maxtbl(keys); i++) {
      auto *c = static_cast<Q330Chan *>(
          getarr(dlp->ep_chan_arr, static_cast<const char *>(gettbl(keys, i))));
      fill_codes(c->net, c->sta, c->stafromproptag, dlp);
    }
    freetbl(keys, nullptr);
  }
  if (dlp->status_chan_arr) {
    Tbl *keys = keysarr(dlp->status_chan_arr);
    for (long i = 0; i < maxtbl(keys); i++) {
      auto *c = static_cast<Q330StatusChan *>(
          getarr(dlp->status_chan_arr, static_cast<const char *>(gettbl(keys, i))));
      if (c->chan[0]) fill_codes(c->net, c->sta, c->stafromproptag, dlp);
    }
    freetbl(keys, nullptr);
  }
}

// A local port text: "auto_fixed" takes the next port of the base.
int local_port(const char *text, Muldrin *m, int *port) {
  // Each "auto_fixed" takes the current base and advances it, so ports depend on the order of
  // calls. For example, base 6000 and two rows that both ask for auto_fixed control and data get
  // 6000/6001 and 6002/6003.
  if (text && strcmp(text, "auto_fixed") == 0) {
    *port = m->local_port_base++;
    return 0;
  }
  // A typed port must be decimal digits of at most five characters and not above 65535.
  if (!text || !text[0] || !strisnumber(text) || strlen(text) > 5 || atoi(text) > 65535) return -1;
  *port = atoi(text);
  return 0;
}

// A local port handed out from local_port_base must be a port a socket can bind.
int checked_local_port(const char *key, const char *text, Muldrin *m, int *port,
                       const char *dlname) {
  // Refuses a bad typed port or one handed out past 65535. For example, base 65535 gives a control
  // port of 65535, but the data port of 65536 is refused.
  if (local_port(text, m, port) < 0) {
    elog_log(0, "parse_pf: Illegal %s '%s' for %s.\n", key, text ? text : "", dlname);
    return -1;
  }
  // Only handed-out ports need this test; a typed one was range-checked in local_port.
  if (strcmp(text, "auto_fixed") == 0 && (*port < 1 || *port > 65535)) {
    elog_log(0,
             "parse_pf: Illegal %s 'auto_fixed' for %s (port %d from local_port_base is outside "
             "1-65535).\n",
             key, dlname, *port);
    return -1;
  }
  return 0;
}

// The datalogger's ports (base + 2 x logical port and the next one) within 1-65535, and
// no negative interval, once its defaults, template and own block are in.
int check_ranges(const Q330DLParams &p, const char *dlname) {
  // Only logical ports 1 to 4 are checked. For example, base 5330 and logical port 2 give control
  // 5334 and data 5335, while base 65534 and logical port 1 give control 65536, which is refused.
  // The sum is taken in long so a large base cannot overflow int.
  if (p.q330_port_logical >= 1 && p.q330_port_logical <= 4) {
    const long control = static_cast<long>(p.q330_port_base) + 2L * p.q330_port_logical;
    if (control < 1 || control + 1 > 65535) {
      elog_log(0,
               "parse_pf: Illegal q330_port_base %d for %s (its control and data ports %ld and "
               "%ld are outside 1-65535).\n",
               p.q330_port_base, dlname, control, control + 1);
      return -1;
    }
  }
  // The first negative interval refuses the datalogger and stops the checks, so only one such key
  // is named.
  const struct {
    const char *key;
    double value;
  } intervals[] = {{"datarate_interval", p.datarate_interval},
                   {"commeff_interval", p.commeff_interval},
                   {"thruput_interval", p.thruput_interval},
                   {"statusreport_interval", static_cast<double>(p.statusreport_interval)}};
  for (const auto &i : intervals) {
    if (i.value < 0) {
      elog_log(0, "parse_pf: Illegal %s %g for %s (an interval cannot be negative).\n", i.key,
               i.value, dlname);
      return -1;
    }
  }
  return 0;
}

// Accepts an empty serial or "-", or 1 to 16 hexadecimal digits.
bool serial_ok(const char *sn) {
  if (!sn[0] || strcmp(sn, "-") == 0) return true;
  if (strlen(sn) > 16) return false;
  for (const char *p = sn; *p; ++p)
    if (!isxdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

// Step 10: the datalogger's own packet-definition copies.
int copy_packet_defs(Q330 *q, Muldrin *m) {
  Q330DLParams *dlp = &q->params;
  // `copies` owns every definition made for this datalogger and becomes q->user_data. `shared`
  // maps a multiplexed definition's name to its one copy for the datalogger.
  Tbl *copies = newtbl(0);
  Arr *shared = newarr(nullptr);
  int rc = 0;
  auto take = [&](PacketDef *pd) -> PacketDef * {
    // Every ring that carries one of this datalogger's packets is entered in data_orbtags under
    // its tag; a ring used twice is entered once.
    if (pd->orbtag) setarr(m->data_orbtags, pd->orbtag->orbtag, pd->orbtag);
    if (pd->multiplexed) {
      auto *have = static_cast<PacketDef *>(getarr(shared, pd->name));
      if (have) return have;
    }
    auto *copy = new (std::nothrow) PacketDef(*pd);
    if (!copy) {
      elog_log(0, "parse_pf: malloc(PacketDef) error.\n");
      return nullptr;
    }
    // A multiplexed definition is shared by the datalogger's channels; any other is
    // the channel's own, keeping the definition's name.
    if (pd->multiplexed) setarr(shared, pd->name, copy);
    pushtbl(copies, copy);
    return copy;
  };
  for (auto &rate : dlp->data_chan) {
    for (Q330Chan &c : rate) {
      // Once `rc` fails, the rest of the channels are skipped; the break below leaves only the
      // inner loop.
      if (!c.outputthischan || !c.user_data || rc < 0) continue;
      if (c.calibfromdb && !m->dbname_calib) {
        elog_log(0,
                 "parse_pf: A calib database is needed for %s but none was specified in the "
                 "command line.\n",
                 dlp->dlname);
        rc = -1;
        break;
      }
      // The channel's pointer is moved from the program-wide definition to the datalogger's own
      // copy.
      if (!(c.user_data = take(c.user_data))) rc = -1;
    }
  }
  if (rc == 0 && dlp->ep_chan_arr) {
    Tbl *keys = keysarr(dlp->ep_chan_arr);
    for (long i = 0; rc == 0 && i < maxtbl(keys); i++) {
      auto *c = static_cast<Q330Chan *>(
          getarr(dlp->ep_chan_arr, static_cast<const char *>(gettbl(keys, i))));
      if (c->user_data && !(c->user_data = take(c->user_data))) rc = -1;
    }
    freetbl(keys, nullptr);
  }
  if (rc == 0 && dlp->status_chan_arr) {
    Tbl *keys = keysarr(dlp->status_chan_arr);
    for (long i = 0; rc == 0 && i < maxtbl(keys); i++) {
      auto *c = static_cast<Q330StatusChan *>(
          getarr(dlp->status_chan_arr, static_cast<const char *>(gettbl(keys, i))));
      if (c->output_wf_pdef && !(c->output_wf_pdef = take(c->output_wf_pdef))) rc = -1;
    }
    freetbl(keys, nullptr);
  }
  freearr(shared, nullptr);
  // The copies made so far are kept in user_data even when a step failed.
  q->user_data = copies;
  return rc;
}

// Maps a disposition word to the value stored in the parameters. "listen" (2) starts the session
// waiting for acquisition in parse_datalogger.
const struct {
  const char *name;
  int value;
} dispositions[] = {{"nothread", 0}, {"startthr", 1}, {"startacq", 3}, {"listen", 2}};

// What a dataloggers row gives beside its names, checked.
struct DataloggerRow {
  std::string serial;                  // upper case
  int logical = 0;                     // logical data port
  const Q330DLParams *from = nullptr;  // the template, or the defaults
  int disposition = -1;
};

// Checks a dataloggers row ("dlname net sta serial address port template disposition").
// 0 with *out filled, or -1 (logged).
int check_row(const std::vector<std::string> &w, const char *row, Muldrin *m, DataloggerRow *out) {
  const char *dlname = w[0].c_str(), *net = w[1].c_str(), *sta = w[2].c_str();
  // A dlname already listed by an earlier row refuses this row; the first row keeps the session.
  if (getarr(m->q330s_arr, dlname)) {
    elog_log(0, "parse_pf: Cannot list dlname %s more than once.\n", dlname);
    return -1;
  }
  if (w[1].size() > 2) {
    elog_log(0,
             "parse_pf: Illegal dlnet code '%s' for %s (code can be no more than 2 characters).\n",
             net, dlname);
    return -1;
  }
  if (w[2].size() > 5) {
    elog_log(0,
             "parse_pf: Illegal dlsta code '%s' for %s (code can be no more than 5 characters).\n",
             sta, dlname);
    return -1;
  }
  // The serial is upper-cased before the check and is stored that way.
  out->serial = w[3];
  for (char &ch : out->serial) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  if (!serial_ok(out->serial.c_str())) {
    elog_log(0,
             "parse_pf: Illegal serial number '%s' for %s (1 to 16 hexadecimal digits, or '-').\n",
             w[3].c_str(), dlname);
    return -1;
  }
  // The logical port must be decimal digits of at most nine characters, which keeps atoi within
  // int. Its range is checked later, in check_ranges.
  if (!strisnumber(w[5].c_str()) || w[5].size() > 9) {
    elog_log(0, "parse_pf: Unable to scan '%s' dataloggers table entry.\n", row);
    return -1;
  }
  out->logical = atoi(w[5].c_str());
  out->from = &m->q330_default;
  // "default" takes the q330_default parameters; any other word must name a template that was
  // read.
  if (w[6] != "default") {
    out->from = static_cast<Q330DLParams *>(getarr(m->datalogger_templates, w[6].c_str()));
    if (!out->from) {
      elog_log(0, "parse_pf: Cannot find template '%s' for datalogger %s.\n", w[6].c_str(), dlname);
      return -1;
    }
  }
  // The word must match a name exactly; otherwise the disposition stays -1 and the row is refused.
  for (const auto &d : dispositions)
    if (w[7] == d.name) out->disposition = d.value;
  if (out->disposition < 0) {
    elog_log(0, "parse_pf: Unrecognized disposition '%s' for %s.\n", w[7].c_str(), dlname);
    return -1;
  }
  return 0;
}

// A new session for dlname, listed in the program record with its output source names.
Q330 *add_session(const char *dlname, Q330OutCallback out_callback, Muldrin *m) {
  // The session starts from the state file read before parsing (statepf) and is tied to the
  // journal at once.
  Q330 *q = q330_create(out_callback, m->statepf);
  if (q) q330_journal_attach(m->journal, q);
  if (!q) {
    elog_log(0, "parse_pf: q330_create() error for %s.\n", dlname);
    return nullptr;
  }
  pushtbl(m->dlnames_tbl, strdup(dlname));
  q->muldrin = m;
  q->pendingstatusrequests = &m->pendingstatusrequests;
  set_q330_str(&q->target_name, m->target_name);
  // "<dlname>/log" is the source name that the writer's log_srcname uses for this datalogger's
  // lines.
  q->out_srcname_log = text_printf("%s/log", dlname);
  pushtbl(m->q330s_tbl, q);
  setarr(m->q330s_arr, dlname, q);
  return q;
}

// The datalogger's own parameter block (named by dlname), when there is one, over its
// parameters. 0, or -1 (logged).
int read_own_block(Pf *pf, const char *dlname, Muldrin *m, Q330DLParams *dlp) {
  // A datalogger without a block of its own keeps its template or default values.
  if (pfget(pf, dlname, nullptr) == PFINVALID) return 0;
  Pf *block = nullptr;
  if (parse_param(pf, dlname, P_ARR, 0, &block) < 0) {
    elog_log(0, "parse_pf: parse_param(%s) error.\n", dlname);
    return -1;
  }
  int rc = parse_dlparams(block, m, dlp, 0);
  pffree(block);
  if (rc < 0) {
    elog_log(0, "parse_pf: parse_dlparams(%s) error.\n", dlname);
    return -1;
  }
  return 0;
}

// Step 6: one dataloggers row.
int parse_datalogger(Pf *pf, const std::vector<std::string> &w, const char *row,
                     Q330OutCallback out_callback, Muldrin *m) {
  const char *dlname = w[0].c_str(), *net = w[1].c_str(), *sta = w[2].c_str();
  DataloggerRow r;
  // The row is checked before any session is made, so a refused row adds no session.
  if (check_row(w, row, m, &r) < 0) return -1;
  Q330 *q = add_session(dlname, out_callback, m);
  if (!q) return -1;

  Q330DLParams *dlp = &q->params;
  // The order matters: template or defaults first, then the row's names, then channel codes,
  // ports, the own block, range checks and packet definitions. Each later step sees the values of
  // the earlier ones.
  q330_copy_params(dlp, r.from);
  set_q330_str(&dlp->dlname, dlname);
  set_q330_str(&dlp->dlnet, net);
  set_q330_str(&dlp->dlsta, sta);
  fill_channel_codes(dlp);

  dlp->q330_port_logical = r.logical;
  set_q330_str(&dlp->disposition_str, w[7].c_str());
  set_q330_str(&dlp->q330_serial_number, r.serial.c_str());
  set_q330_str(&dlp->q330_ipaddress, w[4].c_str());
  // Local ports are handed out here only, control first, then data.
  if (checked_local_port("local_port_control", dlp->local_port_control_str, m,
                         &dlp->local_port_control, dlname) < 0 ||
      checked_local_port("local_port_data", dlp->local_port_data_str, m, &dlp->local_port_data,
                         dlname) < 0)
    return -1;
  dlp->disposition = r.disposition;
  dlp->throttle_q330 = q330_throttle(dlp->throttle);

  if (read_own_block(pf, dlname, m, dlp) < 0) return -1;
  if (check_ranges(*dlp, dlname) < 0) return -1;
  if (copy_packet_defs(q, m) < 0) return -1;
  // Runs after the packet definitions are copied, taking up what statepf kept for this datalogger.
  q330_read_state(q);

  if (set_q330_hostport(q) < 0) {
    elog_log(0, "parse_pf: Unable to set q330_hostport parameters.\n");
    return -1;
  }

  double now = clock_now();
  // A listening datalogger (disposition 2) waits with a deadline of shutdown_timeout from now;
  // every other one starts stopped with no deadline.
  if (r.disposition == 2) {
    q->state_acquisition = Q330_ACQ_WAITING;
    q->acquisition_timeout = now + dlp->shutdown_timeout;
    q->buffer_thresh_flag = 1;
  } else {
    q->state_acquisition = Q330_ACQ_STOPPED;
    q->acquisition_timeout = 0;
    q->buffer_thresh_flag = 0;
  }
  q->inactivity_wakeup = now + dlp->inactivity_timeout;
  return 0;
}

// Step 6: the dataloggers table.
int parse_dataloggers(Pf *pf, Q330OutCallback out_callback, Muldrin *m) {
  Tbl *rows = nullptr;
  if (parse_param(pf, "dataloggers", P_TBL, 1, &rows) < 0) {
    elog_log(0, "parse_pf: parse_param(dataloggers) error.\n");
    return -1;
  }
  if (!m->q330s_arr) m->q330s_arr = newarr(nullptr);
  if (!m->data_orbtags) m->data_orbtags = newarr(nullptr);
  if (!m->q330s_arr || !m->data_orbtags) {
    elog_log(0, "parse_pf: newarr() error.\n");
    freetbl(rows, free);
    return -1;
  }
  if (!m->dlnames_tbl) m->dlnames_tbl = newtbl(0);
  if (!m->q330s_tbl) m->q330s_tbl = newtbl(0);
  if (!m->dlnames_tbl || !m->q330s_tbl) {
    elog_log(0, "parse_pf: newtbl() error.\n");
    freetbl(rows, free);
    return -1;
  }
  int rc = 0;
  // Every row is read, so that one start names every refused row and key.
  for (long i = 0; i < maxtbl(rows); i++) {
    const char *row = static_cast<const char *>(gettbl(rows, i));
    std::vector<std::string> w = split_words(row);
    // A row of blanks only is skipped; a row with other than eight words is refused.
    if (w.empty()) continue;  // an empty row would otherwise read as logical port 0
    int row_rc = 0;
    if (w.size() != 8) {
      elog_log(0, "parse_pf: Unable to scan '%s' dataloggers table entry.\n", row);
      row_rc = -1;
    } else {
      row_rc = parse_datalogger(pf, w, row, out_callback, m);
    }
    if (row_rc != 0) {
      rc = -1;
      // The messages above name the datalogger; this one the file and line of its row.
      void *list = nullptr;
      char where[300] = "";
      // pfwhere takes the row's index as its key to find the file and line of the refused row;
      // `where` stays empty when the table cannot be found.
      if (pfget(pf, "dataloggers", &list) == PFTBL)
        pfwhere(static_cast<Pf *>(list), std::to_string(i).c_str(), where, sizeof where);
      elog_log(0, "parse_pf: %s: key 'dataloggers': row '%s' refused.\n", where, row);
    }
  }
  freetbl(rows, free);
  return rc;
}

// Step 7: the point-of-contact sources.
int parse_pocds(Pf *pf, Muldrin *m) {
  Tbl *rows = nullptr;
  if (parse_param(pf, "pocds", P_TBL, 1, &rows) < 0) {
    elog_log(0, "parse_pf: parse_param(pocds) error.\n");
    return -1;
  }
  if (!m->pocds_tbl) m->pocds_tbl = newtbl(0);
  if (!m->pocds_tbl) {
    elog_log(0, "parse_pf: newtbl() error.\n");
    freetbl(rows, free);
    return -1;
  }
  int rc = 0;
  // The first bad row stops the loop; rows before it stay in pocds_tbl.
  for (long i = 0; rc == 0 && i < maxtbl(rows); i++) {
    std::string row = static_cast<const char *>(gettbl(rows, i));
    std::vector<char> buf(row.begin(), row.end());
    buf.push_back(0);
    const char *text = strtrim(buf.data());
    if (!text[0]) continue;
    int port = 0;
    std::string orbtag, pattern;
    // "5000" and "udp:5000" both open UDP port 5000 (label "POC5000"). Any other row is "orbtag
    // pattern": a ring read with that selection.
    if (strisnumber(text) || strncmp(text, "udp:", 4) == 0) {
      port = read_port(strncmp(text, "udp:", 4) == 0 ? text + 4 : text);
      if (port < 0) {
        elog_log(0, "parse_pf: Unable to scan '%s' pocds table entry.\n", row.c_str());
        rc = -1;
        break;
      }
    } else {
      const char *p = text;
      while (*p && !isspace(static_cast<unsigned char>(*p))) p++;
      orbtag.assign(text, p);
      while (*p && isspace(static_cast<unsigned char>(*p))) p++;
      pattern = p;
      if (pattern.empty()) {
        elog_log(0, "parse_pf: Unable to scan '%s' pocds table entry.\n", row.c_str());
        rc = -1;
        break;
      }
    }
    Orbtag *o = nullptr;
    // Only the ring form needs a ring tag; a UDP row leaves `port` nonzero and skips the lookup.
    if (port == 0 && !(o = find_orbtag(m, orbtag.c_str()))) {
      elog_log(0, "parse_pf: Cannot find pocd_orbtag '%s' in command line.\n", orbtag.c_str());
      rc = -1;
      break;
    }
    auto *pd = new (std::nothrow) POCDaemon{};
    if (!pd) {
      elog_log(0, "parse_pf: malloc(POCDaemon) error.\n");
      rc = -1;
      break;
    }
    if (port) {
      pd->port = port;
      pd->label = strdup(("POC" + std::to_string(port)).c_str());
      if (udp_new(&pd->udp) < 0) {
        elog_log(0, "parse_pf: udp_new(POCDaemon) error.\n");
        free(pd->label);
        delete pd;
        rc = -1;
        break;
      }
    } else {
      pd->label = text_printf("POC-%s", o->orbname);
      // On any failure after the open, the ring is closed and the half-made source freed before
      // the loop ends.
      int orb = orbopen(o->orbname, "r&");
      if (orb < 0) {
        elog_log(0, "parse_pf: orbopen(POCDaemon:%s) error.\n", o->orbname);
        rc = -1;
      } else if (orbselect(orb, pattern.c_str()) < 0) {
        elog_log(0, "parse_pf: orbselect(POCDaemon:%s:%s) error.\n", o->orbname, pattern.c_str());
        orbclose(orb);
        rc = -1;
      } else if (!(pd->orb = orbreapthr_new(orb, 1.0, 10))) {
        elog_log(0, "parse_pf: orbreapthr_new(POCDaemon:%s) error.\n", o->orbname);
        orbclose(orb);
        rc = -1;
      }
      if (rc < 0) {
        free(pd->label);
        delete pd;
        break;
      }
    }
    pushtbl(m->pocds_tbl, pd);
  }
  freetbl(rows, free);
  return rc;
}

}  // namespace

// Also returns 1 for an empty or null text, so callers that need a value test for emptiness
// themselves.
int strisnumber(const char *text) {
  for (const char *p = text ? text : ""; *p; ++p)
    if (!isdigit(static_cast<unsigned char>(*p))) return 0;
  return 1;
}

int parse_pf(const char *pfname, Q330OutCallback out_callback, Muldrin *m) {
  // pfrequire's codes are each turned into their own message, and any of them but 0 stops parsing
  // before the file is read.
  switch (pfrequire(pfname, "2005010:00:00:00")) {
    case 0:
      break;
    case -4:
      elog_log(0, "parse_pf: cannot find %s - stop processing.\n", pfname);
      return -1;
    case -3:
      elog_log(0, "parse_pf: syntax error in %s - stop processing.\n", pfname);
      return -1;
    case -2:
      elog_log(0, "parse_pf: %s out of date - stop processing.\n", pfname);
      return -1;
    case -1:
      elog_log(0, "parse_pf: pf_revision_time not present in %s - stop processing.\n", pfname);
      return -1;
    default:
      elog_log(0, "parse_pf: pfrequire(%s) error - stop processing.\n", pfname);
      return -1;
  }
  Pf *pf = nullptr;
  if (pfread(pfname, &pf) < 0) {
    elog_log(0, "parse_pf: pfread('%s') error.\n", pfname);
    return -1;
  }
  // The parsed file replaces and frees any earlier one; the program record keeps it.
  pffree(m->pf);
  m->pf = pf;
  // Each step is taken whatever the one before gave, so that a refused file names every
  // refused key at once; the file is refused when one step failed.
  int rc = 0;
  if (parse_toplevel(pf, m) < 0) rc = -1;
  if (parse_packet_defs(pf, m) < 0) rc = -1;

  // The defaults are emptied and set again each time, then the file's top-level datalogger keys
  // are read over them with the last argument 1. Templates and dataloggers copy them, so this must
  // come before parse_templates.
  Q330DLParams *def = &m->q330_default;
  q330_free_params(def);
  q330_params_initialize(def);
  // A pointer, so every parameter set copied from the defaults shares the one counter of
  // handed-out local ports.
  def->local_port_base = &m->local_port_base;
  def->local_port_control = def->local_port_data = 0;
  def->lcq_locked = 100;
  def->lcq_track = 90;
  def->lcq_hold = 80;
  def->lcq_off = 80;
  def->lcq_high = 60;
  def->lcq_low = 10;
  def->lcq_never = 0;
  def->lcq_degrade_time = 10;
  if (parse_dlparams(pf, m, def, 1) < 0) {
    elog_log(0, "parse_pf: parse_dlparams(q330_default) error.\n");
    rc = -1;
  }
  if (parse_templates(pf, m) < 0) rc = -1;
  if (parse_dataloggers(pf, out_callback, m) < 0) rc = -1;
  // Point-of-contact sources open rings and sockets, so they are set up only for a file that
  // passed every other step.
  if (rc < 0) return -1;  // no point-of-contact source is opened for a refused file
  if (parse_pocds(pf, m) < 0) return -1;
  // Keys nothing read are typing slips or settings of another version: said once, here.
  static const char *const left_for_others[] = {"pf_revision_time", nullptr};
  // Reports keys no step read; pf_revision_time, which pfrequire checks, is left out of that
  // report.
  pfwarn_unused(pf, "parse_pf", left_for_others);
  return 0;
}
