// ringtool_cmd.cpp - the ring tool's commands: create, status, follow, put.
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/elog.h"
#include "ring/orb.h"
#include "ring/ringname.h"
#include "ringtool.h"

namespace {

// Printed to `out` with status 0 when help is asked for, and to standard error after every usage
// complaint. The option letters each command passes to parse_args must match what it lists here.
const char kUsage[] =
    "Usage: ringtool create [-s size] ring\n"
    "       ringtool status [-w seconds] ring\n"
    "       ringtool follow [-s select] [-r reject] [-o | -n | -t time] [-c count] [-v] ring\n"
    "       ringtool put [-t time] ring srcname text...\n"
    "       ringtool command [-d dlnames] [-r reply] [-w seconds] ring target command...\n"
    "       ringtool -h | --help\n"
    "\n"
    "A ring is the path of a ring file when the name has a \"/\", ends in \".ring\" or\n"
    "names a file that exists; any other name is [host]:port for the ring <port>.ring\n"
    "in $VANTREL_RINGDIR (default $VANTREL/rings, $VANTREL default /opt/vantrel); the\n"
    "host must be this machine, the default port is 6510. Only `create` makes a ring:\n"
    "the programs and the other commands refuse a ring that does not exist.\n"
    "\n"
    "create   make a ring of `size` bytes (suffix K, M or G; default $VANTREL_RINGSIZE,\n"
    "         else 64M)\n"
    "           -s size   the ring's size\n"
    "status   packets held, oldest and newest, missed packets, and per source: packets\n"
    "         held, bytes, the newest packet's data time and its age (now - that time)\n"
    "           -w N      show it again every N seconds, until interrupted\n"
    "follow   one line per packet as it arrives: id, source name, time (UTC), length;\n"
    "         packets the ring overwrote before they were read: one line on standard\n"
    "         error with their count and the ids jumped\n"
    "           -s expr   only source names that the POSIX extended expression matches\n"
    "           -r expr   no source names that it matches\n"
    "                     (the expression must match the whole source name: -s BHZ\n"
    "                     matches nothing, -s '.*BHZ.*' or -s 'TA_Q1_BHZ/.*' does)\n"
    "           -o / -n   start at the oldest / newest packet held (default: new ones)\n"
    "           -t time   start at the first packet after `time` (epoch seconds or\n"
    "                     YYYY-MM-DD[ HH:MM[:SS.sss]], UTC)\n"
    "           -c count  stop after `count` packets (default: until interrupted)\n"
    "           -v        also show each packet's contents\n"
    "put      write a text (log) packet and print its packet id\n"
    "           -t time   packet time (default now)\n"
    "command  send a signed remote command, print its responses until done or error\n"
    "           -d names  regular expression of the dataloggers it is for (all when\n"
    "                     absent): -d 'XB_KS1|XX_5678' names two\n"
    "           -r reply  the source name of the responses\n"
    "           -w secs   how long to wait for the final response\n";

// Set by ringtool_stop and polled by the status and follow loops. Each of those loops sets it back
// to false when it ends, so a later command in the same process does not stop at once.
std::atomic<bool> g_stop{false};
// The handle of the ring a follow is reading, or -1 when no follow runs. It lets ringtool_stop
// close that handle from outside the follow loop.
std::atomic<int> g_follow_orb{-1};

// The command being run: the first word of every message.
const char *g_cmd = "ringtool";

// Complains, then shows the usage on standard error.
void usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into 512 bytes, so a longer message is cut short. It prefixes the command name only when
// g_cmd names a real command rather than the bare program.
void usage_error(const char *fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // The error log already begins the line with "ringtool: ".
  if (strcmp(g_cmd, "ringtool") == 0)
    elog_complain(0, "%s", text);
  else
    elog_complain(0, "%s: %s", g_cmd, text);
  // The usage goes to standard error here; help asked for on purpose goes to the caller's `out`
  // instead.
  fputs(kUsage, stderr);
}

// A command's options (letters that take a value listed in `with_value`) and its
// positional arguments. Options come first; "--" ends them.
struct Args {
  std::vector<std::pair<char, std::string>> options;
  std::vector<std::string> words;
};

// Starts at argv[2], past the program and the command word. Each option is a single letter; a
// bundle such as "-ov" is refused as unknown. For example, "follow -s X -c 5 ring" yields options
// (s,X) and (c,5) and words [ring]. Repeated options are kept in order, so callers that loop over
// them let the last one win.
bool parse_args(int argc, char **argv, const char *flags, const char *with_value, Args *a) {
  int i = 2;
  for (; i < argc; i++) {
    const char *s = argv[i];
    if (strcmp(s, "--") == 0) {
      i++;
      break;
    }
    // The first word that is not an option ends the options; a lone "-" counts as a positional
    // word.
    if (s[0] != '-' || s[1] == '\0') break;
    if (s[2] != '\0' || !strchr(flags, s[1])) {
      usage_error("unknown option '%s'\n", s);
      return false;
    }
    if (strchr(with_value, s[1])) {
      if (i + 1 >= argc) {
        usage_error("option '%s' needs a value\n", s);
        return false;
      }
      // The next word is taken as the value even when it begins with '-'.
      a->options.emplace_back(s[1], argv[++i]);
    } else {
      a->options.emplace_back(s[1], "");
    }
  }
  // Everything after the first positional word is a word, including later words that look like
  // options.
  for (; i < argc; i++) a->words.emplace_back(argv[i]);
  return true;
}

// Complains and passes the negative handle through, so callers only need to return 1.
int open_ring(const std::string &name, const char *mode) {
  int orb = orbopen(name.c_str(), mode);
  if (orb < 0) elog_complain(0, "%s: can't open ring '%s'\n", g_cmd, name.c_str());
  return orb;
}

// The size comes from the last -s, else from orb_default_capacity. After creating the ring, it
// reopens it read-only and prints what orbstat reports.
int cmd_create(int argc, char **argv, FILE *out) {
  Args a;
  if (!parse_args(argc, argv, "s", "s", &a)) return 1;
  int64_t capacity = -1;
  for (auto &[flag, value] : a.options) {
    capacity = orb_parse_size(value.c_str());
    if (capacity < 0) {
      usage_error("bad size '%s'\n", value.c_str());
      return 1;
    }
  }
  if (a.words.size() != 1) {
    usage_error("create needs one ring name\n");
    return 1;
  }
  // A negative result here too means no default size could be found, which is reported as a failed
  // create.
  if (capacity < 0) capacity = orb_default_capacity(g_cmd);
  if (capacity < 0) {
    elog_complain(0, "%s: can't create ring '%s'\n", g_cmd, a.words[0].c_str());
    return 1;
  }
  if (orbcreate(a.words[0].c_str(), capacity) < 0) {
    elog_complain(0, "%s: can't create ring '%s'\n", g_cmd, a.words[0].c_str());
    return 1;
  }
  int orb = open_ring(a.words[0], "r");
  if (orb < 0) return 1;
  Orbstat st;
  int rc = orbstat(orb, &st);
  orbclose(orb);
  if (rc < 0) {
    elog_complain(0, "%s: orbstat failed\n", g_cmd);
    return 1;
  }
  fprintf(out, "created ring '%s': %lld bytes, %lld bytes of data, %d packets at most\n",
          a.words[0].c_str(), (long long)st.capacity, (long long)st.maxdata, st.maxpackets);
  return 0;
}

// "12.3 s", "4.5 h", "6.7 d": how long ago `t` was, by the wall clock.
std::string age_text(double now, double t) {
  // A non-finite time, which ringtool_format_time also shows as "-", has no age. For example, an
  // age of 5400 s prints "1.5 h", and 200000 s prints "2.3 d". The unit is chosen by |age|, so
  // future times print negative.
  if (!std::isfinite(t)) return "-";
  double age = now - t;
  char buf[32];
  if (std::fabs(age) < 3600)
    snprintf(buf, sizeof buf, "%.1f s", age);
  else if (std::fabs(age) < 86400 * 2)
    snprintf(buf, sizeof buf, "%.1f h", age / 3600);
  else
    snprintf(buf, sizeof buf, "%.1f d", age / 86400);
  return buf;
}

// Reads the stats and the source list, then closes the ring before printing anything, so it is not
// held open while output is written.
int show_status(const std::string &name, FILE *out) {
  int orb = open_ring(name, "r");
  if (orb < 0) return 1;
  Orbstat st;
  Orbsrc *sources = nullptr;
  int nsources = 0;
  if (orbstat(orb, &st) < 0 || orbsources(orb, &sources, &nsources) < 0) {
    elog_complain(0, "%s: can't read the status of ring '%s'\n", g_cmd, name.c_str());
    orbclose(orb);
    return 1;
  }
  orbclose(orb);
  // Taken once, so every source's age is measured against the same instant.
  const double now = clock_now();
  fprintf(out, "ring      %s\n", name.c_str());
  fprintf(out, "now       %s\n", ringtool_format_time(now).c_str());
  fprintf(out, "address   %u.%u.%u.%u:%d\n", st.address[0], st.address[1], st.address[2],
          st.address[3], st.port);
  fprintf(out, "created   %s\n", ringtool_format_time(st.started).c_str());
  fprintf(out, "capacity  %lld bytes: %lld bytes of data, %d packets\n", (long long)st.capacity,
          (long long)st.maxdata, st.maxpackets);
  fprintf(out, "held      %d packets, %lld bytes\n", st.npackets, (long long)st.nbytes);
  fprintf(out, "written   %lld packets\n", (long long)st.written);
  if (st.npackets > 0) {
    fprintf(out, "oldest    %d %s\n", st.oldest, ringtool_format_time(st.oldest_time).c_str());
    fprintf(out, "newest    %d %s\n", st.newest, ringtool_format_time(st.newest_time).c_str());
  } else {
    fprintf(out, "oldest    -\nnewest    -\n");
  }
  fprintf(out, "missed    %lld packets (by lapped readers)\n", (long long)st.missed);
  // Printed only when the ring has been emptied at least once.
  if (st.resets > 0) fprintf(out, "damaged   emptied %lld times\n", (long long)st.resets);
  fprintf(out, "sources   %d\n", nsources);
  if (nsources > 0)
    fprintf(out, "  %-32s %8s %10s  %-23s  %s\n", "source", "packets", "bytes", "newest data time",
            "age");
  for (int i = 0; i < nsources; i++) {
    const Orbsrc &s = sources[i];
    fprintf(out, "  %-32s %8d %10lld  %-23s  %s\n", s.srcname, s.npackets, (long long)s.nbytes,
            ringtool_format_time(s.newest_time).c_str(), age_text(now, s.newest_time).c_str());
  }
  free(sources);
  // Flushed so that each repeat under -w appears at once even when `out` is a pipe.
  fflush(out);
  return 0;
}

int cmd_status(int argc, char **argv, FILE *out) {
  Args a;
  if (!parse_args(argc, argv, "w", "w", &a)) return 1;
  double every = 0;
  for (auto &[flag, value] : a.options) {
    char *end = nullptr;
    every = strtod(value.c_str(), &end);
    // The whole value must be a number: "5s" fails on *end. The negated comparison also refuses
    // NaN. Example: "-w 0.5" is accepted, "-w 0" is not.
    if (value.empty() || *end || !(every > 0) || every > 86400) {
      usage_error("bad interval '%s' (seconds, more than 0)\n", value.c_str());
      return 1;
    }
  }
  if (a.words.size() != 1) {
    usage_error("status needs one ring name\n");
    return 1;
  }
  int rc = 0;
  // Repeats until an error, a stop or no interval. g_stop is checked again after the sleep, so an
  // interrupt during the wait prints no further report.
  for (;;) {
    rc = show_status(a.words[0], out);
    if (rc != 0 || every <= 0 || g_stop.load()) break;
    clock_sleep(every);
    if (g_stop.load()) break;
    fputc('\n', out);
  }
  g_stop.store(false);
  return rc;
}

// What a follow knows of the packets it was handed: the last id and the count of packets
// its connection missed then.
struct Lapped {
  // -1 until the first packet, which chooses the "before packet N" form of the lapped message.
  int last_id = -1;  // none yet
  // The connection's missed count as of the last packet shown. It starts at 0, so misses before
  // the first packet are reported with that packet.
  int64_t missed = 0;
};

// Before packet `pktid` is shown: when the writer lapped the follow since the packet
// before (its connection's missed count grew), one line to standard error names how many
// packets were lost and the ids jumped over, so that a follow piped into an archive never
// loses data silently.
void tell_lapped(int orb, const std::string &name, int pktid, Lapped *l) {
  int64_t missed = 0;
  if (orbmissed(orb, &missed) < 0) {
    elog_clear_register(0);
    return;
  }
  // Example: missed grows from 3 to 10 between packets 41 and 60, which prints "7 packets lost
  // between packet 41 and packet 60".
  if (missed > l->missed) {
    long long lost = (long long)(missed - l->missed);
    if (l->last_id >= 0)
      elog_complain(0,
                    "%s: ring '%s' lapped this reader: %lld packets lost between packet %d and "
                    "packet %d\n",
                    g_cmd, name.c_str(), lost, l->last_id, pktid);
    else
      elog_complain(0, "%s: ring '%s' lapped this reader: %lld packets lost before packet %d\n",
                    g_cmd, name.c_str(), lost, pktid);
  }
  l->missed = missed;
  l->last_id = pktid;
}

// Options are applied in this order: select, then reject, then position. With none of -o, -n or
// -t, no seek is made and rc stays 0. Among -o, -n and -t, the last one given decides the start.
int cmd_follow(int argc, char **argv, FILE *out) {
  Args a;
  if (!parse_args(argc, argv, "srontcv", "srtc", &a)) return 1;
  std::string select, reject;
  enum { kNew, kOldest, kNewest, kAfter } start = kNew;
  double after = 0;
  long count = -1;
  bool verbose = false;
  for (auto &[flag, value] : a.options) {
    switch (flag) {
      case 's':
        select = value;
        break;
      case 'r':
        reject = value;
        break;
      case 'o':
        start = kOldest;
        break;
      case 'n':
        start = kNewest;
        break;
      case 'v':
        verbose = true;
        break;
      case 't':
        start = kAfter;
        if (ringtool_parse_time(value.c_str(), &after) < 0) {
          usage_error("bad time '%s'\n", value.c_str());
          return 1;
        }
        break;
      case 'c': {
        char *end = nullptr;
        count = strtol(value.c_str(), &end, 10);
        // Only counts of 1 or more are accepted; -1 stays as "no limit".
        if (value.empty() || *end || count < 1) {
          usage_error("bad count '%s'\n", value.c_str());
          return 1;
        }
        break;
      }
      default:
        break;
    }
  }
  if (a.words.size() != 1) {
    usage_error("follow needs one ring name\n");
    return 1;
  }
  const std::string &name = a.words[0];
  int orb = open_ring(name, "r");
  if (orb < 0) return 1;
  int rc = 0;
  if ((!select.empty() && orbselect(orb, select.c_str()) < 0) ||
      (!reject.empty() && orbreject(orb, reject.c_str()) < 0)) {
    rc = -1;
  } else if (start == kOldest || start == kNewest) {
    rc = orbseek(orb, start == kOldest ? ORBOLDEST : ORBNEWEST);
  } else if (start == kAfter) {
    rc = orbafter(orb, after);
  }
  if (rc < 0) {
    elog_complain(0, "%s: can't position ring '%s'\n", g_cmd, name.c_str());
    orbclose(orb);
    return 1;
  }
  // Published only after positioning succeeds, so ringtool_stop closes only a handle that the loop
  // below owns.
  g_follow_orb.store(orb);
  int status = 0;
  int errors = 0;
  // The same buffer pointer and size are handed to every orbreap call and freed once after the
  // loop.
  char *packet = nullptr;
  int bufsize = 0;
  Lapped lapped;
  // `seen` counts only packets reaped successfully, so -c 5 prints exactly five packet lines.
  for (long seen = 0; count < 0 || seen < count;) {
    if (g_stop.load()) break;
    int pktid, nbytes;
    double time;
    char srcname[ORBSRCNAME_SIZE];
    if (orbreap(orb, &pktid, srcname, &time, &packet, &nbytes, &bufsize) < 0) {
      // A failure after a stop request is the end of the follow, not an error, so nothing is
      // complained.
      if (g_stop.load()) break;
      elog_complain(0, "%s: orbreap failed on ring '%s'\n", g_cmd, name.c_str());
      // A damaged packet is skipped; an error that keeps coming ends the follow.
      if (++errors >= 10) {
        // Ten failures in a row end the follow with status 1; any successful reap resets `errors`
        // to 0.
        status = 1;
        break;
      }
      continue;
    }
    errors = 0;
    seen++;
    // Called before the packet's own line, so the lapped message comes ahead of the first packet
    // after the gap.
    tell_lapped(orb, name, pktid, &lapped);
    fprintf(out, "%d %s %s %d bytes\n", pktid, srcname, ringtool_format_time(time).c_str(), nbytes);
    if (verbose) {
      fputs(ringtool_describe(srcname, time, reinterpret_cast<unsigned char *>(packet), nbytes)
                .c_str(),
            out);
    }
    fflush(out);
  }
  free(packet);
  g_follow_orb.store(-1);
  // The handle may already have been closed by ringtool_stop, so a failure here is cleared from
  // the error register rather than reported.
  if (orbclose(orb) < 0) elog_clear_register(0);  // closed by ringtool_stop
  g_stop.store(false);
  return status;
}

// words[0] is the ring and words[1] the source name; the remaining words are joined with single
// spaces into the text. The packet time is now unless -t gives one.
int cmd_put(int argc, char **argv, FILE *out) {
  Args a;
  if (!parse_args(argc, argv, "t", "t", &a)) return 1;
  double time = clock_now();
  for (auto &[flag, value] : a.options) {
    if (ringtool_parse_time(value.c_str(), &time) < 0) {
      usage_error("bad time '%s'\n", value.c_str());
      return 1;
    }
  }
  if (a.words.size() < 3) {
    usage_error("put needs a ring name, a source name and a text\n");
    return 1;
  }
  std::string text;
  for (size_t i = 2; i < a.words.size(); i++) text += (i > 2 ? " " : "") + a.words[i];
  // A log packet: header size 8, packet size (16 bits), 0x716C twice, text and NUL.
  size_t size = 8 + text.size() + 1;
  std::vector<char> pkt(size);
  // Each 16-bit field is written high byte first. For example, the text "hi" gives size 8 + 2 + 1
  // = 11, so the first four bytes are 00 08 00 0B.
  const unsigned head[4] = {8, (unsigned)(size & 0xFFFF), 0x716C, 0x716C};
  for (int i = 0; i < 4; i++) {
    pkt[2 * i] = (char)(head[i] >> 8);
    pkt[2 * i + 1] = (char)(head[i] & 0xFF);
  }
  memcpy(pkt.data() + 8, text.c_str(), text.size() + 1);
  // The size must fit the int that orbputx takes.
  if (size > (size_t)INT32_MAX) {
    elog_complain(0, "%s: the text is too long\n", g_cmd);
    return 1;
  }
  int orb = open_ring(a.words[0], "w");
  if (orb < 0) return 1;
  int pktid = orbputx(orb, a.words[1].c_str(), time, pkt.data(), (int)size);
  // Closed before the id is checked, so the handle is released on both paths.
  orbclose(orb);
  if (pktid < 0) {
    elog_complain(0, "%s: can't put the packet into ring '%s'\n", g_cmd, a.words[0].c_str());
    return 1;
  }
  fprintf(out, "%d\n", pktid);
  return 0;
}

}  // namespace

