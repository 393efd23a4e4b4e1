// samecallrun - kessaro when two callers give the same datalogger's banner, and when a
// call drops early. Not a test: it runs the kessaro and altussim it is given (by default
// this build's), measures and prints a table, so that one run measures a build from before
// a change and one from after it (the altussim must know -banner-only and -linedrop
// opening:S and afterbanner: give this build's with --altussim).
//
//   recall    a dial-in K2 (K4321, one event file) added to the example file calls the
//             server link; its line drops S seconds into kessaro's opening (--drops, default
//             2 and 5) and it calls again at once: seconds from that second call until its
//             event file is saved (or never within --limit), and the "already connected"
//             refusals meanwhile.
//   impostor  a stranger that gives E5678's banner and says nothing, and calls again at once
//             whenever it is closed, begins 5 s before E5678 calls; E5678 calls --calls times
//             (default 3), each a fresh call 10 s after the last one ended and with one event
//             more than the last: seconds from each call until its newest event file was
//             saved, and the "already connected" refusals meanwhile (the stranger's among
//             them).
//   modem     a modem line on a pseudo-terminal (a serial link with remote modem control)
//             whose modem says NO CARRIER right after the caller's banner: seconds until
//             kessaro told the modem to listen again (or never within --limit).
//
// Every part starts a kessaro of its own in a folder of its own (--keep keeps them).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "kessarorun.h"
#include "muldrin_e2ekit.h"
#include "testkit/e2e_process.h"

namespace {

struct Options : KessaroRunOptions {
  bool recall = true, impostor = true, modem = true;
  std::vector<double> drops = {2, 5};
  int calls = 3;
  double limit = 120;
};

void usage() {
  fprintf(stderr,
          "usage: samecallrun [--only recall|impostor|modem] [--drops S,S...] [--calls N]\n"
          "                   [--limit S] [--kessaro path] [--altussim path] [--pf path]\n"
          "                   [--keep folder]\n"
          "  --drops     seconds into the opening at which the K2's line drops (2,5)\n"
          "  --calls     E5678's calls beside the stranger (3)\n"
          "  --limit     seconds each outcome is waited for (120)\n");
}

bool parse_args(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) return false;
    i++;
    if (a == "--only") {
      o->recall = !strcmp(v, "recall");
      o->impostor = !strcmp(v, "impostor");
      o->modem = !strcmp(v, "modem");
      if (!o->recall && !o->impostor && !o->modem) return false;
    } else if (a == "--drops") {
      o->drops.clear();
      for (const char *p = v; *p != '\0';) {
        o->drops.push_back(atof(p));
        const char *comma = strchr(p, ',');
        if (comma == nullptr) break;
        p = comma + 1;
      }
    } else if (a == "--calls") {
      o->calls = atoi(v);
    } else if (a == "--limit") {
      o->limit = atof(v);
    } else if (!kessarorun_option(a, v, o)) {
      return false;
    }
  }
  return o->calls >= 1 && o->limit > 0 && !o->drops.empty();
}

// One part's kessaro and simulators, stopped at the end.
struct Rig : KessaroRig {
  const Options &o;
  std::vector<pid_t> sims;
  int server_port = 0;

  Rig(const Options &opts, const std::string &name)
      : KessaroRig(opts.keep, name, "samecallrun"), o(opts) {}
  ~Rig() {
    stop_kessaro();
    for (pid_t p : sims) e2e_stop(p, SIGTERM, 10);
  }

  bool example() {
    if (!make_ring()) return false;
    server_port = e2e_free_port(SOCK_STREAM);
    if (!example_links(o.pf, e2e_free_port(SOCK_STREAM), server_port)) return false;
    e2e_pf_set(&pf, "evt_file_dir", dir.file("evt"));
    return true;
  }

  bool start() {
    if (!write_pf()) return false;
    start_kessaro(o.kessaro, out());
    // The server link listens once its thread runs.
    for (double waited = 0; waited < 30; waited += 0.1) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(server_port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
      close(fd);
      if (up) return true;
      clock_sleep(0.1);
    }
    note = "kessaro's server link did not listen";
    return false;
  }

  std::string out() const { return dir.file("kessaro.out"); }
  int count(const char *text) const { return e2e_count_text(out(), text); }

  pid_t sim(const std::vector<std::string> &args, const std::string &name) {
    std::vector<std::string> argv = {o.altussim};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t p = e2e_start(argv, dir.path, dir.file(name));
    sims.push_back(p);
    return p;
  }
};

// Waits up to `limit` seconds for done(); the seconds it took, or -1.
template <class F>
double seconds_until(F done, double limit) {
  const double start = clock_monotonic();
  while (clock_monotonic() - start < limit) {
    if (done()) return clock_monotonic() - start;
    clock_sleep(0.05);
  }
  return -1;
}

std::string secs(double s) {
  if (s < 0) return "never";
  char t[32];
  snprintf(t, sizeof t, "%.1f", s);
  return t;
}

// ---- recall ----

