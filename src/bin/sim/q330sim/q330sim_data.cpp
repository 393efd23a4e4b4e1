// q330sim_data.cpp - the simulator's data port (see q330sim_data.h).
#include "q330sim_data.h"

#include <sys/socket.h>

#include <cstring>

#include "base/clock.h"
#include "q330sim.h"
#include "q330sim_commands.h"
#include "q330sim_config.h"
#include "q330sim_frames.h"

// The fixed test channels (channel, stream, rate, wide) used when the plan enables none; their
// generator channel is the channel number itself, and their rates match the codes of their streams
// below.
const Q330SimDataChannel q330sim_data_channels[Q330SIM_DATA_CHANNELS] = {
    {0, 1, 40, false},
    {1, 2, 125, true},
    {3, 2, 125, true},
};
// FIX rate codes of streams 0-7 for the fixed channels; q330sim_data_rate maps 1, 40 and 125 to
// themselves and 0 to no rate.
const uint8_t q330sim_data_rate_codes[8] = {1, 40, 125, 0, 0, 0, 0, 0};

namespace {

enum { DT_DATA = 0x00, DT_FILL = 0x06, DT_DACK = 0x0A, DT_OPEN = 0x0B };
// Counts the 4-byte record sequence that opens each payload, so 716 bytes remain for blockettes.
constexpr int PAYLOAD_MAX = 720;

// A deterministic 64-bit scramble: equal inputs always give equal outputs, so tests can replay any
// sample from seed, channel and index alone.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Header: 4 CRC bytes, command, version 2, payload length, sequence, acknowledge 0. The CRC covers
// everything after its own 4 bytes and is then written big-endian into them; badcrc flips one bit,
// which lands in byte 1.
std::vector<uint8_t> frame(int command, uint16_t seq, const std::vector<uint8_t> &payload,
                           bool badcrc) {
  std::vector<uint8_t> d(4, 0);
  d.push_back(static_cast<uint8_t>(command));
  d.push_back(2);
  q330sim_put16(d, static_cast<unsigned>(payload.size()));
  q330sim_put16(d, seq);
  q330sim_put16(d, 0);
  d.insert(d.end(), payload.begin(), payload.end());
  uint32_t crc = q330sim_crc(d.data() + 4, d.size() - 4);
  if (badcrc) crc ^= 0x00010000u;
  for (int i = 0; i < 4; i++) d[static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return d;
}

// Turns a 16-bit sequence difference into a signed distance: seq 2 minus ack 65535 gives 3, and
// seq 65535 minus ack 2 gives -3.
int fold(int d) {
  d &= 0xFFFF;
  return d >= 32768 ? d - 65536 : d;
}

// A zero probability draws nothing, so enabling any fault shifts every later draw of the shared
// generator.
bool chance(std::mt19937 &rng, double p) {
  return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p;
}

}  // namespace

int32_t q330sim_sample(uint32_t seed, int channel, int64_t index) {
  // Chains the hash through seed, then channel, then index. Wideness is decided by matching the
  // generator channel against the fixed table, so generator channels 1 and 3 are wide even when a
  // plan is in use.
  uint64_t h = mix(mix(mix(seed) ^ static_cast<uint64_t>(channel)) ^ static_cast<uint64_t>(index));
  for (const Q330SimDataChannel &c : q330sim_data_channels)
    if (c.channel == channel && c.wide) return static_cast<int32_t>(h % (1u << 28)) - (1 << 27);
  return static_cast<int32_t>(h % 2001) - 1000;
}

int q330sim_data_rate(uint8_t code) {
  static const int high[] = {0, 0, 0, 0, 200, 250, 300, 400, 500, 800, 1000};
  if (code >= 1 && code <= 125) return code;
  // The low nibble indexes the table: 0x84 gives 200 and 0x8A gives 1000. Entries 0-3 are never
  // reached.
  if (code >= 0x84 && code <= 0x8A) return high[code & 0x0F];
  return 0;
}

std::vector<Q330SimDataChannel> q330sim_data_plan(const uint16_t channel_freqs[6],
                                                  const uint8_t rate_codes[8]) {
  std::vector<Q330SimDataChannel> plan;
  // Entries come out in order of physical channel, then stream: channel_freqs[2] = 0x06 gives
  // (2,1) then (2,2). A stream whose code has no whole rate stays in the plan with rate 0 and is
  // skipped when records are built.
  for (int p = 0; p < 6; p++)
    for (int s = 0; s < 8; s++)
      if ((channel_freqs[p] >> s) & 1)
        plan.push_back({p, s, q330sim_data_rate(rate_codes[s]), false});
  return plan;
}

std::vector<std::vector<uint8_t>> q330sim_data_record(
    uint32_t seed, uint32_t record, int split_size, const std::vector<std::vector<uint8_t>> &extra,
    const std::vector<Q330SimDataChannel> *plan, uint32_t offset, uint32_t clock_back) {
  // The samples are those of the record's time.
  const uint32_t time = record + offset;
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> cur;
  // Flushes the payload being built (if any) and opens a new one with the record sequence, so
  // every datagram of a record starts with the same number.
  auto start = [&] {
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
    q330sim_put32(cur, record);
  };
  auto add = [&](const std::vector<uint8_t> &blk) {
    // A block that would overflow the current payload starts the next payload instead of being
    // split.
    if (cur.size() + blk.size() > PAYLOAD_MAX) start();
    cur.insert(cur.end(), blk.begin(), blk.end());
  };
  auto single = [&](int physical, int generator) {
    // An 8-byte single value. With one sample per second, the sample index equals the time.
    std::vector<uint8_t> b = {static_cast<uint8_t>(0xE0 + physical), 1};
    q330sim_put16(b, 0);
    q330sim_put32(b, static_cast<uint32_t>(q330sim_sample(seed, generator, time)));
    add(b);
  };
  // One second of `rate` samples of generator channel `generator` as physical channel
  // `physical` on `stream`.
  auto compressed = [&](int physical, int stream, int rate, int generator) {
    // For time 100000 at rate 40 the indices run from 4000000 to 4000039. The previous sample,
    // 3999999, ties the differences to the last second of the prior record.
    int64_t first = static_cast<int64_t>(time) * rate;
    std::vector<int> s;
    for (int i = 0; i < rate; i++) s.push_back(q330sim_sample(seed, generator, first + i));
    int previous = q330sim_sample(seed, generator, first - 1);
    std::vector<uint8_t> blk;
    // The whole block is used only if it fits the room left in the current payload. Otherwise it
    // is cut into segments that may spread over several payloads. If segmenting fails, the channel
    // is left out of this record.
    if (q330sim_frames_blk6(physical, stream, s.data(), rate, previous, {}, &blk) == 0 &&
        cur.size() + blk.size() <= PAYLOAD_MAX) {
      add(blk);
      return;
    }
    std::vector<std::vector<uint8_t>> segs;
    if (q330sim_frames_blk7(physical, stream, s.data(), rate, previous, {}, split_size, &segs) != 0)
      return;
    for (const auto &seg : segs) add(seg);
  };
  // Only the first payload gets the time tag and state of health; later payloads begin with just
  // the record sequence.
  start();
  std::vector<uint8_t> b = {0x98, 0xC0};
  q330sim_put16(b, 0);
  // Unsigned arithmetic: a clock step larger than the offset wraps around rather than going
  // negative.
  q330sim_put32(b, offset - clock_back);
  q330sim_put32(b, 0);
  add(b);
  b = {0x80, 0x10, static_cast<uint8_t>(q330sim_sample(seed, 7, time) & 0xFF), 0};
  add(b);
  if (plan && !plan->empty()) {
    for (const Q330SimDataChannel &c : *plan) {
      // Physical channel 2 on stream 1 draws from generator channel 10.
      const int generator = c.channel + 8 * c.stream;
      if (c.rate == 1)
        single(c.channel, generator);
      else if (c.rate > 1)
        compressed(c.channel, c.stream, c.rate, generator);
    }
  } else {
    single(2, 2);
    for (const Q330SimDataChannel &c : q330sim_data_channels)
      compressed(c.channel, c.stream, c.rate, c.channel);
  }
  for (const auto &x : extra) add(x);
  // Always pushed, so a record yields at least one payload.
  out.push_back(cur);
  return out;
}

std::vector<uint8_t> q330sim_base96(const std::vector<uint8_t> &datagram, uint8_t key) {
  static const char hex[] = "0123456789ABCDEF";
  std::vector<uint8_t> text = {static_cast<uint8_t>(hex[key >> 4]),
                               static_cast<uint8_t>(hex[key & 15])};
  // Each group of three bytes, XORed with the key and zero-padded at the end, becomes four
  // characters: their low 6 bits, then one holding the three top-bit pairs, each offset by 32. A
  // 5-byte datagram gives 2 + 8 = 10 characters.
  for (size_t i = 0; i < datagram.size(); i += 3) {
    uint8_t b[3];
    for (size_t j = 0; j < 3; j++)
      b[j] = static_cast<uint8_t>((i + j < datagram.size() ? datagram[i + j] : 0) ^ key);
    int d3 = (b[0] >> 6) << 4 | (b[1] >> 6) << 2 | b[2] >> 6;
    for (int d : {b[0] & 0x3F, b[1] & 0x3F, b[2] & 0x3F, d3})
      text.push_back(static_cast<uint8_t>(d + 32));
  }
  return text;
}

Q330SimDataKnobs Q330SimData::get_knobs() {
  std::lock_guard<std::mutex> lock(mutex);
  return knobs;
}

void Q330SimData::set_knobs(const Q330SimDataKnobs &k) {
  std::lock_guard<std::mutex> lock(mutex);
  knobs = k;
  // Until the first record is made, new knobs also reset the sequence, record number and
  // generator. After that, only the knobs change.
  if (!started) {
    next_seq = k.data_sequence_number;
    next_record = k.first_record;
    rng.seed(k.seed);
  }
}

Q330SimDataCounters Q330SimData::get_counters() {
  std::lock_guard<std::mutex> lock(mutex);
  Q330SimDataCounters c = counters;
  c.unacked = static_cast<int>(buffer.size());
  // Reports the oldest unacknowledged sequence, or the next one to be numbered when the buffer is
  // empty.
  c.data_sequence_number = buffer.empty() ? next_seq : buffer.front().seq;
  return c;
}

Q330SimData &Q330Sim::data() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!data_) {
    data_ = std::make_shared<Q330SimData>();
    // Applying the defaults at creation sets the sequence to 1, the first record to 100000 and the
    // seed to 1.
    data_->set_knobs(Q330SimDataKnobs{});
  }
  return *data_;
}

