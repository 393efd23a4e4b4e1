// Waveform packets from data records: compressed and slow-rate entries, records without a
// time tag, entries without samples, the EP filter delay, the link-overlap trim across a
// flush request, and seconds written once, records after the datalogger's clock was set
// back told from records sent again by their marks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/bigendian.h"
#include "base/elog.h"
#include "base/tbl.h"
#include "calibfixture.h"
#include "muldrin.h"
#include "muldrin_genc.h"
#include "muldrin_ringmark.h"
#include "muldrin_write.h"
#include "packet/pkt.h"
#include "parse_pf.h"
#include "q330_dblk.h"
#include "q330_fixture.h"
#include "q330_repkt.h"
#include "q330sim_frames.h"
#include "ring/orb.h"
#include "testkit/testkit.h"

namespace {

struct Chan {
  std::string sta;
  double time, samprate;
  std::vector<int32_t> data;
};

struct Entry {
  int channel, stream, nsamp;
  int32_t value;
  uint32_t filter_delay;
  std::vector<int> samples;  // compressed when more than one
};

// A data record; with `mark`, its mark (record sequence and boot) behind the entries, as
// the data thread delivers it.
std::vector<unsigned char> record(uint32_t seconds, const std::vector<Entry> &entries,
                                  const Q330RecordMark *mark = nullptr) {
  std::vector<unsigned char> r(Q330_DATA_RECORD_HEADER, 0);
  be_put16(&r[0], static_cast<uint16_t>(entries.size()));
  be_put32(&r[12], seconds);
  for (const Entry &e : entries) {
    std::vector<uint8_t> map, words;
    if (e.samples.size() > 1) {
      EXPECT_EQ(q330sim_frames_pack(e.samples.data(), static_cast<int>(e.samples.size()), e.value,
                                    {}, &map, &words),
                0);
    }
    size_t size = 16 + map.size() + words.size() + 2;
    std::vector<unsigned char> b(size, 0);
    b[0] = static_cast<unsigned char>(e.channel);
    b[1] = static_cast<unsigned char>(e.stream);
    be_put16(&b[2], static_cast<uint16_t>(size));
    be_put32(&b[4], e.filter_delay);
    be_put16(&b[8], static_cast<uint16_t>(static_cast<int16_t>(e.nsamp)));
    be_put16(&b[10], static_cast<uint16_t>(16 + map.size()));
    be_put32(&b[12], static_cast<uint32_t>(e.value));
    std::copy(map.begin(), map.end(), b.begin() + 16);
    std::copy(words.begin(), words.end(), b.begin() + 16 + static_cast<long>(map.size()));
    be_put16(&b[size - 2], 77);
    r.insert(r.end(), b.begin(), b.end());
  }
  if (mark) {
    r.resize(r.size() + Q330_DATA_RECORD_MARK);
    be_put32(&r[r.size() - 8], mark->record);
    be_put32(&r[r.size() - 4], mark->boot);
  }
  return r;
}

// A session's user_data is its packet-definition list here, so the log lines go to a
// plain list of this test.
std::vector<std::string> g_lines;
int keep_lines(Q330 *, int type, void *data, int) {
  if (type == Q330_OUT_LOG || type == Q330_OUT_STDOUT) {
    g_lines.push_back(static_cast<char *>(data));
    free(data);
  } else if (type == Q330_OUT_TIME) {
    free(data);
  }
  return 0;
}

class Genc : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("r.ring");
    ASSERT_EQ(orbcreate(path_.c_str(), 1 << 22), 0);
    tag_.orbw = orbopen(path_.c_str(), "w");
    r_ = orbopen(path_.c_str(), "r");
    q_ = q330_create(keep_lines, nullptr);
    g_lines.clear();
    defs_ = newtbl(4);
    for (PacketDef &d : pdefs_) {
      d.orbtag = &tag_;
      strcpy(d.suffix, "GENC");
      d.twin = 1;
      pushtbl(defs_, &d);
    }
    q_->user_data = defs_;
    chan(&q_->params.data_chan[0][0], "AAA", &pdefs_[0]);
    chan(&q_->params.data_chan[1][0], "BBB", &pdefs_[1]);
    ep_.ep_channel = 3;
    chan(&ep_, "EEE", &pdefs_[2]);
    ep_.outputthischan = 0;  // EP channels are written whatever the flag
    q_->params.ep_channels[3] = &ep_;
  }
  void TearDown() override {
    for (PacketDef &d : pdefs_) freePkt(d.pkt);
    freetbl(defs_, nullptr);
    free_session(q_);
    orbclose(r_);
    orbclose(tag_.orbw);
  }
  static void chan(Q330Chan *c, const char *sta, PacketDef *d) {
    c->outputthischan = 1;
    c->user_data = d;
    c->calib = 1;
    strcpy(c->net, "XX");
    strcpy(c->sta, sta);
    strcpy(c->chan, "BHZ");
    strcpy(c->segtype, "V");
    snprintf(c->channel_name, sizeof c->channel_name, "%s", sta);
  }
  std::vector<Chan> reap() {
    std::vector<Chan> got;
    char *buf = nullptr;
    int bufsize = 0, nbytes = 0, id = 0;
    char src[ORBSRCNAME_SIZE];
    double t = 0;
    while (orbreap_nd(r_, &id, src, &t, &buf, &nbytes, &bufsize) == 0) {
      Packet *p = nullptr;
      EXPECT_EQ(unstuffPkt(src, t, buf, nbytes, &p), 1);
      for (int i = 0; p && i < p->nchannels; i++) {
        auto *c = static_cast<PktChannel *>(gettbl(p->channels, i));
        got.push_back({c->sta, c->time, c->samprate, {c->data, c->data + c->nsamp}});
      }
      freePkt(p);
    }
    free(buf);
    return got;
  }
  int put(std::vector<unsigned char> r) {
    // The callback would own the record; q330_genc_orbpkts only reads it.
    return q330_genc_orbpkts(q_, r.data(), static_cast<int>(r.size()));
  }
  // Records of channel BBB, each one value at its second with its mark, and whether the
  // ring gets a packet of it.
  struct MarkedStep {
    uint32_t second, record, boot;
    bool written;
  };
  void put_marked(const std::vector<MarkedStep> &steps) {
    for (const MarkedStep &st : steps) {
      SCOPED_TRACE(std::to_string(st.boot) + ":" + std::to_string(st.record));
      const Q330RecordMark mark{st.record, st.boot};
      ASSERT_EQ(put(record(st.second, {{0, 1, 1, static_cast<int32_t>(st.second), 0, {}}}, &mark)),
                0);
      EXPECT_EQ(reap().size(), st.written ? 1u : 0u);
    }
  }
  // The next run: nothing of channel BBB in memory, no state file; the ring's newest
  // packets seed it.
  void restart_on_the_ring() {
    Q330Chan *c = &q_->params.data_chan[1][0];
    std::fill(std::begin(c->written), std::end(c->written), Q330WrittenSpan{});
    c->first_output_time = c->last_output_time = c->last_link_time = 0;
    c->output_mark = c->link_mark = c->restart_floor = Q330ChanMark{};
    Tbl *sessions = newtbl(1);
    pushtbl(sessions, q_);
    EXPECT_EQ(muldrin_ringmark_seed(sessions), 1);
    freetbl(sessions, nullptr);
  }
  TempDir dir_;
  std::string path_;
  Orbtag tag_;
  int r_ = -1;
  Q330 *q_ = nullptr;
  PacketDef pdefs_[3] = {};
  Tbl *defs_ = nullptr;
  Q330Chan ep_{};
};

