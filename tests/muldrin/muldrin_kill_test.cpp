// muldrin killed outright in mid-stream, on clean datagrams and with loss, and started
// again at once, beside the same run stopped in order (muldrin_kill.h).
#include "muldrin_kill.h"

namespace {

TEST(MuldrinEndToEnd, AKilledProgramLosesNothingAndWritesNothingTwice) {
  const int records = kKillRecords;
  const KillRow rows[] = {
      {"killed in mid-stream", SIGKILL, {"-i", "0.1"}},
      {"killed in mid-stream, 10 % loss", SIGKILL, {"-i", "0.1", "-f", "0.1"}},
      {"stopped in order in mid-stream, 10 % loss", SIGTERM, {"-i", "0.1", "-f", "0.1"}},
  };
  for (const KillRow &r : rows) {
    SCOPED_TRACE(r.what);
    stop_and_restart(r, records, {records / 4, records / 2, records * 3 / 4});
  }
}

}  // namespace
