// dialinrun - kessaro's TCP-server link when dataloggers call in. Not a test: it runs the
// kessaro and altussim it is given (by default this build's), measures and prints a table,
// so that one run measures a build from before a change and one from after it.
//
//   event    E5678 of the example parameter file (an Etna with two event files) calls the
//            example's server link with "EVENT DETECTED", once on the loopback and once
//            through a relay that carries 240 bytes a second each way: whether its
//            connection reached block mode, and its event files saved.
//   callers  the example file with 40 more dial-in dataloggers (K2s, serial numbers 2001 to
//            2040, one event file each, every fourth calling with "EVENT DETECTED"): all 40
//            call the server link at once; how many opened (their event file saved).
//   idle     the same file, K1234 streaming: N callers (default 3000) connect to the server
//            link and say nothing (--one-byte: one byte, then nothing) for S seconds, then
//            leave. kessaro's threads and virtual size before, at their peak while they are
//            there and once they left; the stream's packets meanwhile and its longest pause.
//
// Every part starts a kessaro of its own in a folder of its own (--keep keeps them). The
// callers of the idle part are this program's own sockets: raise the limit of open files
// (ulimit -n) above N.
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
#include <string>
#include <vector>

#include "base/clock.h"
#include "muldrin_e2ekit.h"
#include "ring/orb.h"
#include "runkit.h"
#include "testkit/e2e_process.h"
#include "testkit/paced_relay.h"