namespace {

// Applies the outgoing faults and sends; a reordered datagram waits for the next.
void send_out(Q330SimData &m, int fd, std::vector<uint8_t> d) {
  const Q330SimDataFaults &f = m.knobs.send;
  // Stamped before any fault, so a lost datagram still counts as a send for fill timing.
  m.last_send = clock_monotonic();
  if (chance(m.rng, f.loss)) return;
  // Byte 3 belongs to the CRC, so the receiver sees a checksum mismatch.
  if (chance(m.rng, f.badcrc)) d[3] ^= 0x5A;
  if (m.knobs.base96) d = q330sim_base96(d, static_cast<uint8_t>(m.rng() & 0xFF));
  if (chance(m.rng, f.reorder)) {
    // Held datagrams go out right after the next one sent here, or at the end of the tick.
    m.held.push_back(d);
    return;
  }
  const auto *to = reinterpret_cast<const sockaddr *>(&m.peer);
  sendto(fd, d.data(), d.size(), 0, to, sizeof m.peer);
  if (chance(m.rng, f.duplicate)) sendto(fd, d.data(), d.size(), 0, to, sizeof m.peer);
  for (const auto &h : m.held) sendto(fd, h.data(), h.size(), 0, to, sizeof m.peer);
  m.held.clear();
}

// The forger beside the unit: datagrams in its name ahead of packet `p`, just sent.
void forge(Q330SimData &m, int fd, const Q330SimData::Packet &p) {
  std::vector<std::vector<uint8_t>> &kept = m.forger_kept;
  if (p.command == DT_DATA) {
    kept.push_back(p.payload);
    // Keeps only the last 32 DT_DATA payloads for replays.
    if (kept.size() > 32) kept.erase(kept.begin());
  }
  const auto *to = reinterpret_cast<const sockaddr *>(&m.peer);
  // With forge_ahead 3 after packet 10, the forger sends 12, 13 and 14. These go straight to the
  // socket, past the send faults.
  for (int k = 2; k <= m.knobs.forge_ahead + 1; k++) {
    std::vector<uint8_t> payload;
    if (m.knobs.forge_replays) {
      payload = kept[m.rng() % kept.size()];
    } else {
      // Random payloads are 16 to 255 bytes long.
      payload.resize(16 + m.rng() % 240);
      for (auto &b : payload) b = static_cast<uint8_t>(m.rng());
    }
    const std::vector<uint8_t> d = frame(DT_DATA, static_cast<uint16_t>(p.seq + k), payload, false);
    sendto(fd, d.data(), d.size(), 0, to, sizeof m.peer);
    m.counters.forged++;
  }
}

void transmit(Q330SimData &m, int fd, Q330SimData::Packet &p) {
  std::vector<uint8_t> payload = p.payload;
  // Ordinals start at 1, so an odd_payloads entry names the n-th packet ever pushed.
  if (!p.ever_sent)
    for (const auto &o : m.knobs.odd_payloads)
      if (o.first == p.ordinal) payload.resize(static_cast<size_t>(o.second), 0);
  if (p.ever_sent) {
    m.counters.total_packets_resent++;
    if (p.sent_after_dack) m.counters.stream_resent++;
  } else {
    m.counters.packets_sent++;
    p.sent_after_dack = m.dacked;
  }
  const bool first = !p.ever_sent;
  p.ever_sent = p.in_flight = true;
  p.sent_at = clock_monotonic();
  send_out(m, fd, frame(p.command, p.seq, payload, false));
  if (first && m.knobs.forge_ahead > 0) forge(m, fd, p);
}

void push_packet(Q330SimData &m, int command, std::vector<uint8_t> payload, int record = -1) {
  // The sequence is post-incremented and wraps at 65536; the ordinal is pre-incremented.
  Q330SimData::Packet p{m.next_seq++, command, ++m.ordinals, std::move(payload)};
  p.record = record;
  m.buffer.push_back(std::move(p));
}

void acknowledge(Q330SimData &m, const Q330SimDatagram &in) {
  // Needs 4 leading bytes plus four 32-bit bitmap words.
  if (in.payload.size() < 20) return;
  m.counters.dacks++;
  m.dacked = true;
  uint32_t bits[4];
  for (int i = 0; i < 4; i++) bits[i] = q330sim_get32(in.payload.data() + 4 + 4 * i);
  for (auto it = m.buffer.begin(); it != m.buffer.end();) {
    int k = fold(it->seq - in.ack);
    // Packets at or before the ack are taken cumulatively. Packets 1-127 ahead are taken by their
    // bitmap bit: ack 100 and seq 105 give k 5, bit 5 of word 0. Packets never sent stay even if
    // covered.
    bool acked = it->ever_sent && (k <= 0 || (k < 128 && ((bits[k / 32] >> (k % 32)) & 1u)));
    it = acked ? m.buffer.erase(it) : it + 1;
  }
}

// The clock steps due by the records made: taken at once, or, held for an open, marked
// waiting (and taken once an open came).
void take_clock_steps(Q330SimData &m) {
  const std::vector<Q330SimClockStep> &steps = m.knobs.clock_steps;
  // Resizing keeps the states already held; steps added to the knobs start at 0.
  m.clock_step_state.resize(steps.size(), 0);
  for (size_t i = 0; i < steps.size(); i++) {
    int &state = m.clock_step_state[i];
    if (state == 3 || m.made < steps[i].records) continue;
    // at_open steps go 0 → 1, wait for an open to set 2, then reach 3. All other steps go from 0
    // straight to 3.
    if (state == 0 && steps[i].at_open) {
      state = 1;
      m.counters.clock_step_held = m.made;
    }
    if (state == 1) continue;
    state = 3;
    m.clock_back += steps[i].seconds;
    m.counters.clock_steps++;
    m.counters.clock_back = m.clock_back;
  }
}

void on_datagram(Q330SimData &m, const Q330SimDatagram &in, const void *from, unsigned fromlen) {
  if (in.command == DT_OPEN) {
    m.counters.opens++;
    // A shorter address leaves the previous peer in place.
    if (fromlen >= sizeof m.peer) memcpy(&m.peer, from, sizeof m.peer);
    m.open = true;
    // The stream starts again at the oldest packet not yet acknowledged.
    for (auto &p : m.buffer) p.in_flight = false;
    for (int &state : m.clock_step_state)
      if (state == 1) state = 2;
  } else if (in.command == DT_DACK && m.open) {
    acknowledge(m, in);
  }
}

}  // namespace

