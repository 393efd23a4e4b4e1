// kessarorun.h - what the kessaro measurement programs of a change (savefailrun, dialinrun)
// share: the options naming the programs, the example file and the folder to keep, and a
// part's rig: its folder and ring, K1234 served by an altussim on the TCP-client link, the
// example file with its two links pointed at this part's ports, and kessaro started on it.
//
// No state of its own beyond the rig; one thread.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ring/orb.h"
#include "runkit.h"
#include "testkit/e2e_process.h"

// The programs and the example file (this build's by default) and the folder to keep.
struct KessaroRunOptions {
  std::string kessaro = KESSARO_BIN, altussim = ALTUSSIM_BIN, pf = KESSARO_PF;
  std::string keep;
};

// Takes the option `a` of KessaroRunOptions with its value `v`: false when it is none of them.
inline bool kessarorun_option(const std::string &a, const char *v, KessaroRunOptions *o) {
  if (a == "--kessaro") {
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
  return true;
}

// What a run does first: SIGPIPE ignored (callers and relays close under it), the
// descriptor limit raised, and the kessaro measured named.
inline void kessarorun_begin(const char *program, const KessaroRunOptions &o) {
  signal(SIGPIPE, SIG_IGN);
  raise_fd_limit();
  printf("%s: kessaro %s\n", program, o.kessaro.c_str());
}

inline bool kessarorun_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Lines of kessaro's output `out` that contain `text`: those logged, and those the flood gate
// held back (its repeat lines and its folded lines count them).
struct KessaroLines {
  int logged = 0, held = 0;
};
inline KessaroLines kessarorun_lines(const std::string &out, const char *text) {
  KessaroLines t;
  const std::string all = e2e_read_text(out);
  for (size_t at = 0; at < all.size();) {
    size_t eol = all.find('\n', at);
    if (eol == std::string::npos) eol = all.size();
    const std::string line = all.substr(at, eol - at);
    at = eol + 1;
    if (line.find(text) == std::string::npos) continue;
    const size_t rep = line.find("(repeated ");
    const size_t form = line.rfind(" (");
    if (rep != std::string::npos)
      t.held += atoi(line.c_str() + rep + 10);
    else if (line.find(" lines of this form held back)") != std::string::npos)
      t.held += atoi(line.c_str() + form + 2);
    else
      t.logged++;
  }
  return t;
}

// One part's folder, ring, example file and kessaro. Its owner stops kessaro first
// (stop_kessaro) and then what else it started.
struct KessaroRig {
  RunDir dir;
  std::string ring, pf;  // pf: the text of kessaro's parameter file
  pid_t kessaro = -1;
  std::string note;  // why the part could not run

  KessaroRig(const std::string &keep, const std::string &name, const std::string &program)
      : dir(keep, name, program), ring(dir.file("ring")) {}

  void stop_kessaro() {
    if (kessaro > 0) e2e_stop(kessaro, SIGTERM, 60);
    kessaro = -1;
  }

  // The folder and the ring made. False (note set) when not.
  bool make_ring() {
    if (dir.path.empty() || orbcreate(ring.c_str(), 64ll << 20) != 0) {
      note = "no folder or ring";
      return false;
    }
    return true;
  }

  // Starts `altussim` serving K1234's `streams`, paced, with `more` arguments, its output in
  // `out`, into *pid, and reads the port it listens on into *port. False (note: `who` did
  // not listen) when it does not listen within 30 s.
  bool start_k1234(const std::string &altussim, const std::string &streams,
                   const std::vector<std::string> &more, const std::string &out, const char *who,
                   pid_t *pid, int *port) {
    std::vector<std::string> argv = {altussim, "-tcpserver", "0",  "-serial",  "1234",  "-station",
                                     "K1234",  "-model",     "K2", "-streams", streams, "-paced"};
    argv.insert(argv.end(), more.begin(), more.end());
    *pid = e2e_start(argv, dir.path, out);
    if (!e2e_wait_text(out, "listening on 127.0.0.1:", 1, 30)) {
      note = std::string(who) + " did not listen";
      return false;
    }
    *port = atoi(word_after(e2e_read_text(out), "listening on 127.0.0.1:").c_str());
    return true;
  }

  // The example file `example` read into pf, its TCP-client link pointed at `client_port`
  // and its server link at `server_port`. False (note set) when it lacks those lines.
  bool example_links(const std::string &example, int client_port, int server_port) {
    pf = e2e_read_text(example);
    if (!replace_once(&pf, "127.0.0.1:5001", "127.0.0.1:" + std::to_string(client_port)) ||
        !replace_once(&pf, "tcpserver none yes no  default 5002",
                      "tcpserver none yes no  default " + std::to_string(server_port))) {
      note = "the example file lacks its link lines";
      return false;
    }
    return true;
  }

  // pf written to kes.pf. False (note set) when it cannot be.
  bool write_pf() {
    FILE *f = fopen(dir.file("kes.pf").c_str(), "w");
    if (f == nullptr) {
      note = "cannot write the parameter file";
      return false;
    }
    fputs(pf.c_str(), f);
    fclose(f);
    return true;
  }

  // Starts `program` on kes.pf with the ring, its output in `out`.
  void start_kessaro(const std::string &program, const std::string &out) {
    kessaro = e2e_start({program, "-pf", dir.file("kes"), "-state", dir.file("state"), "kes", "cmd",
                         ring, "out", ring},
                        dir.path, out);
  }
};