std::vector<int> ramp(int n, int start) {
  std::vector<int> v;
  for (int i = 0; i < n; i++) v.push_back(start + i * i - 3 * i);
  return v;
}

TEST_F(Genc, CompressedSlowAndEpEntries) {
  std::vector<int> a = ramp(100, 1000);
  ASSERT_EQ(
      put(record(100, {{0, 0, 100, 990, 0, a}, {0, 1, -10, 42, 0, {}}, {3, 10, 1, -7, 5, {}}})), 0);
  std::vector<Chan> got = reap();
  ASSERT_EQ(got.size(), 3u);
  const double t = 100 + q_->epoch_2000;
  EXPECT_EQ(got[0].sta, "AAA");
  EXPECT_EQ(got[0].time, t);
  EXPECT_EQ(got[0].samprate, 100);
  EXPECT_EQ(got[0].data, std::vector<int32_t>(a.begin(), a.end()));
  EXPECT_EQ(got[1].sta, "BBB");
  EXPECT_DOUBLE_EQ(got[1].samprate, 0.1);
  EXPECT_EQ(got[1].data, std::vector<int32_t>{42});
  EXPECT_EQ(got[2].sta, "EEE");
  EXPECT_NEAR(got[2].time, t - 0.0001, 1e-6);  // filter delay 5 x 20 us
  EXPECT_EQ(got[2].data, std::vector<int32_t>{-7});
}

