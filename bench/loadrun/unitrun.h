// unitrun.h - one muldrin against one simulated Q330, for the measurement programs of a
// change (rebootrun, forgerun): the simulator started with the run's arguments on free
// ports, muldrin on the example parameter file with the unit's channels (the end-to-end
// kit's, muldrin_e2ekit.h) and the keys asked for, and, once the simulator reports all its
// records acknowledged, both stopped and the ring read.
//
// No state of its own beyond the run record; one thread.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "muldrin_e2ekit.h"
#include "ring/orb.h"
#include "runkit.h"
#include "testkit/e2e_process.h"

// What both programs are told: the programs and the example file (this build's by
// default), the folder to keep, muldrin's keys, the longest wait, and the simulator's
// arguments after "--", with its seed (-g) and records (-r) read from them.
struct UnitRunOptions {
  std::string muldrin = MULDRIN_BIN, q330sim = Q330SIM_BIN, pf = MULDRIN_PF, keep;
  std::vector<std::pair<std::string, std::string>> keys;
  double timeout = 600;
  std::vector<std::string> sim_args;
  uint32_t seed = 1;
  int records = 0;
};

// `path` as the run's folder, the programs' working folder, still finds it.
inline std::string unitrun_absolute(const std::string &path) {
  char *real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out = real;
  free(real);
  return out;
}

// Takes the option argv[*i] of UnitRunOptions and its value, leaving *i at the last word
// taken: false when it is none of them or its value is missing.
inline bool unitrun_option(int argc, char **argv, int *i, UnitRunOptions *o) {
  const std::string a = argv[*i];
  if (*i + 1 >= argc) return false;
  const char *v = argv[++*i];
  if (a == "--muldrin") {
    o->muldrin = unitrun_absolute(v);
  } else if (a == "--q330sim") {
    o->q330sim = unitrun_absolute(v);
  } else if (a == "--pf") {
    o->pf = unitrun_absolute(v);
  } else if (a == "--keep") {
    o->keep = v;
  } else if (a == "--timeout") {
    o->timeout = atof(v);
  } else if (a == "--set" && *i + 1 < argc) {
    o->keys.emplace_back(v, argv[++*i]);
  } else {
    return false;
  }
  return true;
}

// The simulator's arguments, from argv[first] on.
inline void unitrun_sim_args(int argc, char **argv, int first, UnitRunOptions *o) {
  for (int i = first; i < argc; i++) {
    o->sim_args.push_back(argv[i]);
    if (i + 1 < argc && strcmp(argv[i], "-g") == 0)
      o->seed = static_cast<uint32_t>(strtoul(argv[i + 1], nullptr, 10));
    if (i + 1 < argc && strcmp(argv[i], "-r") == 0) o->records = atoi(argv[i + 1]);
  }
}

// What a run's journal and muldrin's memory came to, sampled five times a second while
// muldrin runs: the largest size of "<statefile>-journal" and of all its files together
// ("-journal", "-journal-new", "-journal-old"), and per start of muldrin its peak resident
// memory (VmHWM) 5 s after the start, when the journal found was read and the sessions set
// up (for a start that ended sooner, marked "*", the last seen), and the last seen.
class UnitRunWatch {
 public:
  explicit UnitRunWatch(const std::string &statefile) : state_(statefile) {
    thread_ = std::thread([this] { run(); });
  }
  ~UnitRunWatch() {
    stop_ = true;
    thread_.join();
  }
  UnitRunWatch(const UnitRunWatch &) = delete;
  UnitRunWatch &operator=(const UnitRunWatch &) = delete;
  // A start of muldrin as `pid`.
  void started(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    starts_.push_back({pid, clock_monotonic(), 0, 0});
  }
  // "journal peak N kB (files N kB); VmHWM at start N, N, ... MB, largest later N MB".
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    char b[96];
    snprintf(b, sizeof b, "journal peak %.0f kB (with its -new and -old %.0f kB); VmHWM at start",
             static_cast<double>(journal_) / 1024, static_cast<double>(files_) / 1024);
    std::string out = b;
    long long later = 0;
    for (size_t i = 0; i < starts_.size(); i++) {
      const Start &st = starts_[i];
      snprintf(b, sizeof b, "%s%.1f%s", i ? ", " : " ",
               static_cast<double>(st.at_start ? st.at_start : st.last) / 1024,
               st.at_start ? "" : "*");
      out += b;
      later = std::max(later, st.last);
    }
    snprintf(b, sizeof b, " MB, largest later %.1f MB", static_cast<double>(later) / 1024);
    return out + b;
  }

 private:
  struct Start {
    pid_t pid;
    double at;
    long long at_start, last;  // kB
  };
  static long long size_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  }
  static long long vmhwm(pid_t pid) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return -1;
    char line[256];
    long long kb = -1;
    while (fgets(line, sizeof line, f) != nullptr)
      if (sscanf(line, "VmHWM: %lld", &kb) == 1) break;
    fclose(f);
    return kb;
  }
  void run() {
    const std::string j = state_ + "-journal";
    while (!stop_) {
      const long long journal = size_of(j);
      const long long files = journal + size_of(j + "-new") + size_of(j + "-old");
      {
        std::lock_guard<std::mutex> lock(mutex_);
        journal_ = std::max(journal_, journal);
        files_ = std::max(files_, files);
        if (!starts_.empty()) {
          Start &s = starts_.back();
          const long long kb = vmhwm(s.pid);
          if (kb > 0) {
            s.last = kb;
            if (s.at_start == 0 && clock_monotonic() - s.at >= 5) s.at_start = kb;
          }
        }
      }
      clock_sleep(0.2);
    }
  }
  std::string state_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Start> starts_;
  long long journal_ = 0, files_ = 0;
  std::thread thread_;
};