void recall(const Options &o, double drop) {
  Rig rig(o, "recall-" + secs(drop));
  if (!rig.example() ||
      !replace_once(&rig.pf, "    E5678   -   XX  -   -       -   yes default\n",
                    "    E5678   -   XX  -   -       -   yes default\n"
                    "    K4321   -   XX  -   -       -   yes default\n") ||
      !rig.start()) {
    printf("recall %-4s  could not run: %s\n", secs(drop).c_str(), rig.note.c_str());
    return;
  }
  rig.sim({"-dialin", std::to_string(rig.server_port), "-serial", "4321", "-station", "K4321",
           "-model", "K2", "-banner-model", "Altus K2", "-banner-serial", "4321", "-events", "1",
           "-linedrop", "opening:" + secs(drop)},
          "k4321.out");
  const std::string sim_out = rig.dir.file("k4321.out");
  const double again =
      seconds_until([&] { return e2e_count_text(sim_out, "call 2") > 0; }, o.limit);
  double saved = -1;
  if (again >= 0) {
    const std::string file = rig.dir.file("evt/XX_4321/001.EVT");
    saved = seconds_until([&] { return kessarorun_exists(file); }, o.limit);
  }
  printf("recall %-4s  called again after %-6s  file saved %-6s s after it  refused %d\n",
         secs(drop).c_str(), secs(again).c_str(), secs(saved).c_str(),
         rig.count("already connected"));
  fflush(stdout);
}

// ---- impostor ----

void impostor(const Options &o) {
  Rig rig(o, "impostor");
  if (!rig.example() || !rig.start()) {
    printf("impostor  could not run: %s\n", rig.note.c_str());
    return;
  }
  rig.sim({"-dialin", std::to_string(rig.server_port), "-serial", "5678", "-model", "Etna",
           "-banner-model", "Altus Etna", "-banner-serial", "5678", "-banner-only"},
          "stranger.out");
  clock_sleep(5);
  const std::string evt = rig.dir.file("evt/XX_5678/");
  for (int k = 1; k <= o.calls; k++) {
    const int refused = rig.count("already connected");
    // Each call reports one event more than the last, so that kessaro fetches it.
    pid_t p = rig.sim({"-dialin", std::to_string(rig.server_port), "-serial", "5678", "-station",
                       "E5678", "-model", "Etna", "-banner-model", "Altus Etna", "-banner-serial",
                       "5678", "-events", std::to_string(k + 1)},
                      "e5678-" + std::to_string(k) + ".out");
    char name[32];
    snprintf(name, sizeof name, "%3.3d.EVT", k + 1);
    const double saved = seconds_until([&] { return kessarorun_exists(evt + name); }, o.limit);
    printf(
        "impostor call %d  its new event file saved %-6s s after the call  refusals "
        "meanwhile %d  stranger's calls so far %d\n",
        k, secs(saved).c_str(), rig.count("already connected") - refused,
        e2e_count_text(rig.dir.file("stranger.out"), "altussim: call "));
    fflush(stdout);
    e2e_stop(p, SIGTERM, 10);
    clock_sleep(10);
  }
}

// ---- modem ----

void modem(const Options &o) {
  Rig rig(o, "modem");
  if (!rig.example()) {
    printf("modem  could not run: %s\n", rig.note.c_str());
    return;
  }
  rig.sim(
      {"-dialin-pty", "-modem", "answer", "-serial", "5678", "-station", "E5678", "-model", "Etna",
       "-banner-model", "Altus Etna", "-banner-serial", "5678", "-linedrop", "afterbanner"},
      "modem.out");
  const std::string sim_out = rig.dir.file("modem.out");
  if (seconds_until([&] { return e2e_count_text(sim_out, "line on ") > 0; }, 30) < 0) {
    printf("modem  could not run: the modem did not make its line\n");
    return;
  }
  const std::string pty = word_after(e2e_read_text(sim_out), "line on ");
  if (!replace_once(
          &rig.pf,
          "    srv1   tcpserver none yes no  default " + std::to_string(rig.server_port) + "\n",
          "    srv1   tcpserver none yes no  default " + std::to_string(rig.server_port) +
              "\n    mdm1   serial remote yes no  default " + pty + ":9600\n") ||
      // The simulated modem answers commands that begin with AT and end their line.
      (e2e_pf_set(&rig.pf, "attention_string", "AT<r>"), false) || !rig.start()) {
    printf("modem  could not run: %s\n", rig.note.c_str());
    return;
  }
  const double told = seconds_until(
      [&] { return e2e_count_text(sim_out, "told to listen again after") > 0; }, o.limit + 30);
  std::string again = "never";
  if (told >= 0) again = word_after(e2e_read_text(sim_out), "told to listen again after ");
  printf(
      "modem  NO CARRIER after the banner: listening again after %s s  monitor-mode "
      "retries %d\n",
      again.c_str(), rig.count("initiate_monitormode: Trying again"));
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse_args(argc, argv, &o)) {
    usage();
    return 2;
  }
  kessarorun_begin("samecallrun", o);
  if (o.recall)
    for (double d : o.drops) recall(o, d);
  if (o.impostor) impostor(o);
  if (o.modem) modem(o);
  return 0;
}
