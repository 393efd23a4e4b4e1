// muldrin against one simulated Q330 whose clock steps back within a boot, by seconds or
// by tens of seconds: just after a link restart (the flush of the link before it marks the
// output up to the step), in mid-link, and just after a restart of muldrin on its state
// file. The records made after the step are new records of the boot, though dated before
// what was written: every sample once in the ring, at the time it belongs to.
#include "muldrin_faults.h"

namespace {

TEST(MuldrinEndToEnd, AClockSetBackLosesNothingAndWritesNothingTwice) {
  struct Row {
    const char *what;
    std::string step;      // the simulator's option: -c holds the step until the next open
    bool restart = false;  // muldrin restarts while the step is held
  };
  // The steps held until the next open need a link restart (the kit's shutdown_timeout 5)
  // within the run: never fewer than 8 s of records, under ThreadSanitizer too.
  const int records = 160 / std::min(kE2eRecordsDivisor, 2);
  const std::string at = std::to_string(records / 8);
  const Row rows[] = {
      {"40 s back just after a link restart", "-c" + at + ":40"},
      {"5 s back just after a link restart", "-c" + at + ":5"},
      {"40 s back in mid-link", "-C" + std::to_string(records / 2) + ":40"},
      {"40 s back just after a restart of muldrin", "-c" + at + ":40", true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    E2eRun run;
    ASSERT_TRUE(run.start_sim({"-g", "21", "-r", std::to_string(records), "-i", "0.1", r.step}, 1))
        << read_file(run.sim_out);
    run.start_muldrin();
    if (r.restart) {
      ASSERT_TRUE(e2e_wait_text(run.sim_out, "holds a clock step", 1, 180))
          << read_file(run.sim_out) << read_file(run.muldrin_out(1));
      int status = run.stop_muldrin();
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(run.muldrin_out(1));
      run.start_muldrin();
    }
    ASSERT_TRUE(e2e_wait_text(run.sim_out,
                              ": all " + std::to_string(records) + " records acknowledged", 1, 180))
        << read_file(run.sim_out) << read_file(run.muldrin_out(run.muldrin_runs));
    int status = run.stop_muldrin();
    ASSERT_TRUE(WIFEXITED(status)) << read_file(run.muldrin_out(run.muldrin_runs));
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(run.muldrin_out(run.muldrin_runs));
    const std::vector<int64_t> backs = e2e_clock_backs(read_file(run.sim_out));
    ASSERT_EQ(backs.size(), 2u) << read_file(run.sim_out);
    E2eSamples s;
    ASSERT_EQ(e2e_read_ring_stepped(run.ring, 0, 21, backs, &s), 0);
    std::string text;
    for (const auto &f : e2e_check_unit(s, 0, 21, 100000, records)) text += f + "\n";
    EXPECT_TRUE(text.empty()) << text << s.log;
  }
}

}  // namespace
