// runkit.h - what the measurement programs of bench/loadrun share: a folder per run (below
// the folder the operator asked to keep, or a temporary one removed at the end), sizes in
// MiB, and a descriptor limit raised to the hard one (a run opens many sockets, and a
// system-call counter a descriptor per event and thread of the program).
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

struct RunDir {
  std::string path;     // the folder, empty when it could not be made
  std::string program;  // who made it, for the complaint when it cannot be removed
  bool remove = false;  // a temporary folder, removed with the record

  // `keep` empty: a fresh temporary folder named after `program`; else `keep`/`name`,
  // emptied first.
  RunDir(const std::string &keep, const std::string &name, const std::string &who) : program(who) {
    if (!keep.empty()) {
      const std::string p = keep + "/" + name;
      if (system(("rm -rf '" + p + "' && mkdir -p '" + p + "'").c_str()) == 0) path = p;
      return;
    }
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + program + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) {
      path = buf.data();
      remove = true;
    }
  }
  ~RunDir() {
    if (remove && !path.empty() && system(("rm -rf '" + path + "'").c_str()) != 0)
      fprintf(stderr, "%s: could not remove %s\n", program.c_str(), path.c_str());
  }
  RunDir(const RunDir &) = delete;
  RunDir &operator=(const RunDir &) = delete;
  std::string file(const std::string &name) const { return path + "/" + name; }
};

inline double mib(long long bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

inline void raise_fd_limit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}
