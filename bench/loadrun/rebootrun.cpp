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
// The journal beside the state file ("<statefile>-journal") at the first kill, before the
// restart: --damage-journal torn appends the first half of its last entry again (a write
// the kill cut short, whose acknowledgement never went out), cut cuts its last entry in
// the middle (a power cut that lost the end of what was written: that entry's own
// packets may go with it), garbage appends 200 random bytes; --age-journal H sets the journal's
// time and the state file's (its "time" line and the file's times) H hours back, as if the station
// had stayed down that long. --state-dir puts the state file in a folder of the operator's (e.g. a
// small file system mounted for the run); --fill S:D fills that folder's file system with a file S
// seconds after the first start and removes it D seconds later;
// --state-fail S:D puts a folder in place of the state file's temporary copy ("<statefile>-")
// from S for D seconds, so that every state-file write fails meanwhile. The run's line
// ends with the journal's largest size and each start's resident memory (UnitRunWatch), and
// muldrin's journal lines from the ring's log follow it.
//
// Runs bind their ports on the loopback: run each in a network namespace of its own when
// several run at once, e.g.
//   unshare -n sh -c 'ip link set lo up; rebootrun --set register_retry_sleep 2 -- -r 100
//   -i 0.05 -R 30:3 -R 70:2 -g 7'
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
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
          "                    e.g. this one after the commit before: its state file taken up)\n"
          "  --damage-journal torn | cut | garbage  at the first kill: the first half of\n"
          "                    the journal's last entry appended again, that entry cut in\n"
          "                    the middle, or 200 random bytes appended\n"
          "  --age-journal H   at the first kill, the journal and the state file H hours old\n"
          "  --state-dir dir   the state file in this folder (the run's by default)\n"
          "  --fill S:D        the state folder's file system filled S s after the first\n"
          "                    start, for D s\n"
          "  --state-fail S:D  every state-file write fails from S s after the first start,\n"
          "                    for D s (a folder in place of its temporary copy)\n");
}

// What happens to muldrin or its state folder, S seconds after the first start: a stop of
// --stop (the signal), or the start or end of --fill or --state-fail.
struct Event {
  enum Kind { STOP, FILL, FREE, STATE_FAIL, STATE_OK } kind = STOP;
  double at = 0;
  int sig = 0;
};

struct Options {
  UnitRunOptions run;
  bool restart_at_step = false;
  std::vector<Event> events;  // the stops in time order, then the others
  std::string restart_with, damage, state_dir;
  double age_hours = 0;
};

bool parse_stop(const char *v, std::vector<Event> *events) {
  const char *at = strchr(v, '@');
  if (!at) return false;
  const std::string how(v, at);
  Event e{Event::STOP, atof(at + 1), how == "kill" ? SIGKILL : how == "term" ? SIGTERM : 0};
  if (e.sig == 0 || e.at <= 0 || (!events->empty() && e.at <= events->back().at)) return false;
  events->push_back(e);
  return true;
}

// "S:D" as an event at S and its end at S+D.
bool parse_window(const char *v, Event::Kind begin, Event::Kind end, std::vector<Event> *events) {
  double from = 0, seconds = 0;
  if (sscanf(v, "%lf:%lf", &from, &seconds) != 2 || from <= 0 || seconds <= 0) return false;
  events->push_back({begin, from, 0});
  events->push_back({end, from + seconds, 0});
  return true;
}

