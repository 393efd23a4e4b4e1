/*
 * Tests the packet codec. stuffPkt encodes a Packet holding waveform channels, a db row, a
 * parameter-file tree, stash text or log text into bytes, along with a source name and a time, and
 * unstuffPkt decodes such bytes back, reusing a Packet it is given. Round trips compare the
 * pkt_dump of the packet sent with the packet decoded. Hand-written byte images pin down the wire
 * layouts, and mutated or shortened copies of those images check that bad input is refused with a
 * registered reason and leaves no packet behind. Tests drain take_registered so that their checks
 * see only the messages their own calls registered.
 */
#include "packet/pkt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/elog.h"
#include "base/pf.h"
#include "base/tbl.h"
#include "pkt_dump.h"
#include "testkit/testkit.h"

namespace {

using Bytes = std::vector<uint8_t>;

const double T2024 = 1704067200.0;  // 2024-01-01 00:00:00 UTC

// Lets unique_ptr release packets through freePkt, which is the library's own release call for
// them.
struct PacketDeleter {
  void operator()(Packet *pkt) const { freePkt(pkt); }
};
using PacketPtr = std::unique_ptr<Packet, PacketDeleter>;

// The type comes from suffix2pkttype, which returns null for a suffix it does not know (see
// SuffixesAndTheirKinds).
PacketPtr make_packet(const char *suffix) {
  PacketPtr pkt(newPkt());
  pkt->pkttype = suffix2pkttype(suffix);
  return pkt;
}

// Appends a channel with its samples in a malloc'ed array, the way the programs fill them.
PktChannel *add_channel(Packet *pkt, const char *net, const char *sta, const char *chan,
                        const char *loc, double time, double samprate,
                        const std::vector<int32_t> &samples) {
  // The channel is filled as the waveform cases need it: a fixed calib and calper, and segtype "V"
  // unless a case overwrites it.
  PktChannel *ch = newPktChannel();
  strcpy(ch->net, net);
  strcpy(ch->sta, sta);
  strcpy(ch->chan, chan);
  strcpy(ch->loc, loc);
  strcpy(ch->segtype, "V");
  ch->time = time;
  ch->samprate = samprate;
  ch->calib = 0.5;
  ch->calper = 1.0;
  ch->nsamp = static_cast<int>(samples.size());
  // A channel without samples gets no buffer at all, which the "mgenc of one channel without
  // samples" case relies on.
  if (!samples.empty()) {
    // Three slots of headroom keep nsamp below datasz. The "nsamp above datasz" refusal pushes
    // nsamp to datasz + 1 to break that.
    ch->datasz = ch->nsamp + 3;
    ch->data = static_cast<int32_t *>(malloc(ch->datasz * sizeof(int32_t)));
    memcpy(ch->data, samples.data(), samples.size() * sizeof(int32_t));
  }
  // nchannels is set from the table length so the two agree; stuffPkt checks that they do.
  pushtbl(pkt->channels, ch);
  pkt->nchannels = static_cast<int>(maxtbl(pkt->channels));
  return ch;
}

// Holds what one stuffPkt call returned and wrote out; bytes is filled only when the result is 0.
struct Stuffed {
  int result;
  std::string srcname;
  double time;
  Bytes bytes;
};

// stuffPkt into a buffer that starts too small, so every call also grows it.
Stuffed stuff(Packet *pkt) {
  // The buffer starts at 4 bytes so stuffPkt has to grow it. The sentinels nbytes -5, srcname
  // "unchanged" and time -1 show which outputs the call actually wrote.
  char *buffer = static_cast<char *>(malloc(4));
  int bufsize = 4, nbytes = -5;
  char srcname[PKT_SRCNAME_SIZE] = "unchanged";
  double time = -1;
  Stuffed out;
  out.result = stuffPkt(pkt, srcname, &time, &buffer, &nbytes, &bufsize);
  out.srcname = srcname;
  out.time = time;
  if (out.result == 0) {
    // After growing, the buffer must hold at least the bytes that were written into it.
    EXPECT_GE(bufsize, nbytes);
    out.bytes.assign(buffer, buffer + nbytes);
  }
  // stuffPkt may have reallocated the buffer, so the pointer freed here is the final one it handed
  // back.
  free(buffer);
  return out;
}

// Decodes from a heap copy of exactly the given bytes, so a read past them is caught.
int unstuff(const Bytes &bytes, Packet **pkt, const char *srcname = "src") {
  std::unique_ptr<char[]> copy(new char[bytes.size()]);
  // The copy is skipped for empty input, where bytes.data() may be null.
  if (!bytes.empty()) memcpy(copy.get(), bytes.data(), bytes.size());
  return unstuffPkt(srcname, T2024, copy.get(), static_cast<int>(bytes.size()), pkt);
}

// Builds a log packet: an 8-byte header whose bytes 2 and 3 hold the total size high byte first,
// then the text and a zero byte. For "abc" that is 8 + 3 + 1 = 12 bytes, so the header starts 00
// 08 00 0C.
Bytes log_bytes(const std::string &text) {
  size_t size = 8 + text.size() + 1;
  Bytes b(size, 0);
  const uint8_t header[8] = {
      0, 8, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0x71, 0x6C, 0x71, 0x6C};
  memcpy(b.data(), header, sizeof header);
  if (!text.empty()) memcpy(b.data() + 8, text.data(), text.size());
  return b;
}

// Our header around a body.
Bytes framed(int kind, const Bytes &body, uint8_t version = 1) {
  Bytes b = {0x56, 0x50, version, static_cast<uint8_t>(kind)};
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(n >> shift));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes text_body(const std::string &text) { return Bytes(text.begin(), text.end()); }

// A GENC packet written out by hand from the documented layout: AZ_PFO_BHZ, segtype V,
// time 1.0, 40 sps, calib 0.5, calper 1.0, samples 0 1 -1 64 -65 (differences 0 1 -2 65
// -129, zigzagged 0 2 3 130 257) in sample coding 1 of format version 1, as earlier
// writers made it. `samples` replaces the coded samples and `nsamp` the count.
Bytes golden_genc(uint32_t nsamp = 5, Bytes samples = {0x00, 0x02, 0x03, 0x82, 0x01, 0x81, 0x02},
                  uint8_t coding = 1) {
  // After the layout byte, the channel count fills two bytes. Each code is a length byte followed
  // by its characters, and the four doubles are big-endian IEEE values.
  Bytes body = {0x01, 0x00, 0x01,  // GENC, one channel
                0x02, 'A',  'Z',  0x03, 'P', 'F', 'O', 0x03, 'B', 'H', 'Z',
                0x00,                                       // loc ""
                0x01, 'V',                                  // segtype
                0x3F, 0xF0, 0,    0,    0,   0,   0,   0,   // time 1.0
                0x40, 0x44, 0,    0,    0,   0,   0,   0,   // samprate 40.0
                0x3F, 0xE0, 0,    0,    0,   0,   0,   0,   // calib 0.5
                0x3F, 0xF0, 0,    0,    0,   0,   0,   0};  // calper 1.0
  // Next come nsamp in 4 bytes, the coding byte, the coded length in 4 bytes, and then the coded
  // samples themselves.
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<uint8_t>(nsamp >> shift));
  body.push_back(coding);
  uint32_t coded = static_cast<uint32_t>(samples.size());
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<uint8_t>(coded >> shift));
  body.insert(body.end(), samples.begin(), samples.end());
  // Coding 1 goes into a version 1 header and any other coding into version 2. The hostile case
  // "coding 2 in a version 1 packet" mutates only the coding byte so that the two disagree.
  return framed(Pkt_wf, body, coding == 1 ? 1 : 2);
}