std::string ringtool_format_time(double t) {
  if (!std::isfinite(t)) return "-";
  double whole = std::floor(t);
  // Milliseconds are rounded, and a round-up to 1000 carries into the seconds. For example,
  // 12.9996 becomes whole 13 and ms 0. Since floor is used, negative times keep a positive
  // fraction: -0.25 gives whole -1 and ms 750.
  long ms = std::lround((t - whole) * 1000.0);
  if (ms >= 1000) {
    whole += 1;
    ms -= 1000;
  }
  if (whole < (double)std::numeric_limits<time_t>::min() ||
      whole > (double)std::numeric_limits<time_t>::max())
    return "-";  // beyond this machine's time_t
  time_t secs = (time_t)whole;
  struct tm tm {};
  if (!gmtime_r(&secs, &tm)) return "-";
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

// A plain finite number is taken as epoch seconds first, e.g. "100.5". Otherwise the text must be
// YYYY-MM-DD, optionally followed by ' ' or 'T', then HH:MM and optionally :SS with a fraction,
// all in UTC.
int ringtool_parse_time(const char *text, double *t) {
  if (!text || !*text) return -1;
  char *end = nullptr;
  double v = strtod(text, &end);
  if (*end == '\0' && std::isfinite(v)) {
    *t = v;
    return 0;
  }
  int y, mo, d, h = 0, mi = 0, n = 0;
  double s = 0;
  // %n records where the date ended, so the separator check below starts there. %4d also accepts
  // fewer digits.
  if (sscanf(text, "%4d-%2d-%2d%n", &y, &mo, &d, &n) != 3) return -1;
  const char *p = text + n;
  if (*p == ' ' || *p == 'T') {
    int m = 0;
    if (sscanf(p + 1, "%2d:%2d%n", &h, &mi, &m) != 2) return -1;
    p += 1 + m;
    if (*p == ':') {
      char *e = nullptr;
      s = strtod(p + 1, &e);
      // Seconds from 0 up to, but not including, 61 are allowed, fraction included. They are added
      // after timegm, so the fraction survives.
      if (e == p + 1 || !(s >= 0 && s < 61)) return -1;
      p = e;
    }
  }
  // The day is checked only against 31, not against the month; timegm normalises an out-of-range
  // day into the following month.
  if (*p != '\0' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || h < 0 || mi < 0)
    return -1;
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  time_t secs = timegm(&tm);
  // timegm returns -1 both on failure and for the second before epoch 0, so -1 is accepted only on
  // the day the code names.
  if (secs == (time_t)-1 && !(y == 1969 && mo == 12 && d == 31)) return -1;
  *t = (double)secs + s;
  return 0;
}

// The flag is set before the handle is closed, so a follow loop whose orbreap fails because of the
// close already sees g_stop and ends quietly.
void ringtool_stop(void) {
  g_stop.store(true);
  int orb = g_follow_orb.load();
  if (orb >= 0) orbclose(orb);
}

// g_cmd becomes the command word only when it is a known command, so every message names it. Help
// is recognised as the first or second word and goes to `out` with status 0. Each command gets the
// whole argv and reads from argv[2] on.
int ringtool_run(int argc, char **argv, FILE *out) {
  if (argc < 2) {
    fputs(kUsage, stderr);
    return 1;
  }
  std::string cmd = argv[1];
  g_cmd = "ringtool";
  for (const char *known : {"create", "status", "follow", "put", "command"}) {
    if (cmd == known) g_cmd = known;
  }
  const std::string second = argc > 2 ? argv[2] : "";
  if (cmd == "--help" || cmd == "-h" || cmd == "help" || second == "-h" || second == "--help") {
    fputs(kUsage, out);
    return 0;
  }
  if (cmd == "create") return cmd_create(argc, argv, out);
  if (cmd == "status") return cmd_status(argc, argv, out);
  if (cmd == "follow") return cmd_follow(argc, argv, out);
  if (cmd == "put") return cmd_put(argc, argv, out);
  if (cmd == "command") return ringtool_command(argc, argv, out);
  usage_error("unknown command '%s'\n", argv[1]);
  return 1;
}
