// crashrun - kessaro killed outright in the first minute of a stream on a slow line, then
// started again on the same state file. Not a test: it runs the kessaro and altussim it is
// given (by default this build's), measures and prints a table, so that one run measures a
// build from before a change and one from after it.
//
// Every run starts, in a folder of its own (--keep keeps them), altussim serving the
// example's K1234 (three paced streams of 20-sample packets at --stream-rate samples a
// second) and kessaro on the example file with a fresh state file, its TCP-client link to
// the simulator through a relay that carries --rate bytes a second each way, and
// altus_stream_buffer_size set to each of --buffers. Once the simulator is told to start its
// stream, kessaro is killed with SIGKILL after one of --kills seconds and started again on the
// same state file; --settle seconds after the stream starts again it is stopped (SIGTERM).
// The simulator (this build's, also when another kessaro is measured) reports the starts.
// Then every channel's samples in the ring are counted from sample 0 to the newest: those
// missing and those written twice, and whether the datalogger's counters were reset again.
// The runs of one buffer size run side by side, each on its own ports.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "kessarorun.h"
#include "muldrin_e2ekit.h"
#include "testkit/e2e_process.h"
#include "testkit/paced_relay.h"

namespace {

// The simulator's stream sample 0, epoch seconds.
constexpr double kSimOrigin = 315532800.0 + 1000000.0;

struct Options : KessaroRunOptions {
  double rate = 600, settle = 90;
  int stream_rate = 20;
  std::vector<double> kills = {1, 2, 3, 4, 6, 10, 15, 25, 40, 60};
  std::vector<int> buffers = {0, 3000};
};

void usage() {
  fprintf(stderr,
          "usage: crashrun [--rate B] [--stream-rate R] [--kills s,s,...] [--buffers n,n,...]\n"
          "                [--settle S] [--kessaro path] [--altussim path] [--pf path]\n"
          "                [--keep folder]\n"
          "  --rate B         bytes a second of the line each way (600)\n"
          "  --stream-rate R  samples a second of each of the three streams (20)\n"
          "  --kills s,...    seconds of stream before the kill, one run each\n"
          "                   (1,2,3,4,6,10,15,25,40,60)\n"
          "  --buffers n,...  altus_stream_buffer_size of each series of runs (0,3000)\n"
          "  --settle S       seconds of stream after the restart before the stop (90)\n"
          "  --kessaro, --altussim, --pf  the programs and the example file (this build's)\n"
          "  --keep folder    keep each run's files below this folder\n");
}

template <typename T>
bool parse_list(const char *v, std::vector<T> *out) {
  out->clear();
  for (const char *p = v; *p;) {
    char *end = nullptr;
    const double x = strtod(p, &end);
    if (end == p || x < 0) return false;
    out->push_back(static_cast<T>(x));
    p = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') return false;
  }
  return !out->empty();
}

bool parse_args(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) return false;
    i++;
    if (a == "--rate") {
      o->rate = atof(v);
    } else if (a == "--stream-rate") {
      o->stream_rate = atoi(v);
    } else if (a == "--settle") {
      o->settle = atof(v);
    } else if (a == "--kills") {
      if (!parse_list(v, &o->kills)) return false;
    } else if (a == "--buffers") {
      if (!parse_list(v, &o->buffers)) return false;
    } else if (!kessarorun_option(a, v, o)) {
      return false;
    }
  }
  return o->rate > 0 && o->stream_rate >= 1 && o->settle > 0;
}

struct Result {
  double kill_at = 0;
  long missing = 0, twice = 0, samples = 0;
  int resets = 0;    // counter resets the simulator reported (1: the first start only)
  std::string gaps;  // the first channel's missing samples, as from-to ranges
  std::string note;  // why the run could not be measured
};