// The same samples in sample coding 2 (format version 2), as stuffPkt writes them: the
// first sample 0 as it is, then one group of one block: the zigzagged differences 2 3 130
// 257 need 9 bits, so base width 6 and step 3; 16 values of 9 bits in 18 bytes.
const Bytes kBlockSamples = {0,    0,    0,    0,  // the first sample
                             0x06, 0x03,           // base width, steps
                             0x02, 0x06, 0x08, 0x0A, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Gives the same channel as golden_genc, but in coding 2 with a version 2 header.
Bytes golden_genc2(uint32_t nsamp = 5, Bytes samples = kBlockSamples) {
  return golden_genc(nsamp, std::move(samples), 2);
}

// Offsets into golden_genc().
enum {
  // G_LAYOUT is the first body byte, right after the 8-byte header.
  G_LAYOUT = 8,
  G_COUNT = 9,
  // The byte offsets follow from the codes: the net length is at 11 and "AZ" at 12–13, the sta
  // length at 14 and "PFO" at 15, the chan length at 18 and "BHZ" at 19, the loc length 0 at 22,
  // and the segtype length at 23 with "V" at 24.
  G_NETLEN = 11,
  G_NET = 12,
  G_STA = 15,
  G_CHAN = 19,
  G_SEGTYPE = 24,
  G_TIME = 25,
  G_RATE = 33,
  // The four doubles start at 25 and take 32 bytes, so nsamp begins at 57. The coding byte is at
  // 61, the coded length at 62–65, and the samples start at 66.
  G_NSAMP = 57,
  G_CODING = 61,
  G_CODED = 62,
  G_SAMPLES = 66,
};

// Writes v big-endian, the byte order of the header length and the count fields.
void put32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// ---------------------------------------------------------------------------------------
// Round trips

struct RoundTrip {
  const char *name;
  const char *suffix;
  // Fills the new packet with the contents for its kind before it is stuffed.
  std::function<void(Packet *)> fill;
  const char *srcname;
  double time;  // NAN: the packet time is the current time
  // The value unstuffPkt is expected to return, which is the packet kind.
  int kind;
};

// The table is built once and shared by the round-trip, trailing-byte and truncation tests.
const std::vector<RoundTrip> &round_trips() {
  static const std::vector<RoundTrip> cases = {
      {"genc with loc", "GENC",
       [](Packet *p) {
         // The jump to 1000000 puts one wide difference after several narrow ones.
         add_channel(p, "AZ", "PFO", "BHZ", "00", T2024 + 0.025, 40, {0, 1, -1, 64, -65, 1000000});
       },
       "AZ_PFO_BHZ_00/GENC", T2024 + 0.025, Pkt_wf},
      {"genc without loc, one sample", "GENC",
       [](Packet *p) { add_channel(p, "AZ", "PFO", "LHZ", "", T2024, 0.1, {-7}); },
       "AZ_PFO_LHZ/GENC", T2024, Pkt_wf},
      {"genc of extreme samples", "GENC",
       [](Packet *p) {
         // Moving between INT32_MIN and INT32_MAX gives differences that wrap around 32 bits.
         add_channel(p, "AZ", "PFO", "BHZ", "", T2024, 100,
                     {INT32_MIN, INT32_MAX, INT32_MIN, 0, -1, INT32_MAX, INT32_MAX, 1});
       },
       "AZ_PFO_BHZ/GENC", T2024, Pkt_wf},
      {"genc of the longest codes", "GENC",
       [](Packet *p) {
         // The net of 7 characters and the sta of 15 fill their 8- and 16-byte fields once the
         // terminator is counted.
         PktChannel *ch = add_channel(p, "ABCDEFG", "STATIONNAME1234", "CHANNELNAME1234", "LOCATIO",
                                      T2024, 1, {5, 6});
         strcpy(ch->segtype, "abc");
       },
       "ABCDEFG_STATIONNAME1234_CHANNELNAME1234_LOCATIO/GENC", T2024, Pkt_wf},
      {"mgenc of six channels, earliest time", "MGENC",
       [](Packet *p) {
         // The source name keeps net and sta and drops the channel codes. The packet time is the
         // earliest channel time: channel 3 at T2024 - 0.5.
         const char *chans[] = {"HHZ", "HHN", "HHE", "LHZ", "LHN", "LHE"};
         for (int i = 0; i < 6; i++) {
           std::vector<int32_t> s;
           // The values stay within -1000 .. 1000, and the channels hold 50 to 55 samples, so no
           // two are the same length.
           for (int k = 0; k < 50 + i; k++) s.push_back((k * 37 + i * 1000) % 2001 - 1000);
           add_channel(p, "XX", "STA1", chans[i], i < 3 ? "" : "10",
                       T2024 + (i == 3 ? -0.5 : 0.01 * i), 100, s);
         }
       },
       "XX_STA1/MGENC", T2024 - 0.5, Pkt_wf},
      {"mgenc of one channel without samples", "MGENC",
       [](Packet *p) { add_channel(p, "AZ", "PFO", "BHZ", "", 0, 0, {}); }, "AZ_PFO/MGENC", 0,
       Pkt_wf},
      {"mgenc with empty net and sta", "MGENC",
       [](Packet *p) {
         // An empty net and an empty sta still leave the '_' between them, giving "_/MGENC".
         add_channel(p, "", "", "BHZ", "", T2024, 20, {1, 2, 3});
       },
       "_/MGENC", T2024, Pkt_wf},
      {"db row", "db",
       [](Packet *p) { ASSERT_EQ(0, pkt_setdbrow(p, "wfdisc", "PFO  BHZ  1704067200.00000 -1")); },
       "/db/wfdisc", NAN, Pkt_db},
      {"db row, empty", "db", [](Packet *p) { ASSERT_EQ(0, pkt_setdbrow(p, "dlsite", "")); },
       "/db/dlsite", NAN, Pkt_db},
      {"pf tree", "pf",
       [](Packet *p) {
         // The nested &Arr and &Tbl check that structure survives the round trip, not just flat
         // keys.
         ASSERT_EQ(0, pfcompile("sn 0100000A12345678\npocc2 &Arr{\nq330_ip_address 10.0.0.2\n"
                                "data_port_number 1\n}\nlist &Tbl{\none\ntwo words\n}\n",
                                &p->pf));
       },
       "/pf", NAN, Pkt_pf},
      {"pf tree, empty", "pf", [](Packet *p) { p->pf = pfnew(PFFILE); }, "/pf", NAN, Pkt_pf},
      {"stash text", "stash",
       [](Packet *p) {
         p->string = strdup("model q330\nsn 0100000A12345678\nchannels &Tbl{\n}\n");
       },
       "/stash", NAN, Pkt_stash},
      {"log text", "log",
       [](Packet *p) { p->string = strdup("2024001 00:00:00.000: q1: acquisition started"); },
       "/log", NAN, Pkt_log},
      {"log text, empty", "log", [](Packet *p) { p->string = strdup(""); }, "/log", NAN, Pkt_log},
  };
  return cases;
}

// Each case is stuffed, its source name and time are checked, and then it is decoded. The dumps
// and the types must match, and nothing may be registered along the way.
TEST(PktRoundTrip, EveryKindComesBackWithItsSourceNameAndTime) {
  for (const RoundTrip &c : round_trips()) {
    SCOPED_TRACE(c.name);
    PacketPtr pkt = make_packet(c.suffix);
    c.fill(pkt.get());
    // before and after bracket the clock, for the kinds whose packet time is the current time.
    double before = clock_now();
    Stuffed s = stuff(pkt.get());
    double after = clock_now();
    ASSERT_EQ(0, s.result) << take_registered();
    EXPECT_EQ(c.srcname, s.srcname);
    if (std::isnan(c.time)) {
      EXPECT_GE(s.time, before);
      EXPECT_LE(s.time, after);
    } else {
      EXPECT_EQ(c.time, s.time);
    }
    Packet *back = nullptr;
    EXPECT_EQ(c.kind, unstuff(s.bytes, &back)) << take_registered();
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(pkt_dump(pkt.get()), pkt_dump(back));
    EXPECT_EQ(suffix2pkttype(c.suffix), back->pkttype);
    freePkt(back);
    // Successful round trips must not register any message.
    EXPECT_EQ("", take_registered());
  }
}

TEST(PktRoundTrip, BytesAfterThePacketAreIgnored) {
  // A writer may hand its whole buffer to the ring, longer than the packet in it.
  for (const RoundTrip &c : round_trips()) {
    SCOPED_TRACE(c.name);
    PacketPtr pkt = make_packet(c.suffix);
    c.fill(pkt.get());
    Stuffed s = stuff(pkt.get());
    ASSERT_EQ(0, s.result);
    const size_t packet_end = s.bytes.size();
    // Three extra bytes stand in for the tail of a writer's longer buffer.
    s.bytes.insert(s.bytes.end(), {0x00, 0xFF, 0x56});
    Packet *back = nullptr;
    EXPECT_EQ(c.kind, unstuff(s.bytes, &back)) << take_registered();
    EXPECT_EQ(pkt_dump(pkt.get()), pkt_dump(back));
    freePkt(back);
    // Where the bytes behind the packet begin, for a writer's own mark there.
    const auto *bytes = reinterpret_cast<const char *>(s.bytes.data());
    const int n = static_cast<int>(s.bytes.size());
    // pktBodyEnd knows only the layouts with a framed header. A log packet gives -1, and every
    // other kind gives the length before the extra bytes were appended.
    EXPECT_EQ(pktBodyEnd(bytes, n), c.kind == Pkt_log ? -1 : static_cast<int>(packet_end));
  }
}

// pktBodyEnd refuses what is not a packet of the layouts with a header, or is too short
// for its header or body.
TEST(PktWire, TheBodyEndOfBytesThatHoldNoneIsRefused) {
  const std::vector<std::vector<unsigned char>> cases = {
      {},
      {0x56, 0x50, 1, 1, 0, 0, 0},                 // shorter than the header
      {0x56, 0x51, 1, 1, 0, 0, 0, 0},              // another magic
      {0x56, 0x50, 1, 1, 0, 0, 0, 2, 0},           // a body past the bytes
      {0x56, 0x50, 1, 1, 0xFF, 0xFF, 0xFF, 0xFF},  // a body length past any size
  };
  for (const auto &c : cases)
    EXPECT_EQ(pktBodyEnd(reinterpret_cast<const char *>(c.data()), static_cast<int>(c.size())), -1);
  const std::vector<unsigned char> empty_body = {0x56, 0x50, 1, 1, 0, 0, 0, 0, 9};
  // A header giving body length 0 ends at byte 8, whatever follows it.
  EXPECT_EQ(pktBodyEnd(reinterpret_cast<const char *>(empty_body.data()), 9), 8);
}

TEST(PktWire, GencLayoutIsTheDocumentedOne) {
  PacketPtr pkt = make_packet("GENC");
  add_channel(pkt.get(), "AZ", "PFO", "BHZ", "", 1.0, 40, {0, 1, -1, 64, -65});
  Stuffed s = stuff(pkt.get());
  ASSERT_EQ(0, s.result);
  // The encoder writes coding 2 byte for byte as the hand-built image has it.
  EXPECT_EQ(golden_genc2(), s.bytes);
  // Both codings read back to the same samples.
  for (const Bytes &b : {golden_genc(), golden_genc2()}) {
    Packet *back = nullptr;
    ASSERT_EQ(Pkt_wf, unstuff(b, &back)) << take_registered();
    EXPECT_EQ(pkt_dump(pkt.get()), pkt_dump(back));
    freePkt(back);
  }
}

TEST(PktWire, LogPacketIsTheProgramsLayout) {
  // A 20-character text gives 29 bytes: 00 08 00 1D 71 6C 71 6C, the text, a zero byte.
  const std::string text = "abcdefghijklmnopqrst";
  PacketPtr pkt = make_packet("log");
  pkt->string = strdup(text.c_str());
  Stuffed s = stuff(pkt.get());
  ASSERT_EQ(0, s.result);
  ASSERT_EQ(29u, s.bytes.size());
  EXPECT_EQ(log_bytes(text), s.bytes);

  Packet *back = nullptr;
  // The hand-built bytes decode to the same text, independent of the encoder.
  ASSERT_EQ(Pkt_log, unstuff(log_bytes(text), &back));
  EXPECT_STREQ(text.c_str(), back->string);
  freePkt(back);
}

TEST(PktWire, StashFromTextMatchesStashFromPacket) {
  const char *text = "model q330\nsn 1\n";
  char *buffer = nullptr;
  int nbytes = 0, bufsize = 0;
  // The length passed in counts the zero byte (strlen + 1), but the framed body is the text
  // without it.
  ASSERT_EQ(0, stuffStashPkt(text, static_cast<int>(strlen(text)) + 1, &buffer, &nbytes, &bufsize));
  Bytes from_text(buffer, buffer + nbytes);
  free(buffer);
  EXPECT_EQ(framed(Pkt_stash, text_body(text)), from_text);
}

// Sample counts around the edges of blocks (16) and groups (64), and differences from
// none to the full 32 bits (wrapping around), read back as they were written.
TEST(PktWire, SamplesOfEveryWidthAndCountReadBack) {
  uint32_t seed = 99;
  // A fixed-seed linear congruential generator makes the samples repeat identically from run to
  // run.
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int bits : {0, 1, 4, 5, 13, 23, 31, 32}) {
    for (int n : {0, 1, 2, 15, 16, 17, 63, 64, 65, 66, 129, 1000}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(n) + " samples");
      std::vector<int32_t> samples;
      uint32_t v = next();
      for (int i = 0; i < n; i++) {
        // Shifting right by 32 - bits keeps the top bits of a random value. Width 32 is taken
        // whole, because a shift by 32 would be undefined, and width 0 gives constant samples.
        uint32_t step = bits == 32 ? next() : bits == 0 ? 0 : next() >> (32 - bits);
        if (i % 50 == 7) step = 0x80000000u;  // the widest difference, now and then
        // v wraps as an unsigned value and is cast back, so differences near 2^31 cross the int32
        // range.
        samples.push_back(static_cast<int32_t>(v += step));
      }
      PacketPtr pkt = make_packet("GENC");
      add_channel(pkt.get(), "AZ", "PFO", "BHZ", "", T2024, 100, samples);
      Stuffed s = stuff(pkt.get());
      ASSERT_EQ(0, s.result);
      Packet *back = nullptr;
      ASSERT_EQ(Pkt_wf, unstuff(s.bytes, &back)) << take_registered();
      EXPECT_EQ(pkt_dump(pkt.get()), pkt_dump(back));
      freePkt(back);
    }
  }
}

