// The data port: the reorder window, the acknowledgement bitmap, the read loop against a
// scripted datalogger on a loopback socket (acknowledgements by count and time-out,
// stop_acks, DT_OPEN again after silence, short and undecodable packets, open refusals)
// and the busy consumer. Whole streams from the simulator: data_stream_mt_test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/pf.h"
#include "data_fixture.h"
#include "pwb.h"
#include "q330_data.h"
#include "q330_dblk.h"
#include "q330_fixture.h"
#include "q330_journal.h"
#include "q330_qdp.h"
#include "q330_state.h"
#include "q330pkt.h"
#include "q330sim.h"
#include "q330sim_data.h"
#include "testkit/testkit.h"

namespace {

uint32_t be32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
uint16_t be16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// ---- Window ---------------------------------------------------------------------------------

std::vector<unsigned char> bytes(int n, int fill) {
  return std::vector<unsigned char>(static_cast<size_t>(n), static_cast<unsigned char>(fill));
}

TEST(Pwb, PushResults) {
  struct Row {
    const char *what;
    unsigned bottom;
    int size;
    unsigned sequence;
    int nbytes;
    int want;
  };
  const Row rows[] = {
      {"first slot", 100, 8, 100, 10, PWB_STORED},
      {"last slot", 100, 8, 107, 10, PWB_STORED},
      {"one past the window", 100, 8, 108, 10, PWB_AHEAD},
      {"size + 10 ahead", 100, 8, 118, 10, PWB_AHEAD},
      {"size + 40000 behind", 100, 8, 40108, 10, PWB_BEHIND},
      {"one behind", 100, 8, 99, 10, PWB_BEHIND},
      {"across the wrap: 1 from 65534", 65534, 8, 1, 10, PWB_STORED},
      {"across the wrap: 65533 behind", 65534, 8, 65533, 10, PWB_BEHIND},
      {"full slot", 100, 8, 100, 720, PWB_STORED},
      {"larger than a slot", 100, 8, 101, 721, PWB_TOOBIG},
      {"empty packet refused", 100, 8, 101, 0, -1},
  };
  for (const Row &r : rows) {
    PWB *w = nullptr;
    ASSERT_EQ(packet_window_buffer_new(&w, r.size, r.bottom, 720), 0);
    auto pkt = bytes(r.nbytes > 0 ? r.nbytes : 1, 7);
    EXPECT_EQ(packet_window_buffer_push(w, 0, r.sequence, pkt.data(), r.nbytes), r.want) << r.what;
    EXPECT_EQ(packet_window_buffer_in_buffer(w, r.sequence), r.want == PWB_STORED ? 1 : 0)
        << r.what;
    if (r.want == PWB_STORED) {
      EXPECT_EQ(packet_window_buffer_push(w, 0, r.sequence, pkt.data(), r.nbytes), PWB_HELD)
          << r.what;
    }
    packet_window_buffer_free(w);
  }
  PWB *w = nullptr;
  EXPECT_EQ(packet_window_buffer_new(&w, 0, 1, 720), -1);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(packet_window_buffer_free(nullptr), 0);
}

TEST(Pwb, PopSlidesAndCounts) {
  PWB *w = nullptr;
  ASSERT_EQ(packet_window_buffer_new(&w, 4, 65534, 720), 0);
  int cmd = -1, n = 720;
  uint16_t seq = 0;
  std::vector<unsigned char> out(720);
  EXPECT_EQ(packet_window_buffer_pop(w, &cmd, &seq, out.data(), &n), PWB_EMPTY);
  // 65535 and 0 held, 65534 missing: one hole under a stack of three.
  for (unsigned s : {65535u, 0u}) {
    auto p = bytes(5, static_cast<int>(s & 0xFF));
    ASSERT_EQ(packet_window_buffer_push(w, 6, s, p.data(), 5), PWB_STORED);
  }
  int minseq = 0, stack = 0, holes = 0;
  packet_window_buffer_counts(w, &minseq, &stack, &holes);
  EXPECT_EQ(minseq, 65534);
  EXPECT_EQ(stack, 3);
  EXPECT_EQ(holes, 1);
  auto p = bytes(9, 0x34);
  ASSERT_EQ(packet_window_buffer_push(w, 0, 65534, p.data(), 9), PWB_STORED);
  n = 8;
  EXPECT_EQ(packet_window_buffer_pop(w, &cmd, &seq, out.data(), &n), PWB_NOROOM);
  // Pop in order across the wrap; a packet stored in the upper half before the slide
  // (sequence 2, stored while the window started at 65535) comes out after it.
  std::vector<uint16_t> got;
  for (int i = 0; i < 3; i++) {
    n = 720;
    ASSERT_EQ(packet_window_buffer_pop(w, &cmd, &seq, out.data(), &n), PWB_POPPED);
    got.push_back(seq);
    if (i == 0) {
      EXPECT_EQ(n, 9);
      EXPECT_EQ(cmd, 0);
      auto q = bytes(3, 0x22);
      ASSERT_EQ(packet_window_buffer_push(w, 0, 2, q.data(), 3), PWB_STORED);
    }
  }
  EXPECT_EQ(got, (std::vector<uint16_t>{65534, 65535, 0}));
  EXPECT_EQ(w->offset, 3);
  auto q = bytes(4, 0x11);
  ASSERT_EQ(packet_window_buffer_push(w, 0, 1, q.data(), 4), PWB_STORED);
  n = 720;
  ASSERT_EQ(packet_window_buffer_pop(w, &cmd, &seq, out.data(), &n), PWB_POPPED);  // 4th pop
  EXPECT_EQ(seq, 1);
  EXPECT_EQ(w->offset, 0);  // the upper half moved down
  EXPECT_EQ(w->bottom, 2);
  n = 720;
  ASSERT_EQ(packet_window_buffer_pop(w, &cmd, &seq, out.data(), &n), PWB_POPPED);
  EXPECT_EQ(seq, 2);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(out[0], 0x22);
  EXPECT_EQ(packet_window_buffer_pop(w, &cmd, &seq, out.data(), &n), PWB_EMPTY);
  packet_window_buffer_free(w);
}

TEST(Pwb, ShuffledArrivalsComeOutOnceInOrder) {
  std::mt19937 rng(11);
  for (int size : {1, 3, 8, 128}) {
    PWB *w = nullptr;
    ASSERT_EQ(packet_window_buffer_new(&w, size, 65000, 720), 0);
    unsigned next_out = 65000;
    std::vector<unsigned> pending;
    for (unsigned s = 65000; s < 65000 + 3000; s++) pending.push_back(s & 0xFFFF);
    std::vector<unsigned> out;
    // Arrivals drawn from the next 2 x size sequences, with repeats, until all are out.
    size_t head = 0;
    while (head < pending.size()) {
      size_t span = std::min(pending.size() - head, static_cast<size_t>(2 * size));
      unsigned s = pending[head + rng() % span];
      std::vector<unsigned char> p(4);
      memcpy(p.data(), &s, 4);
      int r = packet_window_buffer_push(w, 0, s, p.data(), 4);
      ASSERT_TRUE(r == PWB_STORED || r == PWB_HELD || r == PWB_AHEAD) << r;
      for (;;) {
        int cmd, n = 720;
        uint16_t seq;
        std::vector<unsigned char> o(720);
        if (packet_window_buffer_pop(w, &cmd, &seq, o.data(), &n) != PWB_POPPED) break;
        unsigned v;
        memcpy(&v, o.data(), 4);
        ASSERT_EQ(seq, next_out);
        ASSERT_EQ(v, next_out);
        next_out = (next_out + 1) & 0xFFFF;
        head++;
      }
    }
    packet_window_buffer_free(w);
  }
}

// ---- Acknowledgement bitmap ------------------------------------------------------------

std::vector<int> bits(const Q330DACKPkt &d) {
  std::vector<int> v;
  const uint32_t w[4] = {d.ack_bitmap_0to31, d.ack_bitmap_32to63, d.ack_bitmap_64to95,
                         d.ack_bitmap_96to127};
  for (int k = 0; k < 128; k++)
    if ((w[k / 32] >> (k % 32)) & 1u) v.push_back(k);
  return v;
}

struct Bare {
  Q330 *q = q330_create(OutputRecorder::callback, nullptr);
  OutputRecorder rec;
  Bare() { rec.attach(q); }
  ~Bare() {
    packet_window_buffer_free(q->pwb);
    udp_free(q->udp_data);
    udp_free(q->udp_control);
    free(q->q330_hostport_data);
    free_session(q);
  }
  void base(unsigned b) {
    q->last_dack = Q330DACKPkt{};
    q->last_dack.qdp_ack = static_cast<uint16_t>(b);
    q->last_dack.ack_bitmap_0to31 = 1;
  }
};

TEST(Dack, BitsShiftsHolesAndFolding) {
  Bare s;
  s.base(99);
  add_to_last_dack(s.q, 101);
  EXPECT_EQ(bits(s.q->last_dack), (std::vector<int>{0, 2}));
  add_to_last_dack(s.q, 100);
  EXPECT_EQ(bits(s.q->last_dack), (std::vector<int>{0, 1, 2}));
  add_to_last_dack(s.q, 99 + 200);  // beyond the bitmap: not marked
  EXPECT_EQ(bits(s.q->last_dack), (std::vector<int>{0, 1, 2}));
  add_to_last_dack(s.q, 99 + 127);
  EXPECT_EQ(bits(s.q->last_dack).back(), 127);
  s.base(99);
  add_to_last_dack(s.q, 101);
  add_to_last_dack(s.q, 100);
  shift_last_dack(s.q, 101);
  EXPECT_EQ(s.q->last_dack.qdp_ack, 101);
  EXPECT_EQ(bits(s.q->last_dack), (std::vector<int>{0}));

  // Shift keeps the bits beyond the new base.
  s.base(10);
  for (unsigned q : {12u, 15u, 45u, 100u}) add_to_last_dack(s.q, q);
  EXPECT_EQ(dack_holes(s.q), 90 - 4);  // 0, 2, 5 and 35 set below 90
  shift_last_dack(s.q, 12);
  EXPECT_EQ(bits(s.q->last_dack), (std::vector<int>{0, 3, 33, 88}));
  EXPECT_EQ(dack_holes(s.q), 88 - 3);
  shift_last_dack(s.q, 12);  // no change
  EXPECT_EQ(bits(s.q->last_dack), (std::vector<int>{0, 3, 33, 88}));
  s.base(5);
  EXPECT_EQ(dack_holes(s.q), 0);

  // Folding at +-60000: 5 lies 11 after 65530; 65530 lies 11 before 5 and re-bases.
  s.base(65530);
  add_to_last_dack(s.q, 5);
  EXPECT_EQ(bits(s.q->last_dack), (std::vector<int>{0, 11}));
  s.base(5);
  add_to_last_dack(s.q, 7);
  add_to_last_dack(s.q, 65530);
  EXPECT_EQ(s.q->last_dack.qdp_ack, 65530);
  EXPECT_EQ(bits(s.q->last_dack), (std::vector<int>{0, 13}));
  // A distance of 59000 is not folded: far ahead, not marked.
  s.base(1000);
  add_to_last_dack(s.q, 60000);
  EXPECT_EQ(bits(s.q->last_dack), (std::vector<int>{0}));
}

TEST(Dack, PrintLines) {
  Bare s;
  s.base(0x1234);
  add_to_last_dack(s.q, 0x1234 + 2);
  add_to_last_dack(s.q, 0x1234 + 33);
  print_dack(s.q, &s.q->last_dack, "ct");  // no debug switch: nothing
  EXPECT_TRUE(s.rec.lines().empty());
  s.q->params.debug_ack = 1;
  print_dack(s.q, &s.q->last_dack, "ct");
  print_dack(s.q, &s.q->last_dack, "to");  // the same again: "lo"
  s.q->params.ack_print_bit_flag = 1;
  add_to_last_dack(s.q, 0x1234 + 3);
  print_dack(s.q, &s.q->last_dack, "ct");
  auto lines = s.rec.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("DEBUGA: ct: 1234 0x00000005 0x00000002 0x00000000 0x00000000"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("DEBUGA: lo: 1234 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("DEBUGA: ct: 04660 +0++00000000000000000000000000000+"),
            std::string::npos)
      << lines[2];
}

// ---- Read loop against a scripted datalogger ------------------------------------------------

int bind_loopback(int *port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// A datalogger data port played by the test: it learns the session's address from
// DT_OPEN and sends what the test gives it.
struct Peer {
  int fd = -1, port = 0;
  sockaddr_in host{};
  Peer() { fd = bind_loopback(&port); }
  ~Peer() { close(fd); }
  struct Got {
    int command;
    uint16_t sequence, ack;
    std::vector<unsigned char> payload;
  };
  // The next datagram from the session within `ms` real milliseconds, else command -1.
  Got receive(int ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {-1, 0, 0, {}};
    unsigned char b[2048];
    socklen_t len = sizeof host;
    ssize_t n = recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr *>(&host), &len);
    if (n < 12) return {-2, 0, 0, {}};
    EXPECT_EQ(be32(b), q330sim_crc(b + 4, static_cast<size_t>(n) - 4));
    return {b[4], be16(b + 8), be16(b + 10), std::vector<unsigned char>(b + 12, b + n)};
  }
  // Every datagram waiting now.
  std::vector<Got> drain() {
    std::vector<Got> v;
    for (Got g = receive(50); g.command >= 0; g = receive(50)) v.push_back(g);
    return v;
  }
  void send(int command, unsigned sequence, const std::vector<unsigned char> &payload) {
    std::vector<unsigned char> d(12, 0);
    d[4] = static_cast<unsigned char>(command);
    d[5] = 2;
    d[6] = static_cast<unsigned char>(payload.size() >> 8);
    d[7] = static_cast<unsigned char>(payload.size());
    d[8] = static_cast<unsigned char>(sequence >> 8);
    d[9] = static_cast<unsigned char>(sequence);
    d.insert(d.end(), payload.begin(), payload.end());
    uint32_t crc = q330sim_crc(d.data() + 4, d.size() - 4);
    for (int i = 0; i < 4; i++)
      d[static_cast<size_t>(i)] = static_cast<unsigned char>(crc >> (24 - 8 * i));
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&host), sizeof host);
  }
  void fill(unsigned sequence) { send(Q330_DT_FILL, sequence, {0, 0, 0, 1}); }
};

