// dialinrun - kessaro's TCP-server link when dataloggers call in. Not a test: it runs the
// kessaro and altussim it is given (by default this build's), measures and prints a table,
// so that one run measures a build from before a change and one from after it.
//
//   event    E5678 of the example parameter file (an Etna with two event files) calls the
//            example's server link with "EVENT DETECTED", once on the loopback and once
//            through a relay that carries 240 bytes a second each way, and once with its
//            banner (E5678's own: -banner-serial 5678 -banner-model Etna): whether its
//            connection reached block mode, and its event files saved. A run whose caller was
//            refused as another datalogger fails (the exit status is 1).
//   callers  the example file with 40 more dial-in dataloggers (K2s, serial numbers 2001 to
//            2040, one event file each, every fourth calling with "EVENT DETECTED"): all 40
//            call the server link at once from 127.0.0.1, beside 60 strangers from 127.0.0.2
//            that send "EVENT DETECTED" and nothing more and call again when closed (one new
//            connection every 5 s; the call-in 30 s after they began); how many opened.
//            --idle-ahead N: N idle callers from 127.0.0.1 that connect once, 0.5 s before
//            the call-in, in place of those strangers (--idle-many: each from an address of
//            its own). --callers-from: the callers' address; --drops N: the last N of them
//            drop their line in the opening and call again; --events-each N: event files of
//            each (a caller is served once all are saved); --all-event: all of them with
//            "EVENT DETECTED"; --no-strangers: nobody beside them.
//   badline  the example file with K1001 and K1002 (K2s): right after kessaro's start,
//            K1001's calls from --from drop before its banner (--k1001-drops of them,
//            --drop-gap apart, fixed or drawn from a range), and --k1002-after later K1002
//            calls once from the same address with two event files: the seconds until they
//            were saved, and kessaro's lines of callers it closed or refused.
//   idle     the same file, K1234 streaming: N callers (default 3000) connect to the server
//            link and say nothing (--one-byte: one byte, then nothing) for S seconds, then
//            leave. kessaro's threads and virtual size before, at their peak while they are
//            there and once they left; the stream's packets meanwhile and its longest pause.
//   attack   the example file, K1234 streaming, strangers holding the server link while
//            E5678 calls (from --from, default 127.0.0.1; with "EVENT DETECTED", or its banner
//            with --banner) --warmup seconds after the strangers began (default 30), and
//            again every 70 s while kessaro holds no call of it: the seconds until it was
//            served and on which call (named, block mode, its two event files saved and its
//            packets in the ring), the kernel's listen overflows meanwhile (ListenOverflows
//            of /proc/net/netstat: run it in a network namespace of its own), kessaro's
//            threads and virtual size before, at their peak and once the strangers left, its
//            processor time while they were there (at least --attack-seconds), the counts of
//            its lines of callers closed or refused and of E5678's calls refused as already
//            connected, the seconds a SIGTERM takes to end
//            kessaro while the strangers' openings are under way, and kessaro's first line
//            about the callers it closed. The strangers (--attack picks one; "one address" is
//            --strangers-from, default 127.0.0.2; many addresses are 127.0.0.10 on):
//              event32       32 from one address that send "EVENT DETECTED" and call again
//                            when closed, one new connection every 5 s;
//              event16       16 such from 127.0.0.2 to 127.0.0.17, one each;
//              idle117       117 idle ones from one address that call again at once;
//              idle3000      3000 idle ones from one address that connect once;
//              silent16, onebyte16, eventonce16
//                            16 from one address that connect once and say nothing, one
//                            byte, or "EVENT DETECTED";
//              trickle16     16 from one address that answer the ring and dial prompts, send
//                            "FROM:", then a byte a second, calling again at once;
//              trickle24     24 such from 24 addresses;
//              event32now    32 "EVENT DETECTED" from one address calling again at once;
//              event16now    16 such from 16 addresses;
//              event16hang9  16 such from 16 addresses that hang up after 9 s, again at once;
//              hangupN, hangupNx16
//                            connections hung up at once, N a second (2, 8, 12, 20, 50) from
//                            one address, or from 16;
//              badline, termserver, portcheckNheld, portcheckNshut
//                            no attack, from E5678's own address (--strangers-from as
//                            --from): a neighbour whose calls drop before its banner every
//                            3 s, a terminal server's idle connection made again when closed,
//                            a port check every N s (5, 10, 15, 20) held 12 s, or opened and
//                            closed;
//              banner20      20 from one address that give E5678's banner and say nothing
//                            more, calling again when closed (bannercallers.h);
//              banner1trickle20
//                            one such, and 20 prompt-answering tricklers (trickle16's kind);
//              promptN       N (1, 2, 4) that give E5678's banner and answer every console
//                            prompt --reply-delay (9) s late, just inside kessaro's time-out
//                            of 10 s, calling again when closed;
//              relaypromptN  E5678 calls through a relay of --relay-rate bytes a second each
//                            way, and N such begin 5 s into its call.
//
// Every part starts a kessaro of its own in a folder of its own (--keep keeps them). The
// strangers are this program's own sockets: raise the limit of open files (ulimit -n) above
// the number of them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "kessarorun.h"
#include "muldrin_e2ekit.h"
#include "ring/orb.h"
#include "runkit.h"
#include "testkit/bannercallers.h"
#include "testkit/e2e_process.h"
#include "testkit/paced_relay.h"
#include "testkit/strangers.h"