TEST(PktWire, DifferencesTakeTheWidthOfTheirBlock) {
  PacketPtr pkt = make_packet("GENC");
  std::vector<int32_t> samples;
  int32_t v = 123456;
  // Each difference (i * 7919) % 127 - 63 lies within -63 .. 63.
  for (int i = 0; i < 1000; i++) samples.push_back(v += (i * 7919) % 127 - 63);
  add_channel(pkt.get(), "AZ", "PFO", "BHZ", "", T2024, 100, samples);
  Stuffed s = stuff(pkt.get());
  ASSERT_EQ(0, s.result);
  // Header, layout and count, codes, fixed fields; the first sample in 4 bytes, then 999
  // differences of 7 bits (zigzagged, up to 126): 63 blocks of 14 bytes in 16 groups.
  EXPECT_EQ(8u + 3 + (5 + 2 + 3 + 3 + 0 + 1) + 32 + 9 + 4 + 16 * 2 + 63 * 14, s.bytes.size());
}

TEST(PktWire, SuffixesAndTheirKinds) {
  struct {
    const char *suffix;
    int kind;
  } known[] = {{"GENC", Pkt_wf}, {"MGENC", Pkt_wf}, {"db", Pkt_db},
               {"log", Pkt_log}, {"pf", Pkt_pf},    {"stash", Pkt_stash}};
  // Each known suffix maps to a type that carries that same suffix string and its kind.
  for (auto &k : known) {
    const PktType *type = suffix2pkttype(k.suffix);
    ASSERT_NE(nullptr, type) << k.suffix;
    EXPECT_STREQ(k.suffix, type->suffix);
    EXPECT_EQ(k.kind, type->kind);
  }
  // Lookup is case-sensitive, and each unknown suffix registers its own message.
  for (const char *bad : {"genc", "GENC2", "", "PF"}) {
    EXPECT_EQ(nullptr, suffix2pkttype(bad)) << bad;
    EXPECT_NE(std::string::npos, take_registered().find("suffix2pkttype: unknown packet suffix"));
  }
  // A null suffix gives null. Whatever it registered is then drained.
  EXPECT_EQ(nullptr, suffix2pkttype(nullptr));
  take_registered();
}

