// muldrin against one simulated Q330 that reboots twice in a row (muldrin_faults.h), on
// clean datagrams: its records numbered on, and numbered again from 0 at each reboot, so
// that the second boot is young, its records below those of the first.
#include "muldrin_faults.h"

namespace {

TEST(MuldrinEndToEnd, OneUnitThroughTwoRebootsInARow) {
  one_unit_two_reboots("0", 160 / kE2eRecordsDivisor, false);
}

TEST(MuldrinEndToEnd, OneUnitThroughTwoRebootsInARowNumberingItsRecordsAgain) {
  one_unit_two_reboots("0", 160 / kE2eRecordsDivisor, true);
}

}  // namespace
