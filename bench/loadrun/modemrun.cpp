// modemrun - kessaro on a modem line: the example file's dial-out datalogger K1234 (its
// streaming template) on a serial link with modem control "remote", on the pseudo-terminal
// of altussim's modem front (which answers AT with OK and ATD with CONNECT, and hangs up on
// +++ and ATH0), with --events event files of about --event-bytes bytes of full-range
// samples and three paced streams. Not a test: it runs the kessaro and altussim it is given
// (by default this build's) for --seconds and prints the event files saved, the downloads
// cut (a file read that failed), the calls placed, and how far the stream is behind the
// clock at the end (the seconds since the first call less the seconds of samples), so that one run
// measures a build from before a change and one from after it. --offhook sets the off-hook text in
// place of the example's.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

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
  double seconds = 600;
  int events = 3;
  long long event_bytes = 1000000;
  std::string offhook;  // none: the example's
};

void usage() {
  fprintf(stderr,
          "usage: modemrun [--seconds S] [--events N] [--event-bytes B] [--offhook TEXT]\n"
          "                [--kessaro path] [--altussim path] [--pf path] [--keep folder]\n"
          "  --seconds S      length of the run (600)\n"
          "  --events N       event files on the datalogger (3)\n"
          "  --event-bytes B  about this long each (1000000)\n"
          "  --offhook TEXT   the link's off-hook text (the example's)\n"
          "  --kessaro, --altussim, --pf  the programs and the example file (this build's)\n"
          "  --keep folder    keep the run's files below this folder\n");
}

bool parse_args(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) return false;
    if (a == "--seconds") {
      o->seconds = atof(v);
    } else if (a == "--events") {
      o->events = atoi(v);
    } else if (a == "--event-bytes") {
      o->event_bytes = atoll(v);
    } else if (a == "--offhook") {
      o->offhook = v;
    } else if (!kessarorun_option(a, v, o)) {
      return false;
    }
    i++;
  }
  return o->seconds > 0 && o->events > 0 && o->event_bytes > 0;
}

// Regular files below `dir`.
int files_below(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int n = 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string p = dir + "/" + e->d_name;
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) continue;
    n += S_ISDIR(st.st_mode) ? files_below(p) : S_ISREG(st.st_mode) ? 1 : 0;
  }
  closedir(d);
  return n;
}

// File reads that failed, by kessaro's lines (and the counts of their repeat lines).
int cut_downloads(const std::string &out) {
  const KessaroLines l = kessarorun_lines(out, "getevents: block_readfile(");
  return l.logged + l.held;
}

// Seconds of stream samples of K1234 in the ring (the channel that has the most, from its
// first sample to its newest); -1 when none. The simulator streams at the pace of the clock
// from the first call, so the run's length less these is how far the stream is behind.
double stream_seconds(const std::string &ring) {
  E2eSamples s;
  if (e2e_read_ring(ring, &s, "K2_1234_HH") != 0) return -1;
  double most = -1;
  for (const auto &[name, c] : s.channels) {
    if (c.seen.empty() || c.rate <= 0) continue;
    const double span = (double)(c.seen.rbegin()->first - c.seen.begin()->first + 1) / c.rate;
    most = std::max(most, span);
  }
  return most;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse_args(argc, argv, &o)) {
    usage();
    return 2;
  }
  kessarorun_begin("modemrun", o);
  KessaroRig rig(o.keep, "modem", "modemrun");
  pid_t sim = -1;
  const std::string simout = rig.dir.file("altussim.out"), kesout = rig.dir.file("kessaro.out");
  auto finish = [&](const char *note) {
    rig.stop_kessaro();
    if (sim > 0) e2e_stop(sim, SIGTERM, 10);
    if (note != nullptr) printf("note: %s\n", note);
    return note != nullptr ? 1 : 0;
  };
  if (!rig.make_ring()) return finish(rig.note.c_str());
  sim = e2e_start({o.altussim, "-dialout-pty", "-modem", "answer", "-serial", "1234", "-station",
                   "K1234", "-model", "K2", "-events", std::to_string(o.events), "-eventsize",
                   std::to_string(o.event_bytes), "-streams", "3:20:100:30", "-paced"},
                  rig.dir.path, simout);
  if (!e2e_wait_text(simout, "altussim: line on ", 1, 30)) return finish("no modem line");
  const std::string pty = word_after(e2e_read_text(simout), "altussim: line on ");
  rig.pf = e2e_read_text(o.pf);
  if (!replace_once(&rig.pf, "tcp1   tcpclient none no  yes patient 127.0.0.1:5001",
                    "tcp1   serial remote no  yes patient " + pty))
    return finish("the example file lacks its dial-out link line");
  const std::string evt = rig.dir.file("evt");
  e2e_pf_set(&rig.pf, "evt_file_dir", evt);
  if (!o.offhook.empty()) e2e_pf_set(&rig.pf, "offhook_rec_string", o.offhook);
  if (mkdir(evt.c_str(), 0755) != 0 || !rig.write_pf()) return finish("cannot write the files");
  std::string offhook = "the example's";
  if (!o.offhook.empty()) offhook = "'" + o.offhook + "'";
  printf(
      "K1234 on a modem line (pty), off-hook text %s, %d event files of about %lld bytes, "
      "%.0f s\n",
      offhook.c_str(), o.events, o.event_bytes, o.seconds);
  fflush(stdout);
  rig.start_kessaro(o.kessaro, kesout);
  if (rig.kessaro <= 0) return finish("kessaro did not start");
  const double start = clock_monotonic();
  double all_saved = -1, first_call_at = -1;
  while (clock_monotonic() - start < o.seconds) {
    clock_sleep(1.0);
    if (all_saved < 0 && files_below(evt) >= o.events) all_saved = clock_monotonic() - start;
    if (first_call_at < 0 && e2e_count_text(simout, "altussim: modem call connected") > 0)
      first_call_at = clock_monotonic() - start;
  }
  const double streamed = stream_seconds(rig.ring);
  const double first_call =
      e2e_count_text(simout, "altussim: modem call connected") > 0 ? first_call_at : -1;
  const int saved = files_below(evt);
  const int cut = cut_downloads(kesout);
  const int calls = e2e_count_text(simout, "altussim: modem call connected");
  const int hangups = e2e_count_text(simout, "altussim: modem hung up");
  finish(nullptr);
  printf("  files saved %d of %d", saved, o.events);
  if (all_saved >= 0) printf(" (all %.0f s after the start)", all_saved);
  printf("; downloads cut %d; calls placed %d (hung up by kessaro %d); ", cut, calls, hangups);
  if (streamed >= 0 && first_call >= 0)
    printf("stream: %.0f s of samples, %.0f s behind the clock since the first call\n", streamed,
           o.seconds - first_call - streamed);
  else
    printf("stream: no sample\n");
  return 0;
}