// The clock 100 times faster; a read waits 100 s of it, 1 s of real time, for the
// packets the test sent.
struct ReadRig {
  ClockScale fast{0.01, 100};
  Bare s;
  Peer peer;
  StubControl control;
  char error[256] = "";
  explicit ReadRig(int dsn, int window = 8, int ack_count = 4, int ack_timeout = 5)
      : control(s.q, [](const std::string &) { return std::string("OK"); }) {
    Q330 *q = s.q;
    set_q330_str(&q->target_name, "tgt");
    set_q330_str(&q->params.dlname, "XX_STA");
    set_q330_str(&q->q330_hostport_data, ("127.0.0.1:" + std::to_string(peer.port)).c_str());
    q->params.udp_packetcache_size_data = 10;
    q->params.timeout_data = 100;
    q->params.throttle_q330 = -1;
    q->state_registered = 1;
    Q330LOGPkt &log = q->config.config_pkt.log;
    log.window_size = static_cast<uint16_t>(window);
    log.data_sequence_number = static_cast<uint16_t>(dsn);
    log.acknowledge_count = static_cast<uint16_t>(ack_count);
    log.acknowledge_timeout = static_cast<uint16_t>(ack_timeout);
    for (int i = 0; i < 8; i++)
      q->config.config_pkt.fix.bit_frequency[i] = q330sim_data_rate_codes[i];
    q->unit_nchannels = 6;
  }
  int open() { return q330_open_data(s.q, error, sizeof error); }
  int read() { return q330_read_data(s.q, error, sizeof error); }
  // Opens and waits for the DT_OPEN, whose sender the peer answers from then on.
  int open_seen() {
    int rc = open();
    if (rc == 0)
      for (Peer::Got g = peer.receive(); g.command != Q330_DT_OPEN; g = peer.receive())
        if (g.command < 0) return -3;
    return rc;
  }
  std::vector<Peer::Got> dacks() {
    std::vector<Peer::Got> v;
    for (auto &g : peer.drain())
      if (g.command == Q330_DT_DACK) v.push_back(g);
    return v;
  }
};

TEST(DataRead, OpenAndAcknowledgements) {
  ReadRig rig(100, 8, 4, 6000);  // no acknowledgement by time-out in the first steps
  ASSERT_EQ(rig.open(), 0) << rig.error;
  Q330 *q = rig.s.q;
  EXPECT_EQ(rig.control.commands, (std::vector<std::string>{"cfg_channels_auto", "status"}));
  EXPECT_EQ(rig.peer.receive().command, Q330_DT_OPEN);
  EXPECT_EQ(q->last_dack.qdp_ack, 99);
  EXPECT_EQ(bits(q->last_dack), (std::vector<int>{0}));
  EXPECT_EQ(q->pwb->bottom, 100);
  EXPECT_EQ(q->pwb->size, 8);

  rig.peer.fill(101);
  ASSERT_EQ(rig.read(), 0) << rig.error;
  EXPECT_EQ(bits(q->last_dack), (std::vector<int>{0, 2}));
  rig.peer.fill(100);
  ASSERT_EQ(rig.read(), 0) << rig.error;
  EXPECT_EQ(bits(q->last_dack), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(q->last_good_sequence, 101);
  EXPECT_EQ(q->status.npkts_processed_total, 2);
  EXPECT_TRUE(rig.dacks().empty());
  rig.peer.fill(102);
  ASSERT_EQ(rig.read(), 0);
  rig.peer.fill(103);  // the fourth since the last acknowledgement: "ct"
  ASSERT_EQ(rig.read(), 0);
  auto d = rig.dacks();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].ack, 103);
  ASSERT_EQ(d[0].payload.size(), 20u);
  EXPECT_EQ(be16(&d[0].payload[0]), 0);  // unset throttle: 0
  EXPECT_EQ(be32(&d[0].payload[4]), 1u);
  EXPECT_EQ(q->packets_received_since_last_ack, 0u);
  EXPECT_EQ(q->sequence_last_dack, 103);

  // One packet then silence: "to" once the time-out has passed, then the read gives up.
  q->config.config_pkt.log.acknowledge_timeout = 5;
  q->params.timeout_data = 3;
  rig.peer.fill(104);
  ASSERT_EQ(rig.read(), 0);
  EXPECT_TRUE(rig.dacks().empty());
  EXPECT_EQ(rig.read(), -1);
  EXPECT_STREQ(rig.error, "TIMEOUT");
  d = rig.dacks();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].ack, 104);
  EXPECT_EQ(q->params.maxretries_data, 6);  // 3 / 0.505 + 0.5

  // stop_acks: nothing leaves but the counters start again. The time-out is long again,
  // so only the count acknowledges here, however slowly the machine runs.
  q->config.config_pkt.log.acknowledge_timeout = 6000;
  q->params.timeout_data = 100;
  q->params.stop_acks = 1;
  q->params.debug_ack = 1;
  for (unsigned s = 105; s < 109; s++) {
    rig.peer.fill(s);
    ASSERT_EQ(rig.read(), 0);
  }
  EXPECT_TRUE(rig.dacks().empty());
  EXPECT_EQ(q->packets_received_since_last_ack, 0u);
  EXPECT_EQ(q->last_dack.qdp_ack, 108);
  bool nosend = false;
  for (const auto &l : rig.s.rec.lines()) nosend |= l.find("ct(NOSEND)") != std::string::npos;
  EXPECT_TRUE(nosend);

  char error[256];
  EXPECT_EQ(q330_close_data(q, error, sizeof error), 0) << error;
  EXPECT_EQ(q->pwb, nullptr);
  EXPECT_EQ(q->state_dataopen.load(), 0);
  EXPECT_EQ(q330_read_data(q, error, sizeof error), -1);
}

TEST(DataRead, ShortAndUndecodablePacketsAreNotFatal) {
  ReadRig rig(65534);
  ASSERT_EQ(rig.open(), 0) << rig.error;
  Q330 *q = rig.s.q;
  ASSERT_EQ(rig.peer.receive().command, Q330_DT_OPEN);
  // Payloads of 0-3 bytes and of 721 bytes never enter the window; the good packets behind
  // them (across the wrap) do.
  for (int n : {0, 1, 3}) rig.peer.send(Q330_DT_DATA, 65534, std::vector<unsigned char>(n, 0));
  rig.peer.send(Q330_DT_DATA, 65534, std::vector<unsigned char>(721, 0));
  rig.peer.fill(65534);
  ASSERT_EQ(rig.read(), 0) << rig.error;
  EXPECT_EQ(q->last_good_sequence, 65534);
  EXPECT_EQ(q->status.npkts_wrongsize_error, 3);
  // A blockette that claims more bytes than the packet holds: never acknowledged, so the
  // datalogger sends it again, and then it is skipped as processed (the wait:
  // ...FitsNoBetterWaits... below).
  const std::vector<unsigned char> bad = {0, 0, 0, 9, 0xE8, 0x01, 0x03, 0xFF, 0, 0, 0, 0};
  rig.peer.send(Q330_DT_DATA, 65535, bad);
  rig.peer.fill(0);
  for (int i = 0; i < 2; i++) ASSERT_EQ(rig.read(), 0) << rig.error;
  EXPECT_EQ(q->last_good_sequence, 65534);
  rig.peer.send(Q330_DT_DATA, 65535, bad);
  ASSERT_EQ(rig.read(), 0) << rig.error;
  EXPECT_EQ(q->npkts_undecodable, 1);
  EXPECT_EQ(q->last_good_sequence, 0);
  bool skipped = false;
  for (const auto &l : rig.s.rec.lines()) skipped |= l.find("packet skipped") != std::string::npos;
  EXPECT_TRUE(skipped);
  char error[256];
  EXPECT_EQ(q330_close_data(q, error, sizeof error), 0);
}

TEST(DataRead, OpenRefusals) {
  {
    ReadRig rig(1, 0);
    EXPECT_EQ(rig.open(), -1);
    EXPECT_NE(std::string(rig.error).find("window_size 0"), std::string::npos) << rig.error;
    EXPECT_EQ(rig.s.q->pwb, nullptr);
  }
  {
    ReadRig rig(1, 65535);  // used as 128, with a warning
    ASSERT_EQ(rig.open(), 0) << rig.error;
    EXPECT_EQ(rig.s.q->pwb->size, 128);
    bool warned = false;
    for (const auto &l : rig.s.rec.lines())
      warned |= l.find("WARNING: datalogger window_size 65535") != std::string::npos;
    EXPECT_TRUE(warned);
    // Closing an unregistered link fails but frees the window.
    rig.s.q->state_registered = 0;
    char error[256];
    EXPECT_EQ(q330_close_data(rig.s.q, error, sizeof error), -1);
    EXPECT_STREQ(error, "q330_close_data: Must register server first");
    EXPECT_EQ(rig.s.q->pwb, nullptr);
  }
  {
    ReadRig rig(1);
    rig.s.q->state_registered = 0;
    EXPECT_EQ(rig.open(), -1);
    EXPECT_STREQ(rig.error, "q330_open_data: Must register server first");
  }
}

// The read's time-outs as its debug lines tell them: the clock then, the time of the last
// DT_OPEN, and whether this time-out sent it again.
struct Silence {
  struct Timeout {
    double at, last_open;
    bool resent;
  };
  std::mutex mutex;
  std::vector<Timeout> timeouts;
  static int callback(Q330 *q, int type, void *data, int) {
    if (type != Q330_OUT_LOG && type != Q330_OUT_STDOUT && type != Q330_OUT_TIME) return 0;
    auto *self = static_cast<Silence *>(q->user_data);
    std::string line = type == Q330_OUT_TIME ? "" : static_cast<char *>(data);
    free(data);
    if (line.find("ETIM: timeout") != std::string::npos) {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->timeouts.push_back(
          {clock_now(), q->time_dtopen, line.find("resending DT_OPEN") != std::string::npos});
    }
    return 0;
  }
};