TEST_F(Genc, BadRecordsAndEntries) {
  EXPECT_EQ(put(record(0, {{0, 1, 1, 5, 0, {}}})), -1);  // no time tag
  EXPECT_TRUE(reap().empty());
  // No samples, and an expansion count that disagrees: skipped; the good entry goes on.
  std::vector<int> a = ramp(50, 0);
  ASSERT_EQ(put(record(100, {{0, 0, 0, 1, 0, {}}, {0, 0, 60, 0, 0, a}, {0, 1, 1, 8, 0, {}}})), 0);
  std::vector<Chan> got = reap();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sta, "BBB");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("no samples"), std::string::npos) << g_lines[0];
  std::vector<unsigned char> shortrec(10, 0);
  EXPECT_EQ(put(shortrec), -1);
}

// After a flush request the link trims what it sends again within 180 s before the last
// output; without the trim a record never written there is written. The same record
// again is written already either way.
TEST_F(Genc, OverlapTrimAfterFlushRequest) {
  for (int trim : {1, 0}) {
    SCOPED_TRACE(trim);
    q_->params.trim_link_overlaps = trim;
    Q330Chan *c = &q_->params.data_chan[1][0];
    c->last_link_time = 0;
    c->last_output_time = 0;
    std::fill(std::begin(c->written), std::end(c->written), Q330WrittenSpan{});
    ASSERT_EQ(put(record(200, {{0, 1, 1, 8, 0, {}}})), 0);
    EXPECT_EQ(reap().size(), 1u);
    q330_write_flush(q_);
    ASSERT_EQ(put(record(200, {{0, 1, 1, 8, 0, {}}})), 0);  // the same record again
    ASSERT_EQ(put(record(150, {{0, 1, 1, 9, 0, {}}})), 0);  // within the overlap
    ASSERT_EQ(put(record(20, {{0, 1, 1, 10, 0, {}}})), 0);  // long before: not trimmed
    std::vector<int32_t> got;
    for (const Chan &ch : reap()) got.insert(got.end(), ch.data.begin(), ch.data.end());
    const std::vector<int32_t> want = trim ? std::vector<int32_t>{10} : std::vector<int32_t>{9, 10};
    EXPECT_EQ(got, want);
  }
}

