// muldrin_genc.cpp - waveform packets from data records, and the flush request.
#include "muldrin_genc.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/arr.h"
#include "base/bigendian.h"
#include "base/clock.h"
#include "base/elog.h"
#include "base/tbl.h"
#include "base/timetext.h"
#include "muldrin_ringmark.h"
#include "muldrin_run.h"
#include "packet/pkt.h"
#include "parse_pf.h"
#include "q330_data.h"
#include "q330_dblk.h"
#include "q330_repkt.h"
#include "q330pkt.h"
#include "reldb/pktchannelcalib.h"
#include "ring/orb.h"
#include "ringsvc/linkoverlap.h"
#include "ringsvc/orbwrite.h"

namespace {

// Buffers of the write thread, reused record after record.
struct GencBuffers {
  std::vector<unsigned int> words;  // an entry's map and data words, aligned
  std::vector<int> samples;         // expanded samples, room for 7 per data word
  char *packet = nullptr;
  int bufsize = 0, nbytes = 0;
  std::string src;  // the packet's source name with its subcode
};
GencBuffers g_genc;

std::string ydhms(double t) {
  char *s = epoch2str(t, "%Y%j %H:%M:%S");
  std::string r = s ? s : "";
  free(s);
  return r;
}

Muldrin *program(Q330 *q330) { return static_cast<Muldrin *>(q330->muldrin); }

void copy_text(char *dst, size_t size, const char *src) {
  size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = '\0';
}

// Expands the samples of one entry into g_genc.samples; their count, or -1 (complained).
int entry_samples(const unsigned char *e, int entry_size, int data_offset, int nsamp,
                  int32_t value) {
  std::vector<int> &s = g_genc.samples;
  if (nsamp == 1) {
    s.assign(1, value);
    return 1;
  }
  int data_len = entry_size - data_offset - 2;
  int map_len = data_offset - 16;
  if (data_len < 0 || map_len < 0 || data_len > Q330_FRAME_DATA_MAX) {
    elog_complain(0, "q330_genc_orbpkts: q330_convert_frame(%d %d) error.\n", nsamp, -1);
    return -1;
  }
  size_t bytes = static_cast<size_t>(map_len + data_len);
  g_genc.words.assign((bytes + 3) / 4 + 1, 0);
  memcpy(g_genc.words.data(), e + 16, bytes);
  s.resize(static_cast<size_t>(data_len / 4) * 7 + 7);
  int n = q330_convert_frame(static_cast<uint16_t>(data_len), static_cast<uint16_t>(map_len),
                             g_genc.words.data(), s.data());
  if (n != nsamp) {
    elog_complain(0, "q330_genc_orbpkts: q330_convert_frame(%d %d) error.\n", nsamp, n);
    return -1;
  }
  // The first difference is taken from the sample before the entry.
  int64_t acc = value;
  for (int i = 0; i < n; i++) {
    acc += s[static_cast<size_t>(i)];
    s[static_cast<size_t>(i)] = static_cast<int>(static_cast<int32_t>(acc));
  }
  return n;
}

// `mark`: the record the packet was made from, put behind its body so that a restart
// learns from the ring what was written (muldrin_ringmark.h); none for no mark.
void put_packet(Orbtag *tag, Packet *pkt, const char *subcode, const MuldrinRingMark *mark) {
  char srcname[PKT_SRCNAME_SIZE] = "";
  double t = 0;
  if (stuffPkt(pkt, srcname, &t, &g_genc.packet, &g_genc.nbytes, &g_genc.bufsize) < 0) {
    elog_complain(0, "q330_genc_orbpkts: stuffPkt() error.\n");
    return;
  }
  if (mark) {
    const int room = g_genc.nbytes + static_cast<int>(MULDRIN_RINGMARK_MAX);
    if (g_genc.bufsize < room) {
      void *grown = realloc(g_genc.packet, static_cast<size_t>(room));
      if (!grown) elog_die(1, "q330_genc_orbpkts: realloc() error.\n");
      g_genc.packet = static_cast<char *>(grown);
      g_genc.bufsize = room;
    }
    g_genc.nbytes += static_cast<int>(muldrin_ringmark_put(
        reinterpret_cast<unsigned char *>(g_genc.packet + g_genc.nbytes), *mark, t));
  }
  // Kept from packet to packet, so a long source name is not allocated each time.
  std::string &src = g_genc.src;
  src.assign(srcname);
  if (subcode && *subcode) src.append("/").append(subcode);
  if (!tag) return;
  orbwrite_put(orbwrite_default(), tag->orbw, src.c_str(), t, g_genc.packet, g_genc.nbytes,
               ORBWRITE_WAVEFORM);
}

PacketDef *pdef_at(Q330 *q330, long i) {
  auto *defs = static_cast<Tbl *>(q330->user_data);
  return static_cast<PacketDef *>(gettbl(defs, i));
}

// The channel an entry of a data record belongs to (channel and stream bytes), or none
// when it is not one to output.
Q330Chan *entry_channel(Q330 *q330, int channel, int stream) {
  const bool ep = stream >= 10;
  Q330Chan *c = nullptr;
  if (ep)
    c = q330->params.ep_channels[channel];
  else if (stream < 8 && channel < 6)
    c = &q330->params.data_chan[stream][channel];
  if (!c || !c->user_data || (!ep && !c->outputthischan)) return nullptr;
  return c;
}

// Where a record came from, as its mark says (q330_record_mark): its boot, its line (its
// seconds less its record sequence) and its record sequence; not `known` without one.
struct RecordMark {
  bool known = false;
  uint32_t boot = 0, line = 0, record = 0;
};

RecordMark mark_of(const unsigned char *rec, int size) {
  RecordMark m;
  Q330RecordMark rm{};
  if (q330_record_mark(rec, size, &rm))
    m = {true, rm.boot, be_get32(rec + 12) - rm.record, rm.record};
  return m;
}

// True when a record of mark `m` may go on the span: of the same boot and line, or both
// without marks.
bool on_line(const Q330WrittenSpan &s, const RecordMark &m) {
  return s.marked == m.known && (!m.known || (s.boot == m.boot && s.line == m.line));
}

// True when a record at `t`, `dur` seconds long, of mark `m`, was written in the span: its
// start lies more than half a record within it (a clock set right by less keeps its
// records), and it is not a record the datalogger made since (a later record sequence of
// the same boot: its clock was set back). A record of another boot, or either without a
// mark, is told by its time alone.
bool holds(const Q330WrittenSpan &s, double t, double dur, const RecordMark &m) {
  if (s.end == 0 || t <= s.first - dur / 2 || t >= s.end - dur / 2) return false;
  return !(m.known && s.marked && s.boot == m.boot &&
           static_cast<int32_t>(m.record - s.record) > 0);
}

bool written_already(const Q330Chan *c, double t, double dur, const RecordMark &m) {
  for (const Q330WrittenSpan &s : c->written)
    if (holds(s, t, dur, m)) return true;
  return false;
}

// Notes a record written outside the channel's spans, on a span of its line: true when it
// is the next record of one (within half a record of its end), which it extends, and joins
// to the span of that line after it when it closes the hole between them; a record just
// before a span (the end of a hole) extends that one back; any other starts a span of its
// own. So a span's newest record moves only with the records that follow it on its line,
// and a record of another line (one a datagram in the datalogger's name crafted, however
// large its record sequence) keeps no genuine record out beyond its own time. The spans
// are few: a new one takes a free slot or that of the span least recently extended, so
// the channel's own stream, which extends its span with every record, keeps it however
// many records come apart from it.
bool note_written(Q330Chan *c, double t, double dur, const RecordMark &m) {
  const double half = dur / 2;
  const uint32_t now = ++c->written_records;
  for (Q330WrittenSpan &s : c->written) {
    if (s.end == 0 || !on_line(s, m) || std::fabs(t - s.end) > half) continue;
    s.end = t + dur;
    s.used = now;
    s.record = m.record;
    for (Q330WrittenSpan &o : c->written)
      if (&o != &s && o.end != 0 && on_line(o, m) && std::fabs(o.first - s.end) <= half) {
        s.end = o.end;
        s.record = o.record;
        o = Q330WrittenSpan{};
      }
    return true;
  }
  for (Q330WrittenSpan &s : c->written)
    if (s.end != 0 && on_line(s, m) && std::fabs(t + dur - s.first) <= half) {
      s.first = t;
      s.used = now;
      return false;
    }
  Q330WrittenSpan *slot = &c->written[0];
  for (Q330WrittenSpan &s : c->written)
    if (slot->end != 0 && (s.end == 0 || s.used < slot->used)) slot = &s;
  *slot = Q330WrittenSpan{t, t + dur, now, m.known, m.boot, m.line, m.record};
  return false;
}

// True when a record of mark `m` is one the datalogger made after the newest record the
// channel wrote: a later record sequence of the same boot.
bool after_output(const Q330Chan *c, const RecordMark &m) {
  const Q330ChanMark &o = c->output_mark;
  return m.known && o.known && o.boot == m.boot && static_cast<int32_t>(m.record - o.record) > 0;
}

// The records a restart may deliver again below the newest one written: those handed on
// and not confirmed written (at most Q330_HANDED_MAX), and those the datalogger sends again
// from its window (128 packets: fewer records).
constexpr uint32_t RESTART_REACH = Q330_HANDED_MAX + 128;

// True for a record of the boot of the channel's newest packet in the ring at start, not
// later than it and within the reach of what a restart delivers again: written before,
// whatever its time (after a clock set back the newest record is dated before those
// written just ahead of it).
bool below_restart_floor(const Q330Chan *c, const RecordMark &m) {
  const Q330ChanMark &f = c->restart_floor;
  return f.known && m.known && f.boot == m.boot && f.record - m.record <= RESTART_REACH;
}

// false for data written already: inside a span the channel wrote in this run, or sent
// again by the link after a reconnection (within 180 s before the last time seen on the
// link), or by a restart. A record the datalogger made after the newest one written is no
// resend, though its clock, set back, dates it within that reach.
bool written_before(Q330 *q330, const Q330Chan *c, double rtime, double dur, const RecordMark &m,
                    int qseq) {
  const Q330DLParams &p = q330->params;
  const bool overlap =
      p.trim_link_overlaps && link_overlap(c->last_link_time, rtime) && !after_output(c, m);
  const bool restart = below_restart_floor(c, m);
  if (!overlap && !restart && !written_already(c, rtime, dur, m)) return false;
  if (p.verbose_log > 1)
    q330_output(q330, Q330_OUT_LOG, "DEBUGT: %s at %s for %s (%d) - dropped.\n",
                overlap   ? "link overlap"
                : restart ? "written before the restart"
                          : "written already",
                ydhms(rtime).c_str(), c->channel_name, qseq);
  return true;
}

// Notes an entry written: the channel's spans, output times, mark and sequence. Its last
// output time and mark move on only with a record that follows one written: a record apart
// from the channel's stream (a datagram in the datalogger's name dated ahead, or numbered
// ahead) does not take the place that a link restart trims the overlap at, so the stream's
// own records still pass. The mark moves only forward within a boot, and to another boot;
// it also takes the record that comes next to it in the numbering (the first record after
// a clock set back, which follows no record written on its line), so that a restart after
// that one does not take it for a new record when it is sent again.
void note_output(Q330 *q330, Q330Chan *c, double rtime, double dur, const RecordMark &m, int qseq) {
  const bool onward = note_written(c, rtime, dur, m);
  Q330ChanMark &o = c->output_mark;
  const bool next = o.known && o.boot == m.boot && m.record == o.record + 1;
  if (m.known && (!o.known || next || (onward && (o.boot != m.boot || after_output(c, m)))))
    o = {true, m.boot, m.record};
  // The stream has passed the ring's newest record at start.
  Q330ChanMark &f = c->restart_floor;
  if (f.known && m.known && f.boot == m.boot && static_cast<int32_t>(m.record - f.record) > 0)
    f.known = false;
  if (c->first_output_time == 0) {
    c->first_output_time = rtime;
    if (q330->params.verbose_log > 1)
      q330_output(q330, Q330_OUT_LOG, "DEBUGT: first data output at %s for %s (%d)\n",
                  ydhms(rtime).c_str(), c->channel_name, qseq);
  }
  if ((onward && rtime > c->last_output_time) || c->last_output_time == 0)
    c->last_output_time = rtime;
  c->last_qdp_sequence = qseq;
}

// The channel's calibration at time t from the site database; `check` asks the lookup to
// check the database for changes (once per record).
void lookup_calib(Muldrin *m, Q330Chan *c, double t, int check) {
  // The lookup fills what it knows; a failed one leaves calib 0 and segtype "V" rather
  // than the previous channel's values.
  c->calib = 0;
  c->calper = 0;
  copy_text(c->segtype, sizeof c->segtype, "V");
  // The station and channel names and the site are asked for (the channel part of the
  // lookup runs only with a channel name to fill) but not used.
  char segtype[8], css_sta[CSS_NAME_SIZE], css_chan[CSS_NAME_SIZE];
  double lat = 0, lon = 0, elev = 0;
  copy_text(segtype, sizeof segtype, c->segtype);
  if (pktchannelcalib_get(m->calib_stuff, c->net, c->sta, c->chan, c->loc, t, check, css_sta,
                          css_chan, &lat, &lon, &elev, &c->calib, &c->calper, segtype,
                          nullptr) < 0) {
    elog_complain(0, "q330_genc_orbpkts: pktchannelcalib_new() error.\n");
  } else {
    elog_clear_register(0);
  }
  copy_text(c->segtype, sizeof c->segtype, segtype);
}

// One entry's samples into the repacketizer of a definition with a time window.
void put_repacketized(Q330 *q330, PacketDef *d, const Q330Chan *c, double rtime, double t,
                      double dt, int nsamp, const int *samples) {
  if (!d->rbuf) {
    d->rbuf = q330_repkt_create(d->suffix, d->subcode, d->orbtag ? d->orbtag->orbw : -1);
    if (!d->rbuf) elog_die(0, "q330_genc_orbpkts: q330_repkt_create() error.\n");
  }
  if (q330_repkt_put(d->rbuf, rtime, d->twin, c->net, c->sta, c->chan, c->loc, t, dt, c->calib,
                     c->calper, c->segtype, nsamp, samples) < 0)
    elog_complain(0, "q330_genc_orbpkts: q330_repkt_put() error.\n");
  q330_genc_window_put(q330, d->rbuf);
  if (myshutdown.load()) q330_repkt_flush(d->rbuf);
}

// One entry's samples as the definition's next packet channel (the packet and its
// channels reused from record to record).
void add_packet_channel(PacketDef *d, const Q330Chan *c, double t, double samprate, int nsamp,
                        const int *samples) {
  if (!d->pkt) {
    d->pkt = newPkt();
    d->pkt->pkttype = suffix2pkttype(d->suffix);
    if (!d->pkt->pkttype) elog_die(0, "q330_genc_orbpkts: newPkt() error.\n");
  }
  PktChannel *pc;
  if (d->output < maxtbl(d->pkt->channels)) {
    pc = static_cast<PktChannel *>(gettbl(d->pkt->channels, d->output));
  } else {
    pc = newPktChannel();
    pushtbl(d->pkt->channels, pc);
  }
  d->output++;
  copy_text(pc->net, sizeof pc->net, c->net);
  copy_text(pc->sta, sizeof pc->sta, c->sta);
  copy_text(pc->chan, sizeof pc->chan, c->chan);
  copy_text(pc->loc, sizeof pc->loc, c->loc);
  copy_text(pc->segtype, sizeof pc->segtype, c->segtype);
  pc->time = t;
  pc->samprate = samprate;
  pc->calib = c->calib;
  pc->calper = c->calper;
  if (pc->datasz < nsamp) {
    void *np = realloc(pc->data, static_cast<size_t>(nsamp) * sizeof(int32_t));
    if (!np) elog_die(1, "q330_genc_orbpkts: realloc() error.\n");
    pc->data = static_cast<int32_t *>(np);
    pc->datasz = nsamp;
  }
  pc->nsamp = nsamp;
  memcpy(pc->data, samples, static_cast<size_t>(nsamp) * sizeof(int32_t));
}

// The packets the record filled, one per definition without a time window, each with the
// record's mark when it has one.
void put_packets(Q330 *q330, const RecordMark &m) {
  const MuldrinRingMark ring_mark{m.boot, m.line, m.record};
  auto *defs = static_cast<Tbl *>(q330->user_data);
  for (long i = 0; i < maxtbl(defs); i++) {
    PacketDef *d = pdef_at(q330, i);
    if (!d || !d->pkt || d->output == 0 || d->twin >= 2) continue;
    d->pkt->nchannels = d->output;
    d->output = 0;
    put_packet(d->orbtag, d->pkt, d->subcode, m.known ? &ring_mark : nullptr);
  }
}

}  // namespace

