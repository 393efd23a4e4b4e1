// kessaro end to end through crashes: altussim streams one datalogger (three channels)
// over a TCP-client link, and kessaro, acquiring it into a real ring file with the example
// parameter file and a state file, is killed with SIGKILL a few times while the stream
// runs and started again on the same state file each time; the last run ends with SIGTERM.
// Every sample the simulator sent from the first one on must be in the ring exactly once:
// a crash loses nothing the datalogger still holds (its resend buffer is far larger than
// any outage here) and writes nothing twice.
//
// The number of crashes and the stream time before each can be raised for a longer run:
// KESSARO_CRASH_KILLS (default 3) and KESSARO_CRASH_SECONDS "min:max" (default "2:6",
// seconds of stream before each kill, drawn from a fixed seed). The figures per channel
// (seconds missing, seconds written twice, steps back in time) are printed.
// KESSARO_CRASH_PROGRAM names another kessaro to run (to measure another build), in both
// tests.
//
// A second test kills kessaro on a slow line (600 bytes a second, a relay): once in the
// first seconds of the stream, while kessaro still reads the datalogger's parameters, and
// once well into it; each restart must fetch what the datalogger held, nothing twice.
//
// The children run at real speed; the test waits for them through the clock seam, with
// bounds that only end a run that went wrong. When the kill falls does not decide the
// verdict: every moment of the run must keep the promise.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "altussim_block.h"
#include "base/tbl.h"
#include "kessaro_e2e_kit.h"
#include "packet/pkt.h"
#include "ring/orb.h"
#include "testkit/e2e_process.h"
#include "testkit/paced_relay.h"
#include "testkit/testkit.h"