// ---------------------------------------------------------------------------------------
// Reuse of a packet by unstuffPkt

TEST(PktUnstuff, ReusesTheGivenPacketAndItsChannels) {
  PacketPtr six = make_packet("MGENC");
  for (int i = 0; i < 6; i++) add_channel(six.get(), "XX", "S", "HHZ", "", T2024, 100, {1, 2, 3});
  PacketPtr one = make_packet("GENC");
  add_channel(one.get(), "AZ", "PFO", "BHZ", "", T2024, 40, std::vector<int32_t>(500, 9));
  PacketPtr pf = make_packet("pf");
  ASSERT_EQ(0, pfcompile("a b\n", &pf->pf));

  // given is the object unstuffPkt should fill in place rather than replace.
  Packet *pkt = newPkt();
  Packet *given = pkt;
  ASSERT_EQ(Pkt_wf, unstuff(stuff(six.get()).bytes, &pkt));
  // The first decoded channel is remembered so the next decode can be shown to reuse the same
  // object.
  PktChannel *first = static_cast<PktChannel *>(gettbl(pkt->channels, 0));
  ASSERT_EQ(Pkt_wf, unstuff(stuff(one.get()).bytes, &pkt));
  EXPECT_EQ(given, pkt);
  EXPECT_EQ(1, pkt->nchannels);
  // The table keeps all six channel objects while nchannels drops to 1, so a later wide packet can
  // reuse them.
  EXPECT_EQ(6, maxtbl(pkt->channels));  // kept for the next packet
  EXPECT_EQ(first, gettbl(pkt->channels, 0));
  // The reused channel's buffer grew to take the 500 samples.
  EXPECT_GE(first->datasz, 500);
  EXPECT_EQ(pkt_dump(one.get()), pkt_dump(pkt));

  ASSERT_EQ(Pkt_pf, unstuff(stuff(pf.get()).bytes, &pkt));
  // A pf packet leaves nchannels at 0 in the reused packet.
  EXPECT_EQ(0, pkt->nchannels);
  EXPECT_EQ(pkt_dump(pf.get()), pkt_dump(pkt));

  // A failure leaves the given packet empty.
  EXPECT_EQ(-1, unstuff(Bytes{1, 2, 3}, &pkt));
  EXPECT_EQ(given, pkt);
  EXPECT_EQ(nullptr, pkt->pkttype);
  EXPECT_EQ(nullptr, pkt->pf);
  EXPECT_EQ(0, pkt->nchannels);
  freePkt(pkt);

  // A packet made by a failing call is freed.
  Packet *made = nullptr;
  // When the caller passed null, the packet the failed call made is not handed back.
  EXPECT_EQ(-1, unstuff(Bytes{1, 2, 3}, &made));
  EXPECT_EQ(nullptr, made);
  take_registered();
}

