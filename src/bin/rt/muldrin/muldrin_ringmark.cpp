// muldrin_ringmark.cpp - the record marks behind waveform packets (see muldrin_ringmark.h).
#include "muldrin_ringmark.h"

#include <cmath>
#include <map>
#include <string>

#include "base/arr.h"
#include "base/elog.h"
#include "base/tbl.h"
#include "parse_pf.h"
#include "ringsvc/linkoverlap.h"

namespace {

constexpr unsigned char TAG = 0xA7;
constexpr double EPOCH_2000 = 946684800.0;

// The line a packet's own time gives a record: its seconds after 2000, rounded down, less
// the record sequence. A time no datalogger makes counts as second 0.
int64_t time_line(double time, uint32_t record) {
  const double s = time - EPOCH_2000;
  const int64_t second =
      std::isfinite(s) && std::fabs(s) < 4e12 ? static_cast<int64_t>(std::floor(s)) : 0;
  return second - static_cast<int64_t>(record);
}

size_t put_varint(unsigned char *p, uint64_t v) {
  size_t n = 0;
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    p[n++] = static_cast<unsigned char>(v ? b | 0x80 : b);
  } while (v);
  return n;
}

// A number of at most `max` bytes in its shortest form, at *at of n; false when there is
// none.
bool get_varint(const unsigned char *p, size_t n, size_t *at, size_t max, uint64_t *v) {
  *v = 0;
  for (size_t k = 0; k < max && *at < n; k++) {
    const unsigned char b = p[(*at)++];
    if (k == 9 && b > 1) return false;  // past 64 bits
    *v |= static_cast<uint64_t>(b & 0x7F) << (7 * k);
    if (!(b & 0x80)) return k == 0 || b != 0;  // a last byte 0 would not be the shortest
  }
  return false;
}

using Ends = std::map<std::string, RingChannelEnd>;

// The ends of the ring `ring` (read once per ring): none when it cannot be read.
const Ends &ring_ends(const std::string &ring, std::map<std::string, Ends> *rings) {
  auto at = rings->find(ring);
  if (at == rings->end()) {
    at = rings->emplace(ring, Ends{}).first;
    if (ring_newest_channel_ends(ring.c_str(), &at->second) < 0) {
      elog_complain(0, "muldrin_ringmark_seed: cannot read %s - what it holds is not known.\n",
                    ring.c_str());
      elog_clear_register(0);
    }
  }
  return at->second;
}

// The newest packet of channel net_sta_chan[_loc] in the ring of definition `d`, or none.
const RingChannelEnd *ring_end(const PacketDef *d, const char *net, const char *sta,
                               const char *chan, const char *loc,
                               std::map<std::string, Ends> *rings) {
  if (!d || !d->orbtag || !d->orbtag->orbname) return nullptr;
  const Ends &ends = ring_ends(d->orbtag->orbname, rings);
  std::string key = std::string(net) + "_" + sta + "_" + chan;
  if (loc[0] != '\0') key += std::string("_") + loc;
  auto e = ends.find(key);
  return e == ends.end() ? nullptr : &e->second;
}

// Seeds one channel from the ends of its definition's ring (read once per ring).
bool seed_channel(Q330Chan *c, std::map<std::string, Ends> *rings) {
  const RingChannelEnd *e = ring_end(c->user_data, c->net, c->sta, c->chan, c->loc, rings);
  if (!e) return false;
  MuldrinRingMark mark;
  const bool marked =
      muldrin_ringmark_get(reinterpret_cast<const unsigned char *>(e->trailer.data()),
                           e->trailer.size(), e->time, &mark);
  // The newest record written is the ring's, not the state file's (a program killed
  // outright wrote on after it): later records of its boot are new data whatever their
  // time.
  if (marked) c->output_mark = c->restart_floor = {true, mark.boot, mark.record};
  c->written[0] = Q330WrittenSpan{
      e->end - LINK_OVERLAP_WINDOW, e->end, 0, marked, mark.boot, mark.line, mark.record};
  return true;
}

// Seeds a status channel that writes waveforms: its samples up to the newest in the ring
// were written (they carry no mark; a restart sends them again with the records).
bool seed_status_channel(Q330StatusChan *sc, std::map<std::string, Ends> *rings) {
  const RingChannelEnd *e =
      ring_end(sc->output_wf_pdef, sc->net, sc->sta, sc->chan, sc->loc, rings);
  if (!e) return false;
  sc->restart_end = e->last;
  return true;
}

}  // namespace

size_t muldrin_ringmark_put(unsigned char *p, const MuldrinRingMark &m, double time) {
  const int64_t off = static_cast<int64_t>(m.line) - time_line(time, m.record);
  const uint64_t zigzag =
      off < 0 ? (static_cast<uint64_t>(-(off + 1)) << 1) | 1 : static_cast<uint64_t>(off) << 1;
  size_t n = 0;
  p[n++] = TAG;
  n += put_varint(p + n, m.boot);
  n += put_varint(p + n, zigzag);
  n += put_varint(p + n, m.record);
  return n;
}

bool muldrin_ringmark_get(const unsigned char *p, size_t n, double time, MuldrinRingMark *m) {
  if (n < 4 || n > MULDRIN_RINGMARK_MAX || p[0] != TAG) return false;
  size_t at = 1;
  uint64_t boot = 0, zigzag = 0, record = 0;
  if (!get_varint(p, n, &at, 5, &boot) || !get_varint(p, n, &at, 10, &zigzag) ||
      !get_varint(p, n, &at, 5, &record) || at != n || boot > UINT32_MAX || record > UINT32_MAX)
    return false;
  // Off by at most 2^63 either way, as a 64-bit zigzag number tells.
  const int64_t off =
      zigzag & 1 ? -static_cast<int64_t>(zigzag >> 1) - 1 : static_cast<int64_t>(zigzag >> 1);
  const int64_t base = time_line(time, static_cast<uint32_t>(record));
  if ((off > 0 && base > INT64_MAX - off) || (off < 0 && base < INT64_MIN - off)) return false;
  const int64_t line = base + off;
  if (line < 0 || line > static_cast<int64_t>(UINT32_MAX)) return false;
  *m = {static_cast<uint32_t>(boot), static_cast<uint32_t>(line), static_cast<uint32_t>(record)};
  return true;
}

int muldrin_ringmark_seed(Tbl *sessions) {
  std::map<std::string, Ends> rings;
  int seeded = 0;
  for (long i = 0; i < maxtbl(sessions); i++) {
    auto *q = static_cast<Q330 *>(gettbl(sessions, i));
    if (!q) continue;
    Q330DLParams &p = q->params;
    for (int s = 0; s < 8; s++)
      for (int ch = 0; ch < 6; ch++)
        if (p.data_chan[s][ch].outputthischan) seeded += seed_channel(&p.data_chan[s][ch], &rings);
    for (int n = 0; n < 256; n++)
      if (p.ep_channels[n]) seeded += seed_channel(p.ep_channels[n], &rings);
    Tbl *keys = p.status_chan_arr ? keysarr(p.status_chan_arr) : nullptr;
    for (long k = 0; k < maxtbl(keys); k++)
      if (auto *sc = static_cast<Q330StatusChan *>(
              getarr(p.status_chan_arr, static_cast<char *>(gettbl(keys, k)))))
        seeded += seed_status_channel(sc, &rings);
    freetbl(keys, nullptr);
  }
  return seeded;
}