// Silence after the open: DT_OPEN goes out again at the first read time-out more than 30 s
// after the last one. Held on the clock whatever the machine's pace: a time-out that sends
// it is more than 30 s after the last; one that does not is at most 30 s after it, and at
// least its read wait (5.005 s, less the tenth of a second a wait may end early) after the
// time-out before.
TEST(DataRead, OpenIsSentAgainAfterSilence) {
  ReadRig rig(7, 8, 4, 50);  // read waits of 5.005 s
  Q330 *q = rig.s.q;
  q->params.timeout_data = 200;  // 39 time-outs, then the read gives up
  q->params.debug_data = 1;
  ASSERT_EQ(rig.open(), 0) << rig.error;
  Silence silence;
  q->user_data = &silence;
  q->out_callback = Silence::callback;
  EXPECT_EQ(rig.read(), -1);
  EXPECT_STREQ(rig.error, "TIMEOUT");
  const double kLeastWait = 5.005 - 0.1;
  std::lock_guard<std::mutex> lock(silence.mutex);
  const std::vector<Silence::Timeout> &t = silence.timeouts;
  ASSERT_EQ(t.size(), 39u);
  int resent = 0;
  for (size_t i = 0; i < t.size(); i++) {
    SCOPED_TRACE(i);
    if (t[i].resent) {
      resent++;
      EXPECT_GT(t[i].at - t[i].last_open, 30.0);
    } else {
      const double wait_began = i > 0 ? t[i - 1].at : t[i].last_open;
      EXPECT_LE(wait_began + kLeastWait - t[i].last_open, 30.0);
    }
  }
  // Seven time-outs in a row pass 30 s (7 x 4.905 s): five DT_OPENs again at least.
  EXPECT_GE(resent, 5);
  int opens = 0;
  for (const auto &g : rig.peer.drain()) opens += g.command == Q330_DT_OPEN;
  EXPECT_EQ(opens, 1 + resent);
}

// Every DT_DACK re-bases at the last packet passed on and marks each packet held beyond it
// within 128 (the "ct" sends here, acknowledge_count 4), across the wrap at 65535.
TEST(DataRead, AcknowledgementsMarkEveryPacketHeld) {
  struct Row {
    const char *what;
    int dsn;
    std::vector<unsigned> arrivals;  // the fourth sends the DT_DACK
    int base;
    std::vector<int> bits;
  };
  const Row rows[] = {
      {"a hole at the base", 100, {101, 102, 103, 104}, 99, {0, 2, 3, 4, 5}},
      {"holes between", 100, {100, 102, 104, 105}, 100, {0, 2, 4, 5}},
      {"filled: re-based, bit 0 only", 100, {101, 100, 103, 102}, 103, {0}},
      {"a hole before the wrap", 65534, {65535, 0, 1, 2}, 65533, {0, 2, 3, 4, 5}},
      {"passed on across the wrap", 65534, {65534, 65535, 0, 1}, 1, {0}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    ReadRig rig(r.dsn, 8, 4, 6000);
    ASSERT_EQ(rig.open_seen(), 0) << rig.error;
    for (unsigned s : r.arrivals) {
      rig.peer.fill(s);
      ASSERT_EQ(rig.read(), 0) << rig.error;
    }
    auto d = rig.dacks();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].ack, r.base);
    ASSERT_EQ(d[0].payload.size(), 20u);
    std::vector<int> got;
    for (int k = 0; k < 128; k++)
      if ((be32(&d[0].payload[4 + 4 * (k / 32)]) >> (k % 32)) & 1u) got.push_back(k);
    EXPECT_EQ(got, r.bits);
  }
}

// Packets held beyond a hole were acknowledged, so the datalogger will not send them again:
// they stay held across a re-open in the same boot and are passed on once the hole fills.
TEST(DataRead, HeldPacketsStayHeldAcrossAReopen) {
  ReadRig rig(100, 8, 4, 6000);
  ASSERT_EQ(rig.open_seen(), 0) << rig.error;
  Q330 *q = rig.s.q;
  for (unsigned s : {101u, 102u, 103u, 104u}) {  // 100 lost
    rig.peer.fill(s);
    ASSERT_EQ(rig.read(), 0) << rig.error;
  }
  char error[256];
  ASSERT_EQ(q330_close_data(q, error, sizeof error), 0) << error;
  EXPECT_EQ(q->pwb, nullptr);
  ASSERT_EQ(rig.open_seen(), 0) << rig.error;
  EXPECT_EQ(q->pwb->bottom, 100);
  EXPECT_EQ(bits(q->last_dack), (std::vector<int>{0, 2, 3, 4, 5}));
  rig.peer.fill(100);  // the datalogger resends only what is missing
  ASSERT_EQ(rig.read(), 0) << rig.error;
  EXPECT_EQ(q->last_good_sequence, 104);
  EXPECT_EQ(q->status.npkts_processed_total, 5);
  // Another boot numbers its packets afresh: what was held stays out of the window.
  for (unsigned s : {106u, 107u}) {
    rig.peer.fill(s);
    ASSERT_EQ(rig.read(), 0) << rig.error;
  }
  ASSERT_EQ(q330_close_data(q, error, sizeof error), 0) << error;
  q->config.config_pkt.log.data_sequence_number = 1;
  q->config.config_pkt.fix.total_number_of_reboots++;
  ASSERT_EQ(rig.open_seen(), 0) << rig.error;
  EXPECT_EQ(q->pwb->bottom, 1);
  EXPECT_EQ(bits(q->last_dack), (std::vector<int>{0}));
  ASSERT_EQ(q330_close_data(q, error, sizeof error), 0) << error;
}

// A re-open starts the window after the last packet passed on when the datalogger, whose
// acknowledgements were lost, starts up to a window before it in the same boot; else at
// the datalogger's start.
TEST(DataRead, ReopenStartsAfterWhatWasPassedOnInTheSameBoot) {
  struct Row {
    const char *what;
    int restart;  // the datalogger's first sequence at the re-open
    bool reboot;
    int bottom;
  };
  const Row rows[] = {
      {"three already passed on", 101, false, 104},
      {"nothing passed on twice", 104, false, 104},
      {"farther back than a window", 95, false, 95},
      {"another boot", 101, true, 101},
  };
  for (const Row &r : rows) {
    ReadRig rig(100, 8, 100, 6000);
    Q330 *q = rig.s.q;
    ASSERT_EQ(rig.open_seen(), 0) << rig.error;
    for (unsigned s = 100; s <= 103; s++) {
      rig.peer.fill(s);
      ASSERT_EQ(rig.read(), 0) << rig.error;
    }
    char error[256];
    ASSERT_EQ(q330_close_data(q, error, sizeof error), 0) << error;
    q->config.config_pkt.log.data_sequence_number = static_cast<uint16_t>(r.restart);
    if (r.reboot) q->config.config_pkt.fix.total_number_of_reboots++;
    ASSERT_EQ(rig.open_seen(), 0) << rig.error;
    EXPECT_EQ(q->pwb->bottom, r.bottom) << r.what;
    EXPECT_EQ(q->last_good_sequence, static_cast<uint16_t>(r.bottom - 1)) << r.what;
    EXPECT_EQ(q->last_dack.qdp_ack, static_cast<uint16_t>(r.bottom - 1)) << r.what;
    // Resent packets before the bottom are not passed on again; the bottom is.
    if (r.restart < r.bottom) {
      rig.peer.fill(static_cast<unsigned>(r.restart));
      rig.peer.fill(static_cast<unsigned>(r.bottom));
      ASSERT_EQ(rig.read(), 0) << rig.error;
      EXPECT_EQ(q->status.npkts_processed_total, 1) << r.what;
    }
    ASSERT_EQ(q330_close_data(q, error, sizeof error), 0) << error;
  }
}

// A stream whose packets keep arriving but never enter the window (all behind it here)
// ends the read as a time-out, instead of holding the data thread for as long as they come.
TEST(DataRead, AReadThatStoresNothingGivesUp) {
  ReadRig rig(100, 8, 4, 5);
  Q330 *q = rig.s.q;
  q->params.timeout_data = 3;
  ASSERT_EQ(rig.open_seen(), 0) << rig.error;
  rig.peer.fill(100);
  ASSERT_EQ(rig.read(), 0) << rig.error;
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  const int bound = 20000;  // about 20 s of real time: only a read that never gives up
  std::thread behind([&] {
    while (!done && sent < bound) {
      rig.peer.fill(90);
      sent++;
      usleep(1000);
    }
  });
  int rc = rig.read();
  done = true;
  behind.join();
  EXPECT_EQ(rc, -1);
  EXPECT_STREQ(rig.error, "TIMEOUT");
  EXPECT_LT(sent.load(), bound);
}

// ---- Busy consumer -----------------------------------------------------------------------

// A packet of record `record` with one value (channel 2): its time tag (seconds offset
// `offset`) before the value or after it.
std::vector<unsigned char> timetag_packet(uint32_t record, bool time_first, int32_t value,
                                          uint32_t offset = 0) {
  std::vector<unsigned char> p = {
      static_cast<unsigned char>(record >> 24), static_cast<unsigned char>(record >> 16),
      static_cast<unsigned char>(record >> 8), static_cast<unsigned char>(record)};
  std::vector<unsigned char> tt = {0x98,
                                   0xC0,
                                   0,
                                   0,
                                   static_cast<unsigned char>(offset >> 24),
                                   static_cast<unsigned char>(offset >> 16),
                                   static_cast<unsigned char>(offset >> 8),
                                   static_cast<unsigned char>(offset),
                                   0,
                                   0,
                                   0,
                                   0};
  std::vector<unsigned char> single = {0xE2,
                                       1,
                                       0,
                                       0,
                                       static_cast<unsigned char>(value >> 24),
                                       static_cast<unsigned char>(value >> 16),
                                       static_cast<unsigned char>(value >> 8),
                                       static_cast<unsigned char>(value)};
  if (time_first) p.insert(p.end(), tt.begin(), tt.end());
  p.insert(p.end(), single.begin(), single.end());
  if (!time_first) p.insert(p.end(), tt.begin(), tt.end());
  return p;
}

// Single values (channel 2) of a record, in order.
std::vector<int32_t> singles(const std::vector<unsigned char> &r) {
  std::vector<int32_t> v;
  for (size_t at = 20; at + 18 <= r.size(); at += be16(&r[at + 2]))
    if (r[at] == 2) v.push_back(static_cast<int32_t>(be32(&r[at + 12])));
  return v;
}

TEST(DataProc, BusyConsumerNeverGetsABlocketteTwice) {
  ClockScale fast(0.001, kPausesOnly);  // the pauses between the probes of a busy output
  Bare s;
  Records out;
  s.q->out_callback = Records::callback;
  s.q->user_data = &out;
  for (int i = 0; i < 8; i++)
    s.q->config.config_pkt.fix.bit_frequency[i] = q330sim_data_rate_codes[i];
  s.q->unit_nchannels = 6;
  auto proc = [&](unsigned seq, std::vector<unsigned char> p) {
    return q330_proc_data(s.q, Q330_DT_DATA, seq, reinterpret_cast<char *>(p.data()),
                          static_cast<int>(p.size()));
  };
  ASSERT_EQ(proc(10, timetag_packet(500, true, 1)), 0);
  // Time tag first: the busy answer leaves everything as it was, the repeat processes it.
  out.rec.busy = 11;
  EXPECT_EQ(proc(11, timetag_packet(501, true, 2)), Q330_OUT_BUSY);
  EXPECT_TRUE(out.records.empty());
  EXPECT_EQ(s.q->last_good_sequence, 10);
  EXPECT_EQ(proc(11, timetag_packet(501, true, 2)), 0);
  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_EQ(singles(out.records[0]), (std::vector<int32_t>{1}));
  // Time tag after a value of the same record: the value goes in before the busy answer,
  // and the repeat drops the packet instead of adding it again.
  s.q->params.verbose_log = 2;
  out.rec.busy = 11;
  EXPECT_EQ(proc(12, timetag_packet(501, false, 3)), Q330_OUT_BUSY);
  EXPECT_EQ(proc(12, timetag_packet(501, false, 3)), 0);
  EXPECT_EQ(s.q->last_good_sequence, 12);
  EXPECT_EQ(proc(13, timetag_packet(502, true, 4)), 0);
  ASSERT_EQ(out.records.size(), 2u);
  EXPECT_EQ(singles(out.records[1]), (std::vector<int32_t>{2, 3}));
  bool dropped = false;
  for (const auto &l : out.rec.lines())
    dropped |=
        l.find("DEBUGT: Dropping UDP packet seq 12 due to repeated qdp seq") != std::string::npos;
  EXPECT_TRUE(dropped);
  // A packet of another record without a time tag first is dropped too.
  EXPECT_EQ(proc(14, timetag_packet(900, false, 5)), 0);
  char error[256];
  s.q->state_registered = 1;
  s.q->params.udp_packetcache_size_data = 4;
  EXPECT_EQ(q330_close_data(s.q, error, sizeof error), 0) << error;
  ASSERT_EQ(out.records.size(), 3u);
  EXPECT_EQ(singles(out.records[2]), (std::vector<int32_t>{4}));
  int flushes = 0;
  for (const auto &i : out.rec.items) flushes += i.type == Q330_OUT_FLUSH;
  EXPECT_EQ(flushes, 1);
}