namespace {

struct Options : KessaroRunOptions {
  bool event = true, callers = true, idle = true, attack = true, badline = false;
  int idle_callers = 3000;
  double idle_seconds = 60;
  bool one_byte = false;
  int callers_at_once = 40;
  int idle_ahead = 0;         // idle callers of the dataloggers' address, 0.5 s ahead of them
  bool idle_many = false;     // those idle callers each from an address of its own
  int drops = 0;              // of the callers, the last that drop and call again
  int events_each = 1;        // event files of each of the callers
  bool all_event = false;     // every caller calls with "EVENT DETECTED" (else every fourth)
  bool no_strangers = false;  // the callers alone, without strangers beside them
  int k1001_drops = 4;        // badline: K1001's dropped calls
  double drop_gap_min = 3, drop_gap_max = 3;  // seconds between them (drawn between the two)
  double k1002_after = 0.2;                   // seconds from the last of them to K1002's call
  double reply_delay = 9;                     // banner callers' seconds before a console reply
  std::string callers_from = "127.0.0.1";     // the callers' address
  double relay_rate = 240;
  std::string attack_name;                   // one attack; empty: all
  double warmup = 30;                        // seconds of strangers before E5678 calls
  double serve_limit = 120;                  // seconds E5678 is waited for
  double attack_seconds = 0;                 // the strangers go on at least this long in all
  std::string from = "127.0.0.1";            // E5678's address in the attacks
  std::string strangers_from = "127.0.0.2";  // the strangers' single address
  bool banner = false;                       // E5678 calls with its banner
};

void usage() {
  fprintf(stderr,
          "usage: dialinrun [--only event|callers|idle|attack|badline] [--idle N]\n"
          "                 [--idle-seconds S]\n"
          "                 [--one-byte] [--callers N] [--idle-ahead N] [--relay-rate B]\n"
          "                 [--attack name] [--warmup S] [--serve-limit S] [--attack-seconds S]\n"
          "                 [--from address] [--strangers-from address] [--banner]\n"
          "                 [--kessaro path] [--altussim path] [--pf path] [--keep folder]\n"
          "  --idle N          idle callers (default 3000), held --idle-seconds (default 60)\n"
          "  --one-byte        the idle callers send one byte, then nothing\n"
          "  --callers N       dataloggers that call at once (default 40)\n"
          "  --idle-ahead N    in place of the strangers beside them, N idle callers from\n"
          "                    their own address that connect 0.5 s before they call\n"
          "  --relay-rate B    bytes a second of the slow line of the event part (240)\n"
          "  --attack name     only this attack (default all): event32 event16 idle117\n"
          "                    idle3000 silent16 onebyte16 eventonce16 trickle16 trickle24\n"
          "                    event32now event16now event16hang9 hangupN hangupNx16\n"
          "                    (N: 2 8 12 20 50 a second) badline termserver\n"
          "                    portcheckNheld portcheckNshut (N: 5 10 15 20 s) banner20\n"
          "                    banner1trickle20 promptN relaypromptN (N: 1 2 4)\n"
          "  --from address    E5678's loopback address in the attacks (127.0.0.1)\n"
          "  --strangers-from address  the address of strangers from one address (127.0.0.2)\n"
          "  --banner          E5678 calls with its banner, not \"EVENT DETECTED\"\n"
          "  --idle-many       the --idle-ahead callers each from an address of its own\n"
          "  --drops N         the last N of the callers drop their line in the opening\n"
          "                    (-linedrop opening:2) and call again\n"
          "  --callers-from A  the callers' address (127.0.0.1)\n"
          "  --events-each N   event files of each caller (1)\n"
          "  --all-event       every caller with \"EVENT DETECTED\" (else every fourth)\n"
          "  --no-strangers    the callers alone\n"
          "  --k1001-drops N   badline: K1001's calls dropped before its banner (4)\n"
          "  --drop-gap S[-T]  badline: seconds between them, or drawn from S to T (3)\n"
          "  --k1002-after S   badline: seconds from the last drop to K1002's call (0.2)\n"
          "  --reply-delay S   banner callers: seconds before each console reply (9)\n"
          "  --warmup S        seconds of strangers before E5678 calls (default 30)\n"
          "  --serve-limit S   seconds E5678 is waited for from its first call (default 120)\n"
          "  --attack-seconds S  the strangers go on at least S seconds in all (processor\n"
          "                    time over that span)\n"
          "  --kessaro, --altussim, --pf  the programs and the example file (this build's)\n"
          "  --keep folder     keep each part's files below this folder\n");
}

bool parse_args(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--one-byte") {
      o->one_byte = true;
      continue;
    }
    if (a == "--banner") {
      o->banner = true;
      continue;
    }
    if (a == "--idle-many") {
      o->idle_many = true;
      continue;
    }
    if (a == "--all-event") {
      o->all_event = true;
      continue;
    }
    if (a == "--no-strangers") {
      o->no_strangers = true;
      continue;
    }
    if (v == nullptr) return false;
    i++;
    if (a == "--only") {
      o->event = !strcmp(v, "event");
      o->callers = !strcmp(v, "callers");
      o->idle = !strcmp(v, "idle");
      o->attack = !strcmp(v, "attack");
      o->badline = !strcmp(v, "badline");
      if (!o->event && !o->callers && !o->idle && !o->attack && !o->badline) return false;
    } else if (a == "--attack") {
      o->attack_name = v;
    } else if (a == "--from") {
      o->from = v;
    } else if (a == "--strangers-from") {
      o->strangers_from = v;
    } else if (a == "--warmup") {
      o->warmup = atof(v);
    } else if (a == "--attack-seconds") {
      o->attack_seconds = atof(v);
    } else if (a == "--serve-limit") {
      o->serve_limit = atof(v);
    } else if (a == "--idle") {
      o->idle_callers = atoi(v);
    } else if (a == "--idle-seconds") {
      o->idle_seconds = atof(v);
    } else if (a == "--idle-ahead") {
      o->idle_ahead = atoi(v);
    } else if (a == "--drops") {
      o->drops = atoi(v);
    } else if (a == "--events-each") {
      o->events_each = atoi(v);
    } else if (a == "--k1001-drops") {
      o->k1001_drops = atoi(v);
    } else if (a == "--drop-gap") {
      o->drop_gap_min = o->drop_gap_max = atof(v);
      if (const char *dash = strchr(v, '-')) o->drop_gap_max = atof(dash + 1);
    } else if (a == "--k1002-after") {
      o->k1002_after = atof(v);
    } else if (a == "--reply-delay") {
      o->reply_delay = atof(v);
    } else if (a == "--callers-from") {
      o->callers_from = v;
    } else if (a == "--callers") {
      o->callers_at_once = atoi(v);
    } else if (a == "--relay-rate") {
      o->relay_rate = atof(v);
    } else if (!kessarorun_option(a, v, o)) {
      return false;
    }
  }
  return o->idle_callers >= 0 && o->idle_seconds >= 0 && o->callers_at_once >= 1 &&
         o->relay_rate > 0 && o->events_each >= 1 && o->events_each <= 9 &&
         o->drop_gap_max >= o->drop_gap_min;
}

// kessaro's threads and virtual size (bytes) now; threads 0 once it has ended.
struct Proc {
  long threads = 0;
  long long vsize = 0;
};
Proc proc_of(pid_t pid) {
  Proc p;
  std::string s = e2e_read_text("/proc/" + std::to_string(pid) + "/status");
  size_t at = s.find("\nThreads:");
  if (at != std::string::npos) p.threads = atol(s.c_str() + at + 9);
  at = s.find("\nVmSize:");
  if (at != std::string::npos) p.vsize = atoll(s.c_str() + at + 8) * 1024;
  return p;
}