int q330_genc_orbpkts(Q330 *q330, void *q330data, int size) {
  const auto *rec = static_cast<const unsigned char *>(q330data);
  const Q330DLParams &p = q330->params;
  if (!rec || size < Q330_DATA_RECORD_HEADER) return -1;
  const uint32_t seconds = be_get32(rec + 12);
  if (seconds == 0) {
    if (p.verbose_log > 1) {
      elog_complain(0, "make_gen_pkt: Q330 data with no time tag - dropped.\n");
      q330_output(q330, Q330_OUT_LOG, "Q330 data with no time tag - dropped.\n");
    }
    return -1;
  }
  const double rtime = seconds + q330->epoch_2000 + be_get32(rec + 16) * 0.000001;
  const RecordMark mark = mark_of(rec, size);
  int check = 1;
  const int nchans = be_get16(rec);
  int at = Q330_DATA_RECORD_HEADER;
  Muldrin *m = program(q330);
  for (int k = 0; k < nchans && at + 18 <= size; k++) {
    const unsigned char *e = rec + at;
    const int entry_size = be_get16(e + 2);
    if (entry_size < 18 || at + entry_size > size) break;
    at += entry_size;
    const bool ep = e[1] >= 10;
    Q330Chan *c = entry_channel(q330, e[0], e[1]);
    if (!c) continue;
    // Samples per second, or (negative) seconds per sample with one sample an entry.
    const int nsamp_raw = static_cast<int16_t>(be_get16(e + 8));
    const double span = nsamp_raw < 0 ? -nsamp_raw : 1;
    const int qseq = be_get16(e + entry_size - 2);
    if (written_before(q330, c, rtime, span, mark, qseq)) continue;
    double delay = be_get32(e + 4);
    if (ep) delay *= 20;
    const double t = rtime - delay * 0.000001;
    if (nsamp_raw == 0) {
      q330_output(q330, Q330_OUT_LOG, "q330_genc_orbpkts: entry for %s with no samples skipped.\n",
                  c->channel_name);
      continue;
    }
    const double samprate = nsamp_raw > 0 ? nsamp_raw : -1.0 / nsamp_raw;
    const double dt = nsamp_raw > 0 ? 1.0 / nsamp_raw : -nsamp_raw;
    const int nsamp = nsamp_raw > 0 ? nsamp_raw : 1;
    if (c->calibfromdb && m && m->calib_stuff) {
      lookup_calib(m, c, t, check);
      check = 0;
    }
    const int32_t value = static_cast<int32_t>(be_get32(e + 12));
    if (entry_samples(e, entry_size, be_get16(e + 10), nsamp, value) < 0) continue;
    note_output(q330, c, rtime, span, mark, qseq);
    const int *samples = g_genc.samples.data();
    c->pf_dvalue = static_cast<float>(samples[0] * c->calib);
    PacketDef *d = c->user_data;
    if (d->twin > 1)
      put_repacketized(q330, d, c, rtime, t, dt, nsamp, samples);
    else
      add_packet_channel(d, c, t, samprate, nsamp, samples);
  }
  put_packets(q330, mark);
  return 0;
}