void Q330Sim::data_received(int, const Q330SimDatagram &in, const void *from, unsigned fromlen) {
  Q330SimData &m = data();
  std::lock_guard<std::mutex> lock(m.mutex);
  const Q330SimDataFaults &f = m.knobs.recv;
  // Because of short-circuiting, a bad-CRC datagram draws no random numbers.
  if (!in.crc_ok || chance(m.rng, f.loss) || chance(m.rng, f.badcrc)) return;
  if (chance(m.rng, f.reorder)) {
    m.held_in.push_back(in);
    return;
  }
  on_datagram(m, in, from, fromlen);
  if (chance(m.rng, f.duplicate)) on_datagram(m, in, from, fromlen);
  // Held datagrams are handled after the one that releases them, using that one's source address.
  for (const auto &h : m.held_in) on_datagram(m, h, from, fromlen);
  m.held_in.clear();
}

void Q330Sim::tick() {
  // The operator commands' calibration blockettes, taken before the data model's lock
  // (the two models' locks are never held together).
  std::vector<std::vector<uint8_t>> cal = q330sim_take_cal_blockettes(*commands());
  // The channels the data port's LOG enables, at the FIX rates (the configuration model's
  // lock is let go before the data model's is taken).
  std::vector<Q330SimDataChannel> plan;
  {
    Q330SimConfig &c = config();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Logical ports 1-4 map to LOG entries 0-3; any other value uses entry 0.
    const int port = options_.logical >= 1 && options_.logical <= 4 ? options_.logical - 1 : 0;
    plan = q330sim_data_plan(c.log[port].channel_freqs, c.bit_frequency);
  }
  Q330SimData &m = data();
  std::lock_guard<std::mutex> lock(m.mutex);
  // Collected even while closed or stalled, so the blockettes wait for the next record.
  for (auto &c : cal) m.cal.push_back(std::move(c));
  if (!m.open || m.knobs.stall) return;
  // From here on, set_knobs no longer resets the sequence, record number or generator.
  m.started = true;
  const Q330SimDataKnobs &k = m.knobs;
  double now = clock_monotonic();
  bool unsent = false;
  for (const auto &p : m.buffer) unsent |= !p.in_flight;
  bool more = (k.records == 0 || m.made < k.records) && (k.hold_at == 0 || m.made < k.hold_at);
  // With no interval, a new record is due once every buffered packet has gone out at least once.
  bool due = k.record_interval > 0 ? now >= m.next_record_time : !unsent;
  // Steps are taken before the record is built, so a step due at this count already dates this
  // record.
  take_clock_steps(m);
  // The limit counts packets, not records; one record may push several packets past it.
  if (more && due && static_cast<int>(m.buffer.size()) < k.memory_packets) {
    for (auto &payload : q330sim_data_record(k.seed, m.next_record, k.split_size, m.cal, &plan,
                                             m.time_offset, m.clock_back))
      push_packet(m, DT_DATA, std::move(payload), m.made);
    m.cal.clear();
    m.next_record++;
    m.made++;
    m.counters.records++;
    for (int g : k.garbage_after)
      if (g == m.made) {
        std::vector<uint8_t> bad;
        q330sim_put32(bad, m.next_record - 1);
        // Uses the record number of the record just made, so it sits in the same record's
        // sequence.
        for (uint8_t b : {0xE8, 0x01, 0x03, 0xFF, 0, 0, 0, 0}) bad.push_back(b);
        push_packet(m, DT_DATA, bad, m.made - 1);
      }
    // Advances from the previous schedule rather than from now: with interval 1 and a first record
    // at 10.0, a tick at 11.3 sets the next time to 12.0.
    m.next_record_time = (m.next_record_time == 0 ? now : m.next_record_time) + k.record_interval;
  } else if (!unsent && k.fill_interval > 0 && now - m.last_send >= k.fill_interval &&
             !(more && due)) {
    std::vector<uint8_t> fill;
    q330sim_put32(fill, m.next_record);
    // A fill is buffered, numbered and acknowledged like data, and carries the number of the next
    // record.
    push_packet(m, DT_FILL, fill);
    m.counters.fills++;
  }
  // The window slides with the oldest packet not acknowledged: nothing at or beyond
  // window_size packets from it goes out, however many inside it are acknowledged
  // already, since a client's window holds exactly that span. Inside it, a packet goes
  // out once, and again each time its resend timer runs out unacknowledged.
  if (!m.buffer.empty()) {
    const uint16_t oldest = m.buffer.front().seq;
    for (auto &p : m.buffer) {
      // The distance is taken modulo 2^16: with oldest 65534 and window 8, sequences 65534 through
      // 5 may go out.
      if (static_cast<uint16_t>(p.seq - oldest) >= k.window_size) break;
      if (!p.in_flight || now - p.sent_at >= k.resend_timeout) transmit(m, fd_data_, p);
    }
  }
  // Datagrams still held from this tick's sends go out now, so reordering delays a datagram by at
  // most one tick.
  if (!m.held.empty()) {
    const auto *to = reinterpret_cast<const sockaddr *>(&m.peer);
    for (const auto &h : m.held) sendto(fd_data_, h.data(), h.size(), 0, to, sizeof m.peer);
    m.held.clear();
  }
}