// The processor time kessaro has used so far (user and system), in seconds.
double cpu_of(pid_t pid) {
  const std::string s = e2e_read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = s.rfind(')');
  if (paren == std::string::npos) return 0;
  // After the name: state, then fields 4 to 13, then utime and stime (fields 14 and 15).
  unsigned long long utime = 0, stime = 0;
  if (sscanf(s.c_str() + paren + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
             &utime, &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The kernel's count of connections dropped because a listen backlog was full (TcpExt
// ListenOverflows of /proc/net/netstat, of this network namespace); -1 when not found.
long listen_overflows() {
  const std::string s = e2e_read_text("/proc/net/netstat");
  const size_t names = s.find("TcpExt:");
  if (names == std::string::npos) return -1;
  const size_t values = s.find("TcpExt:", names + 7);
  if (values == std::string::npos) return -1;
  auto words = [&](size_t from) {
    std::vector<std::string> w;
    size_t end = s.find('\n', from);
    std::string line = s.substr(from, end - from), word;
    for (char c : line + " ") {
      if (c == ' ') {
        if (!word.empty()) w.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    return w;
  };
  const std::vector<std::string> n = words(names), v = words(values);
  for (size_t k = 0; k < n.size() && k < v.size(); k++)
    if (n[k] == "ListenOverflows") return atol(v[k].c_str());
  return -1;
}

// The packets in the ring so far from sources whose names begin with `prefix`, log lines
// ("/log" sources: a caller that gave a datalogger's banner logs under its name) left out.
long source_packets(const std::string &ring, const char *prefix) {
  int orb = orbopen(ring.c_str(), "r");
  if (orb < 0) return -1;
  Orbsrc *src = nullptr;
  int n = 0;
  long total = 0;
  if (orbsources(orb, &src, &n) == 0) {
    for (int k = 0; k < n; k++)
      if (strncmp(src[k].srcname, prefix, strlen(prefix)) == 0 &&
          strstr(src[k].srcname, "/log") == nullptr)
        total += src[k].npackets;
    free(src);
  }
  orbclose(orb);
  return total;
}

// One part's kessaro and simulators, stopped at the end.
struct Rig : KessaroRig {
  const Options &o;
  std::vector<pid_t> sims;
  int server_port = 0;

  Rig(const Options &opts, const std::string &name)
      : KessaroRig(opts.keep, name, "dialinrun"), o(opts) {}
  ~Rig() {
    stop_kessaro();
    for (pid_t p : sims) e2e_stop(p, SIGTERM, 10);
  }

  // The example file with its ports made this part's: the streaming K1234 served by an
  // altussim of its own, the server link on a free port. False (note set) on failure.
  bool example(bool stream) {
    if (!make_ring()) return false;
    int stream_port = e2e_free_port(SOCK_STREAM);
    if (stream) {
      pid_t sim = -1;
      const bool listening = start_k1234(o.altussim, "3:100:100:30", {}, dir.file("stream.out"),
                                         "the stream's altussim", &sim, &stream_port);
      sims.push_back(sim);
      if (!listening) return false;
    }
    server_port = e2e_free_port(SOCK_STREAM);
    if (!example_links(o.pf, stream_port, server_port)) return false;
    e2e_pf_set(&pf, "evt_file_dir", dir.file("evt"));
    return true;
  }

  // Adds n dial-in K2s, serial numbers `first` on, to the dataloggers.
  bool add_dialin(int n, int first = 2001) {
    std::string rows;
    for (int k = 0; k < n; k++)
      rows += "    K" + std::to_string(first + k) + " - XX - - - yes default\n";
    return replace_once(&pf, "    E5678   -   XX  -   -       -   yes default\n",
                        "    E5678   -   XX  -   -       -   yes default\n" + rows);
  }

  bool start() {
    if (!write_pf()) return false;
    start_kessaro(o.kessaro, dir.file("kessaro.out"));
    // The server link listens once its thread runs.
    for (double waited = 0; waited < 30; waited += 0.1) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(server_port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
      close(fd);
      if (up) return true;
      clock_sleep(0.1);
    }
    note = "kessaro's server link did not listen";
    return false;
  }
};

// ---- event ----

struct EventResult {
  std::string line;
  bool opened = false;
  int saved = 0;
  double seconds = 0;
  std::string note;
};

// A run whose caller was refused as another datalogger measured nothing: the run fails.
bool g_failed = false;

// The datalogger other than E5678 (XX_5678) that kessaro refused a caller as, already
// connected; empty when none.
std::string refused_as_other(const std::string &out) {
  const std::string text = e2e_read_text(out);
  const std::string mark = "modem_listen: Datalogger '";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    const size_t name = at + mark.size(), end = text.find('\'', name);
    if (end == std::string::npos) break;
    const std::string who = text.substr(name, end - name);
    if (who != "XX_5678" && text.compare(end, 21, "' already connected.\n") == 0) return who;
  }
  return "";
}

// Fails the run when its caller was refused as another datalogger, with a note.
void check_refused_as_other(const std::string &out, std::string *note) {
  const std::string who = refused_as_other(out);
  if (who.empty()) return;
  g_failed = true;
  *note += std::string(note->empty() ? "" : "; ") + "FAILED: the caller was refused as " + who +
           ", already connected";
}

// What kessaro's lines about the callers it closed or refused add up to: the counts of its
// "N closed to make room" and "N refused ..." lines, and its lines refusing `who` (a
// datalogger's name) as already connected.
struct Refusals {
  int closed = 0, refused = 0, already = 0;
};
Refusals refusals_in(const std::string &out, const std::string &who) {
  Refusals r;
  const std::string text = e2e_read_text(out);
  // The number just before `at` (after a blank), 0 when none.
  auto number_before = [&](size_t at) {
    size_t begin = at;
    while (begin > 0 && isdigit(static_cast<unsigned char>(text[begin - 1]))) begin--;
    return begin < at ? atoi(text.c_str() + begin) : 0;
  };
  for (size_t at = text.find(" closed to make room"); at != std::string::npos;
       at = text.find(" closed to make room", at + 1))
    r.closed += number_before(at);
  for (size_t at = text.find(" refused "); at != std::string::npos;
       at = text.find(" refused ", at + 1))
    r.refused += number_before(at);
  const std::string mark = "Datalogger '" + who + "' already connected";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
    r.already++;
  return r;
}

// E5678's call: with "EVENT DETECTED" or its banner, on the loopback or through the relay.
EventResult event_call(const Options &o, bool relayed, bool banner) {
  EventResult r;
  r.line = relayed ? "through " + std::to_string((int)o.relay_rate) + " B/s" : "loopback";
  if (banner) r.line = "banner, " + r.line;
  Rig rig(o, std::string(banner ? "banner" : "event") + (relayed ? "-relay" : "-loopback"));
  if (!rig.example(false) || !rig.start()) {
    r.note = rig.note;
    return r;
  }
  std::unique_ptr<PacedRelay> relay;
  int port = rig.server_port;
  if (relayed) {
    relay = std::make_unique<PacedRelay>(rig.server_port, o.relay_rate);
    port = relay->port();
  }
  const double start = clock_monotonic();
  std::vector<std::string> argv = {o.altussim, "-dialin", std::to_string(port),
                                   "-serial",  "5678",    "-station",
                                   "E5678",    "-model",  "Etna",
                                   "-events",  "2"};
  if (banner) {
    for (const char *w : {"-banner-serial", "5678", "-banner-model", "Etna"}) argv.push_back(w);
  } else {
    argv.push_back("-event");
  }
  rig.sims.push_back(e2e_start(argv, rig.dir.path, rig.dir.file("altussim.out")));
  const std::string evt = rig.dir.file("evt/XX_5678/");
  const std::string out = rig.dir.file("kessaro.out");
  for (double waited = 0; waited < 600; waited += 0.5) {
    r.saved = kessarorun_exists(evt + "001.EVT") + kessarorun_exists(evt + "002.EVT");
    if (r.saved == 2) break;
    // A connection that failed: the caller does not call again.
    if (e2e_count_text(out, "modem_listen: opendl(") > 0) {
      std::string text = e2e_read_text(out);
      for (const char *why : {"time limit of the connection reached", "Cannot get into block mode"})
        if (text.find(why) != std::string::npos)
          r.note += std::string(r.note.empty() ? "" : "; ") + why;
      break;
    }
    clock_sleep(0.5);
  }
  r.seconds = clock_monotonic() - start;
  check_refused_as_other(out, &r.note);
  // Settle the files being written, then look for block mode in the ring's log.
  clock_sleep(1);
  E2eSamples s;
  if (e2e_read_ring(rig.ring, &s) == 0)
    r.opened = s.log.find("opendl: BLOCKMODE enabled") != std::string::npos;
  return r;
}

// ---- callers ----

struct CallersResult {
  int opened = 0, calling = 0;
  double seconds = 0;
  long peak_threads = 0;
  int full_lines = 0, refused_lines = 0, closed_lines = 0;
  int strangers_closed = 0;  // strangers' connections kessaro closed
  long overflows = 0;        // listen overflows while they were there
  std::string note;
};

CallersResult callers_at_once(const Options &o) {
  CallersResult r;
  r.calling = o.callers_at_once;
  Rig rig(o, "callers");
  if (!rig.example(true) || !rig.add_dialin(o.callers_at_once) || !rig.start()) {
    r.note = rig.note.empty() ? "the example file lacks E5678's line" : rig.note;
    return r;
  }
  // The strangers beside them, from another address, for 30 s before the call-in; with
  // --idle-ahead, idle ones from their own address, connecting once, 0.5 s before it.
  const long overflows = listen_overflows();
  Strangers::Options so;
  so.port = rig.server_port;
  if (o.no_strangers) {
    so.count = 0;
  } else if (o.idle_ahead > 0) {
    so.count = o.idle_ahead;
    so.hosts = {o.callers_from};
    if (o.idle_many) {
      so.hosts.clear();
      for (int k = 0; k < o.idle_ahead; k++)
        so.hosts.push_back("127.0." + std::to_string(1 + k / 200) + "." +
                           std::to_string(10 + k % 200));
    }
    so.kinds = {Strangers::SILENT};
  } else {
    so.count = 60;
    so.hosts = {"127.0.0.2"};
    so.kinds = {Strangers::EVENT};
    so.reconnect = true;
    so.pace = 5;
  }
  Strangers strangers(so);
  clock_sleep(o.no_strangers ? 0 : o.idle_ahead > 0 ? 0.5 : 30);
  std::vector<std::string> argv = {o.altussim};
  for (int k = 0; k < o.callers_at_once; k++) {
    if (k > 0) argv.push_back("--");
    for (const std::string &w :
         {std::string("-dialin"), std::to_string(rig.server_port), std::string("-serial"),
          std::to_string(2001 + k), std::string("-station"), "S" + std::to_string(2001 + k),
          std::string("-model"), std::string("K2"), std::string("-banner-serial"),
          std::to_string(2001 + k), std::string("-events"), std::to_string(o.events_each)})
      argv.push_back(w);
    if (o.all_event || k % 4 == 3) argv.push_back("-event");
    if (k >= o.callers_at_once - o.drops)
      for (const char *w : {"-linedrop", "opening:2"}) argv.push_back(w);
    if (o.callers_from != "127.0.0.1")
      for (const std::string &w : {std::string("-dialin-from"), o.callers_from}) argv.push_back(w);
  }
  const double start = clock_monotonic();
  rig.sims.push_back(e2e_start(argv, rig.dir.path, rig.dir.file("altussim.out")));
  double last_change = start;
  // A caller is served once all its event files are saved.
  auto served = [&](int k) {
    for (int f = 1; f <= o.events_each; f++)
      if (!kessarorun_exists(rig.dir.file("evt/XX_" + std::to_string(2001 + k) + "/00" +
                                          std::to_string(f) + ".EVT")))
        return false;
    return true;
  };
  for (;;) {
    int opened = 0;
    for (int k = 0; k < o.callers_at_once; k++) opened += served(k);
    r.peak_threads = std::max(r.peak_threads, proc_of(rig.kessaro).threads);
    const double now = clock_monotonic();
    if (opened != r.opened) {
      r.opened = opened;
      r.seconds = now - start;
      last_change = now;
    }
    // Done: all of them, or none more for a minute (a caller that was closed does not call
    // again), or ten minutes.
    if (opened == o.callers_at_once || now - last_change > 60 || now - start > 600) break;
    clock_sleep(0.25);
  }
  const std::string out = rig.dir.file("kessaro.out");
  r.full_lines = e2e_count_text(out, "further callers wait");
  r.refused_lines = e2e_count_text(out, "callers refused");
  r.closed_lines = e2e_count_text(out, "closed to make room");
  r.strangers_closed = strangers.closed();
  r.overflows = listen_overflows() - overflows;
  return r;
}

// ---- badline ----

struct BadlineResult {
  double served = -1;     // seconds from K1002's call until its two event files were saved
  double drops_took = 0;  // seconds from the start of kessaro's server link to K1002's call
  Refusals refusals;
  std::string note;
};

// One call of K1001 on its bad line from `from`: it rings and dials, hears the server's
// "CONNECT", and its line drops before its banner.
void dropped_call(int port, const std::string &from) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in me{}, to{};
  me.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &me.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  send(fd, "RING\r\nATDT5551234\r", 17, MSG_NOSIGNAL);
  std::string heard;
  for (double waited = 0; waited < 0.5 && heard.find("CONNECT") == std::string::npos;
       waited += 0.02) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    heard.append(buf, static_cast<size_t>(n));
  }
  close(fd);
}

// Right after kessaro's start, K1001's calls from --from drop before its banner
// (--k1001-drops of them, --drop-gap apart); --k1002-after later K1002, a good line from the
// same address, calls once with two event files: the seconds until they were saved.
BadlineResult badline(const Options &o) {
  BadlineResult r;
  Rig rig(o, "badline-" + std::to_string(o.k1001_drops));
  if (!rig.example(false) || !rig.add_dialin(2, 1001) || !rig.start()) {
    r.note = rig.note.empty() ? "the example file lacks E5678's line" : rig.note;
    return r;
  }
  const double start = clock_monotonic();
  std::mt19937 draw(1);
  std::uniform_real_distribution<double> gap(o.drop_gap_min, o.drop_gap_max);
  for (int k = 0; k < o.k1001_drops; k++) {
    if (k > 0) clock_sleep(gap(draw));
    dropped_call(rig.server_port, o.from);
  }
  clock_sleep(o.k1002_after);
  r.drops_took = clock_monotonic() - start;
  const double call = clock_monotonic();
  rig.sims.push_back(e2e_start(
      {o.altussim, "-dialin", std::to_string(rig.server_port), "-serial", "1002", "-station",
       "K1002", "-model", "K2", "-banner-serial", "1002", "-events", "2", "-dialin-from", o.from},
      rig.dir.path, rig.dir.file("altussim.out")));
  const std::string evt = rig.dir.file("evt/XX_1002/");
  for (double waited = 0; waited < o.serve_limit; waited += 0.25) {
    if (kessarorun_exists(evt + "001.EVT") && kessarorun_exists(evt + "002.EVT")) {
      r.served = clock_monotonic() - call;
      break;
    }
    clock_sleep(0.25);
  }
  r.refusals = refusals_in(rig.dir.file("kessaro.out"), "XX_1002");
  return r;
}

// ---- idle ----

// The stream's packets in the ring so far (the sources of K1234's channels).
long stream_packets(const std::string &ring) { return source_packets(ring, "K2_1234_HH"); }

// K1234's stream under way (at most two minutes), then ten seconds for kessaro to settle.
bool settled_stream(const Rig &rig) {
  for (double waited = 0; waited < 120 && stream_packets(rig.ring) < 30; waited += 0.5)
    clock_sleep(0.5);
  if (stream_packets(rig.ring) < 30) return false;
  clock_sleep(10);
  return true;
}

// Once callers left: the seconds until kessaro's threads were back at `before` and stayed
// there for 15 s (the kernel still hands it callers whose connections it completed after
// they left), at most five minutes; -1 when they were not.
double threads_back(const Rig &rig, long before) {
  double settled_since = -1;
  for (double waited = 0; waited < 300; waited += 0.5) {
    const long threads = proc_of(rig.kessaro).threads;
    if (threads > 0 && threads <= before) {
      if (settled_since < 0) settled_since = waited;
      if (waited - settled_since >= 15) return settled_since;
    } else {
      settled_since = -1;
    }
    clock_sleep(0.5);
  }
  return -1;
}

// kessaro's mappings now, into maps-<when>.txt of a part kept (--keep), to see where its
// virtual size went.
void save_maps(const Rig &rig, const char *when) {
  if (rig.o.keep.empty()) return;
  std::string maps = e2e_read_text("/proc/" + std::to_string(rig.kessaro) + "/maps");
  FILE *f = fopen(rig.dir.file(std::string("maps-") + when + ".txt").c_str(), "w");
  if (f == nullptr) return;
  fputs(maps.c_str(), f);
  fclose(f);
}

struct IdleResult {
  int callers = 0;
  int connected = 0;  // connections the kernel completed while they were held
  Proc before, peak, after;
  long packets_before = 0, packets_during = 0, packets_after = 0;
  double longest_pause = 0;  // seconds without a stream packet while the callers were there
  double left_after = -1;    // seconds from their leaving until kessaro's threads were back
  bool alive = false;
  std::string note;
};

IdleResult idle_callers(const Options &o) {
  IdleResult r;
  r.callers = o.idle_callers;
  Rig rig(o, o.one_byte ? "idle-onebyte" : "idle");
  if (!rig.example(true) || !rig.add_dialin(o.callers_at_once) || !rig.start()) {
    r.note = rig.note.empty() ? "the example file lacks E5678's line" : rig.note;
    return r;
  }
  if (!settled_stream(rig)) {
    r.note = "K1234 did not stream";
    return r;
  }
  r.before = proc_of(rig.kessaro);
  save_maps(rig, "before");
  r.packets_before = stream_packets(rig.ring);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(rig.server_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct Caller {
    int fd = -1;
    bool connected = false;
  };
  std::vector<Caller> callers(static_cast<size_t>(o.idle_callers));
  for (Caller &c : callers) {
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      r.note = std::string("socket(): ") + strerror(errno) + " (ulimit -n)";
      break;
    }
    if (connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) c.connected = true;
  }
  const double start = clock_monotonic();
  long last_packets = r.packets_before;
  double last_packet_time = start;
  r.peak = r.before;
  while (clock_monotonic() - start < o.idle_seconds) {
    // Connections that completed: a one-byte caller sends its byte.
    std::vector<pollfd> p;
    std::vector<Caller *> who;
    for (Caller &c : callers) {
      if (c.fd < 0 || c.connected) continue;
      p.push_back({c.fd, POLLOUT, 0});
      who.push_back(&c);
    }
    if (!p.empty() && poll(p.data(), p.size(), 0) > 0) {
      for (size_t k = 0; k < p.size(); k++) {
        if ((p[k].revents & POLLOUT) == 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(who[k]->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) {
          who[k]->connected = true;
          if (o.one_byte) send(who[k]->fd, "R", 1, MSG_NOSIGNAL);
        } else {
          close(who[k]->fd);  // the connect failed (the kernel gave up): a caller gone
          who[k]->fd = -1;
        }
      }
    }
    const Proc now = proc_of(rig.kessaro);
    r.peak.threads = std::max(r.peak.threads, now.threads);
    r.peak.vsize = std::max(r.peak.vsize, now.vsize);
    const long packets = stream_packets(rig.ring);
    const double t = clock_monotonic();
    if (packets > last_packets) {
      last_packets = packets;
      last_packet_time = t;
    }
    r.longest_pause = std::max(r.longest_pause, t - last_packet_time);
    clock_sleep(0.25);
  }
  for (Caller &c : callers) {
    r.connected += c.connected;
    if (c.fd >= 0) close(c.fd);
  }
  r.packets_during = stream_packets(rig.ring) - r.packets_before;
  r.left_after = threads_back(rig, r.before.threads);
  r.after = proc_of(rig.kessaro);
  save_maps(rig, "after");
  const long settled = stream_packets(rig.ring);
  clock_sleep(5);
  r.packets_after = stream_packets(rig.ring) - settled;
  r.alive = r.after.threads > 0;
  return r;
}

// ---- attack ----

struct AttackSpec {
  std::string name;
  std::string what;
  Strangers::Options strangers;   // without the port
  BannerCallers::Options banner;  // callers giving E5678's banner beside them (count 0: none)
  bool relayed = false;           // E5678 calls through the slow relay (--relay-rate)
  bool during_call = false;       // the strangers begin 5 s after E5678's first call

  AttackSpec(std::string n, std::string w, const Strangers::Options &s,
             const BannerCallers::Options &b = {}, bool relay = false, bool during = false)
      : name(std::move(n)),
        what(std::move(w)),
        strangers(s),
        banner(b),
        relayed(relay),
        during_call(during) {}
};

// The strangers' single address: --strangers-from, else 127.0.0.2.
std::vector<AttackSpec> attacks(const std::string &one) {
  auto make = [](int count, std::vector<std::string> hosts, Strangers::Kind kind, bool reconnect,
                 double pace, double hang_up_after = 0) {
    Strangers::Options o;
    o.count = count;
    o.hosts = std::move(hosts);
    o.kinds = {kind};
    o.reconnect = reconnect;
    o.pace = pace;
    o.hang_up_after = hang_up_after;
    return o;
  };
  // Addresses from 127.0.0.10 on: none of them E5678's (--from) or the single one.
  auto many = [](int n) {
    std::vector<std::string> h;
    for (int k = 0; k < n; k++) h.push_back("127.0.0." + std::to_string(10 + k));
    return h;
  };
  std::vector<std::string> sixteen;
  for (int k = 2; k <= 17; k++) sixteen.push_back("127.0.0." + std::to_string(k));
  std::vector<AttackSpec> a = {
      {"event32", "32 \"EVENT DETECTED\" from one address, calling again every 5 s",
       make(32, {one}, Strangers::EVENT, true, 5)},
      {"event16", "16 \"EVENT DETECTED\" from 127.0.0.2-17, calling again every 5 s",
       make(16, sixteen, Strangers::EVENT, true, 5)},
      {"idle117", "117 idle from one address, calling again at once",
       make(117, {one}, Strangers::SILENT, true, 0)},
      {"idle3000", "3000 idle from one address, once",
       make(3000, {one}, Strangers::SILENT, false, 0)},
      {"silent16", "16 silent from one address, once",
       make(16, {one}, Strangers::SILENT, false, 0)},
      {"onebyte16", "16 one-byte from one address, once",
       make(16, {one}, Strangers::ONE_BYTE, false, 0)},
      {"eventonce16", "16 \"EVENT DETECTED\" from one address, once",
       make(16, {one}, Strangers::EVENT, false, 0)},
      {"trickle16", "16 prompt-answering tricklers from one address, calling again at once",
       make(16, {one}, Strangers::TRICKLE, true, 0)},
      {"trickle24", "24 prompt-answering tricklers from 24 addresses, calling again at once",
       make(24, many(24), Strangers::TRICKLE, true, 0)},
      {"event32now", "32 \"EVENT DETECTED\" from one address, calling again at once",
       make(32, {one}, Strangers::EVENT, true, 0)},
      {"event16now", "16 \"EVENT DETECTED\" from 16 addresses, calling again at once",
       make(16, many(16), Strangers::EVENT, true, 0)},
      {"event16hang9", "16 \"EVENT DETECTED\" from 16 addresses, hanging up after 9 s, again",
       make(16, many(16), Strangers::EVENT, true, 0, 9)},
  };
  // Connections from the datalogger's own address (run with --strangers-from equal to --from)
  // that are no attack: a neighbour on a bad line whose calls drop before its banner, a
  // terminal server's idle connection made again when closed, port checks.
  a.push_back({"badline", "a neighbour's calls dropping before the banner, every 3 s",
               make(1, {one}, Strangers::HANG_UP, true, 3)});
  a.push_back({"termserver", "a terminal server's idle connection, made again when closed",
               make(1, {one}, Strangers::SILENT, true, 0)});
  // A port check held 12 s every N s: as many checkers as overlap, one new connection
  // every N s among them.
  for (int every : {5, 10, 15, 20}) {
    const std::string n = std::to_string(every);
    a.push_back({"portcheck" + n + "held", "a port check every " + n + " s, each held 12 s",
                 make((12 + every - 1) / every, {one}, Strangers::SILENT, true, every, 12)});
    a.push_back({"portcheck" + n + "shut", "a port check every " + n + " s, opened and closed",
                 make(1, {one}, Strangers::HANG_UP, true, every)});
  }
  // Callers that give E5678's banner (from the single address), calling again when closed.
  auto banner = [&](int count, BannerCallers::Kind kind) {
    BannerCallers::Options b;
    b.count = count;
    b.hosts = {one};
    b.kind = kind;
    return b;
  };
  a.push_back({"banner20", "20 giving E5678's banner and nothing more, from one address",
               make(0, {one}, Strangers::SILENT, false, 0), banner(20, BannerCallers::SILENT)});
  a.push_back({"banner1trickle20",
               "one giving E5678's banner, then 20 prompt-answering tricklers, from one address",
               make(20, {one}, Strangers::TRICKLE, true, 0), banner(1, BannerCallers::SILENT)});
  for (int n : {1, 2, 4}) {
    const std::string c = std::to_string(n);
    a.push_back({"prompt" + c,
                 c + " giving E5678's banner and answering every console prompt just inside "
                     "the time-out",
                 make(0, {one}, Strangers::SILENT, false, 0), banner(n, BannerCallers::PROMPT)});
    a.push_back({"relayprompt" + c,
                 "E5678 through the slow relay; from 5 s into its call " + c +
                     " giving its banner and answering every prompt just inside the time-out",
                 make(0, {one}, Strangers::SILENT, false, 0), banner(n, BannerCallers::PROMPT),
                 true, true});
  }
  for (int rate : {2, 8, 12, 20, 50}) {
    const std::string n = std::to_string(rate);
    a.push_back({"hangup" + n, "hang-ups at " + n + " a second from one address",
                 make(16, {one}, Strangers::HANG_UP, true, 1.0 / rate)});
    a.push_back({"hangup" + n + "x16", "hang-ups at " + n + " a second from 16 addresses",
                 make(16, many(16), Strangers::HANG_UP, true, 1.0 / rate)});
  }
  return a;
}

struct AttackResult {
  double served = -1;  // seconds from E5678's first call until it was served; -1 not in the limit
  double files = -1;   // seconds from its first call until both its event files were saved
  double ring = -1;    // seconds from its first call until its packets were in the ring
  double after_call = -1;  // seconds from the call that was served until it was
  int calls = 0;           // E5678's calls until then (or until the limit)
  Refusals refusals;       // kessaro's lines of closed and refused callers over the run
  int banner_connected = 0, banner_given = 0, banner_closed = 0;  // the banner callers'

  long overflows = -1;  // listen overflows while the strangers were there
  Proc before, peak, after;
  int closed = 0;               // strangers' connections kessaro closed
  int connected = 0;            // strangers' connections the kernel completed
  double stop = -1;             // seconds SIGTERM took with the strangers' openings under way
  double cpu = 0, seconds = 0;  // kessaro's processor seconds in the seconds of the strangers
  std::string closed_line;      // kessaro's first line of callers closed to make room
  std::string note;
};

// Whether kessaro holds a connection from `from` on its server port that it has taken
// from the listen backlog (a socket of its own, ESTABLISHED): E5678's call is answered.
// A connection still in the backlog has no inode yet.
bool call_answered(int server_port, const std::string &from) {
  char local[32], remote[16];
  snprintf(local, sizeof local, "%08X:%04X", static_cast<unsigned>(htonl(INADDR_LOOPBACK)),
           static_cast<unsigned>(server_port));
  in_addr caller{};
  inet_pton(AF_INET, from.c_str(), &caller);
  // The table shows an address as the bytes of the word in the host's order.
  snprintf(remote, sizeof remote, "%08X:", static_cast<unsigned>(caller.s_addr));
  const std::string table = e2e_read_text("/proc/net/tcp");
  size_t at = 0;
  while ((at = table.find('\n', at)) != std::string::npos) {
    at++;
    char sl[16], loc[64], rem[64], st[8], q[32], tr[32], rt[16];
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (sscanf(table.c_str() + at, "%15s %63s %63s %7s %31s %31s %15s %lu %lu %lu", sl, loc, rem,
               st, q, tr, rt, &uid, &timeout, &inode) != 10)
      continue;
    if (strcmp(loc, local) == 0 && strncmp(rem, remote, strlen(remote)) == 0 &&
        strcmp(st, "01") == 0 && inode != 0)
      return true;
  }
  return false;
}

// The text of the first line of `file` that holds `what`, from `what` on; empty when none.
std::string line_with(const std::string &file, const char *what) {
  const std::string text = e2e_read_text(file);
  const size_t at = text.find(what);
  if (at == std::string::npos) return "";
  const size_t begin = text.rfind(": ", at);
  const size_t end = text.find('\n', at);
  const size_t from = begin == std::string::npos ? at : begin + 2;
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Keeps the peak of kessaro's threads and virtual size while `seconds` pass, or until
// `done` (asked every 0.25 s) holds; true when it did.
template <class F>
bool watch(const Rig &rig, Proc *peak, double seconds, F done) {
  for (double waited = 0;; waited += 0.25) {
    const Proc now = proc_of(rig.kessaro);
    peak->threads = std::max(peak->threads, now.threads);
    peak->vsize = std::max(peak->vsize, now.vsize);
    if (done()) return true;
    if (waited >= seconds) return false;
    clock_sleep(0.25);
  }
}

AttackResult attack(const Options &o, const AttackSpec &a) {
  AttackResult r;
  Rig rig(o, std::string("attack-") + a.name);
  if (!rig.example(true) || !rig.start()) {
    r.note = rig.note;
    return r;
  }
  if (!settled_stream(rig)) {
    r.note = "K1234 did not stream";
    return r;
  }
  r.before = r.peak = proc_of(rig.kessaro);
  save_maps(rig, "before");
  const long overflows = listen_overflows();
  Strangers::Options so = a.strangers;
  so.port = rig.server_port;
  BannerCallers::Options bo = a.banner;
  bo.port = rig.server_port;
  bo.reply_delay = o.reply_delay;
  const double cpu = cpu_of(rig.kessaro), began = clock_monotonic();
  std::unique_ptr<Strangers> strangers;
  std::unique_ptr<BannerCallers> banners;
  auto begin_strangers = [&] {
    strangers = std::make_unique<Strangers>(so);
    if (bo.count > 0) banners = std::make_unique<BannerCallers>(bo);
  };
  if (!a.during_call) begin_strangers();
  watch(rig, &r.peak, o.warmup, [] { return false; });
  std::unique_ptr<PacedRelay> relay;
  int port = rig.server_port;
  if (a.relayed) {
    relay = std::make_unique<PacedRelay>(rig.server_port, o.relay_rate);
    port = relay->port();
  }
  // E5678 calls from --from (127.0.0.1), and calls again every 70 s while kessaro holds no call of
  // it (a datalogger gives up a call that is not answered): served when named in block mode
  // with both its event files saved and its packets in the ring.
  const double start = clock_monotonic();
  double call_began = start;
  pid_t caller = -1;
  auto call = [&] {
    if (caller > 0) e2e_stop(caller, SIGTERM, 10);
    std::vector<std::string> args = {o.altussim, "-dialin", std::to_string(port),
                                     "-serial",  "5678",    "-station",
                                     "E5678",    "-model",  "Etna",
                                     "-events",  "2",       "-dialin-from",
                                     o.from};
    if (o.banner) {
      for (const char *w : {"-banner-serial", "5678", "-banner-model", "Etna"}) args.push_back(w);
    } else {
      args.push_back("-event");
    }
    caller = e2e_start(args, rig.dir.path, rig.dir.file("altussim.out"));
    call_began = clock_monotonic();
    r.calls++;
  };
  call();
  const std::string evt = rig.dir.file("evt/XX_5678/");
  if (watch(rig, &r.peak, o.serve_limit, [&] {
        const double now = clock_monotonic();
        if (a.during_call && !strangers && now - start >= 5) begin_strangers();
        if (r.files < 0 && kessarorun_exists(evt + "001.EVT") && kessarorun_exists(evt + "002.EVT"))
          r.files = now - start;
        if (r.ring < 0 && source_packets(rig.ring, "XX_5678") > 0) r.ring = now - start;
        if (r.files >= 0 && r.ring >= 0) {
          r.after_call = now - call_began;
          return true;
        }
        // Through the relay kessaro's end of the call is the relay's connection, from
        // 127.0.0.1.
        if (now - call_began >= 70 &&
            !call_answered(rig.server_port, a.relayed ? "127.0.0.1" : o.from))
          call();
        return false;
      }))
    r.served = clock_monotonic() - start;
  if (caller > 0) rig.sims.push_back(caller);
  if (!strangers) begin_strangers();
  // The strangers go on for --attack-seconds in all, so that kessaro's processor time is
  // measured over that span.
  watch(rig, &r.peak, std::max(0.0, o.attack_seconds - (clock_monotonic() - began)),
        [] { return false; });
  r.closed_line = line_with(rig.dir.file("kessaro.out"), "closed to make room");
  check_refused_as_other(rig.dir.file("kessaro.out"), &r.note);
  r.refusals = refusals_in(rig.dir.file("kessaro.out"), "XX_5678");
  r.closed = strangers->closed();
  r.connected = strangers->connected();
  if (banners) {
    r.banner_connected = banners->connected();
    r.banner_given = banners->banners();
    r.banner_closed = banners->closed();
  }
  r.overflows = listen_overflows() - overflows;
  r.cpu = cpu_of(rig.kessaro) - cpu;
  r.seconds = clock_monotonic() - began;
  strangers.reset();
  banners.reset();
  relay.reset();
  threads_back(rig, r.before.threads);
  r.after = proc_of(rig.kessaro);
  save_maps(rig, "after");
  // A stop with the strangers' openings under way.
  begin_strangers();
  clock_sleep(15);
  const double stop = clock_monotonic();
  const int status = e2e_stop(rig.kessaro, SIGTERM, 120);
  r.stop = clock_monotonic() - stop;
  if (status < 0) r.note = "SIGTERM did not end it in 120 s";
  rig.kessaro = -1;
  return r;
}

void print_attack(const AttackSpec &a, const AttackResult &r, const Options &o) {
  auto pct = [&](long long v) {
    return r.before.vsize > 0 ? 100.0 * static_cast<double>(v - r.before.vsize) /
                                    static_cast<double>(r.before.vsize)
                              : 0.0;
  };
  printf("\n%s: %s\n", a.name.c_str(), a.what.c_str());
  if (!r.note.empty()) printf("  note: %s\n", r.note.c_str());
  if (r.before.threads == 0) return;  // it could not run
  if (r.served >= 0)
    printf("  E5678 served after %.1f s, on call %d (%.1f s after that call began)\n", r.served,
           r.calls, r.after_call);
  else
    printf("  E5678 not served in %.0f s (%d calls, one every 70 s)\n", o.serve_limit, r.calls);
  printf("  its event files saved after %.1f s, its packets in the ring after %.1f s (-1: not)\n",
         r.files, r.ring);
  printf(
      "  kessaro's lines: %d callers closed to make room, %d refused, %d calls refused as "
      "XX_5678 already connected\n",
      r.refusals.closed, r.refusals.refused, r.refusals.already);
  if (a.banner.count > 0)
    printf("  banner callers: %d connections, %d banners given, %d closed by kessaro\n",
           r.banner_connected, r.banner_given, r.banner_closed);
  printf(
      "  listen overflows %ld; strangers' connections made %d, closed by kessaro %d; kessaro's "
      "processor time %.1f s in %.0f s\n",
      r.overflows, r.connected, r.closed, r.cpu, r.seconds);
  printf(
      "  threads %ld before, %ld at most, %ld after; virtual %.1f MiB before, %.1f at most "
      "(%+.1f %%), %.1f after (%+.1f %%)\n",
      r.before.threads, r.peak.threads, r.after.threads, mib(r.before.vsize), mib(r.peak.vsize),
      pct(r.peak.vsize), mib(r.after.vsize), pct(r.after.vsize));
  printf("  SIGTERM with openings under way: ended after %.1f s\n", r.stop);
  if (!r.closed_line.empty()) printf("  first line: %s\n", r.closed_line.c_str());
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse_args(argc, argv, &o)) {
    usage();
    return 2;
  }
  kessarorun_begin("dialinrun", o);
  if (o.event) {
    printf("\nevent call (E5678, \"EVENT DETECTED\", two event files)\n");
    printf("  %-16s %-8s %-12s %-9s %s\n", "line", "opened", "files saved", "seconds", "note");
    const struct { bool relayed, banner; } calls[] = {{false, false}, {true, false}, {false, true}};
    for (const auto &c : calls) {
      EventResult r = event_call(o, c.relayed, c.banner);
      printf("  %-16s %-8s %d of 2       %-9.1f %s\n", r.line.c_str(), r.opened ? "yes" : "no",
             r.saved, r.seconds, r.note.c_str());
      fflush(stdout);
    }
  }
  if (o.callers) {
    CallersResult r = callers_at_once(o);
    printf("\n%d dataloggers calling at once from %s, %d of them dropping and calling again\n",
           r.calling, o.callers_from.c_str(), o.drops);
    if (!r.note.empty()) printf("  could not run: %s\n", r.note.c_str());
    printf(
        "  served %d of %d (all %d event files each; the last after %.1f s), kessaro's "
        "threads at most %ld;\n",
        r.opened, r.calling, o.events_each, r.seconds, r.peak_threads);
    printf(
        "  log lines: %d \"further callers wait\", %d \"callers refused\", %d \"closed to make "
        "room\"\n",
        r.full_lines, r.refused_lines, r.closed_lines);
    printf("  beside %s: %d of their connections closed, %ld listen overflows\n",
           o.no_strangers     ? "no strangers"
           : o.idle_ahead > 0 ? (std::to_string(o.idle_ahead) + " idle callers from " +
                                 (o.idle_many ? std::string("as many addresses") : o.callers_from) +
                                 ", 0.5 s ahead of them")
                                    .c_str()
                              : "60 strangers from 127.0.0.2",
           r.strangers_closed, r.overflows);
    fflush(stdout);
  }
  if (o.badline) {
    BadlineResult r = badline(o);
    printf(
        "\nK1001's calls from %s dropped before its banner: %d, %.1f-%.1f s apart; K1002 "
        "%.1f s after the last (%.1f s after the start)\n",
        o.from.c_str(), o.k1001_drops, o.drop_gap_min, o.drop_gap_max, o.k1002_after, r.drops_took);
    if (!r.note.empty()) printf("  could not run: %s\n", r.note.c_str());
    if (r.served >= 0)
      printf("  K1002 served %.1f s after its call\n", r.served);
    else
      printf("  K1002 not served in %.0f s\n", o.serve_limit);
    printf("  kessaro's lines: %d callers closed to make room, %d refused\n", r.refusals.closed,
           r.refusals.refused);
    fflush(stdout);
  }
  if (o.attack) {
    for (const AttackSpec &a : attacks(o.strangers_from)) {
      if (!o.attack_name.empty() && o.attack_name != a.name) continue;
      print_attack(a, attack(o, a), o);
    }
  }
  if (o.idle) {
    IdleResult r = idle_callers(o);
    printf("\n%d %s callers for %.0f s beside K1234's stream\n", r.callers,
           o.one_byte ? "one-byte" : "idle", o.idle_seconds);
    if (!r.note.empty()) printf("  note: %s\n", r.note.c_str());
    printf(
        "  connections completed while held: %d; kessaro's threads back %.0f s after they left\n",
        r.connected, r.left_after);
    printf("  %-8s %8s %14s\n", "", "threads", "virtual MiB");
    printf("  %-8s %8ld %14.1f\n", "before", r.before.threads, mib(r.before.vsize));
    printf("  %-8s %8ld %14.1f\n", "peak", r.peak.threads, mib(r.peak.vsize));
    printf("  %-8s %8ld %14.1f  (%+.1f %% of before)\n", "after", r.after.threads,
           mib(r.after.vsize),
           r.before.vsize > 0 ? 100.0 * static_cast<double>(r.after.vsize - r.before.vsize) /
                                    static_cast<double>(r.before.vsize)
                              : 0.0);
    printf(
        "  stream: %ld packets while the callers were there (longest pause %.1f s), %ld in "
        "the 5 s after; kessaro %s\n",
        r.packets_during, r.longest_pause, r.packets_after, r.alive ? "running" : "ENDED");
  }
  return g_failed ? 1 : 0;
}
