// muldrin against one simulated Q330 that reboots twice in a row (muldrin_faults.h), on
// clean datagrams, the second reboot 18 s after the first, once the program passed on the
// new boot's records: its records numbered on, and numbered again from 0 at each reboot,
// so that the third boot's records lie below the record begun in the second.
#include "muldrin_faults.h"

namespace {

TEST(MuldrinEndToEnd, OneUnitThroughTwoRebootsInARow) {
  const int records = 240 / kE2eRecordsDivisor;
  one_unit_two_reboots("0", records, records / 12, records * 5 / 6, false);
}

TEST(MuldrinEndToEnd, OneUnitThroughTwoRebootsInARowNumberingItsRecordsAgain) {
  const int records = 240 / kE2eRecordsDivisor;
  one_unit_two_reboots("0", records, records / 12, records * 5 / 6, true);
}

}  // namespace
