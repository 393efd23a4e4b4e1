// The acknowledgement journal: its entry bytes laid out by hand, a change applied on the
// view before it, the damage it reads past, and the files a restart reads: a journal torn or
// ending in garbage and started on, one more than a day old, one that cannot be written for
// a while, and its size under many acknowledgements and under a restart loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "q330_data.h"
#include "q330_fixture.h"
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
std::vector<unsigned char> frame(const std::vector<unsigned char> &body,
                                 uint32_t magic = 0x514A4E32u) {
  std::vector<unsigned char> v;
  put(&v, magic, 4);
  put(&v, body.size(), 4);
  v.insert(v.end(), body.begin(), body.end());
  put(&v, fnv(body), 4);
  return v;
}

// The position of the golden entries: boot 3 started at 1000, last packet `good`, the record
// begun's newest packet 0x0101 of record 501 at 1234.5, `flushed` of its packets flushed.
void put_mark(std::vector<unsigned char> *b, unsigned good, unsigned flushed) {
  put(b, 3, 4);
  put(b, 1000, 4);
  put(b, good, 2);
  put(b, 0x0101, 2);
  put(b, 501, 4);
  put(b, 0x40934A0000000000ull, 8);  // 1234.5
  put(b, flushed, 2);
}

// A whole view of "DL" stamped 7: one copy of the record begun (0x0101, a DT_DATA of bytes
// AA BB, flushed by a close), one packet held (0x0104, a DT_FILL of byte CC), and one record
// handed on not yet written (0x00FF, a DT_DATA of byte DD, none flushed).
std::vector<unsigned char> golden_view() {
  std::vector<unsigned char> b = {1, 2, 'D', 'L'};
  put(&b, 7, 8);
  put_mark(&b, 0x0102, 1);
  put(&b, 1, 2);  // record begun
  put(&b, 1, 2);  // held
  put(&b, 1, 2);  // handed
  b.insert(b.end(), {0x01, 0x01, Q330_DT_DATA, 0, 2, 0xAA, 0xBB});
  b.insert(b.end(), {0x01, 0x04, Q330_DT_FILL, 0, 1, 0xCC});
  put(&b, 1, 2);  // its packets
  put(&b, 0, 2);  // flushed
  b.insert(b.end(), {0x00, 0xFF, Q330_DT_DATA, 0, 1, 0xDD});
  return b;
}

// A change of "DL" stamped 8 on the view stamped 7: the gap is filled, 0x0104 passed on:
// the record begun is 0x0101 (named) and 0x0104 (named: the view held it), none held; the
// one handed record goes, and the record 0x0102 (a new DT_DATA of byte EE) is handed on.
std::vector<unsigned char> golden_change(uint64_t base = 7) {
  std::vector<unsigned char> b = {2, 2, 'D', 'L'};
  put(&b, 8, 8);
  put(&b, base, 8);
  put_mark(&b, 0x0104, 0);
  put(&b, 2, 2);  // record begun
  put(&b, 0, 2);  // held
  put(&b, 1, 2);  // handed records dropped
  put(&b, 1, 2);  // handed records added
  b.insert(b.end(), {0x01, 0x01, Q330_DT_DATA, 0, 0});
  b.insert(b.end(), {0x01, 0x04, Q330_DT_FILL, 0, 0});
  put(&b, 1, 2);
  put(&b, 0, 2);
  b.insert(b.end(), {0x01, 0x02, Q330_DT_DATA, 0, 1, 0xEE});
  return b;
}

std::vector<Q330JournalEntry> decode(const std::vector<unsigned char> &v, size_t *skipped) {
  std::vector<Q330JournalEntry> out;
  *skipped = q330_journal_decode(v.data(), v.size(), &out);
  return out;
}

std::vector<unsigned char> bytes_of(std::initializer_list<unsigned char> b) { return b; }

// The sequences and first bytes of a list of copies, as text.
std::string copies(const std::vector<Q330DataCopy> &list) {
  std::string s;
  char b[32];
  for (const Q330DataCopy &c : list) {
    snprintf(b, sizeof b, "%04X:%02X ", c.sequence, c.bytes.empty() ? 0 : c.bytes[0]);
    s += b;
  }
  return s;
}