void q330_genc_window_put(Q330 *q330, Q330RepktBuf *buf) {
  if (!q330 || !buf) return;
  const uint32_t flushes = buf->flushes.load(std::memory_order_relaxed);
  for (auto &w : q330->write_windows)
    if (w.first == buf) {
      w.second = flushes;
      return;
    }
  q330->write_windows.emplace_back(buf, flushes);
}

void q330_genc_windows_out(Q330 *q330) {
  auto out = [](const std::vector<std::pair<Q330RepktBuf *, uint32_t>> &windows) {
    for (const auto &[buf, at] : windows)
      if (static_cast<int32_t>(buf->flushes.load(std::memory_order_relaxed) - at) <= 0)
        return false;
    return true;
  };
  auto &waiting = q330->write_waiting;
  while (!waiting.empty() && out(waiting.front())) {
    waiting.pop_front();
    // The record is in the ring: the session lets go of its packet copies.
    q330->data_written.fetch_add(1, std::memory_order_release);
  }
}

void q330_genc_record_done(Q330 *q330) {
  q330->write_waiting.push_back(std::move(q330->write_windows));
  q330->write_windows.clear();
  q330_genc_windows_out(q330);
}

void q330_write_flush(Q330 *q330) {
  auto *defs = static_cast<Tbl *>(q330->user_data);
  for (long i = 0; i < maxtbl(defs); i++) {
    PacketDef *d = pdef_at(q330, i);
    if (d && d->rbuf) q330_repkt_flush(d->rbuf);
  }
  Q330DLParams &p = q330->params;
  if (p.verbose_log > 1)
    q330_output(q330, Q330_OUT_LOG, "DEBUGT: last good ack sequence = %d\n",
                q330->sequence_last_dack);
  Tbl *keys = p.status_chan_arr ? keysarr(p.status_chan_arr) : nullptr;
  auto status_chan = [&](long i) {
    return static_cast<Q330StatusChan *>(
        getarr(p.status_chan_arr, static_cast<char *>(gettbl(keys, i))));
  };
  {
    // Every channel's link time in one step: the state file reads them all at once.
    std::lock_guard<std::mutex> lock(q330->link_time_mutex);
    auto link = [](Q330Chan *c) {
      c->last_link_time = c->last_output_time;
      c->link_mark = c->output_mark;
    };
    for (int s = 0; s < 8; s++)
      for (int ch = 0; ch < 6; ch++) link(&p.data_chan[s][ch]);
    for (int i = 0; i < 256; i++)
      if (p.ep_channels[i]) link(p.ep_channels[i]);
    for (long i = 0; i < maxtbl(keys); i++)
      if (Q330StatusChan *sc = status_chan(i)) sc->last_link_time = sc->last_output_time;
  }
  double ref = 0;
  bool have_ref = false;
  auto mark = [&](Q330Chan *c, bool produced) {
    if (!c->user_data || c->first_output_time == 0 || !produced) return;
    if (!have_ref) {
      ref = c->last_link_time;
      have_ref = true;
    }
    if (p.verbose_log > 1) {
      if (c->last_link_time != ref)
        q330_output(q330, Q330_OUT_LOG, "DEBUGT: ragged edge on output at %s for %s (%d)\n",
                    ydhms(c->last_link_time).c_str(), c->channel_name, c->last_qdp_sequence);
      q330_output(q330, Q330_OUT_LOG, "DEBUGT: last data output at %s for %s (%d)\n",
                  ydhms(c->last_link_time).c_str(), c->channel_name, c->last_qdp_sequence);
    }
  };
  for (int s = 0; s < 8; s++)
    for (int ch = 0; ch < 6; ch++) mark(&p.data_chan[s][ch], p.data_chan[s][ch].outputthischan);
  for (int i = 0; i < 256; i++)
    if (p.ep_channels[i]) mark(p.ep_channels[i], true);
  for (long i = 0; i < maxtbl(keys); i++) {
    Q330StatusChan *sc = status_chan(i);
    if (!sc) continue;
    double first = sc->first_output_time;
    sc->first_output_time = 0;
    if (sc->output_wf_pdef && sc->output_wf_pdef->rbuf) {
      q330_repkt_flush(sc->output_wf_pdef->rbuf);
      if (p.verbose_log > 1 && sc->last_link_time != 0 && first != 0)
        q330_output(q330, Q330_OUT_LOG, "DEBUGT: last data output at %s for %s\n",
                    ydhms(sc->last_link_time).c_str(), sc->pfkey);
    }
  }
  freetbl(keys, nullptr);
  // What waited for those windows is in the ring now.
  q330_genc_windows_out(q330);
}