namespace {

using namespace kes_e2e;

constexpr int kRate = 100;

int env_int(const char *name, int def) {
  const char *v = getenv(name);
  return v && *v ? atoi(v) : def;
}

TEST(KessaroEndToEnd, KilledWhileStreamingLosesNothingAndWritesNothingTwice) {
  const int kills = env_int("KESSARO_CRASH_KILLS", 3);
  double lo = 2, hi = 6;
  if (const char *v = getenv("KESSARO_CRASH_SECONDS")) sscanf(v, "%lf:%lf", &lo, &hi);
  TempDir dir;
  const char *program = getenv("KESSARO_CRASH_PROGRAM");
  StreamRig rig;
  ASSERT_TRUE(stream_rig(dir, 1 << 27, 60000, &rig, program && *program ? program : KESSARO_BIN));
  const std::string &ring = rig.ring, &simout = rig.simout, &kesout = rig.kesout;
  const std::vector<std::string> &kessaro = rig.kessaro;
  const pid_t sim = rig.sim;

  unsigned rng = 20261211;
  for (int run = 1; run <= kills + 1; run++) {
    SCOPED_TRACE(run);
    pid_t kes = e2e_start(kessaro, dir.path(), kesout);
    ASSERT_GT(kes, 0);
    ASSERT_TRUE(
        e2e_wait_text(simout, "unit 0: streaming on connection " + std::to_string(run), 1, 120))
        << read_file(simout) << read_file(kesout);
    rng = rng * 1103515245u + 12345u;
    const double wait = lo + (hi - lo) * (((rng >> 8) & 0xFFFF) / 65535.0);
    clock_sleep(wait);
    if (run <= kills) {
      kill(kes, SIGKILL);
      e2e_stop(kes, 0, 30);
      clock_sleep(1);
    } else {
      ASSERT_TRUE(stopped_cleanly(kes, kesout));
    }
  }
  e2e_stop(sim, SIGTERM, 10);

  std::map<std::string, Channel> r = read_channels(ring, {{"HHZ", 0}, {"HHN", 1}, {"HHE", 2}});
  for (const char *c : {"HHZ", "HHN", "HHE"}) {
    SCOPED_TRACE(c);
    ASSERT_TRUE(r.count(c)) << read_file(kesout);
    const Channel &ch = r[c];
    long missing = 0, twice = 0;
    long expect = 0;
    std::string gaps;  // the samples missing, as from-to ranges
    for (const auto &[k, n] : ch.seen) {
      if (k > expect) {
        missing += k - expect;
        gaps += " " + std::to_string(expect) + "-" + std::to_string(k - 1);
      }
      expect = k + 1;
      twice += n > 1;
    }
    if (missing > 0) printf("%s: samples missing:%s\n", c, gaps.c_str());
    printf("%s: %.2f s in the ring, %.2f s missing, %.2f s written twice, %ld steps back\n", c,
           (double)ch.seen.size() / kRate, (double)missing / kRate, (double)twice / kRate, ch.back);
    EXPECT_EQ(ch.wrong, 0);
    EXPECT_EQ(ch.seen.begin()->first, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(ch.back, 0);
  }
}

// Samples missing between sample 0 and the newest, and written twice, over the channels.
struct Tally {
  long missing = 0, twice = 0, wrong = 0, back = 0, first = -1, newest = -1;
  std::string gaps;
};
Tally tally(const std::map<std::string, Channel> &r) {
  Tally t;
  for (const auto &[name, ch] : r) {
    long expect = 0;
    for (const auto &[k, n] : ch.seen) {
      if (k > expect)
        t.gaps += " " + name + ":" + std::to_string(expect) + "-" + std::to_string(k - 1);
      if (k > expect) t.missing += k - expect;
      expect = k + 1;
      t.twice += n > 1;
    }
    t.wrong += ch.wrong;
    t.back += ch.back;
    if (!ch.seen.empty()) {
      t.first = t.first < 0 ? ch.seen.begin()->first : std::min(t.first, ch.seen.begin()->first);
      const long last = ch.seen.rbegin()->first;
      t.newest = t.newest < 0 ? last : std::min(t.newest, last);
    }
  }
  return t;
}

// One run on a slow line: kessaro killed `kill_after` seconds into its first stream and
// started again on the same state file; stopped once every channel reached `until`.
struct SlowKill {
  SlowKill(const char *n, double after) : name(n), kill_after(after) {}
  const char *name;
  double kill_after;
  std::string log, note;  // the programs' output, and what went wrong
  Tally t;
  int resets = -1;  // counter resets the simulator made
};

constexpr int kSlowRate = 20;      // samples a second of each stream on the slow line
constexpr double kLineRate = 600;  // bytes a second each way

void slow_kill_run(SlowKill *k) {
  TempDir dir;
  const std::string ring = dir.file("ring"), simout = dir.file("altussim.out");
  const std::string out1 = dir.file("kessaro1.out"), out2 = dir.file("kessaro2.out");
  auto logs = [&] { return read_file(simout) + read_file(out1) + read_file(out2); };
  if (orbcreate(ring.c_str(), 1 << 26) != 0) {
    k->note = "orbcreate";
    return;
  }
  int port = 0;
  const pid_t sim = start_stream_sim(dir.path(), simout, 3000, &port);
  if (sim <= 0 || port <= 0) {
    k->note = "altussim did not start";
    k->log = logs();
    return;
  }
  PacedRelay line(port, kLineRate);
  std::string pf = example_pf(line.port());
  if (pf.empty() ||
      !replace_once(&pf, "\nsamprate                        100\n",
                    "\nsamprate                        " + std::to_string(kSlowRate) + "\n")) {
    k->note = "the example parameter file lacks its link or rate lines";
    e2e_stop(sim, SIGTERM, 10);
    return;
  }
  dir.write("kes.pf", pf);
  const char *program = getenv("KESSARO_CRASH_PROGRAM");
  const std::vector<std::string> kessaro = {program && *program ? program : KESSARO_BIN,
                                            "-pf",
                                            dir.file("kes"),
                                            "-state",
                                            dir.file("state"),
                                            "kes",
                                            "cmd",
                                            ring,
                                            "out",
                                            ring};
  pid_t kes = e2e_start(kessaro, dir.path(), out1);
  if (kes <= 0 || !e2e_wait_text(simout, "unit 0: stream start 1", 1, 240)) {
    k->note = "no stream";
  } else {
    clock_sleep(k->kill_after);
    kill(kes, SIGKILL);
    e2e_stop(kes, 0, 30);
    kes = e2e_start(kessaro, dir.path(), out2);
    // Until every channel holds what the simulator made up to 20 s after the kill: the
    // stream before the kill, the outage and some of the stream after it.
    const long until = (long)((k->kill_after + 20) * kSlowRate);
    for (double waited = 0;; waited += 2) {
      k->t = tally(read_channels(ring, {{"HHZ", 0}, {"HHN", 1}, {"HHE", 2}}));
      if (k->t.newest >= until) break;
      if (waited >= 300) {
        k->note = "the ring did not reach sample " + std::to_string(until);
        break;
      }
      clock_sleep(2);
    }
  }
  if (kes > 0) {
    ::testing::AssertionResult stopped = stopped_cleanly(kes, out2);
    if (!stopped && k->note.empty()) k->note = "kessaro did not stop cleanly";
  }
  e2e_stop(sim, SIGTERM, 10);
  k->t = tally(read_channels(ring, {{"HHZ", 0}, {"HHN", 1}, {"HHE", 2}}));
  k->resets = e2e_count_text(simout, "counters reset");
  k->log = logs();
}

TEST(KessaroEndToEnd, KilledInTheFirstSecondsOfAStreamOnASlowLineLosesNothing) {
  // On a slow line the stream's first seconds go to reading the datalogger's parameters
  // again; a kill then must still find the stream's position in the state file, or the
  // restart resets the datalogger's counters and loses what it held. Beside it, a kill
  // well into the stream. Both runs go side by side.
  std::vector<SlowKill> runs = {{"at the start of the stream", 2}, {"later on", 25}};
  std::vector<std::thread> threads;
  for (SlowKill &k : runs) threads.emplace_back(slow_kill_run, &k);
  for (std::thread &t : threads) t.join();
  for (const SlowKill &k : runs) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(k.note, "") << k.log;
    printf("%s: samples missing %ld, twice %ld%s\n", k.name, k.t.missing, k.t.twice,
           k.t.gaps.c_str());
    EXPECT_EQ(k.resets, 1) << k.log;  // the first start only
    EXPECT_EQ(k.t.first, 0) << k.log;
    EXPECT_EQ(k.t.missing, 0) << k.t.gaps << "\n" << k.log;
    EXPECT_EQ(k.t.twice, 0) << k.log;
    EXPECT_EQ(k.t.back, 0) << k.log;
    EXPECT_EQ(k.t.wrong, 0) << k.log;
  }
}

}  // namespace
