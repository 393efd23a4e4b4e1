// muldrin killed outright in mid-stream while packet definitions with a time window hold
// records in their repackagers, and started again at once (muldrin_kill.h).
#include "muldrin_kill.h"

namespace {

// The same with packet definitions that gather several records in a window: the example's
// (the LH channels on its 60-s MGENC definition, whose window never closes within the run,
// the rest on one-second GENC), and a multiplexed 10-s definition (SH) beside a GENC one of
// 60 s (LH) at 10 % loss. What a window held at the kill is delivered again at the
// restart. The HH channels stay on one-second GENC: their packets tell how far the stream
// went.
TEST(MuldrinEndToEnd, AKilledProgramLosesNothingOfARepackagedWindow) {
  const int records = kKillRecords;
  const std::pair<std::string, std::string> defs = {
      "packet_defs",
      "&Arr{\ngenc &Arr{\ndata_orbtag data\ntwin 1\nmultiplexed no\nsuffix GENC\n}\n"
      "mgenc60 &Arr{\ndata_orbtag data\ntwin 60\nmultiplexed yes\nsuffix MGENC\n}\n"
      "mgenc10 &Arr{\ndata_orbtag data\ntwin 10\nmultiplexed yes\nsuffix MGENC\n}\n"
      "genc60 &Arr{\ndata_orbtag data\ntwin 60\nmultiplexed no\nsuffix GENC\n}\n}"};
  auto matrix = [](const std::string &row) {
    return std::pair<std::string, std::string>{"acq_matrix",
                                               "&Tbl{\n" + row + row + row + row + "}"};
  };
  const KillRow rows[] = {
      {"LH in 60-s MGENC, killed in mid-stream",
       SIGKILL,
       {"-i", "0.1"},
       {defs, matrix("mgenc60 genc genc 0 0 0 0 0\n")},
       "TA_Q1_HHZ"},
      {"SH in 10-s MGENC, LH in 60-s GENC, killed in mid-stream, 10 % loss",
       SIGKILL,
       {"-i", "0.1", "-f", "0.1"},
       {defs, matrix("genc60 mgenc10 genc 0 0 0 0 0\n")},
       "TA_Q1_HHZ"},
  };
  for (const KillRow &r : rows) {
    SCOPED_TRACE(r.what);
    stop_and_restart(r, records, {records / 4, records / 2, records * 3 / 4});
  }
}

}  // namespace