// ---- A record over several packets ---------------------------------------------------------

// The rest of a record: its sequence and one value, no time tag.
std::vector<unsigned char> rest_packet(uint32_t record, int32_t value) {
  std::vector<unsigned char> p = timetag_packet(record, false, value);
  return std::vector<unsigned char>(p.begin(), p.begin() + 12);  // sequence and value
}

// The packets of a record being assembled are acknowledged as they are passed on, like
// any other: nothing waits for the record's end.
TEST(DataRecord, EveryPacketPassedOnIsAcknowledged) {
  ReadRig rig(100, 4, 1, 6000);
  Records out;
  rig.s.q->out_callback = Records::callback;
  rig.s.q->user_data = &out;
  ASSERT_EQ(rig.open_seen(), 0) << rig.error;
  const bool time_tag[] = {true, false, false, false, true, false};
  unsigned seq = 100;
  uint32_t record = 500;
  for (bool t : time_tag) {
    if (t) record++;
    rig.peer.send(Q330_DT_DATA, seq,
                  t ? timetag_packet(record, true, static_cast<int32_t>(seq))
                    : rest_packet(record, static_cast<int32_t>(seq)));
    ASSERT_EQ(rig.read(), 0) << rig.error;
    auto d = rig.dacks();
    ASSERT_EQ(d.size(), 1u) << seq;
    EXPECT_EQ(d[0].ack, seq);
    seq++;
  }
  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_EQ(singles(out.records[0]), (std::vector<int32_t>{100, 101, 102, 103}));
}

// A program stopped in order in the middle of a record (passed on and acknowledged through
// 103, the rest of record 501) and started again with its state file goes on with that
// record from the packets the datalogger sends after 103: each value once, the record's
// time kept. The packets held beyond a hole at the stop come back too. Without the
// record's copies (an older state file) the rest of a record begun is dropped, not given
// a time it does not have. The same when the datalogger rebooted while the program was
// stopped: it sends first, numbered anew, what it kept (103 again, whose acknowledgement
// was lost, then 104 and 105), and the held 106 takes its place before its own next one.
TEST(DataRecord, ARestartGoesOnWithTheRecordBegun) {
  struct Row {
    const char *what;
    bool copies, reboot;
    std::vector<std::vector<int32_t>> want;  // the values of the records after the restart
  };
  const Row rows[] = {
      {"with the copies", true, false, {{5, 6}, {7}}},
      {"an older state file", false, false, {}},
      {"with the copies, rebooted meanwhile", true, true, {{5, 6}, {7}, {8}}},
      {"an older state file, rebooted meanwhile", false, true, {{8}}},
  };
  for (const Row &r : rows) {
    const bool copies = r.copies;
    SCOPED_TRACE(r.what);
    std::string state;
    std::vector<std::vector<unsigned char>> first_run;
    {
      ReadRig rig(102, 8, 1, 6000);
      Records out;
      rig.s.q->out_callback = Records::callback;
      rig.s.q->user_data = &out;
      ASSERT_EQ(rig.open_seen(), 0) << rig.error;
      rig.peer.send(Q330_DT_DATA, 102, timetag_packet(501, true, 3));
      ASSERT_EQ(rig.read(), 0) << rig.error;
      rig.peer.send(Q330_DT_DATA, 103, rest_packet(501, 4));
      ASSERT_EQ(rig.read(), 0) << rig.error;
      rig.peer.send(Q330_DT_DATA, 106, timetag_packet(502, true, 7));  // 104, 105 lost
      ASSERT_EQ(rig.read(), 0) << rig.error;
      EXPECT_EQ(rig.dacks().back().ack, 103);
      char error[256];
      ASSERT_EQ(q330_close_data(rig.s.q, error, sizeof error), 0) << error;
      first_run = out.records;
      TempDir dir;
      const std::string path = dir.file("state");
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(q330_write_state(rig.s.q, fd), 0);
      close(fd);
      state = read_file(path);
    }
    ASSERT_EQ(first_run.size(), 1u);  // the part of 501 passed on, flushed at the stop
    EXPECT_EQ(singles(first_run[0]), (std::vector<int32_t>{3, 4}));
    EXPECT_NE(state.find("data_record &Tbl{\n102 0 "), std::string::npos) << state;
    EXPECT_NE(state.find("data_held &Tbl{\n106 0 "), std::string::npos) << state;
    if (!copies) {
      size_t at = state.find("data_record &Tbl{");
      state.erase(at, state.find("chans &Arr{") - at);
    }
    Q330StateStore *pf = nullptr;
    ASSERT_EQ(q330_statestore_compile(
                  ("XX_STA &Arr{\n" + state.substr(state.find('\n') + 1)).c_str(), "test", &pf),
              0);
    ReadRig rig(r.reboot ? 1 : 104, 8, 1, 6000);
    if (r.reboot) {
      rig.s.q->config.config_pkt.fix.total_number_of_reboots = 1;
      rig.s.q->config.config_pkt.fix.time_of_last_reboot = 503;  // its first own record
    }
    rig.s.q->statepf = pf;
    ASSERT_EQ(q330_read_state(rig.s.q), 0);
    Records out;
    rig.s.q->out_callback = Records::callback;
    rig.s.q->user_data = &out;
    ASSERT_EQ(rig.open_seen(), 0) << rig.error;
    if (r.reboot) {
      EXPECT_EQ(rig.s.q->pwb->bottom, 1);
      const std::vector<unsigned char> kept[] = {rest_packet(501, 4), rest_packet(501, 5),
                                                 rest_packet(501, 6), timetag_packet(503, true, 8)};
      unsigned seq = 1;
      for (const auto &p : kept) {
        rig.peer.send(Q330_DT_DATA, seq++, p);
        ASSERT_EQ(rig.read(), 0) << rig.error;
      }
    } else {
      EXPECT_EQ(rig.s.q->pwb->bottom, 104);
      rig.peer.send(Q330_DT_DATA, 104, rest_packet(501, 5));
      ASSERT_EQ(rig.read(), 0) << rig.error;
      rig.peer.send(Q330_DT_DATA, 105, rest_packet(501, 6));
      ASSERT_EQ(rig.read(), 0) << rig.error;
      if (copies) {
        // 106 was held: passed on with 105, and its time tag ends record 501.
        ASSERT_EQ(out.records.size(), 1u);
        EXPECT_EQ(be32(&out.records[0][12]), 501u);
        EXPECT_EQ(rig.s.q->last_good_sequence, 106);
      } else {
        EXPECT_EQ(rig.s.q->last_good_sequence, 105);
      }
    }
    char error[256];
    ASSERT_EQ(q330_close_data(rig.s.q, error, sizeof error), 0) << error;
    std::vector<std::vector<int32_t>> got;
    for (const auto &rec : out.records) got.push_back(singles(rec));
    EXPECT_EQ(got, r.want);
    rig.s.q->statepf = nullptr;
    q330_statestore_free(pf);
    free(rig.s.q->params.q330_lastipaddress);  // the state's "lastip"
    rig.s.q->params.q330_lastipaddress = nullptr;
  }
}

// Writes the session's state file at `path` and returns its text.
std::string write_state_as_program(Q330 *q, const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  EXPECT_EQ(q330_write_state(q, fd), 0);
  close(fd);
  return read_file(path);
}

// The state file's text as a restart reads it (its block named after the session), or
// none for no text.
Q330StateStore *compile_state(const std::string &state) {
  Q330StateStore *pf = nullptr;
  if (!state.empty()) {
    EXPECT_EQ(q330_statestore_compile(
                  ("XX_STA &Arr{\n" + state.substr(state.find('\n') + 1)).c_str(), "test", &pf),
              0);
  }
  return pf;
}

// Closes a restarted session's stream and returns the values of what it passed on, record
// by record; its journal, the state file read and the state's "lastip" are let go.
std::vector<std::vector<int32_t>> close_restarted(ReadRig &rig, const Records &out,
                                                  Q330StateStore *pf) {
  char error[256];
  EXPECT_EQ(q330_close_data(rig.s.q, error, sizeof error), 0) << error;
  std::vector<std::vector<int32_t>> got;
  for (const auto &rec : out.records) got.push_back(singles(rec));
  q330_journal_close(rig.s.q->journal);
  rig.s.q->journal = nullptr;
  rig.s.q->statepf = nullptr;
  q330_statestore_free(pf);
  free(rig.s.q->params.q330_lastipaddress);
  rig.s.q->params.q330_lastipaddress = nullptr;
  return got;
}