struct UnitRun {
  std::string who;  // the program, for its complaints
  RunDir dir;
  std::string ring, sim_out, muldrin_out;
  std::string state;              // muldrin's state file (-S), in the run's folder by default
  UnitRunWatch *watch = nullptr;  // told of each start of muldrin when set
  pid_t sim = -1, muldrin = -1;
  E2eUnit unit;
  bool acknowledged = false;  // the simulator reported every record acknowledged
  double took = 0;            // seconds from muldrin's start until then
  int status = 0;             // muldrin's exit status
  UnitRun(const std::string &keep, const std::string &program)
      : who(program),
        dir(keep, program, program),
        ring(dir.file("ring")),
        sim_out(dir.file("q330sim.out")),
        muldrin_out(dir.file("muldrin.out")),
        state(dir.file("state")) {}
};

// Makes the ring and starts `q330sim` with `args` (after "-b 0") in the run's folder, and
// waits for its first unit. false, complained, when there is no folder, ring or unit.
inline bool unitrun_start_sim(UnitRun *r, const std::string &q330sim,
                              const std::vector<std::string> &args) {
  if (r->dir.path.empty() || orbcreate(r->ring.c_str(), 64ll << 20) != 0) {
    fprintf(stderr, "%s: no folder or ring\n", r->who.c_str());
    return false;
  }
  std::vector<std::string> argv = {q330sim, "-b", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  r->sim = e2e_start(argv, r->dir.path, r->sim_out);
  std::vector<E2eUnit> units;
  for (double waited = 0; waited < 30 && units.empty(); waited += 0.05) {
    units = e2e_units(r->sim_out);
    if (units.empty()) clock_sleep(0.05);
  }
  if (units.empty()) {
    fprintf(stderr, "%s: the simulator did not listen:\n%s", r->who.c_str(),
            e2e_read_text(r->sim_out).c_str());
    e2e_stop(r->sim, SIGKILL, 5);
    return false;
  }
  r->unit = units[0];
  return true;
}

// Writes muldrin's parameter file from `example_pf` for the unit, with `keys` set after the
// kit's own, and starts `muldrin` on it. false when the file cannot be written.
inline bool unitrun_start_muldrin(UnitRun *r, const std::string &muldrin,
                                  const std::string &example_pf,
                                  const std::vector<std::pair<std::string, std::string>> &keys) {
  const std::string pf = r->dir.file("muldrin.pf");
  std::string text = e2e_pf(example_pf, {r->unit});
  for (const auto &[key, value] : keys) e2e_pf_set(&text, key, value);
  FILE *f = fopen(pf.c_str(), "w");
  if (f == nullptr) return false;
  fputs(text.c_str(), f);
  fclose(f);
  r->muldrin = e2e_start({muldrin, "-pf", pf, "-S", r->state, "TA", "data", r->ring, "cmd", r->ring,
                          "log", r->ring, "st", r->ring},
                         r->dir.path, r->muldrin_out);
  if (r->watch != nullptr && r->muldrin > 0) r->watch->started(r->muldrin);
  return true;
}

// Waits at most `timeout` seconds for every record acknowledged, stops muldrin and the
// simulator and reads the ring into *s. false, complained, when the ring cannot be read.
inline bool unitrun_finish(UnitRun *r, double timeout, E2eSamples *s) {
  const double start = clock_monotonic();
  r->acknowledged = e2e_wait_text(r->sim_out, "records acknowledged", 1, timeout);
  r->took = clock_monotonic() - start;
  // The last record goes out at the close, when muldrin stops.
  clock_sleep(2);
  r->status = e2e_stop(r->muldrin, SIGTERM, 120);
  e2e_stop(r->sim, SIGTERM, 10);
  if (e2e_read_ring(r->ring, s) != 0) {
    fprintf(stderr, "%s: cannot read the ring\n", r->who.c_str());
    return false;
  }
  return true;
}

// "all acknowledged after N s; muldrin ended 0", or what went wrong instead.
inline std::string unitrun_outcome(const UnitRun &r) {
  char text[160];
  snprintf(text, sizeof text, "%s after %.0f s; muldrin %s",
           r.acknowledged ? "all acknowledged" : "NOT all acknowledged", r.took,
           WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0 ? "ended 0" : "did not end cleanly");
  return text;
}