TEST(Journal, EntriesLaidOutByHandDecodeEncodeBackAndApply) {
  std::vector<unsigned char> bytes = frame(golden_view());
  const std::vector<unsigned char> change = frame(golden_change());
  bytes.insert(bytes.end(), change.begin(), change.end());
  size_t skipped = 1;
  std::vector<Q330JournalEntry> e = decode(bytes, &skipped);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(skipped, 0u);
  EXPECT_FALSE(e[0].change);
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
  EXPECT_EQ(e[0].record[0].command, Q330_DT_DATA);
  EXPECT_EQ(e[0].record[0].bytes, bytes_of({0xAA, 0xBB}));
  ASSERT_EQ(e[0].held.size(), 1u);
  EXPECT_EQ(e[0].held[0].command, Q330_DT_FILL);
  EXPECT_EQ(copies(e[0].held), "0104:CC ");
  ASSERT_EQ(e[0].handed.size(), 1u);
  EXPECT_EQ(e[0].handed[0].flushed, 0u);
  EXPECT_EQ(copies(e[0].handed[0].packets), "00FF:DD ");
  EXPECT_TRUE(e[1].change);
  EXPECT_EQ(e[1].base, 7u);
  EXPECT_EQ(e[1].handed_dropped, 1u);
  EXPECT_EQ(copies(e[1].record), "0101:00 0104:00 ");  // named, no bytes
  std::string again;
  for (const Q330JournalEntry &x : e) again += q330_journal_encode(x);
  EXPECT_EQ(std::vector<unsigned char>(again.begin(), again.end()), bytes);

  // Applied in order, the change takes its named packets from the view before it.
  std::map<std::string, Q330JournalEntry> views;
  size_t lost = 0;
  for (Q330JournalEntry &x : e) q330_journal_apply(&views, std::move(x), &lost);
  EXPECT_EQ(lost, 0u);
  const Q330JournalEntry &v = views["DL"];
  EXPECT_FALSE(v.change);
  EXPECT_EQ(v.stamp, 8u);
  EXPECT_EQ(v.mark.last_good_sequence, 0x0104);
  EXPECT_EQ(copies(v.record), "0101:AA 0104:CC ");
  EXPECT_EQ(v.record[1].command, Q330_DT_FILL);
  EXPECT_TRUE(v.held.empty());
  ASSERT_EQ(v.handed.size(), 1u);
  EXPECT_EQ(copies(v.handed[0].packets), "0102:EE ");
}

// A view of the previous layout ("QJN1": no kind, the counts inside the position) is read
// as a whole view, so a journal a kill of the previous release left is taken up.
TEST(Journal, AnEntryOfThePreviousLayoutIsReadAsAView) {
  std::vector<unsigned char> b = {2, 'D', 'L'};
  put(&b, 7, 8);
  put(&b, 3, 4);
  put(&b, 1000, 4);
  put(&b, 0x0102, 2);
  put(&b, 0x0101, 2);
  put(&b, 501, 4);
  put(&b, 0x40934A0000000000ull, 8);
  put(&b, 1, 2);  // record begun
  put(&b, 1, 2);  // held
  put(&b, 1, 2);  // flushed
  b.insert(b.end(), {0x01, 0x01, Q330_DT_DATA, 0, 2, 0xAA, 0xBB});
  b.insert(b.end(), {0x01, 0x04, Q330_DT_FILL, 0, 1, 0xCC});
  put(&b, 0, 2);  // handed
  size_t skipped = 1;
  std::vector<Q330JournalEntry> e = decode(frame(b, 0x514A4E31u), &skipped);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(skipped, 0u);
  EXPECT_FALSE(e[0].change);
  EXPECT_EQ(e[0].stamp, 7u);
  EXPECT_EQ(e[0].mark.last_good_sequence, 0x0102);
  EXPECT_EQ(e[0].mark.data_sequence, 501u);
  EXPECT_EQ(e[0].mark.ch98_time, 1234.5);
  EXPECT_EQ(e[0].mark.record_flushed, 1u);
  EXPECT_EQ(copies(e[0].record), "0101:AA ");
  EXPECT_EQ(copies(e[0].held), "0104:CC ");
}

