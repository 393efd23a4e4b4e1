// rebootrun - one run of muldrin against one simulated Q330 that reboots, for the figures of
// a change: the samples it loses and writes twice. Not a test: it runs the muldrin and
// q330sim it is given (by default this build's), so that the same run measures a build from
// before a change and one from after it.
//
// The simulator runs with the arguments after "--" (one unit on free ports; its seed -g and
// its records -r are read from them, default 1 and 0: give -r). muldrin runs on the example
// parameter file with the unit's channels (the end-to-end kit's, muldrin_e2ekit.h) and the
// keys set with --set. Once the simulator reports all its records acknowledged (at most
// --timeout seconds), muldrin is stopped with SIGTERM and the ring is checked sample by
// sample against the simulator's generator. One line: the samples missing, written twice,
// wrong and outside the records made, the packets whose time goes back in the ring (an
// overlap or a packet written twice), the records (seconds of data, numbered from 0) with
// a sample missing, and the unit's reboots. The simulator's data time goes on across a
// reboot, so no sample belongs to the unit's silence: every one missing is lost.
//
// Runs bind their ports on the loopback: run each in a network namespace of its own when
// several run at once, e.g.
//   unshare -n sh -c 'ip link set lo up; rebootrun --set register_retry_sleep 2 -- -r 100
//   -i 0.05 -R 30:3 -R 70:2 -g 7'
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "muldrin_e2ekit.h"
#include "ring/orb.h"
#include "runkit.h"
#include "testkit/e2e_process.h"

namespace {

struct Options {
  std::string muldrin = MULDRIN_BIN, q330sim = Q330SIM_BIN, pf = MULDRIN_PF, keep;
  std::vector<std::pair<std::string, std::string>> keys;
  double timeout = 600;
  std::vector<std::string> sim_args;
  uint32_t seed = 1;
  int records = 0;
};

void usage(FILE *f) {
  fprintf(f,
          "usage: rebootrun [--muldrin path] [--q330sim path] [--pf path] [--keep folder]\n"
          "                 [--set key value]... [--timeout seconds] -- q330sim-arguments\n"
          "  q330sim-arguments  one unit's, with -r records (and -g seed, default 1)\n"
          "  --muldrin, --q330sim, --pf  the programs and the example file (this build's)\n"
          "  --set key value   a key of muldrin's parameter file, after the kit's own\n"
          "  --timeout s       longest wait for every record to be acknowledged (600)\n"
          "  --keep folder     keep the run's files (ring, logs) there\n");
}

// `path` as the run's folder, the programs' working folder, still finds it.
std::string absolute(const std::string &path) {
  char *real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out = real;
  free(real);
  return out;
}

bool parse_args(int argc, char **argv, Options *o) {
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char *v = argv[++i];
    if (a == "--muldrin") {
      o->muldrin = absolute(v);
    } else if (a == "--q330sim") {
      o->q330sim = absolute(v);
    } else if (a == "--pf") {
      o->pf = absolute(v);
    } else if (a == "--keep") {
      o->keep = v;
    } else if (a == "--timeout") {
      o->timeout = atof(v);
    } else if (a == "--set" && i + 1 < argc) {
      o->keys.emplace_back(v, argv[++i]);
    } else {
      return false;
    }
  }
  for (i++; i < argc; i++) {
    o->sim_args.push_back(argv[i]);
    if (i + 1 < argc && strcmp(argv[i], "-g") == 0)
      o->seed = static_cast<uint32_t>(strtoul(argv[i + 1], nullptr, 10));
    if (i + 1 < argc && strcmp(argv[i], "-r") == 0) o->records = atoi(argv[i + 1]);
  }
  return o->records > 0 && o->timeout > 0;
}

// The packets of the unit's channels whose time goes back in the ring.
int packets_back(const E2eSamples &s) {
  int back = 0;
  for (const E2eChannel &e : e2e_channels()) {
    auto it = s.channels.find("TA_" + e2e_station(0) + "_" + e.chan);
    if (it != s.channels.end()) back += it->second.back;
  }
  return back;
}