// One run: kessaro killed `kill_at` seconds into its stream and started again.
void one_run(const Options &o, int buffer, double kill_at, Result *r) {
  r->kill_at = kill_at;
  char name[64];
  snprintf(name, sizeof name, "buf%d-kill%g", buffer, kill_at);
  KessaroRig rig(o.keep, name, "crashrun");
  pid_t sim = -1;
  int port = 0;
  const std::string simout = rig.dir.file("altussim.out");
  if (!rig.make_ring() ||
      !rig.start_k1234(o.altussim, "3:20:" + std::to_string(o.stream_rate) + ":30", {}, simout,
                       "altussim", &sim, &port)) {
    r->note = rig.note;
    if (sim > 0) e2e_stop(sim, SIGTERM, 10);
    return;
  }
  auto relay = std::make_unique<PacedRelay>(port, o.rate);
  if (!rig.example_links(o.pf, relay->port(), e2e_free_port(SOCK_STREAM))) {
    r->note = rig.note;
    e2e_stop(sim, SIGTERM, 10);
    return;
  }
  e2e_pf_set(&rig.pf, "samprate", std::to_string(o.stream_rate));
  e2e_pf_set(&rig.pf, "altus_stream_buffer_size", std::to_string(buffer));
  const std::string out1 = rig.dir.file("kessaro1.out"), out2 = rig.dir.file("kessaro2.out");
  if (rig.write_pf()) {
    rig.start_kessaro(o.kessaro, out1);
    if (!e2e_wait_text(simout, "unit 0: stream start", 1, 180)) {
      r->note = "no stream";
    } else {
      clock_sleep(kill_at);
      kill(rig.kessaro, SIGKILL);
      e2e_stop(rig.kessaro, 0, 30);
      rig.kessaro = -1;
      clock_sleep(1);
      rig.start_kessaro(o.kessaro, out2);
      if (!e2e_wait_text(simout, "unit 0: stream start", 2, 180)) r->note = "no stream again";
      clock_sleep(o.settle);
    }
  } else {
    r->note = rig.note;
  }
  rig.stop_kessaro();
  relay.reset();
  e2e_stop(sim, SIGTERM, 10);
  r->resets = e2e_count_text(simout, "counters reset");
  E2eSamples s;
  if (e2e_read_ring(rig.ring, &s, "K2_1234_HH") != 0) {
    if (r->note.empty()) r->note = "no ring";
    return;
  }
  for (const auto &[chan, c] : s.channels) {
    // The simulator's sample 0 (its time origin) is the first its stream sends: every
    // channel is counted from there.
    const int64_t origin = std::llround((kSimOrigin - E2E_EPOCH_2000) * c.rate);
    int64_t expect = origin;
    for (const auto &[k, n] : c.seen) {
      if (k > expect) {
        r->missing += k - expect;
        if (r->gaps.size() < 120)
          r->gaps += " " + chan.substr(chan.size() - 3) + ":" + std::to_string(expect - origin) +
                     "-" + std::to_string(k - 1 - origin);
      }
      expect = k + 1;
      r->twice += n > 1 ? n - 1 : 0;
      r->samples += 1;
    }
  }
  if (s.channels.size() != 3 && r->note.empty())
    r->note = std::to_string(s.channels.size()) + " channels";
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse_args(argc, argv, &o)) {
    usage();
    return 2;
  }
  kessarorun_begin("crashrun", o);
  printf("crashrun: %g B/s line, %d samples a second, %g s after the restart\n", o.rate,
         o.stream_rate, o.settle);
  long all_missing = 0, all_twice = 0;
  for (int buffer : o.buffers) {
    std::vector<Result> results(o.kills.size());
    std::vector<std::thread> runs;
    for (size_t k = 0; k < o.kills.size(); k++) {
      runs.emplace_back([&o, buffer, &results, k] { one_run(o, buffer, o.kills[k], &results[k]); });
      clock_sleep(0.5);  // the simulators' ports are taken one by one
    }
    for (std::thread &t : runs) t.join();
    printf("\naltus_stream_buffer_size %d\n", buffer);
    printf("%8s %9s %9s %9s %7s  %s\n", "kill at", "samples", "missing", "twice", "resets",
           "gaps / note");
    long missing = 0, twice = 0;
    for (const Result &r : results) {
      printf("%7gs %9ld %9ld %9ld %7d %s%s\n", r.kill_at, r.samples, r.missing, r.twice, r.resets,
             r.note.empty() ? "" : ("(" + r.note + ")").c_str(), r.gaps.c_str());
      missing += r.missing;
      twice += r.twice;
    }
    printf("%8s %9s %9ld %9ld\n", "total", "", missing, twice);
    all_missing += missing;
    all_twice += twice;
  }
  return all_missing == 0 && all_twice == 0 ? 0 : 1;
}
