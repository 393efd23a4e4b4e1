// muldrin killed outright during the recovery of a reboot that left a gap open with
// packets held beyond it, and started again at once, beside the same run stopped in
// order (muldrin_kill.h).
#include "muldrin_kill.h"

namespace {

// The reboot comes after a quarter of the records, down 3 s, records numbered again from
// 0; muldrin is stopped while it takes up what the reboot left.
TEST(MuldrinEndToEnd, AProgramKilledDuringARebootsRecoveryLosesNothing) {
  const int records = kKillRecords;
  const std::string reboot = std::to_string(records / 4) + ":3";
  const KillRow rows[] = {
      {"killed", SIGKILL, {"-i", "0.1", "-f", "0.1,0.05,0.05,0.02", "-R", reboot, "-N"}},
      {"stopped in order", SIGTERM, {"-i", "0.1", "-f", "0.1,0.05,0.05,0.02", "-R", reboot, "-N"}},
  };
  for (const KillRow &r : rows) {
    SCOPED_TRACE(r.what);
    stop_and_restart(r, records, {records / 4 + 2});
  }
}

}  // namespace
