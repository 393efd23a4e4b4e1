// kessaro_e2e_kit.h - what kessaro's end-to-end tests share: the simulator's stream time
// origin, a free loopback TCP port, a clean stop, edits of the example parameter file,
// one streaming datalogger set up for kessaro, and the stream samples a ring holds.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "altussim_block.h"
#include "altussim_evtwriter.h"
#include "base/tbl.h"
#include "packet/pkt.h"
#include "testkit/e2e_process.h"
#include "testkit/ring_read.h"
#include "testkit/testkit.h"

namespace kes_e2e {

// The simulator's stream sample 0, epoch seconds.
inline constexpr double kT0 = 315532800.0 + 1000000.0;

// A loopback TCP port free just now.
inline int free_port() { return e2e_free_port(SOCK_STREAM); }

// Waits (at most `seconds` of clock time) until a loopback TCP port takes connections, as a
// program's server link does once its thread runs. Each look is a connection closed at
// once.
inline bool wait_listening(int port, double seconds) {
  for (double waited = 0;; waited += 0.1) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    if (up) return true;
    if (waited >= seconds) return false;
    clock_sleep(0.1);
  }
}

// kessaro, stopped by `sig`, ended on its own with exit status 0; its output otherwise.
inline ::testing::AssertionResult stopped_cleanly(pid_t pid, const std::string &out,
                                                  int sig = SIGTERM) {
  const int status = e2e_stop(pid, sig, 60);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << status << "\n" << e2e_read_text(out);
}

#if defined(ALTUSSIM_BIN) && defined(KESSARO_PF)
// altussim serving one K2 (serial 1234, station K1234) as a TCP server on a free port:
// three paced streams of 20-sample packets at 100 samples a second, `buffer` packets kept
// for resends; its output into `out`. *port is where it listens (0 when it did not say so
// within 30 s). Its pid, or -1.
inline pid_t start_stream_sim(const std::string &cwd, const std::string &out, int buffer,
                              int *port) {
  *port = 0;
  pid_t pid = e2e_start(
      {ALTUSSIM_BIN, "-tcpserver", "0", "-serial", "1234", "-station", "K1234", "-model", "K2",
       "-streams", "3:20:100:30", "-paced", "-streambuffer", std::to_string(buffer)},
      cwd, out);
  if (pid > 0 && e2e_wait_text(out, "listening on 127.0.0.1:", 1, 30))
    *port = atoi(word_after(e2e_read_text(out), "listening on 127.0.0.1:").c_str());
  return pid;
}

// The example parameter file with its TCP-client link pointed at the simulator's `port`
// and its TCP server on a free port; empty when the example no longer has those lines.
inline std::string example_pf(int port) {
  std::string pf = e2e_read_text(KESSARO_PF);
  if (!replace_once(&pf, "127.0.0.1:5001", "127.0.0.1:" + std::to_string(port)) ||
      !replace_once(&pf, "tcpserver none yes no  default 5002",
                    "tcpserver none yes no  default " + std::to_string(free_port())))
    return "";
  return pf;
}

// One datalogger streaming to kessaro, made in a test's folder: a ring file, altussim's
// stream, the example parameter file pointed at it (kes.pf) and kessaro's command line
// (`program`) on them, with a state file.
struct StreamRig {
  std::string ring, simout, kesout;  // the ring file, and the two programs' output
  std::string pf;                    // the parameter file's text
  pid_t sim = -1;                    // altussim
  std::vector<std::string> kessaro;  // the command line
};

// Sets up `r` in `dir`: a ring of `ring_bytes`, and altussim keeping `buffer` packets
// for resends (start_stream_sim).
inline ::testing::AssertionResult stream_rig(TempDir &dir, long ring_bytes, int buffer,
                                             StreamRig *r,
                                             const std::string &program = KESSARO_BIN) {
  r->ring = dir.file("ring");
  r->simout = dir.file("altussim.out");
  r->kesout = dir.file("kessaro.out");
  if (orbcreate(r->ring.c_str(), ring_bytes) != 0)
    return ::testing::AssertionFailure() << "orbcreate";
  int port = 0;
  r->sim = start_stream_sim(dir.path(), r->simout, buffer, &port);
  if (r->sim <= 0 || port <= 0)
    return ::testing::AssertionFailure() << "altussim did not start\n" << e2e_read_text(r->simout);
  r->pf = example_pf(port);
  if (r->pf.empty())
    return ::testing::AssertionFailure() << "the example parameter file lacks its link lines";
  dir.write("kes.pf", r->pf);
  r->kessaro = {program, "-pf", dir.file("kes"), "-state", dir.file("state"),
                "kes",   "cmd", r->ring,         "out",    r->ring};
  return ::testing::AssertionSuccess();
}

// kessaro started in `dir` on the rig's parameter file, its TCP-server link listening:
// *kes its pid, *server the link's port.
inline ::testing::AssertionResult start_listening(const TempDir &dir, const StreamRig &rig,
                                                  pid_t *kes, int *server) {
  *server = atoi(word_after(rig.pf, "tcpserver none yes no  default ").c_str());
  if (*server <= 0) return ::testing::AssertionFailure() << "the file has no server link";
  *kes = e2e_start(rig.kessaro, dir.path(), rig.kesout);
  if (*kes <= 0) return ::testing::AssertionFailure() << "kessaro did not start";
  if (!wait_listening(*server, 60))
    return ::testing::AssertionFailure() << "no server link\n" << e2e_read_text(rig.kesout);
  return ::testing::AssertionSuccess();
}
#endif