bool parse_args(int argc, char **argv, Options *o) {
  int i = 1;
  std::vector<Event> windows;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    const std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--restart-at-step") {
      o->restart_at_step = true;
      continue;
    }
    if (v == nullptr) {
      if (!unitrun_option(argc, argv, &i, &o->run)) return false;
      continue;
    }
    bool ok = true;
    if (a == "--stop") {
      ok = parse_stop(v, &o->events);
    } else if (a == "--restart-with") {
      o->restart_with = unitrun_absolute(v);
    } else if (a == "--damage-journal") {
      o->damage = v;
      ok = o->damage == "torn" || o->damage == "cut" || o->damage == "garbage";
    } else if (a == "--age-journal") {
      o->age_hours = atof(v);
      ok = o->age_hours > 0;
    } else if (a == "--state-dir") {
      o->state_dir = unitrun_absolute(v);
    } else if (a == "--fill") {
      ok = parse_window(v, Event::FILL, Event::FREE, &windows);
    } else if (a == "--state-fail") {
      ok = parse_window(v, Event::STATE_FAIL, Event::STATE_OK, &windows);
    } else {
      if (!unitrun_option(argc, argv, &i, &o->run)) return false;
      continue;
    }
    if (!ok) return false;
    i++;
  }
  unitrun_sim_args(argc, argv, i + 1, &o->run);
  o->events.insert(o->events.end(), windows.begin(), windows.end());
  std::stable_sort(o->events.begin(), o->events.end(),
                   [](const Event &a, const Event &b) { return a.at < b.at; });
  return o->run.records > 0 && o->run.timeout > 0;
}

std::string folder_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Fills the file system of `folder` with the file `fill` until a write fails.
void fill_folder(const std::string &fill) {
  const int fd = open(fill.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror("rebootrun: fill");
    return;
  }
  std::vector<char> block(64 * 1024, 'x');
  long long bytes = 0;
  for (size_t size = block.size(); size > 0;) {
    const ssize_t n = write(fd, block.data(), size);
    if (n > 0) bytes += n;
    if (n < static_cast<ssize_t>(size)) size /= 2;  // the last few blocks of the disk
  }
  close(fd);
  fprintf(stderr, "rebootrun: %s filled the disk (%lld bytes)\n", fill.c_str(), bytes);
}

// The journal's damage of --damage-journal (its last entry found by the last "QJN" magic).
// What was done, as text.
std::string damage_journal(const std::string &journal, const std::string &how, uint32_t seed) {
  const std::string bytes = e2e_read_text(journal);
  const size_t last = bytes.rfind("QJN");
  std::string tail;
  if (how == "garbage") {
    std::mt19937 rng(seed);
    tail.resize(200);
    for (char &c : tail) c = static_cast<char>(rng());
  } else if (last == std::string::npos) {
    return "no journal entry to damage";
  } else if (how == "torn") {
    tail = bytes.substr(last, (bytes.size() - last) / 2);
  } else {
    const size_t cut = last + (bytes.size() - last) / 2;
    if (truncate(journal.c_str(), static_cast<off_t>(cut)) != 0) return "journal not cut";
    return "journal of " + std::to_string(bytes.size()) + " bytes cut at " + std::to_string(cut) +
           " (its last entry from " + std::to_string(last) + ")";
  }
  FILE *f = fopen(journal.c_str(), "a");
  const bool ok = f != nullptr && fwrite(tail.data(), 1, tail.size(), f) == tail.size();
  if (f != nullptr) fclose(f);
  if (!ok) return "no journal to append to";
  return std::to_string(tail.size()) +
         (how == "torn" ? " bytes of a torn entry" : " bytes of garbage") +
         " appended to a journal of " + std::to_string(bytes.size());
}

// Sets the journal's and the state file's times `hours` back: the files' times and the
// state file's "time" line.
std::string age_files(const std::string &state, double hours) {
  const double back = hours * 3600;
  std::string text = e2e_read_text(state), done;
  const size_t at = text.rfind("\ntime ");
  if (at != std::string::npos) {
    const double t = atof(text.c_str() + at + 6) - back;
    char line[64];
    snprintf(line, sizeof line, "\ntime %.3f\n", t);
    text = text.substr(0, at) + line;
    FILE *f = fopen(state.c_str(), "w");
    if (f != nullptr) {
      fputs(text.c_str(), f);
      fclose(f);
      done += "state file's time set back";
    }
  }
  for (const std::string &path : {state, state + "-journal"}) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) continue;
    const timespec times[2] = {{st.st_atime - static_cast<time_t>(back), 0},
                               {st.st_mtime - static_cast<time_t>(back), 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) == 0)
      done += std::string(done.empty() ? "" : ", ") + path.substr(path.rfind('/') + 1) + " aged";
  }
  return done.empty() ? "nothing aged" : done;
}

