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
// a sample missing, and the unit's reboots; then per state-of-health channel its packets
// (by their times), those written twice and those dated back in time. The simulator's data time
// goes on across a reboot, so no sample belongs to the unit's silence: every one missing is lost.
//
// A unit whose clock steps back (-C, -c) dates the records after the step earlier, their
// samples still those of their time: each packet's samples are then counted at the time
// the simulator's steps (its "sets its clock back" lines) say they belong to, the one
// whose generator values they match. --restart-at-step stops muldrin (SIGTERM) once the
// simulator holds a step (-c) until the next open, and starts it again on the same state
// file: the step comes just after a restart of muldrin.
//
// With --stop, muldrin is stopped and started again on the same state file while the unit
// runs: "kill@S" kills it outright (SIGKILL: no close, no flush, no state-file write), "term@S"
// stops it in order (SIGTERM), S seconds after the first start; the stops run in the
// order given, each restart at once; with --restart-with, by another build of muldrin (the
// state file and ring of one release taken up by the next).
//
// Runs bind their ports on the loopback: run each in a network namespace of its own when
// several run at once, e.g.
//   unshare -n sh -c 'ip link set lo up; rebootrun --set register_retry_sleep 2 -- -r 100
//   -i 0.05 -R 30:3 -R 70:2 -g 7'
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "muldrin_e2ekit.h"
#include "unitrun.h"

namespace {

void usage(FILE *f) {
  fprintf(f,
          "usage: rebootrun [--muldrin path] [--q330sim path] [--pf path] [--keep folder]\n"
          "                 [--set key value]... [--timeout seconds] [--restart-at-step]\n"
          "                 -- q330sim-arguments\n"
          "  q330sim-arguments  one unit's, with -r records (and -g seed, default 1)\n"
          "  --muldrin, --q330sim, --pf  the programs and the example file (this build's)\n"
          "  --set key value   a key of muldrin's parameter file, after the kit's own\n"
          "  --timeout s       longest wait for every record to be acknowledged (600)\n"
          "  --keep folder     keep the run's files (ring, logs) there\n"
          "  --restart-at-step  restart muldrin while the simulator holds a clock step (-c)\n"
          "  --stop kill@S | term@S  stop muldrin S s after its first start (SIGKILL or\n"
          "                    SIGTERM) and start it again; repeatable, in time order\n"
          "  --restart-with path  the muldrin started again after each stop (another build,\n"
          "                    e.g. this one after the commit before: its state file taken up)\n");
}

// One stop of --stop: the signal and the seconds after the first start.
struct Stop {
  int sig = 0;
  double at = 0;
};

bool parse_stop(const char *v, std::vector<Stop> *stops) {
  const char *at = strchr(v, '@');
  if (!at) return false;
  const std::string how(v, at);
  Stop s{how == "kill" ? SIGKILL : how == "term" ? SIGTERM : 0, atof(at + 1)};
  if (s.sig == 0 || s.at <= 0 || (!stops->empty() && s.at <= stops->back().at)) return false;
  stops->push_back(s);
  return true;
}

bool parse_args(int argc, char **argv, UnitRunOptions *o, bool *restart_at_step,
                std::vector<Stop> *stops, std::string *restart_with) {
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    if (strcmp(argv[i], "--restart-at-step") == 0) {
      *restart_at_step = true;
      continue;
    }
    if (strcmp(argv[i], "--stop") == 0 && i + 1 < argc) {
      if (!parse_stop(argv[++i], stops)) return false;
      continue;
    }
    if (strcmp(argv[i], "--restart-with") == 0 && i + 1 < argc) {
      *restart_with = unitrun_absolute(argv[++i]);
      continue;
    }
    if (!unitrun_option(argc, argv, &i, o)) return false;
  }
  unitrun_sim_args(argc, argv, i + 1, o);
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

// The unit's other channels (the state-of-health channels of the status map): each one's
// packets, those at a time written before and those dated before the newest before them,
// as text ("none" without any).
std::string status_channels(const E2eSamples &s) {
  std::string out;
  for (const auto &[name, c] : s.channels) {
    bool unit = false;
    for (const E2eChannel &e : e2e_channels())
      unit |= name == "TA_" + e2e_station(0) + "_" + e.chan;
    if (unit) continue;
    char b[160];
    snprintf(b, sizeof b, "%s%s %zu packets, %d twice, %d back", out.empty() ? "" : ", ",
             name.c_str(), c.starts.size(), c.time_twice, c.time_back);
    out += b;
  }
  return out.empty() ? "none" : out;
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
  UnitRunOptions o;
  if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    usage(stdout);
    return 0;
  }
  bool restart_at_step = false;
  std::vector<Stop> stops;
  std::string restart_with;
  if (!parse_args(argc, argv, &o, &restart_at_step, &stops, &restart_with)) {
    usage(stderr);
    return 2;
  }
  UnitRun r(o.keep, "rebootrun");
  E2eSamples s;
  if (!unitrun_start_sim(&r, o.q330sim, o.sim_args) ||
      !unitrun_start_muldrin(&r, o.muldrin, o.pf, o.keys))
    return 1;
  if (restart_at_step) {
    if (!e2e_wait_text(r.sim_out, "holds a clock step", 1, o.timeout)) {
      fprintf(stderr, "rebootrun: the simulator held no clock step\n");
      e2e_stop(r.muldrin, SIGKILL, 5);
      e2e_stop(r.sim, SIGKILL, 5);
      return 1;
    }
    e2e_stop(r.muldrin, SIGTERM, 120);
    if (!unitrun_start_muldrin(&r, o.muldrin, o.pf, o.keys)) return 1;
  }
  const double started = clock_monotonic();
  int kills = 0, terms = 0;
  for (const Stop &stop : stops) {
    const double wait = started + stop.at - clock_monotonic();
    if (wait > 0) clock_sleep(wait);
    e2e_stop(r.muldrin, stop.sig, 120);
    (stop.sig == SIGKILL ? kills : terms)++;
    // Each run's output beside the others.
    r.muldrin_out = r.dir.file("muldrin" + std::to_string(kills + terms + 1) + ".out");
    if (!unitrun_start_muldrin(&r, restart_with.empty() ? o.muldrin : restart_with, o.pf, o.keys))
      return 1;
  }
  if (!unitrun_finish(&r, o.timeout, &s)) return 1;
  const std::vector<int64_t> backs = e2e_clock_backs(e2e_read_text(r.sim_out));
  if (backs.size() > 1) {
    s = E2eSamples{};
    if (e2e_read_ring_stepped(r.ring, 0, o.seed, backs, &s) != 0) return 1;
  }
  const E2eTally t = e2e_tally_unit(s, 0, o.seed, 100000, o.records);
  printf(
      "rebootrun: seed %u, %d records: %ld samples missing, %ld twice, %ld wrong, %ld outside; "
      "%d packets back in time; records missing %s; %d reboots; %zu clock steps; %d kills, "
      "%d orderly stops; %s; status channels: %s\n",
      o.seed, o.records, t.missing, t.doubled, t.wrong, t.outside, packets_back(s),
      records_missing(s, o.records).c_str(), e2e_count_text(r.sim_out, " reboots after "),
      backs.size() - 1, kills, terms, unitrun_outcome(r).c_str(), status_channels(s).c_str());
  return 0;
}
