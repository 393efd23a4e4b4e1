// muldrin against one simulated Q330 that reboots twice in a row (muldrin_faults.h), with
// datagrams lost, reordered, duplicated and corrupted: its records numbered on, and
// numbered again from 0 at each reboot.
#include "muldrin_faults.h"

namespace {

TEST(MuldrinEndToEnd, OneUnitThroughDatagramFaultsAndTwoRebootsInARow) {
  one_unit_two_reboots("0.05,0.05,0.05,0.05", kE2eRecordsDivisor > 1 ? 20 : 40, false);
}

TEST(MuldrinEndToEnd, OneUnitThroughDatagramFaultsAndTwoRebootsInARowNumberingItsRecordsAgain) {
  one_unit_two_reboots("0.05,0.05,0.05,0.05", kE2eRecordsDivisor > 1 ? 20 : 40, true);
}

}  // namespace
