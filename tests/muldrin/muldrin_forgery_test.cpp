// muldrin beside a forger in a simulated Q330's name (from its address and data port, with
// good checksums; the data protocol carries no signature) while the unit sends one record
// a second, as in the field: random bytes, or the unit's own earlier packets sent again,
// at 2 to 6 sequences beyond each packet the unit sends, ahead of the unit's own copies.
// Every sample once, nothing acknowledged that was not written, also across a kill in the
// middle of the forging; and on an honest link at 10 % loss the acknowledgement still marks
// what is held beyond a gap, so the unit resends little more than what was lost.
#include <cstdio>

#include "muldrin_kill.h"

namespace {

constexpr int kForgedRecords = 12;

TEST(MuldrinEndToEnd, DatagramsForgedInTheUnitsNameCostNothing) {
  const KillRow rows[] = {
      {"random bytes ahead of each packet", SIGTERM, {"-i", "1", "-F", "junk:5"}},
      {"the unit's earlier packets ahead of each packet", SIGTERM, {"-i", "1", "-F", "replay:5"}},
  };
  for (const KillRow &r : rows) {
    SCOPED_TRACE(r.what);
    stop_and_restart(r, kForgedRecords, {});
  }
}

TEST(MuldrinEndToEnd, AKillDuringTheForgingLosesNothing) {
  const KillRow r = {"killed", SIGKILL, {"-i", "1", "-F", "junk:5"}};
  stop_and_restart(r, kForgedRecords, {kForgedRecords / 2});
}

// The unit's data packets sent and those resent after the stream's first acknowledgement,
// as the simulator reports them once every record was acknowledged.
bool resend_counts(const std::string &sim_out, long *sent, long *resent) {
  const std::string text = read_file(sim_out);
  const size_t at = text.find(" data packets sent, ");
  if (at == std::string::npos) return false;
  const size_t start = text.rfind(' ', at - 1);
  long all = 0;
  return start != std::string::npos &&
         sscanf(text.c_str() + start, "%ld data packets sent, %ld resent, %ld", sent, &all,
                resent) == 3;
}

TEST(MuldrinEndToEnd, AtTenPercentLossTheAcknowledgementMarksWhatIsHeld) {
  const int records = 80;
  E2eRun run;
  // The unit resends after 0.6 s; no acquisition time-out re-opens the stream meanwhile.
  run.pf_keys = {{"log_acknowledge_timeout", "0.3"}, {"shutdown_timeout", "0"}};
  ASSERT_TRUE(run.start_sim(
      {"-g", "11", "-r", std::to_string(records), "-i", "0.05", "-f", "0.1,0,0,0"}, 1))
      << read_file(run.sim_out);
  run.start_muldrin();
  ASSERT_TRUE(e2e_wait_text(run.sim_out,
                            ": all " + std::to_string(records) + " records acknowledged", 1, 180))
      << read_file(run.sim_out) << read_file(run.muldrin_out(run.muldrin_runs));
  const int status = run.stop_muldrin();
  ASSERT_TRUE(WIFEXITED(status)) << read_file(run.muldrin_out(run.muldrin_runs));
  long sent = 0, resent = 0;
  ASSERT_TRUE(resend_counts(run.sim_out, &sent, &resent)) << read_file(run.sim_out);
  // A tenth of the packets and of the acknowledgements are lost, and each loss costs about
  // one resend; with nothing held marked, every packet beyond each gap would come again.
  EXPECT_LE(static_cast<double>(resent) / static_cast<double>(sent), 0.35)
      << resent << " of " << sent << " resent";
  E2eSamples s;
  ASSERT_EQ(e2e_read_ring(run.ring, &s), 0);
  std::string text;
  for (const auto &f : e2e_check_unit(s, 0, 11, 100000, records)) text += f + "\n";
  EXPECT_TRUE(text.empty()) << text;
}

}  // namespace