// A second written for a channel is not written again, however it comes back; a record
// that fills a hole is written, and a record apart from the channel's stream (one dated
// ahead by a datagram in the datalogger's name) neither keeps the stream's next records out
// at the next link restart nor is written twice itself. The same whether the records carry
// their marks (the stream's record sequence 1000 after its second, the one ahead 5) or not.
TEST_F(Genc, ASecondWrittenIsNotWrittenAgain) {
  q_->params.trim_link_overlaps = 1;
  struct Step {
    uint32_t second;  // a record of channel BBB at that second (value: the second), or 0:
                      // the flush of a link restart
    bool written;
  };
  const Step steps[] = {
      {100, true}, {101, true},  {102, true}, {101, false}, {202, true},  {0, false},   {103, true},
      {104, true}, {100, false}, {106, true}, {105, true},  {105, false}, {202, false}, {107, true},
  };
  for (bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "with marks" : "without marks");
    Q330Chan *c = &q_->params.data_chan[1][0];
    std::fill(std::begin(c->written), std::end(c->written), Q330WrittenSpan{});
    c->first_output_time = c->last_output_time = c->last_link_time = 0;
    for (const Step &st : steps) {
      SCOPED_TRACE(st.second);
      if (st.second == 0) {
        q330_write_flush(q_);
        continue;
      }
      const Q330RecordMark mark{st.second == 202 ? 5 : st.second + 1000, 1};
      ASSERT_EQ(put(record(st.second, {{0, 1, 1, static_cast<int32_t>(st.second), 0, {}}},
                           marked ? &mark : nullptr)),
                0);
      EXPECT_EQ(reap().size(), st.written ? 1u : 0u);
    }
    EXPECT_EQ(c->last_output_time, 107 + q_->epoch_2000);
  }
}

// The datalogger's clock set back within a boot: its records after that carry new record
// sequences and are written, though their seconds were written before; a record sent again
// (the same record sequence of the same boot, whichever line it came on) is not, nor one
// of an earlier boot dated in a span written. A record crafted far ahead in the records'
// numbering keeps out no genuine record but those of its own second, even after the clock
// is set back again. A new boot that numbers its records on from the old one's is a
// stream of its own: its records after a clock set back are written too.
TEST_F(Genc, RecordsAfterTheClockWasSetBackAreWrittenAndResendsAreNot) {
  struct Step {
    uint32_t second, record, boot;
    bool written;
  };
  const Step steps[] = {
      {100, 1000, 1, true},
      {101, 1001, 1, true},
      {102, 1002, 1, true},
      {103, 1003, 1, true},
      {104, 1004, 1, true},
      {105, 1005, 1, true},
      {106, 1006, 1, true},
      {107, 1007, 1, true},
      {108, 1008, 1, true},
      {109, 1009, 1, true},  // set back 5 s:
      {105, 1010, 1, true},
      {106, 1011, 1, true},
      {107, 1012, 1, true},
      {103, 1003, 1, false},
      {107, 1007, 1, false},
      {106, 1011, 1, false},
      {108, 1013, 1, true},
      {109, 1014, 1, true},
      {110, 1015, 1, true},
      {111, 1016, 1, true},
      {104, 2000, 0, false},       // an earlier boot
      {112, 0x7fff0000, 1, true},  // crafted
      {112, 1017, 1, false},
      {113, 1018, 1, true},
      {114, 1019, 1, true},
      {115, 1020, 1, true},  // set back 2 s:
      {113, 1021, 1, true},
      {114, 1022, 1, true},
      {115, 1023, 1, true},
      {116, 1024, 1, true},
      {114, 1019, 1, false},
      {114, 1022, 1, false},
      // a reboot that numbers the records on, on the same line, then set back 2 s:
      {117, 1025, 2, true},
      {118, 1026, 2, true},
      {119, 1027, 2, true},
      {120, 1028, 2, true},
      {119, 1029, 2, true},
      {120, 1030, 2, true},
      {121, 1031, 2, true},
      {120, 1028, 2, false},
  };
  int value = 0;
  for (const Step &st : steps) {
    SCOPED_TRACE(std::to_string(st.second) + " record " + std::to_string(st.record));
    const Q330RecordMark mark{st.record, st.boot};
    ASSERT_EQ(put(record(st.second, {{0, 1, 1, ++value, 0, {}}}, &mark)), 0);
    std::vector<Chan> got = reap();
    ASSERT_EQ(got.size(), st.written ? 1u : 0u);
    if (st.written) {
      EXPECT_EQ(got[0].time, st.second + q_->epoch_2000);
      EXPECT_EQ(got[0].data, std::vector<int32_t>{value});
    }
  }
}