// Each damage is read past: the sound entry before it and the one after it are both
// taken, and the damaged bytes are counted as skipped.
TEST(Journal, DamageIsReadPastToTheNextSoundEntry) {
  const std::vector<unsigned char> good = frame(golden_view());
  const std::vector<unsigned char> after = frame(golden_change());
  struct Row {
    const char *what;
    std::vector<unsigned char> bytes;
  };
  auto view_with = [](size_t at, unsigned char v) {
    std::vector<unsigned char> b = golden_view();
    b[at] = v;
    return frame(b);
  };
  auto framed = [&good](void (*spoil)(std::vector<unsigned char> *)) {
    std::vector<unsigned char> v = good;
    spoil(&v);
    return v;
  };
  constexpr size_t mark = 4 + 8;           // kind, name, stamp
  constexpr size_t lists = mark + 26 + 6;  // position, counts
  std::vector<Row> rows = {
      {"another magic", framed([](auto *v) { (*v)[3] ^= 4; })},
      {"a checksum that does not match", framed([](auto *v) { v->back() ^= 1; })},
      {"a length past the entry", framed([](auto *v) { (*v)[7] += 1; })},
      {"another kind", view_with(0, 3)},
      {"a name of no bytes", view_with(1, 0)},
      {"a name longer than 64",
       [] {
         std::vector<unsigned char> b = golden_view();
         b[1] = 65;
         b.insert(b.begin() + 2, 63, 'X');
         return frame(b);
       }()},
      {"a zero byte in the name", view_with(2, 0)},
      {"more flushed packets than the record holds", view_with(mark + 25, 2)},
      {"a time that is not a number",
       [] {
         std::vector<unsigned char> b = golden_view();
         for (int i = 0; i < 8; i++) b[mark + 16 + static_cast<size_t>(i)] = 0xFF;
         return frame(b);
       }()},
      {"more handed records than are kept", view_with(lists - 2, 0xFF)},
      {"a copy of another command", view_with(lists + 2, 5)},
      {"a copy of no bytes in a view", view_with(lists + 4, 0)},
      {"a copy longer than a data payload",
       [] {
         std::vector<unsigned char> b = golden_view();
         b[lists + 3] = (Q330_QDP_DATA_MAX + 1) >> 8;
         b[lists + 4] = (Q330_QDP_DATA_MAX + 1) & 0xFF;
         return frame(b);
       }()},
      {"more flushed packets than a handed record holds", view_with(lists + 13 + 3, 2)},
      {"a byte after the copies",
       [] {
         std::vector<unsigned char> b = golden_view();
         b.push_back(0);
         return frame(b);
       }()},
      {"200 bytes of garbage", std::vector<unsigned char>(200, 0x51)},
  };
  for (size_t cut = 1; cut < good.size(); cut += 7)
    rows.push_back({"torn", std::vector<unsigned char>(good.begin(), good.begin() + cut)});
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what + (std::string(r.what) == "torn" ? " at " + std::to_string(r.bytes.size())
                                                         : std::string()));
    std::vector<unsigned char> v = good;
    v.insert(v.end(), r.bytes.begin(), r.bytes.end());
    v.insert(v.end(), after.begin(), after.end());
    size_t skipped = 0;
    std::vector<Q330JournalEntry> e = decode(v, &skipped);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].stamp, 8u);
    EXPECT_EQ(skipped, r.bytes.size());
  }
}

// A change whose view before it was lost still counts: the packets it names that an older
// view holds are found, those it does not are lost, and every handed record is kept (the
// ring's marks drop at the restart those written already). A change older than the view
// known is passed over.
TEST(Journal, AChangeAfterALostEntryKeepsWhatItCan) {
  struct Row {
    const char *what;
    uint64_t base;
    bool drop_named;  // the view before does not hold 0x0104
    std::string record;
    size_t lost, handed;
  };
  const Row rows[] = {
      {"on its own view", 7, false, "0101:AA 0104:CC ", 0, 1},
      {"the view it changes lost", 6, false, "0101:AA 0104:CC ", 0, 2},
      {"a packet it names lost", 6, true, "0101:AA ", 1, 2},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<unsigned char> view = golden_view();
    if (r.drop_named) view[4 + 8 + 26 + 6 + 7 + 1] = 0x05;  // held 0x0105, not 0x0104
    std::vector<unsigned char> bytes = frame(view);
    const std::vector<unsigned char> change = frame(golden_change(r.base));
    bytes.insert(bytes.end(), change.begin(), change.end());
    size_t skipped = 0;
    std::map<std::string, Q330JournalEntry> views;
    size_t lost = 0;
    for (Q330JournalEntry &x : decode(bytes, &skipped))
      q330_journal_apply(&views, std::move(x), &lost);
    EXPECT_EQ(copies(views["DL"].record), r.record);
    EXPECT_EQ(lost, r.lost);
    EXPECT_EQ(views["DL"].handed.size(), r.handed);
    // The same view again, older: nothing changes.
    std::vector<Q330JournalEntry> old = decode(frame(golden_view()), &skipped);
    q330_journal_apply(&views, std::move(old[0]));
    EXPECT_EQ(views["DL"].stamp, 8u);
  }
}