TEST(PktUnstuff, ProgramSizedChannelBuffersAreGrownNotOverrun) {
  // A channel the program allocated with fewer samples than the next packet holds.
  Packet *pkt = newPkt();
  PktChannel *ch = newPktChannel();
  // Two slots against the five samples of golden_genc force the decoder to grow this buffer.
  ch->data = static_cast<int32_t *>(malloc(2 * sizeof(int32_t)));
  ch->datasz = 2;
  pushtbl(pkt->channels, ch);
  Packet *p = pkt;
  ASSERT_EQ(Pkt_wf, unstuff(golden_genc(), &p));
  EXPECT_EQ(5, ch->nsamp);
  EXPECT_GE(ch->datasz, 5);
  // -65 is the last of the samples 0 1 -1 64 -65.
  EXPECT_EQ(-65, ch->data[4]);
  freePkt(pkt);
}

// ---------------------------------------------------------------------------------------
// Hostile and truncated input

struct Hostile {
  const char *name;
  Bytes bytes;
  const char *reason;
};

// Takes b by value, so the golden image stays untouched for the next case.
Bytes mutate(Bytes b, const std::function<void(Bytes &)> &change) {
  change(b);
  return b;
}

std::vector<Hostile> hostile_cases() {
  const Bytes g = golden_genc();
  // Writes a 64-bit pattern as two big-endian halves, for the NaN and infinity cases.
  auto f64 = [](Bytes &b, size_t at, uint64_t bits) {
    put32(b, at, static_cast<uint32_t>(bits >> 32));
    put32(b, at + 4, static_cast<uint32_t>(bits));
  };
  // Adding one byte and updating the header length makes the body consistent but leaves a byte
  // after the last channel.
  Bytes longer_body = g;
  longer_body.push_back(0);
  put32(longer_body, 4, static_cast<uint32_t>(longer_body.size() - 8));
  Bytes db_long(33, 't');
  // Table names of up to 31 characters are accepted (see TableNamesMustFitASourceName), so 32 is
  // one too many.
  db_long[0] = 32;  // a table name of 32 characters

  return {
      {"no bytes", {}, "not a packet of a known layout"},
      {"one byte", {0x56}, "not a packet of a known layout"},
      {"bad magic", mutate(g, [](Bytes &b) { b[1] = 0x51; }), "not a packet of a known layout"},
      {"header cut short", Bytes(g.begin(), g.begin() + 7), "truncated header"},
      {"version 3", mutate(g, [](Bytes &b) { b[2] = 3; }), "unknown packet format version"},
      {"unknown kind", mutate(g, [](Bytes &b) { b[3] = 9; }), "unknown packet kind"},
      {"log kind in our header", mutate(g, [](Bytes &b) { b[3] = Pkt_log; }),
       "unknown packet kind"},
      {"body longer than the bytes", mutate(g, [&](Bytes &b) { put32(b, 4, g.size() - 7); }),
       "truncated body"},
      {"body length 0xFFFFFFFF", mutate(g, [](Bytes &b) { put32(b, 4, 0xFFFFFFFF); }),
       "truncated body"},
      {"unknown layout", mutate(g, [](Bytes &b) { b[G_LAYOUT] = 3; }), "unknown waveform layout"},
      {"genc of two channels", mutate(g, [](Bytes &b) { b[G_COUNT + 1] = 2; }),
       "wrong number of channels"},
      {"mgenc of no channels",
       mutate(g,
              [](Bytes &b) {
                // Layout 2 with a count of 0 turns the golden image into an MGENC packet without
                // channels.
                b[G_LAYOUT] = 2;
                b[G_COUNT + 1] = 0;
              }),
       "wrong number of channels"},
      {"mgenc short of its channels",
       mutate(g,
              [](Bytes &b) {
                // A count of 0xFFFF asks for far more channels than the bytes hold.
                b[G_LAYOUT] = 2;
                b[G_COUNT] = 0xFF;
                b[G_COUNT + 1] = 0xFF;
              }),
       "truncated or bad channel code"},
      {"net as long as its field", mutate(g, [](Bytes &b) { b[G_NETLEN] = 8; }),
       "truncated or bad channel code"},
      {"net with '_'", mutate(g, [](Bytes &b) { b[G_NET] = '_'; }), "bad channel code"},
      {"sta with '/'", mutate(g, [](Bytes &b) { b[G_STA] = '/'; }), "bad channel code"},
      {"chan with a control character", mutate(g, [](Bytes &b) { b[G_CHAN] = 0x1B; }),
       "bad channel code"},
      {"segtype with a zero byte", mutate(g, [](Bytes &b) { b[G_SEGTYPE] = 0; }),
       "bad channel code"},
      {"time NaN", mutate(g, [&](Bytes &b) { f64(b, G_TIME, 0x7FF8000000000000ull); }),
       "not finite"},
      {"samprate infinite", mutate(g, [&](Bytes &b) { f64(b, G_RATE, 0x7FF0000000000000ull); }),
       "not finite"},
      {"more samples than coded bytes", mutate(g, [](Bytes &b) { put32(b, G_NSAMP, 8); }),
       "more samples than coded bytes"},
      {"nsamp 0xFFFFFFFF", mutate(g, [](Bytes &b) { put32(b, G_NSAMP, 0xFFFFFFFF); }),
       "more samples than coded bytes"},
      {"fewer samples than coded", mutate(g, [](Bytes &b) { put32(b, G_NSAMP, 4); }),
       "do not match the sample count"},
      {"coded length past the body", mutate(g, [](Bytes &b) { put32(b, G_CODED, 8); }),
       "truncated channel samples"},
      {"coded length 0xFFFFFFFF", mutate(g, [](Bytes &b) { put32(b, G_CODED, 0xFFFFFFFF); }),
       "truncated channel samples"},
      {"coding 2 in a version 1 packet", mutate(g, [](Bytes &b) { b[G_CODING] = 2; }),
       "unknown sample coding"},
      {"unknown sample coding", mutate(golden_genc2(), [](Bytes &b) { b[G_CODING] = 3; }),
       "unknown sample coding"},
      {"blocks: base width 33", golden_genc2(5, mutate(kBlockSamples, [](Bytes &b) { b[4] = 33; })),
       "do not match the sample count"},
      {"blocks: width over 32",
       golden_genc2(5,
                    [] {
                      // Base width 31 plus a step of 2 gives 33 bits. 16 values of 33 bits take 66
                      // bytes, added as zeros so that only the width is wrong.
                      Bytes b = {0, 0, 0, 0, 31, 0x02};
                      b.resize(b.size() + 2 * 33, 0);
                      return b;
                    }()),
       "do not match the sample count"},
      {"blocks: steps for a block the group lacks",
       golden_genc2(5, mutate(kBlockSamples, [](Bytes &b) { b[5] = 0x07; })),
       "do not match the sample count"},
      {"blocks: a block cut short",
       golden_genc2(5, Bytes(kBlockSamples.begin(), kBlockSamples.end() - 1)),
       "do not match the sample count"},
      {"blocks: bytes after the last group",
       golden_genc2(5, mutate(kBlockSamples, [](Bytes &b) { b.push_back(0); })),
       "do not match the sample count"},
      {"blocks: the first sample cut short", golden_genc2(1, {0, 0, 0}),
       "more samples than coded bytes"},
      {"blocks: more samples than the bytes can hold", golden_genc2(1000, kBlockSamples),
       "more samples than coded bytes"},
      {"blocks: samples past the groups", golden_genc2(20, kBlockSamples),
       "do not match the sample count"},
      {"varint running off the end", mutate(g, [](Bytes &b) { b.back() = 0x82; }),
       "do not match the sample count"},
      {"varint of six bytes", golden_genc(1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       "do not match the sample count"},
      {"varint over 32 bits", golden_genc(1, {0x80, 0x80, 0x80, 0x80, 0x10}),
       "do not match the sample count"},
      {"bytes after the last channel", longer_body, "left over"},
      {"db table name empty", framed(Pkt_db, {0, 'r'}), "bad db table name"},
      {"db table name too long", framed(Pkt_db, db_long), "bad db table name"},
      {"db table name with a blank", framed(Pkt_db, {3, 'a', ' ', 'b'}), "bad db table name"},
      {"db table name cut short", framed(Pkt_db, {10, 'w', 'f'}), "bad db table name"},
      {"db row with a zero byte", framed(Pkt_db, {1, 'w', 'r', 0, 'w'}), "zero byte"},
      {"pf text with a zero byte", framed(Pkt_pf, {'a', ' ', 0}), "zero byte"},
      {"pf text that does not read", framed(Pkt_pf, text_body("a &Arr{\nb c\n")), "does not read"},
      {"stash text with a zero byte", framed(Pkt_stash, {'x', 0, 'y'}), "zero byte"},
      {"log size below its header", mutate(log_bytes("abc"), [](Bytes &b) { b[3] = 8; }),
       "truncated log packet"},
      {"log size past the bytes", mutate(log_bytes("abc"), [](Bytes &b) { b[3] = 13; }),
       "truncated log packet"},
      {"log size 0xFFFF", mutate(log_bytes("abc"), [](Bytes &b) { b[2] = b[3] = 0xFF; }),
       "truncated log packet"},
      {"log without its zero byte", mutate(log_bytes("abc"), [](Bytes &b) { b.back() = 'd'; }),
       "without its zero byte"},
      {"log with an inner zero byte", mutate(log_bytes("abc"), [](Bytes &b) { b[9] = 0; }),
       "zero byte"},
      {"log header size 9", mutate(log_bytes("abc"), [](Bytes &b) { b[1] = 9; }),
       "not a packet of a known layout"},
      {"log header cut short", Bytes{0, 8, 0, 9, 0x71, 0x6C, 0x71},
       "not a packet of a known layout"},
  };
}

// Every hostile image must give -1, leave pkt null, and register a message with the source-name
// prefix and its reason.
TEST(PktUnstuff, HostileBytesAreRefusedWithTheReason) {
  for (const Hostile &c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    Packet *pkt = nullptr;
    EXPECT_EQ(-1, unstuff(c.bytes, &pkt, "AZ_PFO/GENC"));
    EXPECT_EQ(nullptr, pkt);
    std::string reg = take_registered();
    EXPECT_NE(std::string::npos, reg.find("unstuffPkt: AZ_PFO/GENC: ")) << reg;
    EXPECT_NE(std::string::npos, reg.find(c.reason)) << reg;
  }
}

// Every proper prefix, down to the empty one, of each hand-built and round-trip image must be
// refused.
TEST(PktUnstuff, EveryTruncationIsRefused) {
  std::vector<Bytes> whole = {golden_genc(), log_bytes("a log line")};
  for (const RoundTrip &c : round_trips()) {
    PacketPtr pkt = make_packet(c.suffix);
    c.fill(pkt.get());
    whole.push_back(stuff(pkt.get()).bytes);
  }
  for (const Bytes &b : whole) {
    for (size_t n = 0; n < b.size(); n++) {
      Packet *pkt = nullptr;
      EXPECT_EQ(-1, unstuff(Bytes(b.begin(), b.begin() + n), &pkt))
          << "cut to " << n << " of " << b.size();
      // freePkt is reached with whatever the call left in pkt, null when the refusal worked.
      freePkt(pkt);
    }
  }
  take_registered();
}

// A null byte pointer, a negative length and a null packet pointer are each refused.
TEST(PktUnstuff, MissingArgumentsAreRefused) {
  Packet *pkt = nullptr;
  char byte = 0;
  EXPECT_EQ(-1, unstuffPkt("src", 0, nullptr, 1, &pkt));
  EXPECT_EQ(-1, unstuffPkt("src", 0, &byte, -1, &pkt));
  EXPECT_EQ(-1, unstuffPkt("src", 0, &byte, 1, nullptr));
  EXPECT_EQ(nullptr, pkt);
  // Only the "no packet bytes" reason is checked for; the other messages are drained together with
  // it.
  EXPECT_NE(std::string::npos, take_registered().find("unstuffPkt: src: no packet bytes"));
}

// ---------------------------------------------------------------------------------------
// What stuffPkt refuses

struct Refusal {
  const char *name;
  const char *suffix;
  std::function<void(Packet *)> change;  // applied to a packet holding one good channel
  const char *message;
};

// A refusal must leave all four outputs as they were, and its message must start with "stuffPkt:
// ".
TEST(PktStuff, BadPacketsAreRefusedWithoutTouchingTheOutputs) {
  const std::vector<Refusal> cases = {
      {"no type", "GENC", [](Packet *p) { p->pkttype = nullptr; }, "has no type"},
      {"genc of two channels", "GENC",
       [](Packet *p) { add_channel(p, "AZ", "PFO", "BHN", "", T2024, 40, {1}); },
       "a GENC packet can't hold 2 channels"},
      {"mgenc of no channels", "MGENC", [](Packet *p) { p->nchannels = 0; },
       "a MGENC packet can't hold 0 channels"},
      {"nchannels past the list", "MGENC", [](Packet *p) { p->nchannels = 2; },
       "nchannels is 2 but the packet has 1 channels"},
      {"missing channel", "GENC",
       [](Packet *p) {
         // Freeing the channel and setting its slot to null leaves a hole in the table while
         // nchannels stays 1.
         freePktChannel(static_cast<PktChannel *>(gettbl(p->channels, 0)));
         settbl(p->channels, 0, nullptr);
       },
       "channel 0 is missing"},
      {"net unterminated", "GENC",
       [](Packet *p) {
         // Filling all PKT_NET_SIZE bytes leaves no terminator within the field.
         memset(static_cast<PktChannel *>(gettbl(p->channels, 0))->net, 'A', PKT_NET_SIZE);
       },
       "net is not terminated within 8 bytes"},
      {"sta unterminated", "GENC",
       [](Packet *p) {
         memset(static_cast<PktChannel *>(gettbl(p->channels, 0))->sta, 'S', PKT_STA_SIZE);
       },
       "sta is not terminated within 16 bytes"},
      {"sta with '_'", "GENC",
       [](Packet *p) { strcpy(static_cast<PktChannel *>(gettbl(p->channels, 0))->sta, "P_O"); },
       "sta 'P_O' holds"},
      {"chan with a blank", "GENC",
       [](Packet *p) { strcpy(static_cast<PktChannel *>(gettbl(p->channels, 0))->chan, "B Z"); },
       "chan 'B Z' holds"},
      {"loc with '/'", "GENC",
       [](Packet *p) { strcpy(static_cast<PktChannel *>(gettbl(p->channels, 0))->loc, "0/"); },
       "loc '0/' holds"},
      {"segtype with a control character", "GENC",
       [](Packet *p) { strcpy(static_cast<PktChannel *>(gettbl(p->channels, 0))->segtype, "\t"); },
       "segtype"},
      {"nsamp above datasz", "GENC",
       [](Packet *p) {
         PktChannel *ch = static_cast<PktChannel *>(gettbl(p->channels, 0));
         // One past datasz, the smallest nsamp that is out of range.
         ch->nsamp = ch->datasz + 1;
       },
       "outside 0 .. datasz"},
      {"negative nsamp", "GENC",
       [](Packet *p) { static_cast<PktChannel *>(gettbl(p->channels, 0))->nsamp = -1; },
       "nsamp -1 is outside"},
      {"samples without data", "GENC",
       [](Packet *p) {
         PktChannel *ch = static_cast<PktChannel *>(gettbl(p->channels, 0));
         // The buffer goes away while nsamp stays 2.
         free(ch->data);
         ch->data = nullptr;
       },
       "but no data"},
      {"time NaN", "GENC",
       [](Packet *p) { static_cast<PktChannel *>(gettbl(p->channels, 0))->time = NAN; },
       "time is not a finite number"},
      {"calper infinite", "GENC",
       [](Packet *p) { static_cast<PktChannel *>(gettbl(p->channels, 0))->calper = INFINITY; },
       "calper is not a finite number"},
      {"db without a row", "db", [](Packet *p) { p->db.table = strdup("wfdisc"); },
       "without a table name or row"},
      {"db table name with a blank", "db",
       [](Packet *p) {
         p->db.table = strdup("wf disc");
         p->db.row = strdup("row");
       },
       "bad db table name 'wf disc'"},
      {"pf without a tree", "pf", [](Packet *) {}, "without a parameter-file tree"},
      {"pf of a text node", "pf", [](Packet *p) { p->pf = pfnew(PFSTRING); },
       "without a parameter-file tree"},
      {"log without a text", "log", [](Packet *) {}, "log packet without a text"},
      {"log text too long", "log",
       [](Packet *p) { p->string = strdup(std::string(PKT_LOG_TEXT_MAX + 1, 'x').c_str()); },
       "a log text of 65527 characters is longer than 65526"},
      {"stash without a text", "stash", [](Packet *) {}, "stash packet without a text"},
  };
  for (const Refusal &c : cases) {
    SCOPED_TRACE(c.name);
    PacketPtr pkt = make_packet(c.suffix);
    // Waveform kinds get one good channel before the change. Other kinds start empty, so their
    // change alone decides the refusal.
    if (pkt->pkttype->kind == Pkt_wf)
      add_channel(pkt.get(), "AZ", "PFO", "BHZ", "", T2024, 40, {1, 2});
    c.change(pkt.get());
    char *buffer = nullptr;
    int nbytes = -5, bufsize = 0;
    char srcname[PKT_SRCNAME_SIZE] = "unchanged";
    double time = -1;
    EXPECT_EQ(-1, stuffPkt(pkt.get(), srcname, &time, &buffer, &nbytes, &bufsize));
    EXPECT_EQ(nullptr, buffer);
    EXPECT_EQ(-5, nbytes);
    EXPECT_STREQ("unchanged", srcname);
    EXPECT_EQ(-1, time);
    std::string reg = take_registered();
    // Position 0 means the message starts with the function name.
    EXPECT_EQ(0u, reg.find("stuffPkt: ")) << reg;
    EXPECT_NE(std::string::npos, reg.find(c.message)) << reg;
  }
}

TEST(PktStuff, APacketOverTheIntRangeIsRefusedBeforeItsSamplesAreRead) {
  PacketPtr pkt = make_packet("GENC");
  PktChannel *ch = add_channel(pkt.get(), "AZ", "PFO", "BHZ", "", T2024, 40, {1});
  int32_t *real = ch->data;
  int32_t one = 1;
  // 600000000 samples at up to 4 bytes each is about 2.4e9 bytes, past INT_MAX (2147483647). The
  // refusal must come from that estimate before data, which holds one sample, is read.
  ch->data = &one;                     // far fewer samples than claimed: reading them would overrun
  ch->nsamp = ch->datasz = 600000000;  // at most 4 bytes each and a little
  char *buffer = nullptr;
  int nbytes = 0, bufsize = 0;
  // Null srcname and time pointers are passed, since only the size check matters here.
  EXPECT_EQ(-1, stuffPkt(pkt.get(), nullptr, nullptr, &buffer, &nbytes, &bufsize));
  EXPECT_EQ(nullptr, buffer);
  EXPECT_NE(std::string::npos, take_registered().find("stuffPkt: the packet would be longer than"));
  // The malloc'ed buffer is restored so the packet is freed with the array it owns.
  ch->data = real;
}

// The length must count the final zero, and no zero may come before it. "ab\0c" with length 5 has
// one at index 2.
TEST(PktStuff, StashTextMustEndInItsOnlyZeroByte) {
  struct {
    const char *name;
    const char *text;
    int length;
  } cases[] = {
      {"no text", nullptr, 1},        {"length 0", "", 0},
      {"negative length", "abc", -3}, {"length without the zero", "abc", 3},
      {"inner zero", "ab\0c", 5},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    char *buffer = nullptr;
    int nbytes = -5, bufsize = 0;
    EXPECT_EQ(-1, stuffStashPkt(c.text, c.length, &buffer, &nbytes, &bufsize));
    EXPECT_EQ(nullptr, buffer);
    EXPECT_EQ(-5, nbytes);
    // Each refusal registers a message starting with the function name and leaves the outputs
    // untouched.
    EXPECT_EQ(0u, take_registered().find("stuffStashPkt: "));
  }
}

TEST(PktStuff, ABufferIsGrownButNeverShrunk) {
  PacketPtr big = make_packet("GENC");
  add_channel(big.get(), "AZ", "PFO", "BHZ", "", T2024, 40, std::vector<int32_t>(1000, 1));
  PacketPtr small = make_packet("GENC");
  add_channel(small.get(), "AZ", "PFO", "BHZ", "", T2024, 40, {1});
  char *buffer = nullptr;
  int nbytes = 0, bufsize = 0;
  // The buffer starts null with bufsize 0, so the first call allocates it.
  ASSERT_EQ(0, stuffPkt(big.get(), nullptr, nullptr, &buffer, &nbytes, &bufsize));
  int grown = bufsize;
  EXPECT_GE(grown, nbytes);
  ASSERT_EQ(0, stuffPkt(small.get(), nullptr, nullptr, &buffer, &nbytes, &bufsize));
  // The smaller packet leaves bufsize where the big one put it.
  EXPECT_EQ(grown, bufsize);
  EXPECT_LT(nbytes, grown);
  free(buffer);
}

TEST(PktDbRow, TableNamesMustFitASourceName) {
  PacketPtr pkt = make_packet("db");
  // Names of up to 31 characters made of letters, digits, '.', '-' and '_' are accepted.
  for (const char *good : {"wfdisc", "site.x-1_a", "abcdefghijklmnopqrstuvwxyz01234"}) {
    EXPECT_EQ(0, pkt_setdbrow(pkt.get(), good, "row")) << good;
    EXPECT_STREQ(good, pkt->db.table);
  }
  // Empty names, 32 characters, a blank, '/' and a tab are each refused with the same message
  // prefix.
  for (const char *bad : {"", "abcdefghijklmnopqrstuvwxyz012345", "wf disc", "a/b", "tab\t"}) {
    EXPECT_EQ(-1, pkt_setdbrow(pkt.get(), bad, "row")) << bad;
    EXPECT_EQ(0u, take_registered().find("pkt_setdbrow: bad table name")) << bad;
  }
  EXPECT_EQ(-1, pkt_setdbrow(pkt.get(), "wfdisc", nullptr));
  EXPECT_EQ(-1, pkt_setdbrow(nullptr, "wfdisc", "row"));
  // The failed calls leave the table name the last good call set.
  EXPECT_STREQ("abcdefghijklmnopqrstuvwxyz01234", pkt->db.table);  // failures change nothing
  take_registered();
}

// ---------------------------------------------------------------------------------------
// Descriptions

std::string describe(const Bytes &bytes, const char *srcname, int verbose) {
  // pkt_describe returns malloc'ed text, which is copied and freed here.
  char *text = pkt_describe(srcname, T2024, reinterpret_cast<const char *>(bytes.data()),
                            static_cast<int>(bytes.size()), verbose);
  std::string out = text;
  free(text);
  return out;
}

// Verbose 0 gives one summary line. Verbose 1 adds a channel line and the samples ten per line, so
// 12 samples give a line of 10 and a line of 2.
TEST(PktDescribe, OneLineAndVerbose) {
  PacketPtr genc = make_packet("GENC");
  std::vector<int32_t> twelve = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -11, 12};
  add_channel(genc.get(), "AZ", "PFO", "BHZ", "00", T2024, 40, twelve);
  Bytes g = stuff(genc.get()).bytes;
  std::string n = std::to_string(g.size());
  EXPECT_EQ("AZ_PFO_BHZ_00/GENC 2024-01-01 00:00:00.000 " + n +
                " bytes GENC: 1 channel, 12 samples, AZ_PFO_BHZ_00 at 40 sps\n",
            describe(g, "AZ_PFO_BHZ_00/GENC", 0));
  EXPECT_EQ("AZ_PFO_BHZ_00/GENC 2024-01-01 00:00:00.000 " + n +
                " bytes GENC: 1 channel, 12 samples, AZ_PFO_BHZ_00 at 40 sps\n"
                "  AZ_PFO_BHZ_00 segtype 'V' time 2024-01-01 00:00:00.000 samprate 40 calib 0.5 "
                "calper 1 nsamp 12\n"
                "    1 2 3 4 5 6 7 8 9 10\n"
                "    -11 12\n",
            describe(g, "AZ_PFO_BHZ_00/GENC", 1));

  PacketPtr pf = make_packet("pf");
  ASSERT_EQ(0, pfcompile("a 1\nb 2\n", &pf->pf));
  Bytes p = stuff(pf.get()).bytes;
  // At verbose 1 a pf packet lists its keys after the count.
  EXPECT_EQ("q1/pf/st 2024-01-01 00:00:00.000 " + std::to_string(p.size()) +
                " bytes pf: 2 keys\na 1\nb 2\n",
            describe(p, "q1/pf/st", 1));

  // Control characters from the wire never reach the terminal.
  EXPECT_EQ("q1/log 2024-01-01 00:00:00.000 23 bytes log: boot.[2Jdone ...\n",
            describe(log_bytes("boot\x1b[2Jdone\nx"), "q1/log", 0));
}

TEST(PktDescribe, UndecodableBytesGiveTheReasonAndRegisterNothing) {
  // The earlier message and the mark show that describing bytes it can't decode adds nothing to
  // the register.
  elog_log(0, "earlier message\n");
  int mark = elog_mark();
  EXPECT_EQ("x/GENC 2024-01-01 00:00:00.000 3 bytes undecodable: not a packet of a known layout\n",
            describe(Bytes{1, 2, 3}, "x/GENC", 1));
  // The reason of the function that refused the text comes along.
  std::string pf = describe(framed(Pkt_pf, text_body("a &Arr{\n")), "x/pf", 0);
  // The reason from the pf compile comes along in parentheses after the describer's own words.
  EXPECT_EQ(0u, pf.find("x/pf 2024-01-01 00:00:00.000 16 bytes undecodable: the parameter-file "
                        "text does not read (pf"))
      << pf;
  // The description stays on one line, even with the compile reason inside it.
  EXPECT_EQ(1, std::count(pf.begin(), pf.end(), '\n')) << pf;
  EXPECT_EQ(mark, elog_mark());
  // Only the message logged before the mark is left in the register.
  EXPECT_EQ("earlier message\n", take_registered());
}

}  // namespace