namespace {

struct Options {
  std::string kessaro = KESSARO_BIN, altussim = ALTUSSIM_BIN, pf = KESSARO_PF;
  std::string keep;
  bool event = true, callers = true, idle = true;
  int idle_callers = 3000;
  double idle_seconds = 60;
  bool one_byte = false;
  int callers_at_once = 40;
  double relay_rate = 240;
};

void usage() {
  fprintf(stderr,
          "usage: dialinrun [--only event|callers|idle] [--idle N] [--idle-seconds S]\n"
          "                 [--one-byte] [--callers N] [--relay-rate B]\n"
          "                 [--kessaro path] [--altussim path] [--pf path] [--keep folder]\n"
          "  --idle N          idle callers (default 3000), held --idle-seconds (default 60)\n"
          "  --one-byte        the idle callers send one byte, then nothing\n"
          "  --callers N       dataloggers that call at once (default 40)\n"
          "  --relay-rate B    bytes a second of the slow line of the event part (240)\n"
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
    if (v == nullptr) return false;
    i++;
    if (a == "--only") {
      o->event = !strcmp(v, "event");
      o->callers = !strcmp(v, "callers");
      o->idle = !strcmp(v, "idle");
      if (!o->event && !o->callers && !o->idle) return false;
    } else if (a == "--idle") {
      o->idle_callers = atoi(v);
    } else if (a == "--idle-seconds") {
      o->idle_seconds = atof(v);
    } else if (a == "--callers") {
      o->callers_at_once = atoi(v);
    } else if (a == "--relay-rate") {
      o->relay_rate = atof(v);
    } else if (a == "--kessaro") {
      o->kessaro = v;
    } else if (a == "--altussim") {
      o->altussim = v;
    } else if (a == "--pf") {
      o->pf = v;
    } else if (a == "--keep") {
      o->keep = v;
    } else {
      return false;
    }
  }
  return o->idle_callers >= 0 && o->idle_seconds >= 0 && o->callers_at_once >= 1 &&
         o->relay_rate > 0;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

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

// One part's kessaro and simulators, stopped at the end.
struct Rig {
  const Options &o;
  RunDir dir;
  std::string ring, pf;
  std::vector<pid_t> sims;
  pid_t kessaro = -1;
  int server_port = 0;
  std::string note;  // why the part could not run

  Rig(const Options &opts, const std::string &name) : o(opts), dir(opts.keep, name, "dialinrun") {
    ring = dir.file("ring");
  }
  ~Rig() {
    if (kessaro > 0) e2e_stop(kessaro, SIGTERM, 60);
    for (pid_t p : sims) e2e_stop(p, SIGTERM, 10);
  }

  // The example file with its ports made this part's: the streaming K1234 served by an
  // altussim of its own, the server link on a free port. False (note set) on failure.
  bool example(bool stream) {
    if (dir.path.empty() || orbcreate(ring.c_str(), 64ll << 20) != 0) {
      note = "no folder or ring";
      return false;
    }
    pf = e2e_read_text(o.pf);
    int stream_port = e2e_free_port(SOCK_STREAM);
    if (stream) {
      const std::string out = dir.file("stream.out");
      sims.push_back(e2e_start({o.altussim, "-tcpserver", "0", "-serial", "1234", "-station",
                                "K1234", "-model", "K2", "-streams", "3:100:100:30", "-paced"},
                               dir.path, out));
      if (!e2e_wait_text(out, "listening on 127.0.0.1:", 1, 30)) {
        note = "the stream's altussim did not listen";
        return false;
      }
      stream_port = atoi(word_after(e2e_read_text(out), "listening on 127.0.0.1:").c_str());
    }
    server_port = e2e_free_port(SOCK_STREAM);
    if (!replace_once(&pf, "127.0.0.1:5001", "127.0.0.1:" + std::to_string(stream_port)) ||
        !replace_once(&pf, "tcpserver none yes no  default 5002",
                      "tcpserver none yes no  default " + std::to_string(server_port))) {
      note = "the example file lacks its link lines";
      return false;
    }
    e2e_pf_set(&pf, "evt_file_dir", dir.file("evt"));
    return true;
  }

  // Adds n dial-in K2s, serial numbers 2001 on, to the dataloggers.
  bool add_dialin(int n) {
    std::string rows;
    for (int k = 0; k < n; k++)
      rows += "    K" + std::to_string(2001 + k) + " - XX - - - yes default\n";
    return replace_once(&pf, "    E5678   -   XX  -   -       -   yes default\n",
                        "    E5678   -   XX  -   -       -   yes default\n" + rows);
  }

  bool start() {
    FILE *f = fopen(dir.file("kes.pf").c_str(), "w");
    if (f == nullptr) {
      note = "cannot write the parameter file";
      return false;
    }
    fputs(pf.c_str(), f);
    fclose(f);
    kessaro = e2e_start({o.kessaro, "-pf", dir.file("kes"), "-state", dir.file("state"), "kes",
                         "cmd", ring, "out", ring},
                        dir.path, dir.file("kessaro.out"));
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

EventResult event_call(const Options &o, bool relayed) {
  EventResult r;
  r.line = relayed ? "through " + std::to_string((int)o.relay_rate) + " B/s" : "loopback";
  Rig rig(o, relayed ? "event-relay" : "event-loopback");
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
  rig.sims.push_back(e2e_start({o.altussim, "-dialin", std::to_string(port), "-serial", "5678",
                                "-station", "E5678", "-model", "Etna", "-event", "-events", "2"},
                               rig.dir.path, rig.dir.file("altussim.out")));
  const std::string evt = rig.dir.file("evt/XX_5678/");
  const std::string out = rig.dir.file("kessaro.out");
  for (double waited = 0; waited < 600; waited += 0.5) {
    r.saved = exists(evt + "001.EVT") + exists(evt + "002.EVT");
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
  int full_lines = 0, refused_lines = 0;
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
  std::vector<std::string> argv = {o.altussim};
  for (int k = 0; k < o.callers_at_once; k++) {
    if (k > 0) argv.push_back("--");
    for (const std::string &w :
         {std::string("-dialin"), std::to_string(rig.server_port), std::string("-serial"),
          std::to_string(2001 + k), std::string("-station"), "S" + std::to_string(2001 + k),
          std::string("-model"), std::string("K2"), std::string("-banner-serial"),
          std::to_string(2001 + k), std::string("-events"), std::string("1")})
      argv.push_back(w);
    if (k % 4 == 3) argv.push_back("-event");
  }
  const double start = clock_monotonic();
  rig.sims.push_back(e2e_start(argv, rig.dir.path, rig.dir.file("altussim.out")));
  double last_change = start;
  for (;;) {
    int opened = 0;
    for (int k = 0; k < o.callers_at_once; k++)
      opened += exists(rig.dir.file("evt/XX_" + std::to_string(2001 + k) + "/001.EVT"));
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
  return r;
}

// ---- idle ----

// The stream's packets in the ring so far (the sources of K1234's channels).
long stream_packets(const std::string &ring) {
  int orb = orbopen(ring.c_str(), "r");
  if (orb < 0) return -1;
  Orbsrc *src = nullptr;
  int n = 0;
  long total = 0;
  if (orbsources(orb, &src, &n) == 0) {
    for (int k = 0; k < n; k++)
      if (strncmp(src[k].srcname, "K2_1234_HH", 10) == 0) total += src[k].npackets;
    free(src);
  }
  orbclose(orb);
  return total;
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
  // The stream first, then a settled kessaro.
  for (double waited = 0; waited < 120 && stream_packets(rig.ring) < 30; waited += 0.5)
    clock_sleep(0.5);
  if (stream_packets(rig.ring) < 30) {
    r.note = "K1234 did not stream";
    return r;
  }
  clock_sleep(10);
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
  // Once they left: kessaro's threads back where they were and staying there for 15 s (the
  // kernel still hands it callers whose connections it completed after they left), at most
  // five minutes.
  double settled_since = -1;
  for (double waited = 0; waited < 300; waited += 0.5) {
    const long threads = proc_of(rig.kessaro).threads;
    if (threads > 0 && threads <= r.before.threads) {
      if (settled_since < 0) settled_since = waited;
      if (waited - settled_since >= 15) break;
    } else {
      settled_since = -1;
    }
    clock_sleep(0.5);
  }
  r.left_after = settled_since;
  r.after = proc_of(rig.kessaro);
  save_maps(rig, "after");
  const long settled = stream_packets(rig.ring);
  clock_sleep(5);
  r.packets_after = stream_packets(rig.ring) - settled;
  r.alive = r.after.threads > 0;
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse_args(argc, argv, &o)) {
    usage();
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  raise_fd_limit();
  printf("dialinrun: kessaro %s\n", o.kessaro.c_str());
  if (o.event) {
    printf("\nevent call (E5678, \"EVENT DETECTED\", two event files)\n");
    printf("  %-16s %-8s %-12s %-9s %s\n", "line", "opened", "files saved", "seconds", "note");
    for (bool relayed : {false, true}) {
      EventResult r = event_call(o, relayed);
      printf("  %-16s %-8s %d of 2       %-9.1f %s\n", r.line.c_str(), r.opened ? "yes" : "no",
             r.saved, r.seconds, r.note.c_str());
      fflush(stdout);
    }
  }
  if (o.callers) {
    CallersResult r = callers_at_once(o);
    printf("\n%d dataloggers calling at once\n", r.calling);
    if (!r.note.empty()) printf("  could not run: %s\n", r.note.c_str());
    printf("  opened %d of %d (the last after %.1f s), kessaro's threads at most %ld;\n", r.opened,
           r.calling, r.seconds, r.peak_threads);
    printf("  log lines: %d \"further callers wait\", %d \"callers refused\"\n", r.full_lines,
           r.refused_lines);
    fflush(stdout);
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
  return 0;
}
