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

// The same with packet definitions that gather several records in a window: the example's
// (the LH channels on its 60-s MGENC definition, whose window never closes within the run,
// the rest on one-second GENC), and a multiplexed 10-s definition beside a GENC one of
// 60 s at 10 % loss. What a window held at the kill is delivered again at the restart.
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
      {"SH and HH in 10-s MGENC, LH in 60-s GENC, killed in mid-stream, 10 % loss",
       SIGKILL,
       {"-i", "0.1", "-f", "0.1"},
       {defs, matrix("genc60 mgenc10 mgenc10 0 0 0 0 0\n")},
       "TA_Q1_HHZ"},
  };
  for (const KillRow &r : rows) {
    SCOPED_TRACE(r.what);
    stop_and_restart(r, records, {records / 4, records / 2, records * 3 / 4});
  }
}

}  // namespace