// A program killed outright (no close, no flush, no state-file write at the end) after its
// acknowledgements freed, on the datalogger, record 501 begun (102, 103) and 106 held
// beyond the lost 104 and 105. The restart takes up the newest view of the journal and the
// state file: the record begun is passed on whole, with the rest the datalogger sends
// (104, 105), and 106 after it, each value once. A state file written in between is older
// than the journal's last entry, one written after the last acknowledgement ties with it;
// one written after an acknowledgement that went out without the journal (its disk full) is
// newer and taken up. 106 in the window's top slot is journalled as well. Without the
// journal a kill loses what was acknowledged.
TEST(DataRecord, AKilledProgramLosesNothingItAcknowledged) {
  enum class StateAt { NONE, AFTER_103, AFTER_106 };
  struct Row {
    const char *what;
    bool journal;
    StateAt state_at;
    std::vector<std::vector<int32_t>> want;
    int window = 8;
    bool full_at_106 = false;  // the journal cannot be written for 106's acknowledgement
  };
  const Row rows[] = {
      {"the journal alone", true, StateAt::NONE, {{3, 4, 5, 6}, {7}}},
      {"a state file written before the last acknowledgements",
       true,
       StateAt::AFTER_103,
       {{3, 4, 5, 6}, {7}}},
      {"a state file written after the last acknowledgement",
       true,
       StateAt::AFTER_106,
       {{3, 4, 5, 6}, {7}}},
      {"no journal, a state file written before", false, StateAt::AFTER_103, {{3, 4, 5, 6}}},
      {"a window of 3: 106 in its top slot", true, StateAt::NONE, {{3, 4, 5, 6}, {7}}, 3},
      {"the journal's last entry older than the state file",
       true,
       StateAt::AFTER_106,
       {{3, 4, 5, 6}, {7}},
       8,
       true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    const std::string path = dir.file("state");
    std::string state;
    {
      ReadRig rig(102, r.window, 1, 6000);
      Records out;
      rig.s.q->out_callback = Records::callback;
      rig.s.q->user_data = &out;
      if (r.journal) q330_journal_attach(q330_journal_open(path.c_str()), rig.s.q);
      ASSERT_EQ(rig.open_seen(), 0) << rig.error;
      rig.peer.send(Q330_DT_DATA, 102, timetag_packet(501, true, 3));
      ASSERT_EQ(rig.read(), 0) << rig.error;
      rig.peer.send(Q330_DT_DATA, 103, rest_packet(501, 4));
      ASSERT_EQ(rig.read(), 0) << rig.error;
      if (r.state_at == StateAt::AFTER_103) state = write_state_as_program(rig.s.q, path);
      if (r.full_at_106) {
        // Appends and a fresh journal both refused.
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        ASSERT_EQ(dup2(full, rig.s.q->journal->fd), rig.s.q->journal->fd);
        close(full);
        ASSERT_EQ(mkdir((path + "-journal-new").c_str(), 0755), 0);
      }
      rig.peer.send(Q330_DT_DATA, 106, timetag_packet(502, true, 7));  // 104, 105 lost
      ASSERT_EQ(rig.read(), 0) << rig.error;
      std::vector<Peer::Got> dacks = rig.dacks();
      ASSERT_FALSE(dacks.empty());
      EXPECT_EQ(dacks.back().ack, 103);  // and 106 marked: the datalogger frees it
      if (r.state_at == StateAt::AFTER_106) state = write_state_as_program(rig.s.q, path);
      if (r.full_at_106) rmdir((path + "-journal-new").c_str());
      EXPECT_TRUE(out.records.empty());
      q330_journal_close(rig.s.q->journal);
      rig.s.q->journal = nullptr;
    }
    Q330StateStore *pf = compile_state(state);
    ReadRig rig(104, 8, 1, 6000);
    rig.s.q->statepf = pf;
    if (r.journal) q330_journal_attach(q330_journal_open(path.c_str()), rig.s.q);
    ASSERT_EQ(q330_read_state(rig.s.q), 0);
    Records out;
    rig.s.q->out_callback = Records::callback;
    rig.s.q->user_data = &out;
    ASSERT_EQ(rig.open_seen(), 0) << rig.error;
    rig.peer.send(Q330_DT_DATA, 104, rest_packet(501, 5));
    ASSERT_EQ(rig.read(), 0) << rig.error;
    rig.peer.send(Q330_DT_DATA, 105, rest_packet(501, 6));
    ASSERT_EQ(rig.read(), 0) << rig.error;
    EXPECT_EQ(close_restarted(rig, out, pf), r.want);
  }
}

// Every acknowledgement that frees packets on the datalogger leaves only once the journal
// holds what it frees: seen as each DT_DACK goes out, the journal read as a restart would
// holds the stream up to its base and every packet its bitmap marks beyond it, and no
// forged copy, which is never marked.
TEST(DataRecord, EveryAcknowledgementIsJournalledBeforeItLeaves) {
  TempDir dir;
  static std::string state;
  static std::vector<std::string> faults;
  static int seen;
  state = dir.file("state");
  faults.clear();
  seen = 0;
  ReadRig rig(102, 8, 1, 6000);
  Records out;
  rig.s.q->out_callback = Records::callback;
  rig.s.q->user_data = &out;
  q330_journal_attach(q330_journal_open(state.c_str()), rig.s.q);
  q330_sendcmd_seen = [](Q330 *, int command, const void *data) {
    const auto *d = static_cast<const Q330DACKPkt *>(data);
    // The open's acknowledgement frees nothing: the stream starts at 102.
    if (command != Q330_DT_DACK || d->qdp_ack < 102) return;
    Q330Journal *j = q330_journal_open(state.c_str());
    auto at = j->found.find("XX_STA");
    std::string got = "none";
    if (at != j->found.end()) {
      const Q330JournalEntry &v = at->second;
      got = std::to_string(v.mark.last_good_sequence) + " held";
      for (const Q330DataCopy &c : v.held) got += " " + std::to_string(c.sequence);
    }
    std::string want = std::to_string(d->qdp_ack) + " held";
    const uint32_t bits[4] = {d->ack_bitmap_0to31, d->ack_bitmap_32to63, d->ack_bitmap_64to95,
                              d->ack_bitmap_96to127};
    for (int k = 1; k < 128; k++)
      if ((bits[k / 32] >> (k % 32)) & 1u) want += " " + std::to_string(d->qdp_ack + k);
    if (got != want) faults.push_back("sent " + want + ", journal " + got);
    if (got.find(" 107") != std::string::npos) faults.push_back("forged 107 journalled: " + got);
    seen++;
    q330_journal_close(j);
  };
  EXPECT_EQ(rig.open_seen(), 0) << rig.error;
  rig.peer.send(Q330_DT_DATA, 102, timetag_packet(501, true, 3));
  EXPECT_EQ(rig.read(), 0) << rig.error;
  rig.peer.send(Q330_DT_DATA, 103, rest_packet(501, 4));
  EXPECT_EQ(rig.read(), 0) << rig.error;
  rig.peer.send(Q330_DT_DATA, 106, timetag_packet(502, true, 7));  // 104, 105 lost
  EXPECT_EQ(rig.read(), 0) << rig.error;
  // Junk in the datalogger's name ahead of its own 107: held, never marked nor journalled.
  rig.peer.send(Q330_DT_DATA, 107, {0, 0, 1, 246, 0xE8, 0x01, 0x03, 0xFF, 0, 0, 0, 0});
  EXPECT_EQ(rig.read(), 0) << rig.error;
  rig.peer.send(Q330_DT_DATA, 105, rest_packet(501, 6));
  EXPECT_EQ(rig.read(), 0) << rig.error;
  rig.peer.send(Q330_DT_DATA, 104, rest_packet(501, 5));
  EXPECT_EQ(rig.read(), 0) << rig.error;
  rig.peer.send(Q330_DT_DATA, 107, rest_packet(502, 8));
  EXPECT_EQ(rig.read(), 0) << rig.error;
  EXPECT_EQ(rig.s.q->last_good_sequence, 107);
  q330_sendcmd_seen = nullptr;
  EXPECT_GE(seen, 4);
  EXPECT_TRUE(faults.empty()) << faults.front();
  char error[256];
  EXPECT_EQ(q330_close_data(rig.s.q, error, sizeof error), 0) << error;
  q330_journal_close(rig.s.q->journal);
  rig.s.q->journal = nullptr;
}

// A program killed outright after record 501 was complete and handed to the output, with
// its packets acknowledged, but before the writer had put it in the ring: the restart
// delivers it again from the journal, then goes on with record 502. A record the writer
// confirmed is not kept; one a fill ended (delivered only with the next time tag) is kept
// the same way, and so is one handed on before a state file was written (the file keeps
// none), and the part of 501 a close flushed out before a re-open went on with it. What
// the restart took up stays until its first open delivers it, though a state file is
// written before.
TEST(DataRecord, AKilledProgramDeliversAgainWhatTheWriterHadNotWritten) {
  enum class Way { PLAIN, FILL, STATE_AFTER, CLOSE_PART };
  struct Row {
    const char *what;
    Way way;
    bool written;  // the writer confirmed the first delivery before the kill
    std::vector<std::vector<int32_t>> want;
    bool state_at_restart = false;  // a state file written before the restart's first open
  };
  const Row rows[] = {
      {"delivered, not yet written", Way::PLAIN, false, {{3, 4}, {7, 8}}},
      {"delivered and written", Way::PLAIN, true, {{7, 8}}},
      {"ended by a fill, not yet delivered", Way::FILL, false, {{3, 4}, {7, 8}}},
      {"delivered, a state file written after, not yet written",
       Way::STATE_AFTER,
       false,
       {{3, 4}, {7, 8}}},
      {"part flushed by a close, then the rest, neither written",
       Way::CLOSE_PART,
       false,
       {{3}, {4}, {7, 8}}},
      {"part flushed by a close and written, then the rest", Way::CLOSE_PART, true, {{4}, {7, 8}}},
      {"delivered, not yet written, a state file written before the restart's open",
       Way::PLAIN,
       false,
       {{3, 4}, {7, 8}},
       true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    const std::string path = dir.file("state");
    std::string state;
    const unsigned next = r.way == Way::FILL ? 105 : 104;  // record 502's time tag
    {
      ReadRig rig(102, 8, 1, 6000);
      Records out;
      rig.s.q->out_callback = Records::callback;
      rig.s.q->user_data = &out;
      q330_journal_attach(q330_journal_open(path.c_str()), rig.s.q);
      ASSERT_EQ(rig.open_seen(), 0) << rig.error;
      rig.peer.send(Q330_DT_DATA, 102, timetag_packet(501, true, 3));
      ASSERT_EQ(rig.read(), 0) << rig.error;
      if (r.way == Way::CLOSE_PART) {
        char error[256];
        ASSERT_EQ(q330_close_data(rig.s.q, error, sizeof error), 0) << error;
        ASSERT_EQ(out.records.size(), 1u);  // the 3 of 501
        if (r.written) rig.s.q->data_written.store(1);
        rig.s.q->config.config_pkt.log.data_sequence_number = 103;
        ASSERT_EQ(rig.open_seen(), 0) << rig.error;
      }
      rig.peer.send(Q330_DT_DATA, 103, rest_packet(501, 4));
      ASSERT_EQ(rig.read(), 0) << rig.error;
      if (r.way == Way::FILL) {
        rig.peer.send(Q330_DT_FILL, 104, {0, 0, 0x01, 0xF6});  // record 502 to come
        ASSERT_EQ(rig.read(), 0) << rig.error;
      } else {
        if (r.written && r.way == Way::PLAIN) rig.s.q->data_written.store(1);
        rig.peer.send(Q330_DT_DATA, next, timetag_packet(502, true, 7));
        ASSERT_EQ(rig.read(), 0) << rig.error;
        ASSERT_EQ(out.records.size(), r.way == Way::CLOSE_PART ? 2u : 1u);  // 501 handed on
      }
      std::vector<Peer::Got> dacks = rig.dacks();
      ASSERT_FALSE(dacks.empty());
      EXPECT_EQ(dacks.back().ack, static_cast<int>(r.way == Way::FILL ? next - 1 : next));
      if (r.way == Way::STATE_AFTER) state = write_state_as_program(rig.s.q, path);
      q330_journal_close(rig.s.q->journal);
      rig.s.q->journal = nullptr;
    }
    Q330StateStore *pf = compile_state(state);
    const unsigned resume = r.way == Way::FILL ? next : next + 1;
    ReadRig rig(static_cast<int>(resume), 8, 1, 6000);
    rig.s.q->statepf = pf;
    q330_journal_attach(q330_journal_open(path.c_str()), rig.s.q);
    ASSERT_EQ(q330_read_state(rig.s.q), 0);
    if (r.state_at_restart) write_state_as_program(rig.s.q, path);
    Records out;
    rig.s.q->out_callback = Records::callback;
    rig.s.q->user_data = &out;
    ASSERT_EQ(rig.open_seen(), 0) << rig.error;
    unsigned seq = resume;
    if (r.way == Way::FILL) {
      rig.peer.send(Q330_DT_DATA, seq++, timetag_packet(502, true, 7));
      ASSERT_EQ(rig.read(), 0) << rig.error;
    }
    rig.peer.send(Q330_DT_DATA, seq, rest_packet(502, 8));
    ASSERT_EQ(rig.read(), 0) << rig.error;
    EXPECT_EQ(close_restarted(rig, out, pf), r.want);
  }
}

// How the boots of a held-packet table number their records. The packet of value v is the
// record of time 400 + v (seconds after 2000) with its time tag, or with none the rest of
// the record before it (the values in `rest`). The first boot numbers the record of value
// 100 `first`; each boot after it makes the values from its own first one (`own`, in boot
// order) on, numbered from `renumbered`, or, with 0, numbered on as the first boot does.
struct Numbering {
  const char *what;
  uint32_t first, renumbered;
};
const Numbering kNumberings[] = {
    {"records numbered on", 500, 0},
    {"every new boot's records from 5, the first boot's at 60", 60, 5},
};

// `ahead`: the seconds the first boot's clock ran ahead, which its reboot set right.
std::vector<unsigned char> table_packet(int v, const std::vector<int> &rest,
                                        const std::vector<int> &own, const Numbering &n,
                                        int ahead = 0) {
  int tagged = v;
  while (std::count(rest.begin(), rest.end(), tagged)) tagged--;
  const bool first_boot = own.empty() || tagged < own[0];
  const auto time = static_cast<uint32_t>(400 + tagged + (first_boot ? ahead : 0));
  auto record = static_cast<uint32_t>(static_cast<int>(n.first) + tagged - 100);
  for (int o : own)
    if (n.renumbered && tagged >= o) record = n.renumbered + static_cast<uint32_t>(tagged - o);
  return tagged == v ? timetag_packet(record, true, v, time - record) : rest_packet(record, v);
}

// The values passed on, record by record; those of one record in order of value, since
// the packets of a record may come in any order.
std::vector<int> values_passed_on(const Records &out) {
  std::vector<int> got;
  for (const auto &rec : out.records) {
    std::vector<int32_t> v = singles(rec);
    std::sort(v.begin(), v.end());
    got.insert(got.end(), v.begin(), v.end());
  }
  return got;
}

// Packets held beyond a gap when a stream ends, and what the datalogger sends next: in the
// same boot it resends the gap, or starts beyond the held packets when it will not send
// the gap (it lost it, or freed it on a mark that went out); after a reboot it sends
// first, numbered anew, what it kept of the old boot: packets passed on here when the
// acknowledgement of them was lost (passed over), the gap, and the held packets too when
// the DT_DACK that marked them was lost; then its own records, from the value after the
// last of the first stream, which its first time tag dated at or after the boot's start
// tells, even when the reboot set the clock back; and while datagrams in the datalogger's
// name replay a record passed on before, the placement ranks a copy it would pass over
// below the datalogger's own. Each value is passed on once, in order, whether the new boot
// numbers its records on or from 5, below the old boot's record begun.
TEST(DataRead, HeldPacketsAtAReopenArePassedOnOnceInOrder) {
  struct Row {
    const char *what;
    std::vector<int> first;  // the packets the first stream brings (sequence = value)
    int start;               // where the datalogger starts the second stream
    bool reboot;
    std::vector<int> second;  // the values the second stream brings
    std::vector<int> want;    // the values passed on
    std::vector<int> rest;    // values whose packet is the rest of a record
    int ahead = 0;            // seconds the old boot's clock ran ahead (table_packet)
    bool replayed = false;    // each packet of the second stream but its first comes after
                              // a replay of the first stream's first at its sequence, stored
                              // and acknowledged before it; the first comes last
  };
  const Row rows[] = {
      {"the same boot, the gap sent again",
       {100, 102, 103},
       101,
       false,
       {101, 104},
       {100, 101, 102, 103, 104},
       {}},
      {"the same boot, a stall: the datalogger starts beyond the held packets",
       {100, 102, 103, 104},
       105,
       false,
       {105},
       {100, 102, 103, 104, 105},
       {}},
      {"a reboot, the held packets freed",
       {100, 102, 103},
       1,
       true,
       {101, 104},
       {100, 101, 102, 103, 104},
       {}},
      {"a reboot, the DT_DACK marking the held packets lost",
       {100, 102, 103},
       1,
       true,
       {101, 102, 103, 104},
       {100, 101, 102, 103, 104},
       {}},
      {"a reboot, the acknowledgement of a packet passed on lost too",
       {100, 102, 103},
       1,
       true,
       {100, 101, 102, 103, 104},
       {100, 101, 102, 103, 104},
       {}},
      {"a reboot, two gaps, the held packets freed",
       {100, 102, 104},
       1,
       true,
       {101, 103, 105},
       {100, 101, 102, 103, 104, 105},
       {}},
      {"a reboot, two gaps, the later mark lost",
       {100, 102, 104},
       1,
       true,
       {101, 103, 104, 105},
       {100, 101, 102, 103, 104, 105},
       {}},
      {"a reboot, a gap the datalogger lost too",
       {100, 102, 103},
       1,
       true,
       {104},
       {100, 102, 103, 104},
       {}},
      {"a reboot, two gaps, the first lost by the datalogger too, the second sent again",
       {100, 102, 104},
       1,
       true,
       {103, 105},
       {100, 102, 103, 104, 105},
       {}},
      {"a reboot, a gap and a held packet in the rest of the record begun",
       {100, 102},
       1,
       true,
       {101, 103},
       {100, 101, 102, 103},
       {101, 102}},
      {"a reboot, a record passed on before the record begun comes again",
       {101, 102, 100},
       1,
       true,
       {100, 103, 104},
       {100, 101, 102, 103, 104},
       {102, 103}},
      {"a reboot, nothing passed on yet, the held packets beyond the gap in the rest of a record",
       {102, 103},
       1,
       true,
       {100, 101, 104},
       {100, 101, 102, 103, 104},
       {101, 102}},
      {"a reboot with nothing held, the new boot's records at once",
       {100, 101},
       1,
       true,
       {102, 103},
       {100, 101, 102, 103},
       {}},
      {"a reboot that set the clock back: the new boot's records dated before the old ones",
       {100, 101},
       1,
       true,
       {102, 103},
       {100, 101, 102, 103},
       {},
       20},
      {"a reboot while datagrams in the datalogger's name replay a record passed on before",
       {100, 101},
       1,
       true,
       {101, 102, 103, 104},
       {100, 101, 102, 103, 104},
       {},
       0,
       true},
  };
  for (const Row &r : rows)
    for (const Numbering &n : kNumberings) {
      if (!r.reboot && n.renumbered) continue;
      SCOPED_TRACE(std::string(r.what) + "; " + n.what);
      const int own = *std::max_element(r.first.begin(), r.first.end()) + 1;
      auto packet = [&](int v) {
        return table_packet(v, r.rest, r.reboot ? std::vector<int>{own} : std::vector<int>{}, n,
                            r.ahead);
      };
      ReadRig rig(100, 8, 1, 6000);
      Q330 *q = rig.s.q;
      Records out;
      q->out_callback = Records::callback;
      q->user_data = &out;
      ASSERT_EQ(rig.open_seen(), 0) << rig.error;
      for (int v : r.first) {
        rig.peer.send(Q330_DT_DATA, static_cast<unsigned>(v), packet(v));
        ASSERT_EQ(rig.read(), 0) << rig.error;
      }
      char error[256];
      ASSERT_EQ(q330_close_data(q, error, sizeof error), 0) << error;
      q->config.config_pkt.log.data_sequence_number = static_cast<uint16_t>(r.start);
      const uint32_t first_boot = q->config.config_pkt.fix.total_number_of_reboots;
      if (r.reboot) {
        q->config.config_pkt.fix.total_number_of_reboots++;
        q->config.config_pkt.fix.time_of_last_reboot = static_cast<uint32_t>(400 + own);
      }
      ASSERT_EQ(rig.open_seen(), 0) << rig.error;
      // The same boot keeps the numbers; a new one numbers from its start.
      unsigned renumbered = static_cast<unsigned>(r.start);
      if (r.replayed) {
        const auto last = static_cast<uint16_t>(r.start + r.second.size() - 1);
        for (size_t i = 1; i < r.second.size(); i++) {
          rig.peer.send(Q330_DT_DATA, static_cast<unsigned>(r.start + i), packet(r.first[0]));
          rig.peer.send(Q330_DT_DATA, static_cast<unsigned>(r.start + i), packet(r.second[i]));
        }
        rig.peer.send(Q330_DT_DATA, static_cast<unsigned>(r.start), packet(r.second[0]));
        for (int i = 0; i < 16 && q->last_good_sequence != last; i++)
          ASSERT_EQ(rig.read(), 0) << rig.error;
      }
      for (int v : r.replayed ? std::vector<int>{} : r.second) {
        const unsigned seq = r.reboot ? renumbered++ : static_cast<unsigned>(v);
        rig.peer.send(Q330_DT_DATA, seq, packet(v));
        ASSERT_EQ(rig.read(), 0) << rig.error;
      }
      ASSERT_EQ(q330_close_data(q, error, sizeof error), 0) << error;
      EXPECT_EQ(values_passed_on(out), r.want);
      EXPECT_FALSE(q->boot_held.active);
      // Each record is marked with its own boot, the old boot's passed on after the reboot
      // too: marked with the new boot, the new boot's records numbered afresh would rank
      // below them. (A first boot whose clock ran ahead dates its records into the new
      // boot: their time cannot tell them.)
      if (r.ahead != 0) continue;
      for (const auto &rec : out.records) {
        std::vector<int32_t> v = singles(rec);
        ASSERT_FALSE(v.empty());
        Q330RecordMark mark{};
        ASSERT_TRUE(q330_record_mark(rec.data(), static_cast<int>(rec.size()), &mark));
        // The record's time tag: the packet of its lowest value, or the one before the
        // rest packets leading up to it.
        int tagged = *std::min_element(v.begin(), v.end());
        while (std::count(r.rest.begin(), r.rest.end(), tagged)) tagged--;
        const bool own_boot = r.reboot && tagged >= own;
        EXPECT_EQ(mark.boot, first_boot + (own_boot ? 1 : 0)) << "value " << v[0];
      }
    }
}

// Reboots in a row, the next one before the new boot's own records came: what still waits
// for its place from a boot before goes on waiting, in front of what the window held in
// the boot between, and a later boot places it. Each boot's stream is numbered from 1; a
// packet lost on the way takes its sequence. Each value once, in order, however the boots
// number their records.
TEST(DataRead, RebootsInARowPlaceEveryHeldPacketOnce) {
  struct Boot {
    std::vector<int> values;  // what its stream brings; a negative one is lost on the way
    int own;                  // the first value it makes (the time of its start: 400 + own)
  };
  struct Row {
    const char *what;
    std::vector<int> first;  // the first boot's stream (sequence = value)
    std::vector<Boot> boots;
    std::vector<int> want;
    std::vector<int> rest = {};  // values whose packet is the rest of a record
  };
  const Row rows[] = {
      {"a gap open at the first reboot, no data in the second boot, the third sends it",
       {101, 102, 103},
       {{{}, 104}, {{100, 104}, 104}},
       {100, 101, 102, 103, 104}},
      {"three reboots in a row with no data, the fourth boot sends the gap",
       {101, 102, 103},
       {{{}, 104}, {{}, 104}, {{100, 104}, 104}},
       {100, 101, 102, 103, 104}},
      {"the second boot's copy of the gap lost on the way, a held packet beyond it",
       {100, 103},
       {{{-101, 102}, 104}, {{101, 104}, 104}},
       {100, 101, 102, 103, 104}},
      {"the second boot fills one gap and loses the next on the way",
       {100, 102, 104},
       {{{101, -103}, 105}, {{103, 105}, 105}},
       {100, 101, 102, 103, 104, 105}},
      {"the second boot's own record held beyond the gap it lost on the way",
       {100, 102},
       {{{-101, 103}, 103}, {{101, 104}, 104}},
       {100, 101, 102, 103, 104}},
      {"records of several packets: the rest of the second boot's first record, a second "
       "after its start, held beyond its time tag lost on the way",
       {100, 101, 102, 103},
       {{{-105, 106}, 104}, {{105, 107}, 107}},
       {100, 101, 102, 103, 105, 106, 107},
       {106}},
      {"records of several packets: the second boot's resend of the rest of a record passed on "
       "held beyond its time tag lost on the way",
       {100, 101, 102, 103},
       {{{-100, 101}, 104}, {{100, 104}, 104}},
       {100, 101, 102, 103, 104},
       {101}},
      {"records of several packets: the second boot's copy of a gap held before another "
       "held packet of its record, beyond a gap it lost on the way",
       {100, 101, 103, 105, 106},
       {{{100, 101, -102, 103, 104, 105, 106}, 107},
        {{100, 101, 102, 103, 104, 105, 106, 107}, 107}},
       {100, 101, 102, 103, 104, 105, 106, 107},
       {101, 102, 104, 105}},
      {"records of several packets: the second boot's copy of a gap held after another held "
       "packet of its record",
       {100, 101, 102, 103, 105, 107},
       {{{-104, 105, 106, 107}, 108}, {{104, 108}, 108}},
       {100, 101, 102, 103, 104, 105, 106, 107, 108},
       {104, 105, 106}},
      {"several gaps of records of one packet, the second boot's copies of two of them held "
       "beyond others it lost on the way",
       {100, 105},
       {{{-101, 102, -103, 104}, 106}, {{101, 103, 106}, 106}},
       {100, 101, 102, 103, 104, 105, 106}},
      {"records of several packets: a resend of a packet passed on lost on the way before the "
       "second boot's copy of a gap, and held packets sent again by the third",
       {100, 101, 102, 103, 105, 107},
       {{{-103, 104}, 108}, {{103, 104, 105, 106, 108}, 108}},
       {100, 101, 102, 103, 104, 105, 106, 107, 108},
       {104, 105, 106}},
  };
  for (const Row &r : rows)
    for (const Numbering &n : kNumberings) {
      SCOPED_TRACE(std::string(r.what) + "; " + n.what);
      std::vector<int> own;
      for (const Boot &b : r.boots) own.push_back(b.own);
      ReadRig rig(100, 8, 1, 6000);
      Q330 *q = rig.s.q;
      Records out;
      q->out_callback = Records::callback;
      q->user_data = &out;
      ASSERT_EQ(rig.open_seen(), 0) << rig.error;
      for (int v : r.first) {
        rig.peer.send(Q330_DT_DATA, static_cast<unsigned>(v), table_packet(v, r.rest, own, n));
        ASSERT_EQ(rig.read(), 0) << rig.error;
      }
      char error[256];
      for (const Boot &b : r.boots) {
        ASSERT_EQ(q330_close_data(q, error, sizeof error), 0) << error;
        q->config.config_pkt.log.data_sequence_number = 1;
        q->config.config_pkt.fix.total_number_of_reboots++;
        q->config.config_pkt.fix.time_of_last_reboot = static_cast<uint32_t>(400 + b.own);
        ASSERT_EQ(rig.open_seen(), 0) << rig.error;
        unsigned seq = 1;
        for (int v : b.values) {
          if (v > 0) {
            rig.peer.send(Q330_DT_DATA, seq, table_packet(v, r.rest, own, n));
            ASSERT_EQ(rig.read(), 0) << rig.error;
          }
          seq++;
        }
      }
      ASSERT_EQ(q330_close_data(q, error, sizeof error), 0) << error;
      EXPECT_EQ(values_passed_on(out), r.want);
      EXPECT_FALSE(q->boot_held.active);
    }
}

// Data packets with a good CRC from another port of the datalogger's address, or from
// another address, ahead of the genuine ones: dropped and counted, with a complaint that
// does not grow with their number, and the genuine packets are all passed on. A packet
// with the sequence of one held but other bytes is counted and kept beside it; of two that
// fit alike neither is passed on or acknowledged until the datalogger's resend settles it.
TEST(DataRead, ForgedDatagramsAreDroppedAndNothingIsLost) {
  struct Row {
    const char *what;
    const char *address;   // the forger's
    bool datalogger_port;  // bound to the datalogger's port number there
  };
  const Row rows[] = {
      {"the datalogger's address, another port", "127.0.0.1", false},
      {"another address, the datalogger's port", "127.0.0.2", true},
  };
  const int forged = 40;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    ReadRig rig(100, 8, 4, 6000);
    Q330 *q = rig.s.q;
    ASSERT_EQ(rig.open_seen(), 0) << rig.error;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, r.address, &at.sin_addr);
    at.sin_port = r.datalogger_port ? htons(static_cast<uint16_t>(rig.peer.port)) : 0;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    Peer forger;
    close(forger.fd);
    forger.fd = fd;
    forger.host = rig.peer.host;
    const double start = clock_monotonic();
    for (int i = 0; i < forged; i++) forger.send(Q330_DT_FILL, 100 + i % 8, {0, 0, 0, 9});
    for (unsigned s = 100; s < 104; s++) rig.peer.fill(s);
    for (int i = 0; i < 4; i++) ASSERT_EQ(rig.read(), 0) << rig.error;
    const double took = clock_monotonic() - start;
    EXPECT_EQ(q->last_good_sequence, 103);
    EXPECT_EQ(q->status.npkts_processed_total, 4);
    EXPECT_EQ(q->npkts_foreign_error.load(), forged);
    EXPECT_EQ(q->npkts_conflicting, 0);
    int complaints = 0;
    for (const auto &l : rig.s.rec.lines())
      complaints += l.find("read_datagram: ") != std::string::npos &&
                    l.find("on the data port from ") != std::string::npos;
    // One a minute of clock time, which runs fast here: as many minutes as the reads took.
    EXPECT_GE(complaints, 1);
    EXPECT_LE(complaints, 1 + (int)(took / 60.0)) << took << " s";
    char error[256];
    ASSERT_EQ(q330_close_data(q, error, sizeof error), 0) << error;
  }
  // The sequence of one held, other bytes, both copies of the same record at the same
  // place, so that neither fits better. Unacknowledged, neither copy is passed on, not even
  // once the gap before it is filled, until the datalogger's resend matches one of them,
  // whichever of the two came first. Once a DT_DACK marked the one held, the datalogger
  // freed its own and never sends it again: the one held goes on, whichever it was (an
  // in-order forgery cannot be told from the datalogger). Either way the stream goes on:
  // the datalogger sends the rest of its window and, after a re-open, starts after it, and
  // nothing is lost.
  struct Copy {
    const char *what;
    int first, second;  // the value of each copy of 101; the datalogger's is 101
    bool acknowledged;  // a DT_DACK marked the first copy before the second came
    const char *line;   // the complaint
  };
  const Copy copies[] = {
      {"the datalogger's copy first", 101, 9101, false,
       "1 packet with the sequence of one held but other bytes (the last 101): kept beside it, "
       "the mark taken back until the datalogger sends it again"},
      {"the forged copy first", 9101, 101, false,
       "1 packet with the sequence of one held but other bytes (the last 101): kept beside it, "
       "the mark taken back"},
      {"the datalogger's copy acknowledged, then a forged one", 101, 9101, true,
       "1 packet with the sequence of one held and acknowledged but other bytes (the last 101): "
       "kept beside it, the copy that fits passed on"},
      {"a forged copy acknowledged, then the datalogger's", 9101, 101, true,
       "1 packet with the sequence of one held and acknowledged but other bytes (the last 101): "
       "kept beside it"},
  };
  for (const Copy &c : copies) {
    SCOPED_TRACE(c.what);
    ReadRig rig(100, 8, c.acknowledged ? 1 : 4, 6000);
    Q330 *q = rig.s.q;
    Records out;
    q->out_callback = Records::callback;
    q->user_data = &out;
    ASSERT_EQ(rig.open_seen(), 0) << rig.error;
    auto packet = [](unsigned seq, int value) { return timetag_packet(400 + seq, true, value); };
    rig.peer.send(Q330_DT_DATA, 101, packet(101, c.first));  // 100 lost
    ASSERT_EQ(rig.read(), 0) << rig.error;
    EXPECT_EQ(bits(q->last_dack), (std::vector<int>{0, 2}));
    EXPECT_EQ(rig.dacks().size(), c.acknowledged ? 1u : 0u);
    rig.peer.send(Q330_DT_DATA, 101, packet(101, c.second));
    ASSERT_EQ(rig.read(), 0) << rig.error;  // a copy that fits is the stream moving
    rig.peer.send(Q330_DT_DATA, 100, packet(100, 100));
    ASSERT_EQ(rig.read(), 0) << rig.error;
    EXPECT_EQ(q->npkts_conflicting, 1);
    EXPECT_EQ(q->last_good_sequence, c.acknowledged ? 101 : 100);
    rig.peer.send(Q330_DT_DATA, 102, packet(102, 102));
    ASSERT_EQ(rig.read(), 0) << rig.error;
    if (!c.acknowledged) {
      EXPECT_EQ(out.records.size(), 0u);                   // 100 waits for the next time tag
      rig.peer.send(Q330_DT_DATA, 101, packet(101, 101));  // the datalogger's resend
      ASSERT_EQ(rig.read(), 0) << rig.error;
    }
    EXPECT_EQ(q->last_good_sequence, 102);
    for (unsigned s = 103; s <= 108; s++) {
      rig.peer.send(Q330_DT_DATA, s, packet(s, static_cast<int>(s)));
      ASSERT_EQ(rig.read(), 0) << rig.error;
    }
    char error[256];
    ASSERT_EQ(q330_close_data(q, error, sizeof error), 0) << error;
    q->config.config_pkt.log.data_sequence_number = 109;
    ASSERT_EQ(rig.open_seen(), 0) << rig.error;
    rig.peer.send(Q330_DT_DATA, 109, packet(109, 109));
    ASSERT_EQ(rig.read(), 0) << rig.error;
    ASSERT_EQ(q330_close_data(q, error, sizeof error), 0) << error;
    std::vector<int32_t> got, want;
    for (const auto &r : out.records)
      for (int32_t v : singles(r)) got.push_back(v);
    for (int v = 100; v <= 109; v++) want.push_back(v == 101 && c.acknowledged ? c.first : v);
    EXPECT_EQ(got, want);
    bool logged = false;
    for (const auto &l : out.rec.lines()) logged |= l.find(c.line) != std::string::npos;
    EXPECT_TRUE(logged) << c.line;
  }
}