// The lines of muldrin's outputs `outs` that speak of the journal or the state file's age,
// at most `most`.
std::string journal_lines(const std::vector<std::string> &outs, int most) {
  std::string out, log;
  for (const std::string &path : outs) log += e2e_read_text(path);
  int n = 0, more = 0;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    at = end + 1;
    if (line.find("journal") == std::string::npos && line.find("too old") == std::string::npos)
      continue;
    if (n++ < most)
      out += "  " + line + "\n";
    else
      more++;
  }
  if (more > 0) out += "  (" + std::to_string(more) + " more)\n";
  return out;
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
  if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    usage(stdout);
    return 0;
  }
  Options opt;
  if (!parse_args(argc, argv, &opt)) {
    usage(stderr);
    return 2;
  }
  const UnitRunOptions &o = opt.run;
  UnitRun r(o.keep, "rebootrun");
  if (!opt.state_dir.empty()) r.state = opt.state_dir + "/state";
  UnitRunWatch watch(r.state);
  r.watch = &watch;
  E2eSamples s;
  if (!unitrun_start_sim(&r, o.q330sim, o.sim_args) ||
      !unitrun_start_muldrin(&r, o.muldrin, o.pf, o.keys))
    return 1;
  if (opt.restart_at_step) {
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
  const std::string fill = folder_of(r.state) + "/fill", temp = r.state + "-";
  std::string done;  // what was done to the state folder, for the report
  std::vector<std::string> outs = {r.muldrin_out};  // muldrin's output of each start
  for (const Event &e : opt.events) {
    const double wait = started + e.at - clock_monotonic();
    if (wait > 0) clock_sleep(wait);
    if (e.kind == Event::FILL) {
      fill_folder(fill);
      continue;
    }
    if (e.kind == Event::FREE) {
      unlink(fill.c_str());
      continue;
    }
    if (e.kind == Event::STATE_FAIL) {
      unlink(temp.c_str());
      if (mkdir(temp.c_str(), 0755) != 0) perror("rebootrun: state-fail");
      continue;
    }
    if (e.kind == Event::STATE_OK) {
      rmdir(temp.c_str());
      continue;
    }
    e2e_stop(r.muldrin, e.sig, 120);
    if (e.sig == SIGKILL && kills == 0) {
      if (!opt.damage.empty())
        done +=
            (done.empty() ? "" : "; ") + damage_journal(r.state + "-journal", opt.damage, o.seed);
      if (opt.age_hours > 0) done += (done.empty() ? "" : "; ") + age_files(r.state, opt.age_hours);
    }
    (e.sig == SIGKILL ? kills : terms)++;
    // Each run's output beside the others.
    r.muldrin_out = r.dir.file("muldrin" + std::to_string(kills + terms + 1) + ".out");
    outs.push_back(r.muldrin_out);
    if (!unitrun_start_muldrin(&r, opt.restart_with.empty() ? o.muldrin : opt.restart_with, o.pf,
                               o.keys))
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
      "%d orderly stops; %s; status channels: %s; %s%s%s\n",
      o.seed, o.records, t.missing, t.doubled, t.wrong, t.outside, packets_back(s),
      records_missing(s, o.records).c_str(), e2e_count_text(r.sim_out, " reboots after "),
      backs.size() - 1, kills, terms, unitrun_outcome(r).c_str(), status_channels(s).c_str(),
      watch.text().c_str(), done.empty() ? "" : "; ", done.c_str());
  fputs(journal_lines(outs, 16).c_str(), stdout);
  return 0;
}