// The datalogger's clock set back 5 s within a boot, after the flush of a link restart or
// without one: the records it makes after the step are new records of the boot and pass
// the overlap trim of the flush, though dated before its last output; the records the
// link sends again after each flush are trimmed, before the step and after it. After a
// restart of the program (the spans of its run gone, the flush's time and mark taken
// from the state file) the same, also when the first record after the step was the last
// one written.
TEST_F(Genc, RecordsAfterTheClockWasSetBackPassTheOverlapTrimOfAFlush) {
  q_->params.trim_link_overlaps = 1;
  Q330Chan *c = &q_->params.data_chan[1][0];
  struct Row {
    uint32_t flush_after;  // the record after which the flush comes, or 0: none
    bool restart;          // the program restarts after the flush
  };
  for (const Row row : {Row{0, false}, Row{1009, false}, Row{1005, false}, Row{1000, false},
                        Row{1009, true}, Row{1005, true}, Row{1010, true}}) {
    SCOPED_TRACE((row.restart ? "restart after record " : "flush after record ") +
                 std::to_string(row.flush_after));
    std::fill(std::begin(c->written), std::end(c->written), Q330WrittenSpan{});
    c->first_output_time = c->last_output_time = c->last_link_time = 0;
    c->output_mark = c->link_mark = Q330ChanMark{};
    std::vector<int32_t> want, got;
    // Record `seq` of the boot at `second`, its value the record sequence.
    auto put_seq = [&](uint32_t second, uint32_t seq) {
      const Q330RecordMark mark{seq, 7};
      ASSERT_EQ(put(record(second, {{0, 1, 1, static_cast<int32_t>(seq), 0, {}}}, &mark)), 0);
      for (const Chan &ch : reap()) got.insert(got.end(), ch.data.begin(), ch.data.end());
    };
    // Records 1000-1009 at 100-109, then, the clock set back 5 s, 1010-1017 at 105-112.
    auto second_of = [](uint32_t seq) { return seq < 1010 ? seq - 900 : seq - 1010 + 105; };
    // A link restart: the flush, then the link sends again the records `first` to `last`.
    auto restart = [&](uint32_t first, uint32_t last) {
      q330_write_flush(q_);
      if (row.restart) {
        std::fill(std::begin(c->written), std::end(c->written), Q330WrittenSpan{});
        c->first_output_time = 0;
        c->last_output_time = c->last_link_time;
        c->output_mark = c->link_mark;
      }
      for (uint32_t seq = first; seq <= last; seq++) put_seq(second_of(seq), seq);
    };
    for (uint32_t seq = 1000; seq <= 1017; seq++) {
      put_seq(second_of(seq), seq);
      want.push_back(static_cast<int32_t>(seq));
      if (seq == row.flush_after) restart(1000, seq);
    }
    restart(1005, 1017);  // sent again across the step
    EXPECT_EQ(got, want);
  }
}