// A datagram in the datalogger's name at 2 beyond the window's bottom, before the
// datalogger's own packet of that sequence comes (it comes after its neighbour, both before
// the gap at 102 is filled). It is marked in the acknowledgement only when it fits to be the
// datalogger's: decoded whole, in line with the stream, its record no farther beyond the
// last passed on than its sequence, its bytes held at no other sequence; otherwise the
// datalogger still holds its own and sends it. Either way the datalogger's is passed on:
// every value of the datalogger's once, nothing else.
TEST(DataRead, ACopyInTheDataloggersNameAheadOfTheWindowCostsNothing) {
  // The datalogger's packets 100 to 108: values 100 to 108, records 500 to 504, the time
  // tag first in each record.
  auto genuine = [](unsigned seq) {
    static const uint32_t record[] = {500, 500, 500, 501, 501, 501, 502, 503, 504};
    const uint32_t r = record[seq - 100];
    const bool tag = seq == 100 || record[seq - 101] != r;
    return tag ? timetag_packet(r, true, static_cast<int32_t>(seq))
               : rest_packet(r, static_cast<int32_t>(seq));
  };
  struct Row {
    const char *what;
    std::vector<unsigned char> copy;  // of 104
    bool held_103;                    // the datalogger's 103 came before it
    std::vector<int> marked;          // in the acknowledgement after it, base 101
  };
  const Row rows[] = {
      {"the datalogger's own", genuine(104), false, {0, 3}},
      {"the datalogger's own, beside another held", genuine(104), true, {0, 2, 3}},
      {"a replay of an earlier record", genuine(100), false, {0}},
      {"a replay within the record begun (its time tag), its own not come yet",
       genuine(103),
       false,
       {0, 3}},
      {"a replay of a packet held and acknowledged", genuine(103), true, {0, 2}},
      {"junk", {0, 0, 1, 245, 0xE8, 0x01, 0x03, 0xFF, 0, 0, 0, 0}, false, {0}},
      {"a record crafted a day ahead", timetag_packet(501 + 86400, true, 9999), false, {0}},
      {"a record beyond what its sequence allows", rest_packet(504, 9999), false, {0}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    ReadRig rig(100, 8, 1, 6000);  // every packet acknowledged at once
    Q330 *q = rig.s.q;
    Records out;
    q->out_callback = Records::callback;
    q->user_data = &out;
    ASSERT_EQ(rig.open_seen(), 0) << rig.error;
    std::vector<unsigned> before = {100, 101};
    if (r.held_103) before.push_back(103);
    for (unsigned seq : before) {
      rig.peer.send(Q330_DT_DATA, seq, genuine(seq));
      ASSERT_EQ(rig.read(), 0) << rig.error;
    }
    rig.peer.send(Q330_DT_DATA, 104, r.copy);
    ASSERT_EQ(rig.read(), 0) << rig.error;
    auto d = rig.dacks();
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.back().ack, 101);
    EXPECT_EQ(bits(q->dack_sent), r.marked);
    for (unsigned seq : {103u, 104u, 102u, 105u, 106u, 107u, 108u}) {
      rig.peer.send(Q330_DT_DATA, seq, genuine(seq));
      rig.read();
    }
    EXPECT_EQ(q->last_good_sequence, 108);
    char error[256];
    ASSERT_EQ(q330_close_data(q, error, sizeof error), 0) << error;
    EXPECT_EQ(values_passed_on(out),
              (std::vector<int>{100, 101, 102, 103, 104, 105, 106, 107, 108}));
    EXPECT_EQ(q->npkts_undecodable, 0);
  }
}