// A session with a journal beside `state`, its view at record `record` begun with copies
// of bytes `record` and `record + 1` (sequences 2 * record and after).
struct Session {
  Q330 *q = q330_create(nullptr, nullptr);
  explicit Session(const char *dlname = "DL1") { set_q330_str(&q->params.dlname, dlname); }
  ~Session() {
    q330_journal_close(q->journal);
    q->journal = nullptr;
    free_session(q);
  }
  void attach(Q330Journal *j) { q330_journal_attach(j, q); }
  // The record begun becomes `record`: the one before is handed on (and written when
  // `written`), and the acknowledgement journals it.
  void ack(uint32_t record, bool written = true) {
    q->data_boot_known = true;
    q->last_good_sequence = static_cast<uint16_t>(2 * record + 1);
    q->ch98_time_data_sequence = record;
    {
      std::lock_guard<std::mutex> lock(q->data_copy_mutex);
      if (!q->data_record_copy.empty()) {
        Q330HandedRecord h;
        h.handoff = ++q->data_handed;
        h.packets.swap(q->data_record_copy);
        q->data_handed_copy.push_back(std::move(h));
      }
      for (uint32_t k = 0; k < 2; k++)
        q->data_record_copy.push_back(
            {static_cast<uint16_t>(2 * record + k), Q330_DT_DATA,
             std::vector<unsigned char>(300, static_cast<unsigned char>(record + k))});
    }
    if (written) q->data_written.store(static_cast<uint32_t>(q->data_handed));
    q330_publish_data_mark(q);
    q330_journal_ack(q);
  }
};