#if defined(ALTUSSIM_BIN)
// E5678 of the example parameter file (an Etna with two event files) calling `port` with
// "EVENT DETECTED" and nothing more: altussim calls once, until its call is taken. Its
// output into `out`; its pid, or -1.
inline pid_t call_e5678(const TempDir &dir, int port, const std::string &out) {
  return e2e_start({ALTUSSIM_BIN, "-dialin", std::to_string(port), "-serial", "5678", "-station",
                    "E5678", "-model", "Etna", "-event", "-events", "2"},
                   dir.path(), out);
}

// E5678's event folder in `dir`: "evt/XX_5678/".
inline std::string e5678_folder(const TempDir &dir) { return dir.file("evt/XX_5678/"); }

// Waits until E5678's second event file is saved in `evt`, or its caller (its output in
// `callout`) tells that its call ended without it, or `seconds` of clock time passed. Success
// when it was saved; else the caller's output and kessaro's (`kesout`).
inline ::testing::AssertionResult e5678_served(const std::string &evt, const std::string &callout,
                                               const std::string &kesout, double seconds) {
  const std::string last = evt + "002.EVT";
  for (double waited = 0;; waited += 0.5) {
    // The end first: a file saved before it is seen after it.
    const bool ended = e2e_count_text(callout, "altussim: line of call ") > 0;
    if (access(last.c_str(), F_OK) == 0) return ::testing::AssertionSuccess();
    if (ended || waited >= seconds)
      return ::testing::AssertionFailure()
             << "E5678 not served: "
             << (ended ? "its call ended without its event files"
                       : "its event files not saved within " + std::to_string((int)seconds) + " s")
             << "\n-- the caller:\n"
             << e2e_read_text(callout) << "-- kessaro:\n"
             << e2e_read_text(kesout);
    clock_sleep(0.5);
  }
}
#endif

// The file as the simulator's datalogger of `model` holds its k-th event.
inline std::string sim_event_file(const std::string &model, int k) {
  altussim::Sim s;
  EXPECT_EQ(s.add_event(altussim_event_path(k), altussim_event_plan(model, k)), 0);
  altussim::Bytes b = s.file_data(altussim_event_path(k));
  return std::string(b.begin(), b.end());
}

// Expects E5678's two event files saved in `evt` as the simulator's Etna holds them; `out`
// (kessaro's output) is shown with a difference.
inline void expect_e5678_files(const std::string &evt, const std::string &out) {
  for (int k = 0; k < 2; k++) {
    const std::string saved = evt + (k == 0 ? "001.EVT" : "002.EVT");
    const std::string got = read_file(saved), want = sim_event_file("Etna", k);
    EXPECT_TRUE(got == want) << saved << ": " << got.size() << " bytes, " << want.size()
                             << " expected\n"
                             << read_file(out);
  }
}

// Every packet of the ring file, oldest first.
inline std::vector<RingPacket> ring_read_all(const std::string &path) {
  int orb = orbopen(path.c_str(), "r");
  EXPECT_GE(orb, 0);
  if (orb < 0) return {};
  orbseek(orb, ORBOLDEST);
  std::vector<RingPacket> all = ring_take(orb);
  orbclose(orb);
  return all;
}

// The samples of one stream channel found in a ring.
struct Channel {
  std::map<long, int> seen;  // sample index -> how often
  long wrong = 0;            // samples that differ from the simulator's
  long back = 0;             // packets that start before the end of the one before
  long last_end = -1;
};

// The stream channels named in `index` (channel name -> the simulator's channel number)
// of station `sta` (any when empty) in the ring file; the texts of the other packets are
// appended to *log when it is given.
inline std::map<std::string, Channel> read_channels(const std::string &path,
                                                    const std::map<std::string, int> &index,
                                                    const std::string &sta = "",
                                                    std::string *log = nullptr) {
  std::map<std::string, Channel> out;
  for (const RingPacket &rp : ring_read_all(path)) {
    Packet *pkt = nullptr;
    const int kind =
        unstuffPkt(rp.srcname.c_str(), rp.time, rp.bytes.data(), (int)rp.bytes.size(), &pkt);
    if (kind != Pkt_wf && pkt && pkt->string && log) *log += std::string(pkt->string) + "\n";
    if (kind == Pkt_wf && pkt) {
      for (long c = 0; c < maxtbl(pkt->channels); c++) {
        auto *pc = static_cast<PktChannel *>(gettbl(pkt->channels, c));
        auto it = index.find(pc->chan);
        if (it == index.end() || (!sta.empty() && sta != pc->sta)) continue;
        Channel &ch = out[pc->chan];
        const long first = lround((pc->time - kT0) * pc->samprate);
        if (first < ch.last_end) ch.back++;
        ch.last_end = first + pc->nsamp;
        for (int j = 0; j < pc->nsamp; j++) {
          ch.seen[first + j]++;
          if (pc->data[j] != altussim::Sim::stream_sample(it->second, (uint32_t)(first + j)))
            ch.wrong++;
        }
      }
    }
    freePkt(pkt);
  }
  return out;
}

}  // namespace kes_e2e