// The datalogger's packets beyond a gap, each after a datagram of random bytes in its name
// took its sequence (an on-path forger sends them ahead of every packet it sees), and after
// them forged copies that fit no better than the datalogger's own: each of the
// datalogger's moves the stream and is marked as it would have been had it come first, so
// the read waits on for the resend of the gap rather than giving up for want of progress
// (the data time-out and a re-open), and the datalogger resends the gap alone; the forged
// copies move nothing. The resend passes everything on in order.
TEST(DataRead, TheDataloggersPacketsAfterForgedCopiesBeyondAGapMoveTheStream) {
  auto genuine = [](unsigned seq) {
    return timetag_packet(400 + seq, true, static_cast<int32_t>(seq));
  };
  const std::vector<unsigned char> junk = {0, 0, 1, 245, 0xE8, 0x01, 0x03, 0xFF, 0, 0, 0, 0};
  ReadRig rig(100, 8, 4, 6000);
  Q330 *q = rig.s.q;
  q->params.timeout_data = 3;  // far less than the datalogger's resend time here
  Records out;
  q->out_callback = Records::callback;
  q->user_data = &out;
  ASSERT_EQ(rig.open_seen(), 0) << rig.error;
  rig.peer.send(Q330_DT_DATA, 100, genuine(100));
  ASSERT_EQ(rig.read(), 0) << rig.error;
  for (unsigned seq = 102; seq <= 106; seq++) {  // 101 lost
    rig.peer.send(Q330_DT_DATA, seq, junk);
    ASSERT_EQ(rig.read(), 0) << rig.error;
  }
  for (unsigned seq = 102; seq <= 106; seq++) {
    rig.peer.send(Q330_DT_DATA, seq, genuine(seq));
    EXPECT_EQ(rig.read(), 0) << seq << ": " << rig.error;
  }
  // They are marked: the datalogger resends the gap alone.
  ASSERT_EQ(send_dack(q, "ct"), 0);
  EXPECT_EQ(bits(q->dack_sent), (std::vector<int>{0, 2, 3, 4, 5, 6}));
  // Junk again, and a replay of a packet passed on: neither is progress, and with nothing
  // else coming the read gives up.
  rig.peer.send(Q330_DT_DATA, 103, std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8});
  rig.peer.send(Q330_DT_DATA, 104, genuine(100));
  EXPECT_EQ(rig.read(), -1);
  EXPECT_STREQ(rig.error, "TIMEOUT");
  EXPECT_EQ(q->last_good_sequence, 100);
  rig.peer.send(Q330_DT_DATA, 101, genuine(101));  // the datalogger's resend
  ASSERT_EQ(rig.read(), 0) << rig.error;
  EXPECT_EQ(q->last_good_sequence, 106);
  char error[256];
  ASSERT_EQ(q330_close_data(q, error, sizeof error), 0) << error;
  EXPECT_EQ(values_passed_on(out), (std::vector<int>{100, 101, 102, 103, 104, 105, 106}));
}