// Calibration from the site database: a channel found takes its calib; a lookup that fails
// gives calib 0 and segtype "V" with a complaint, not the values of the last good lookup.
TEST_F(Genc, CalibrationLookup) {
  SiteDb db;
  ASSERT_TRUE(db.ok());
  const double t = 100 + q_->epoch_2000;
  db.table("site", {{"AAA", "1999001", "-1", "1.0", "2.0", "0.1"}});
  db.table("sensor", {{"AAA", "BHZ", tt(t - 3600), "-1", "1"}});
  db.table("instrument", {{"1", "paz", "resp", "bhz.resp"}});
  db.table("calibration", {{"AAA", "BHZ", tt(t - 3600), "-1", "1.5", "2.0"}});
  Muldrin m;
  m.calib_stuff = pktchannelcalib_new(db.path.c_str(), 1, 0, 0);
  ASSERT_NE(m.calib_stuff, nullptr);
  q_->muldrin = &m;
  Q330Chan *c = &q_->params.data_chan[1][0];
  c->calibfromdb = 1;
  struct Row {
    const char *sta;
    double calib, calper;
    const char *segtype;
    bool complaint;
  } rows[] = {
      {"AAA", 1.5, 2.0, "paz", false},
      {"A\"B'C", 0, 0, "V", true},  // a name the lookup cannot quote
      {"AAA", 1.5, 2.0, "paz", false},
  };
  uint32_t second = 100;  // a second of its own for each, or it is written already
  for (const Row &r : rows) {
    SCOPED_TRACE(r.sta);
    ElogCapture log;
    strcpy(c->sta, r.sta);
    ASSERT_EQ(put(record(second++, {{0, 1, 1, 8, 0, {}}})), 0);
    reap();
    EXPECT_DOUBLE_EQ(c->calib, r.calib);
    EXPECT_DOUBLE_EQ(c->calper, r.calper);
    EXPECT_STREQ(c->segtype, r.segtype);
    EXPECT_EQ(log.contains("q330_genc_orbpkts: pktchannelcalib_new() error."), r.complaint)
        << log.text();
  }
  q_->muldrin = nullptr;
  pktchannelcalib_free(m.calib_stuff);
  m.calib_stuff = nullptr;
}

// A program started again learns from the ring what it wrote, whatever its state file says
// (killed outright, it wrote on after the last one, whose link time 101 the restart trims
// the overlap at): the records of channel BBB up to the newest in the ring are not written
// again, the next one is; a later record of the same boot dated earlier (the clock set
// back) is written when the ring's packet carries its record's mark, and told by time
// alone (dropped) from a packet without one; a record of another boot dated within what
// was written is dropped.
TEST_F(Genc, ARestartDoesNotWriteAgainWhatTheRingHolds) {
  struct Step {
    uint32_t second, record, boot;
    bool written_marked, written_unmarked;
  };
  const Step steps[] = {
      {101, 1101, 1, false, false}, {102, 1102, 1, false, false}, {98, 1104, 1, true, false},
      {103, 1103, 1, true, true},   {100, 7, 2, false, false},
  };
  tag_.orbname = path_.data();
  for (bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "the ring's packets with marks" : "the ring's packets without marks");
    Q330Chan *c = &q_->params.data_chan[1][0];
    auto afresh = [&] {
      std::fill(std::begin(c->written), std::end(c->written), Q330WrittenSpan{});
      c->first_output_time = c->last_output_time = c->last_link_time = 0;
      c->output_mark = c->link_mark = c->restart_floor = Q330ChanMark{};
    };
    afresh();
    // The first run, its records 100 to 102 in the ring.
    for (uint32_t second = 100; second <= 102; second++) {
      const Q330RecordMark mark{second + 1000, 1};
      ASSERT_EQ(put(record(second, {{0, 1, 1, static_cast<int32_t>(second), 0, {}}},
                           marked ? &mark : nullptr)),
                0);
    }
    ASSERT_EQ(reap().size(), 3u);
    // The next run: nothing of it in memory; a state file written at 101, before the
    // mark was kept.
    afresh();
    q_->params.trim_link_overlaps = 1;
    c->last_link_time = 101 + q_->epoch_2000;
    Tbl *sessions = newtbl(1);
    pushtbl(sessions, q_);
    EXPECT_EQ(muldrin_ringmark_seed(sessions), 1);  // BBB: AAA and EEE wrote nothing
    freetbl(sessions, nullptr);
    for (const Step &st : steps) {
      SCOPED_TRACE(st.second);
      const Q330RecordMark mark{st.record, st.boot};
      ASSERT_EQ(put(record(st.second, {{0, 1, 1, static_cast<int32_t>(st.second), 0, {}}},
                           marked ? &mark : nullptr)),
                0);
      EXPECT_EQ(reap().size(), (marked ? st.written_marked : st.written_unmarked) ? 1u : 0u);
    }
  }
  tag_.orbname = nullptr;
}