// The records (from 0) with a sample of any channel missing, as ranges "a-b".
std::string records_missing(const E2eSamples &s, int records) {
  std::set<int64_t> missing;
  for (const E2eChannel &e : e2e_channels()) {
    auto it = s.channels.find("TA_" + e2e_station(0) + "_" + e.chan);
    for (int64_t i = 0; i < static_cast<int64_t>(records) * e.rate; i++)
      if (it == s.channels.end() || !it->second.value.count(100000ll * e.rate + i))
        missing.insert(i / e.rate);
  }
  std::string out;
  for (auto at = missing.begin(); at != missing.end();) {
    int64_t first = *at, last = first;
    while (++at != missing.end() && *at == last + 1) last = *at;
    out += (out.empty() ? "" : ",") + std::to_string(first) +
           (last > first ? "-" + std::to_string(last) : "");
  }
  return std::to_string(missing.size()) + (out.empty() ? "" : " (" + out + ")");
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    usage(stdout);
    return 0;
  }
  if (!parse_args(argc, argv, &o)) {
    usage(stderr);
    return 2;
  }
  RunDir dir(o.keep, "rebootrun", "rebootrun");
  const std::string ring = dir.file("ring"), pf = dir.file("muldrin.pf");
  const std::string sim_out = dir.file("q330sim.out"), muldrin_out = dir.file("muldrin.out");
  if (dir.path.empty() || orbcreate(ring.c_str(), 64ll << 20) != 0) {
    fprintf(stderr, "rebootrun: no folder or ring\n");
    return 1;
  }
  std::vector<std::string> sim_argv = {o.q330sim, "-b", "0"};
  sim_argv.insert(sim_argv.end(), o.sim_args.begin(), o.sim_args.end());
  pid_t sim = e2e_start(sim_argv, dir.path, sim_out);
  std::vector<E2eUnit> units;
  for (double waited = 0; waited < 30 && units.empty(); waited += 0.05) {
    units = e2e_units(sim_out);
    if (units.empty()) clock_sleep(0.05);
  }
  if (units.empty()) {
    fprintf(stderr, "rebootrun: the simulator did not listen:\n%s", e2e_read_text(sim_out).c_str());
    e2e_stop(sim, SIGKILL, 5);
    return 1;
  }
  units.resize(1);
  std::string text = e2e_pf(o.pf, units);
  for (const auto &[key, value] : o.keys) e2e_pf_set(&text, key, value);
  FILE *f = fopen(pf.c_str(), "w");
  if (f == nullptr) return 1;
  fputs(text.c_str(), f);
  fclose(f);
  pid_t muldrin = e2e_start({o.muldrin, "-pf", pf, "-S", dir.file("state"), "TA", "data", ring,
                             "cmd", ring, "log", ring, "st", ring},
                            dir.path, muldrin_out);
  const double start = clock_monotonic();
  const bool acknowledged = e2e_wait_text(sim_out, "records acknowledged", 1, o.timeout);
  const double took = clock_monotonic() - start;
  // The last record goes out at the close, when muldrin stops.
  clock_sleep(2);
  int status = e2e_stop(muldrin, SIGTERM, 120);
  e2e_stop(sim, SIGTERM, 10);
  E2eSamples s;
  if (e2e_read_ring(ring, &s) != 0) {
    fprintf(stderr, "rebootrun: cannot read the ring\n");
    return 1;
  }
  const E2eTally t = e2e_tally_unit(s, 0, o.seed, 100000, o.records);
  printf(
      "rebootrun: seed %u, %d records: %ld samples missing, %ld twice, %ld wrong, %ld outside; "
      "%d packets back in time; records missing %s; %d reboots; %s after %.0f s; muldrin %s\n",
      o.seed, o.records, t.missing, t.doubled, t.wrong, t.outside, packets_back(s),
      records_missing(s, o.records).c_str(), e2e_count_text(sim_out, " reboots after "),
      acknowledged ? "all acknowledged" : "NOT all acknowledged", took,
      WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ended 0" : "did not end cleanly");
  return 0;
}
