// The acknowledgement journal: its entry bytes laid out by hand, the damaged and torn
// entries it refuses, and the files a restart reads (the newest entry per datalogger,
// across the journal moved aside by a state-file write and the one after it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "q330_journal.h"
#include "q330_qdp.h"
#include "testkit/testkit.h"

namespace {

void put(std::vector<unsigned char> *v, uint64_t x, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) v->push_back(static_cast<unsigned char>(x >> (8 * i)));
}

uint32_t fnv(const std::vector<unsigned char> &b) {
  uint32_t h = 2166136261u;
  for (unsigned char c : b) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Frames a body: magic, length, body, checksum.
std::vector<unsigned char> frame(const std::vector<unsigned char> &body) {
  std::vector<unsigned char> v;
  put(&v, 0x514A4E31u, 4);
  put(&v, body.size(), 4);
  v.insert(v.end(), body.begin(), body.end());
  put(&v, fnv(body), 4);
  return v;
}

// The body of "DL" with stamp 7, boot 3 started at 1000, last packet 0x0102, the record
// begun's newest packet 0x0101 of record 501 at 1234.5, one copy of it (0x0101, a DT_DATA
// of bytes AA BB, flushed by a close), one packet held (0x0104, a DT_FILL of byte CC), and
// one record handed on not yet written (0x00FF, a DT_DATA of byte DD, none flushed).
std::vector<unsigned char> golden_body() {
  std::vector<unsigned char> b = {2, 'D', 'L'};
  put(&b, 7, 8);
  put(&b, 3, 4);
  put(&b, 1000, 4);
  put(&b, 0x0102, 2);
  put(&b, 0x0101, 2);
  put(&b, 501, 4);
  put(&b, 0x40934A0000000000ull, 8);  // 1234.5
  put(&b, 1, 2);
  put(&b, 1, 2);
  put(&b, 1, 2);
  b.insert(b.end(), {0x01, 0x01, Q330_DT_DATA, 0, 2, 0xAA, 0xBB});
  b.insert(b.end(), {0x01, 0x04, Q330_DT_FILL, 0, 1, 0xCC});
  put(&b, 1, 2);  // handed records
  put(&b, 1, 2);  // its packets
  put(&b, 0, 2);  // flushed
  b.insert(b.end(), {0x00, 0xFF, Q330_DT_DATA, 0, 1, 0xDD});
  return b;
}

std::vector<Q330JournalEntry> decode(const std::vector<unsigned char> &v, size_t *taken) {
  std::vector<Q330JournalEntry> out;
  *taken = q330_journal_decode(v.data(), v.size(), &out);
  return out;
}

TEST(Journal, AnEntryLaidOutByHandDecodesAndEncodesBack) {
  const std::vector<unsigned char> bytes = frame(golden_body());
  size_t taken = 0;
  std::vector<Q330JournalEntry> e = decode(bytes, &taken);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(taken, bytes.size());
  EXPECT_EQ(e[0].dlname, "DL");
  EXPECT_EQ(e[0].stamp, 7u);
  EXPECT_TRUE(e[0].mark.known);
  EXPECT_EQ(e[0].mark.boot_reboots, 3u);
  EXPECT_EQ(e[0].mark.boot_time, 1000u);
  EXPECT_EQ(e[0].mark.last_good_sequence, 0x0102);
  EXPECT_EQ(e[0].mark.qdp_sequence, 0x0101);
  EXPECT_EQ(e[0].mark.data_sequence, 501u);
  EXPECT_EQ(e[0].mark.ch98_time, 1234.5);
  EXPECT_EQ(e[0].mark.record_flushed, 1u);
  ASSERT_EQ(e[0].record.size(), 1u);
  EXPECT_EQ(e[0].record[0].sequence, 0x0101);
  EXPECT_EQ(e[0].record[0].command, Q330_DT_DATA);
  EXPECT_EQ(e[0].record[0].bytes, (std::vector<unsigned char>{0xAA, 0xBB}));
  ASSERT_EQ(e[0].held.size(), 1u);
  EXPECT_EQ(e[0].held[0].sequence, 0x0104);
  EXPECT_EQ(e[0].held[0].command, Q330_DT_FILL);
  EXPECT_EQ(e[0].held[0].bytes, (std::vector<unsigned char>{0xCC}));
  ASSERT_EQ(e[0].handed.size(), 1u);
  EXPECT_EQ(e[0].handed[0].flushed, 0u);
  ASSERT_EQ(e[0].handed[0].packets.size(), 1u);
  EXPECT_EQ(e[0].handed[0].packets[0].sequence, 0x00FF);
  EXPECT_EQ(e[0].handed[0].packets[0].bytes, (std::vector<unsigned char>{0xDD}));
  const std::string again = q330_journal_encode(e[0]);
  EXPECT_EQ(std::vector<unsigned char>(again.begin(), again.end()), bytes);
}

// Each damage stops the reading at the entry: a good entry before it is still taken.
TEST(Journal, ADamagedOrTornEntryEndsTheReading) {
  const std::vector<unsigned char> good = frame(golden_body());
  struct Row {
    const char *what;
    std::vector<unsigned char> bytes;
  };
  auto body_with = [](size_t at, unsigned char v) {
    std::vector<unsigned char> b = golden_body();
    b[at] = v;
    return frame(b);
  };
  std::vector<Row> rows = {
      {"another magic",
       [&] {
         std::vector<unsigned char> v = good;
         v[3] ^= 1;
         return v;
       }()},
      {"a checksum that does not match",
       [&] {
         std::vector<unsigned char> v = good;
         v.back() ^= 1;
         return v;
       }()},
      {"a length past the bytes",
       [&] {
         std::vector<unsigned char> v = good;
         v[7] += 1;
         return v;
       }()},
      {"a name of no bytes", body_with(0, 0)},
      {"a name longer than 64",
       [] {
         std::vector<unsigned char> b = golden_body();
         b[0] = 65;
         b.insert(b.begin() + 1, 63, 'X');
         return frame(b);
       }()},
      {"a zero byte in the name", body_with(1, 0)},
      {"more flushed packets than the record holds", body_with(3 + 36 + 1, 2)},
      {"a copy of another command", body_with(3 + 38 + 2, 5)},
      {"a copy of no bytes", body_with(3 + 38 + 4, 0)},
      {"a copy longer than a data payload",
       [] {
         std::vector<unsigned char> b = golden_body();
         b[3 + 38 + 3] = (Q330_QDP_DATA_MAX + 1) >> 8;
         b[3 + 38 + 4] = (Q330_QDP_DATA_MAX + 1) & 0xFF;
         return frame(b);
       }()},
      {"a byte after the copies",
       [] {
         std::vector<unsigned char> b = golden_body();
         b.push_back(0);
         return frame(b);
       }()},
      // The handed section starts after the record's copy (7 bytes) and the held one (6).
      {"more handed records than are kept", body_with(3 + 38 + 13, 0xFF)},
      {"more flushed packets than a handed record holds", body_with(3 + 38 + 13 + 5, 2)},
      {"a handed copy of another command", body_with(3 + 38 + 13 + 8, 5)},
      {"a time that is not a number",
       [] {
         std::vector<unsigned char> b = golden_body();
         for (int i = 0; i < 8; i++) b[3 + 24 + i] = 0xFF;
         return frame(b);
       }()},
  };
  for (size_t cut = 0; cut < good.size(); cut++)
    rows.push_back({"torn", std::vector<unsigned char>(good.begin(), good.begin() + cut)});
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what + (r.bytes.size() < good.size() ? " at " + std::to_string(r.bytes.size())
                                                        : std::string()));
    std::vector<unsigned char> v = good;
    v.insert(v.end(), r.bytes.begin(), r.bytes.end());
    size_t taken = 0;
    std::vector<Q330JournalEntry> e = decode(v, &taken);
    EXPECT_EQ(e.size(), 1u);
    EXPECT_EQ(taken, good.size());
  }
}