std::string file_text(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

off_t file_size(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// What a restart finds of DL1: its record begun's sequence and the records handed on.
std::string found(const std::string &state) {
  Q330Journal *j = q330_journal_open(state.c_str());
  std::string s = "none";
  auto at = j->found.find("DL1");
  if (at != j->found.end())
    s = std::to_string(at->second.mark.data_sequence) + " " + copies(at->second.record) +
        "handed " + std::to_string(at->second.handed.size());
  q330_journal_close(j);
  return s;
}

// A journal torn in an entry or ending in garbage (a kill in a write, a power cut, a disk
// error) is read past at the next start, which writes a checkpoint to a fresh journal: what
// that run acknowledges after it is found by the start after a second kill.
TEST(Journal, ADamagedJournalStartedOnLosesNothingAcknowledgedAfter) {
  struct Row {
    const char *what;
    bool garbage;
  };
  for (const Row &r : {Row{"torn in its last entry", false}, Row{"ending in garbage", true}}) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    const std::string state = dir.file("state"), path = state + "-journal";
    {
      Session s;
      s.attach(q330_journal_open(state.c_str()));
      for (uint32_t rec = 10; rec < 14; rec++) s.ack(rec);
    }
    std::string text = file_text(path);
    if (r.garbage)
      text += std::string(200, 'Q');
    else
      text.resize(text.size() - 100);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    {
      Session s;
      Q330Journal *j = q330_journal_open(state.c_str());
      EXPECT_GT(j->found_skipped, 0u);
      s.attach(j);
      ASSERT_TRUE(q330_journal_take(s.q, 0));
      EXPECT_EQ(s.q->ch98_time_data_sequence, r.garbage ? 13u : 12u);
      ASSERT_EQ(q330_journal_checkpoint(j), 0);
      for (uint32_t rec = 20; rec < 23; rec++) s.ack(rec, false);
    }
    EXPECT_EQ(found(state), "22 002C:16 002D:17 handed 3");
  }
}

// Its age is no reason to let it go: a journal a day and more old is taken up, and the line
// at start names its age.
TEST(Journal, AnOldJournalIsTakenUp) {
  TempDir dir;
  const std::string state = dir.file("state"), path = state + "-journal";
  {
    Session s;
    s.attach(q330_journal_open(state.c_str()));
    s.ack(10);
  }
  struct timeval old[2] = {};
  old[0].tv_sec = old[1].tv_sec = time(nullptr) - 25 * 3600;
  ASSERT_EQ(utimes(path.c_str(), old), 0);
  ElogCapture log;
  Q330Journal *j = q330_journal_open(state.c_str());
  EXPECT_EQ(j->found.count("DL1"), 1u);
  EXPECT_NEAR(j->found_age, 25 * 3600, 60);
  EXPECT_TRUE(log.contains("written 25.0 h ago")) << log.text();
  q330_journal_close(j);
}

// A journal that cannot be written (the disk full: writes refused) lets the
// acknowledgements go out without it, counted and complained about once a minute; a
// checkpoint is tried once a second, and once one is written the journal is whole again
// from it, whatever was torn before.
TEST(Journal, AnAppendThatFailsAndSucceedsAgain) {
  DrivenClock clock(1000);
  TempDir dir;
  const std::string state = dir.file("state"), path = state + "-journal";
  Session s;
  Q330Journal *j = q330_journal_open(state.c_str());
  s.attach(j);
  s.ack(10);
  ASSERT_GE(j->fd, 0);
  ElogCapture log;
  // The disk fills: appends and fresh files are refused.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_EQ(dup2(full, j->fd), j->fd);
  close(full);
  ASSERT_EQ(mkdir((path + "-new").c_str(), 0755), 0);
  for (uint32_t rec = 11; rec < 21; rec++) {
    s.ack(rec, false);
    clock.now += 10;
  }
  EXPECT_TRUE(j->failed.load());
  EXPECT_EQ(j->unjournalled_all, 10u);
  const std::string text = log.text();
  size_t complaints = 0;
  for (size_t at = text.find("acknowledgements sent without it since"); at != std::string::npos;
       at = text.find("acknowledgements sent without it since", at + 1))
    complaints++;
  EXPECT_EQ(complaints, 2u) << text;  // at 1000 s and 1060 s
  EXPECT_EQ(found(state), "10 0014:0A 0015:0B handed 0");
  // Space again: the next acknowledgement writes a checkpoint.
  ASSERT_EQ(rmdir((path + "-new").c_str()), 0);
  s.ack(21, false);
  EXPECT_FALSE(j->failed.load());
  EXPECT_TRUE(log.contains("written again (a checkpoint) after 10 acknowledgements")) << log.text();
  s.ack(22, false);
  EXPECT_EQ(found(state), "22 002C:16 002D:17 handed 12");
}

// The journal stays small: past its bound it is rotated to a fresh checkpoint, and a
// restart loop (each start a checkpoint) does not make it grow; each packet's bytes are
// written once however often the view is journalled.
TEST(Journal, ItsSizeStaysBounded) {
  TempDir dir;
  const std::string state = dir.file("state"), path = state + "-journal";
  {
    Session s;
    Q330Journal *j = q330_journal_open(state.c_str());
    s.attach(j);
    off_t most = 0;
    for (uint32_t rec = 1; rec < 4000; rec++) {
      s.ack(rec);
      most = std::max(most, file_size(path));
    }
    EXPECT_LE(static_cast<uint64_t>(most), j->bound + 2000);
    EXPECT_LT(most, 1 << 20);
  }
  off_t sizes[2] = {};
  for (int run = 0; run < 40; run++) {
    Session s;
    Q330Journal *j = q330_journal_open(state.c_str());
    s.attach(j);
    ASSERT_TRUE(q330_journal_take(s.q, 0));
    q330_publish_data_mark(s.q);
    ASSERT_EQ(q330_journal_checkpoint(j), 0);
    for (uint32_t rec = 0; rec < 5; rec++) s.ack(5000 + 10 * run + rec);
    sizes[run == 0 ? 0 : 1] = file_size(path);
  }
  EXPECT_LE(sizes[1], sizes[0] + 100);
  // A change holds each new packet once: the record begun's two, never the named ones.
  Session s;
  Q330Journal *j = q330_journal_open(dir.file("other").c_str());
  s.attach(j);
  s.ack(1);
  const uint64_t before = j->size.load();
  s.ack(2);
  const uint64_t after = j->size.load();
  EXPECT_LT(after - before, 2 * 300 + 200);
  q330_journal_ack(s.q);  // nothing new: nothing written
  EXPECT_EQ(j->size.load(), after);
}

}  // namespace