// The clock set back 10 s after record 1102 (dated 102): records 1103 and 1104 dated 93 and
// 94 are the ring's newest when the program is killed. What the restart delivers again of
// that boot up to 1104 (handed on and not confirmed, or sent again by the datalogger) was
// written, though 1101 and 1102 are dated after the newest packet; 1105 is new, and once
// it is written a record of the boot below it is told by the spans again.
TEST_F(Genc, ARestartAfterAClockSetBackDoesNotWriteAgainTheRecordsBeforeTheStep) {
  tag_.orbname = path_.data();
  put_marked({{100, 1100, 1, true},
              {101, 1101, 1, true},
              {102, 1102, 1, true},
              {93, 1103, 1, true},
              {94, 1104, 1, true}});
  restart_on_the_ring();
  put_marked({{101, 1101, 1, false},
              {102, 1102, 1, false},
              {93, 1103, 1, false},
              {94, 1104, 1, false},
              {95, 1105, 1, true},
              {96, 1106, 1, true}});
  tag_.orbname = nullptr;
}

// A boot the datalogger numbered afresh is no resend of the boot before, though its record
// numbers fall within reach below the restart floor: its records dated after what the ring
// holds are written; the boot before's own records below the floor are not.
TEST_F(Genc, ARenumberedBootIsNotHeldBelowTheRestartFloor) {
  tag_.orbname = path_.data();
  put_marked(
      {{100, 1100, 1, true}, {101, 1101, 1, true}, {102, 1102, 1, true}, {103, 1103, 1, true}});
  restart_on_the_ring();
  put_marked(
      {{102, 1102, 1, false}, {200, 1100, 2, true}, {201, 1101, 2, true}, {202, 1102, 2, true}});
  tag_.orbname = nullptr;
}

// A record whose samples went into a repackager's window counts as written (the session
// lets its packet copies go) only once the window's packet is in the ring, and the records
// after it wait for it, though theirs are out: the window's flush by the put of a record
// past its end, or by a link's flush request, lets them go.
TEST_F(Genc, ARecordCountsAsWrittenOnceItsWindowIsOut) {
  pdefs_[1].twin = 60;
  strcpy(pdefs_[1].suffix, "MGENC");
  auto write = [&](uint32_t second, bool windowed) {
    std::vector<Entry> entries = {{0, 0, 1, static_cast<int32_t>(second), 0, {}}};
    if (windowed) entries.push_back({0, 1, 1, static_cast<int32_t>(second), 0, {}});
    const std::vector<unsigned char> r = record(second, entries);
    void *copy = malloc(r.size());
    memcpy(copy, r.data(), r.size());
    q330_write(q_, Q330_OUT_DATA, copy, static_cast<int>(r.size()));
  };
  uint32_t written = 0, second = 100;
  for (; second < 300 && written == 0; second++) {
    write(second, true);
    written = q_->data_written.load();
    if (written == 0) {
      // Only AAA's one-record packets are out.
      std::vector<Chan> got = reap();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].sta, "AAA");
    }
  }
  // The record past the window's end flushed it: every record before that one is out.
  const uint32_t records = second - 100;
  EXPECT_EQ(written, records - 1);
  EXPECT_GE(records, 2u);
  std::vector<Chan> got = reap();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].sta, "BBB");
  EXPECT_EQ(got[0].data.size(), records - 1);
  // A record with no windowed samples waits behind the one in the window.
  write(second, false);
  EXPECT_EQ(q_->data_written.load(), records - 1);
  q330_write_flush(q_);
  EXPECT_EQ(q_->data_written.load(), records + 1);
  q330_repkt_free(pdefs_[1].rbuf);
  pdefs_[1].rbuf = nullptr;
}

}  // namespace
