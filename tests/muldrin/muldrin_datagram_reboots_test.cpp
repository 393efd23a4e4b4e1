// muldrin against one simulated Q330 that reboots twice in a row (muldrin_faults.h), the
// second seconds after the first, with datagrams lost, reordered, duplicated and
// corrupted: its records numbered on, and numbered again from 0 at each reboot.
#include "muldrin_faults.h"

namespace {

TEST(MuldrinEndToEnd, OneUnitThroughDatagramFaultsAndTwoRebootsInARow) {
  const int records = kE2eRecordsDivisor > 1 ? 20 : 40;
  one_unit_two_reboots("0.05,0.05,0.05,0.05", records, records / 4, records * 3 / 8, false);
}

TEST(MuldrinEndToEnd, OneUnitThroughDatagramFaultsAndTwoRebootsInARowNumberingItsRecordsAgain) {
  const int records = kE2eRecordsDivisor > 1 ? 20 : 40;
  one_unit_two_reboots("0.05,0.05,0.05,0.05", records, records / 4, records * 3 / 8, true);
}

}  // namespace