// A replay of the datalogger's earlier packets at the window's bottom, before the
// datalogger has sent its own: however often the same replay comes, it is no resend of the
// datalogger's, since its record lies behind the stream's; the window waits for the
// datalogger's own, which goes on at once.
TEST(DataRead, AReplayThatComesAgainIsNeverTakenForTheDataloggersResend) {
  struct Row {
    const char *what;
    unsigned replayed;  // the packet whose bytes come again at 102
  };
  const Row rows[] = {
      {"a packet of an earlier record", 100},
      {"a packet of the record begun, passed on already", 101},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    ReadRig rig(100, 8, 1, 6000);
    Q330 *q = rig.s.q;
    Records out;
    q->out_callback = Records::callback;
    q->user_data = &out;
    ASSERT_EQ(rig.open_seen(), 0) << rig.error;
    auto genuine = [](unsigned seq) {
      return seq == 101 ? rest_packet(500, 101) : timetag_packet(400 + seq, true, seq);
    };
    for (unsigned seq : {100u, 101u}) {
      rig.peer.send(Q330_DT_DATA, seq, genuine(seq));
      ASSERT_EQ(rig.read(), 0) << rig.error;
    }
    for (int i = 0; i < 3; i++) rig.peer.send(Q330_DT_DATA, 102, genuine(r.replayed));
    ASSERT_EQ(rig.read(), 0) << rig.error;  // stored; the other two come again
    rig.peer.send(Q330_DT_DATA, 103, genuine(103));
    ASSERT_EQ(rig.read(), 0) << rig.error;
    EXPECT_EQ(q->last_good_sequence, 101);
    rig.peer.send(Q330_DT_DATA, 102, genuine(102));
    ASSERT_EQ(rig.read(), 0) << rig.error;
    EXPECT_EQ(q->last_good_sequence, 103);
    char error[256];
    ASSERT_EQ(q330_close_data(q, error, sizeof error), 0) << error;
    EXPECT_EQ(values_passed_on(out), (std::vector<int>{100, 101, 102, 103}));
  }
}

// A read rig whose window waits for a better copy up to acknowledge_timeout, 50 s, within
// reads of up to 1000 s; its records in `out`.
struct WaitRig {
  ReadRig rig{100, 8, 4, 500};
  Records out;
  WaitRig() {
    rig.s.q->params.timeout_data = 1000;
    rig.s.q->out_callback = Records::callback;
    rig.s.q->user_data = &out;
  }
};

// A packet of the datalogger's that nothing can take the place of, with no second copy:
// one the decoder cannot read, or one whose record lies far ahead of the stream (the
// datalogger's clock set right). It may be anyone's, so it is never acknowledged, and the
// window waits for the datalogger's own, however long the packets after it keep coming:
// the datalogger's resend of it shows it is its own, and the window goes on as without a
// better copy: the packet skipped, or passed on, and the packets after it follow at once.
// A record ahead that nothing follows does not move where the stream stands: the
// datalogger's next one fits.
TEST(DataRead, APacketThatFitsNoBetterWaitsForTheResendAndNeverStallsTheStream) {
  struct Row {
    const char *what;
    std::vector<unsigned char> odd;  // packet 102
    int skipped;
    std::vector<int> want;  // the values passed on
  };
  const Row rows[] = {
      {"a packet the decoder cannot read",
       {0, 0, 1, 246, 0xE8, 0x01, 0x03, 0xFF, 0, 0, 0, 0},
       1,
       {100, 101, 103, 104}},
      // Passed on out of line, it does not move the stream's place: 103 and 104 fit.
      {"a record an hour ahead",
       timetag_packet(502 + 3600, true, 102),
       0,
       {100, 101, 102, 103, 104}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    WaitRig w;
    ReadRig &rig = w.rig;
    Q330 *q = rig.s.q;
    Records &out = w.out;
    ASSERT_EQ(rig.open_seen(), 0) << rig.error;
    for (unsigned seq : {100u, 101u}) {
      rig.peer.send(Q330_DT_DATA, seq, timetag_packet(400 + seq, true, static_cast<int>(seq)));
      ASSERT_EQ(rig.read(), 0) << rig.error;
    }
    rig.peer.send(Q330_DT_DATA, 102, r.odd);
    for (unsigned seq : {103u, 104u})
      rig.peer.send(Q330_DT_DATA, seq, timetag_packet(400 + seq, true, static_cast<int>(seq)));
    for (int i = 0; i < 3; i++) ASSERT_EQ(rig.read(), 0) << rig.error;
    EXPECT_EQ(q->last_good_sequence, 101);  // waiting for the datalogger's own 102
    EXPECT_EQ(q->data_wait_since, 0);       // with no timer: packets end the wait
    ASSERT_EQ(send_dack(q, "to"), 0);
    EXPECT_EQ(bits(q->dack_sent), (std::vector<int>{0, 2, 3}));  // 102 not acknowledged
    rig.peer.send(Q330_DT_DATA, 102, r.odd);                     // the datalogger's resend
    ASSERT_EQ(rig.read(), 0) << rig.error;
    EXPECT_EQ(q->last_good_sequence, 104);
    char error[256];
    ASSERT_EQ(q330_close_data(q, error, sizeof error), 0) << error;
    EXPECT_EQ(values_passed_on(out), r.want);
    EXPECT_EQ(q->npkts_undecodable, r.skipped);
    // The stream stands where the datalogger's records are: 103 and 104 fitted.
    EXPECT_TRUE(q->data_ref.known);
    EXPECT_FALSE(q->data_ref.loose);
    EXPECT_EQ(q->data_ref.at.seconds, 504u);
  }
}

// The simulator's clock set back: its record is dated that much earlier (the time tag's
// seconds offset less the step), its samples still those of its time, so that a run tells
// the records made after a step from those sent again.
TEST(SimRecord, AClockSetBackDatesTheRecordEarlierAndKeepsItsSamples) {
  for (uint32_t back : {0u, 5u, 40u}) {
    SCOPED_TRACE(back);
    const auto d = q330sim_data_record(7, 500, 300, {}, nullptr, 100, back);
    ASSERT_FALSE(d.empty());
    const std::vector<uint8_t> &p = d[0];
    ASSERT_GE(p.size(), 28u);
    EXPECT_EQ(be32(&p[0]), 500u);
    EXPECT_EQ(p[4], 0x98);
    EXPECT_EQ(be32(&p[8]), 100u - back);  // the seconds offset of the time tag
    EXPECT_EQ(p[20], 0xE2);               // channel 2's single value, of second 600
    EXPECT_EQ(static_cast<int32_t>(be32(&p[24])), q330sim_sample(7, 2, 600));
  }
}

// The datalogger's own clock stepped within a boot (set right by more than a few seconds
// ahead, or a second back: a GPS lock, a leap second), with records of two packets (the
// time tag and the rest). The first time tag after a step lies out of line and waits the
// resend time once; the rest of its record goes with its own time tag, and the records
// after it follow at once. Every record passed on once, in order, at its own time, with
// its record sequence in its mark.
TEST(DataRead, AStepOfTheDataloggersClockCostsOneWait) {
  WaitRig w;
  ReadRig &rig = w.rig;
  Q330 *q = rig.s.q;
  Records &out = w.out;
  ASSERT_EQ(rig.open_seen(), 0) << rig.error;
  struct Step {
    int records;
    uint32_t offset;  // the seconds of its records less their record sequence
  };
  const Step steps[] = {{3, 0}, {10, 100}, {10, 99}};
  int resends = 0;  // of a packet that did not fit, which the window waited for
  std::vector<std::vector<int32_t>> want;
  std::vector<uint32_t> want_times;
  unsigned seq = 100;
  uint32_t record = 500;
  for (const Step &st : steps)
    for (int i = 0; i < st.records; i++, record++, seq += 2) {
      const auto v = static_cast<int32_t>(seq);
      rig.peer.send(Q330_DT_DATA, seq, timetag_packet(record, true, v, st.offset));
      rig.peer.send(Q330_DT_DATA, seq + 1, rest_packet(record, v + 1));
      for (int n = 0; n < 2; n++) ASSERT_EQ(rig.read(), 0) << rig.error;
      if (q->last_good_sequence != seq + 1) {
        // Out of line, never acknowledged: the datalogger sends it again, and it goes on.
        resends++;
        rig.peer.send(Q330_DT_DATA, seq, timetag_packet(record, true, v, st.offset));
        ASSERT_EQ(rig.read(), 0) << rig.error;
      }
      ASSERT_EQ(q->last_good_sequence, seq + 1) << "record " << record;
      want.push_back({v, v + 1});
      want_times.push_back(record + st.offset);
    }
  EXPECT_EQ(resends, 2);  // one at each step, none for the records after it
  EXPECT_TRUE(q->data_ref.known);
  EXPECT_FALSE(q->data_ref.loose);
  EXPECT_EQ(q->data_ref.at.seconds, record - 1 + 99);
  char error[256];
  ASSERT_EQ(q330_close_data(q, error, sizeof error), 0) << error;
  std::vector<std::vector<int32_t>> got;
  std::vector<uint32_t> times, marks;  // each record's seconds, and the record sequence of
                                       // its mark (every one of boot 0)
  for (const auto &rec : out.records) {
    got.push_back(singles(rec));
    times.push_back(be32(&rec[12]));
    Q330RecordMark mark{0, 9};
    EXPECT_TRUE(q330_record_mark(rec.data(), static_cast<int>(rec.size()), &mark));
    EXPECT_EQ(mark.boot, 0u);
    marks.push_back(mark.record);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(times, want_times);
  std::vector<uint32_t> want_marks;
  for (uint32_t r = 500; r < record; r++) want_marks.push_back(r);
  EXPECT_EQ(marks, want_marks);
}

}  // namespace