Q330JournalEntry entry(const char *dlname, uint64_t stamp) {
  Q330JournalEntry e;
  e.dlname = dlname;
  e.stamp = stamp;
  e.mark.known = true;
  e.mark.last_good_sequence = static_cast<uint16_t>(stamp);
  return e;
}

// The stamps found per datalogger when the journals of `state` are opened.
std::string found(const std::string &state) {
  Q330Journal *j = q330_journal_open(state.c_str());
  if (!j) return "none";
  std::string s;
  for (const auto &[name, e] : j->found) s += name + ":" + std::to_string(e.stamp) + " ";
  q330_journal_close(j);
  return s;
}

// A restart finds the newest entry of each datalogger in both journals; a state-file write
// that failed leaves the old journal in place, and the next one keeps it until its file is
// in; a journal more than a day old belongs to another life of the program.
TEST(Journal, ARestartFindsTheNewestEntryOfEachDatalogger) {
  TempDir dir;
  const std::string state = dir.file("state");
  Q330Journal *j = q330_journal_open(state.c_str());
  ASSERT_NE(j, nullptr);
  EXPECT_TRUE(j->found.empty());
  for (const auto &[name, stamp] : {std::pair{"A", 1}, {"B", 2}, {"A", 3}})
    ASSERT_EQ(q330_journal_append(j, q330_journal_encode(entry(name, stamp))), 0);
  EXPECT_EQ(found(state), "A:3 B:2 ");

  q330_journal_rotate(j);  // a write begins
  ASSERT_EQ(q330_journal_append(j, q330_journal_encode(entry("A", 4))), 0);
  EXPECT_EQ(found(state), "A:4 B:2 ");
  // It failed: the old journal stays, and the next write keeps it too.
  q330_journal_rotate(j);
  ASSERT_EQ(q330_journal_append(j, q330_journal_encode(entry("B", 5))), 0);
  EXPECT_EQ(found(state), "A:4 B:5 ");
  q330_journal_retire(j);  // the next write's file is in: what came before it goes
  EXPECT_EQ(found(state), "A:4 B:5 ");
  q330_journal_rotate(j);
  q330_journal_retire(j);
  EXPECT_EQ(found(state), "");
  ASSERT_EQ(q330_journal_append(j, q330_journal_encode(entry("A", 6))), 0);
  // A torn entry at the end (a process killed in the write) leaves those before it.
  const std::string torn = q330_journal_encode(entry("A", 7)).substr(0, 20);
  ASSERT_EQ(q330_journal_append(j, torn), 0);
  EXPECT_EQ(found(state), "A:6 ");
  q330_journal_close(j);

  const std::string path = state + "-journal";
  struct timeval old[2] = {};
  old[0].tv_sec = old[1].tv_sec = time(nullptr) - 2 * 86400;
  ASSERT_EQ(utimes(path.c_str(), old), 0);
  EXPECT_EQ(found(state), "");
}

}  // namespace
