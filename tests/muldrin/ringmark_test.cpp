// The record mark behind a waveform packet in the ring: its bytes for the marks a datalogger
// makes, and the bytes it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "muldrin_ringmark.h"

namespace {

// Seconds from the 1970 epoch to the start of 2000, used to turn times counted after 2000 into the
// packet times the mark functions take.
constexpr double kEpoch2000 = 946684800.0;

// Each row is put, its byte count checked, read back with the same packet time, and then read
// again with one byte too few and one too many, both of which must be refused.
TEST(RingMark, AMarkTakesFewBytesAndReadsBackBehindItsPacketsTime) {
  struct Row {
    const char *what;
    MuldrinRingMark mark;
    double time;  // the packet's, seconds after 1970
    size_t bytes;
  };
  // Record 100000 dated 800000000 s after 2000: line 799900000.
  const uint32_t line = 799900000;
  const double at = kEpoch2000 + 800000000;
  const Row rows[] = {
      {"the packet's time in the record's second", {3, line, 100000}, at + 0.25, 6},
      {"the packet a channel's delay before it", {3, line, 100000}, at - 0.01, 6},
      {"numbered from 0 after a reboot", {4, 800000050, 0}, at + 50, 4},
      {"a clock set back 40 s: a line 40 s off", {3, line - 40, 100041}, at + 1, 6},
      {"every number at its largest", {UINT32_MAX, UINT32_MAX, UINT32_MAX}, 0, 16},
      {"a time no datalogger makes", {1, 5, 7}, std::numeric_limits<double>::quiet_NaN(), 4},
      {"a time far out", {1, 5, 7}, 1e300, 4},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    unsigned char p[MULDRIN_RINGMARK_MAX];
    // put returns how many bytes of p it filled.
    const size_t n = muldrin_ringmark_put(p, r.mark, r.time);
    EXPECT_EQ(n, r.bytes);
    MuldrinRingMark got;
    // The same packet time is given to get as to put, and the three fields must come back
    // unchanged.
    ASSERT_TRUE(muldrin_ringmark_get(p, n, r.time, &got));
    EXPECT_EQ(got.boot, r.mark.boot);
    EXPECT_EQ(got.line, r.mark.line);
    EXPECT_EQ(got.record, r.mark.record);
    // Not one byte fewer or more.
    EXPECT_FALSE(muldrin_ringmark_get(p, n - 1, r.time, &got));
    // Gives the extra byte a known value so the longer read does not see leftover bytes.
    p[n] = 0;
    EXPECT_FALSE(muldrin_ringmark_get(p, n + 1, r.time, &got));
  }
}

TEST(RingMark, BytesThatAreNoMarkAreRefused) {
  // The packet time every row is read against; the row with a line below 0 depends on it.
  const double at = kEpoch2000 + 1000;
  struct Row {
    const char *what;
    std::vector<unsigned char> bytes;
  };
  const Row rows[] = {
      {"nothing", {}},
      {"another tag", {0xA6, 1, 0, 1}},
      {"a number not ended", {0xA7, 1, 0, 0x81}},
      {"a number longer than it need be", {0xA7, 0x81, 0x00, 0, 1}},
      {"a boot past 32 bits", {0xA7, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0, 1}},
      {"a record past 32 bits", {0xA7, 1, 0, 0x80, 0x80, 0x80, 0x80, 0x10}},
      {"a line below 0", {0xA7, 1, 0x81, 0x10, 1}},  // 1000 - 1 less 1025
      {"an offset past 64 bits",
       {0xA7, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 1}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    MuldrinRingMark m;
    // Every row, the empty one included, must be refused.
    EXPECT_FALSE(muldrin_ringmark_get(r.bytes.data(), r.bytes.size(), at, &m));
  }
}

}  // namespace
