// muldrin_kill.h - muldrin killed outright (SIGKILL: no close, no flush, no state-file
// write) while one simulated Q330 streams, and started again at once on the same state
// file, beside the same run stopped in order (SIGTERM). Every sample the unit made must be
// in the ring once, none of its packets back in time.
#pragma once

#include "muldrin_faults.h"

// The records of a run, one every 0.1 s: enough for the program to stop in mid-stream
// several times, each restart taking a registration and a data open. With loss the
// stream goes far slower than the unit makes them (the program registers again after
// each run of time-outs): a few dozen records then take a minute.
inline constexpr int kKillRecords = kE2eRecordsDivisor > 1 ? 20 : 40;

struct KillRow {
  const char *what;
  int sig;
  std::vector<std::string> sim;  // the simulator's arguments beyond the unit's records
  // Parameter-file keys beyond the kit's (packet definitions and the matrix that uses
  // them), and the channel whose packets in the ring tell how far the stream went.
  std::vector<std::pair<std::string, std::string>> pf_keys = {};
  const char *watch = "TA_Q1_LHZ";
};

// Stops muldrin with `sig` each time the ring reaches one of `at` (records from the
// first), starting it again at once, and checks the ring once every record was
// acknowledged.
inline void stop_and_restart(const KillRow &r, int records, const std::vector<int> &at) {
  E2eRun run;
  // The unit resends a packet not acknowledged after twice this (0.6 s), well inside the
  // data time-out (2 s): a packet lost on the way comes again before the program gives
  // the stream up and registers again.
  run.pf_keys = {{"log_acknowledge_timeout", "0.3"}};
  run.pf_keys.insert(run.pf_keys.end(), r.pf_keys.begin(), r.pf_keys.end());
  std::vector<std::string> args = {"-g", "11", "-r", std::to_string(records)};
  args.insert(args.end(), r.sim.begin(), r.sim.end());
  ASSERT_TRUE(run.start_sim(args, 1)) << read_file(run.sim_out);
  run.start_muldrin();
  for (int record : at) {
    const double reached = E2E_EPOCH_2000 + 100000 + record;
    bool ok = false;
    for (double waited = 0; waited < 120 && !ok; waited += 0.1) {
      ok = e2e_ring_reached(run.ring, r.watch) >= reached;
      if (!ok) clock_sleep(0.1);
    }
    ASSERT_TRUE(ok) << read_file(run.sim_out) << read_file(run.muldrin_out(run.muldrin_runs));
    e2e_stop(run.muldrin, r.sig, 60);
    run.muldrin = -1;
    run.start_muldrin();
  }
  ASSERT_TRUE(e2e_wait_text(run.sim_out,
                            ": all " + std::to_string(records) + " records acknowledged", 1, 180))
      << read_file(run.sim_out) << read_file(run.muldrin_out(run.muldrin_runs));
  const int status = run.stop_muldrin();
  ASSERT_TRUE(WIFEXITED(status)) << read_file(run.muldrin_out(run.muldrin_runs));
  E2eSamples s;
  ASSERT_EQ(e2e_read_ring(run.ring, &s), 0);
  std::string text;
  for (const auto &f : e2e_check_unit(s, 0, 11, 100000, records)) text += f + "\n";
  for (const E2eChannel &e : e2e_channels()) {
    auto it = s.channels.find("TA_" + e2e_station(0) + "_" + e.chan);
    if (it != s.channels.end() && it->second.back)
      text += it->first + ": " + std::to_string(it->second.back) + " packets back in time\n";
  }
  // Every channel, the status channels too, by its packets' times: no packet twice, none
  // back in time.
  for (const auto &[name, c] : s.channels) {
    if (c.time_twice) text += name + ": " + std::to_string(c.time_twice) + " packets twice\n";
    if (c.time_back)
      text += name + ": " + std::to_string(c.time_back) + " packets dated back in time\n";
  }
  EXPECT_TRUE(text.empty()) << text << s.log;
}
