// q330_data.cpp - the data port of a session (see q330_data.h).
#include "q330_data.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/bigendian.h"
#include "base/clock.h"
#include "base/elog.h"
#include "base/timetext.h"
#include "pwb.h"
#include "q330_datafit.h"
#include "q330_dataheld.h"
#include "q330_dblk.h"
#include "q330_journal.h"
#include "q330_qdp.h"
#include "q330_state.h"

namespace {

constexpr int SLOT_BYTES = Q330_QDP_DATA_MAX;  // the largest data payload
constexpr double DUMP_INTERVAL = 60.0;         // packet-cache dumps of dropped packets
constexpr int DUMP_ALL = 1 << 30;              // dump the caches whole
// A data record sequence no record carries for a century yet: the record a packet without
// a time tag could go on with, when there is none.
constexpr uint32_t NO_RECORD = 0xFFFFFFFFu;
// The read's own result for a wait cut short by the acknowledgement timer that ended empty.
constexpr int TIMER_RAN_OUT = 1000;

int fold60000(int d) {
  if (d < -60000) d += 65536;
  if (d > 60000) d -= 65536;
  return d;
}

int fold32768(int d) {
  d &= 0xFFFF;
  return d > 32768 ? d - 65536 : d;
}

uint32_t *bitmap_word(Q330DACKPkt *dack, int k) {
  switch (k / 32) {
    case 0:
      return &dack->ack_bitmap_0to31;
    case 1:
      return &dack->ack_bitmap_32to63;
    case 2:
      return &dack->ack_bitmap_64to95;
    default:
      return &dack->ack_bitmap_96to127;
  }
}

bool get_bit(const Q330DACKPkt *dack, int k) {
  return (*bitmap_word(const_cast<Q330DACKPkt *>(dack), k) >> (k % 32)) & 1u;
}

void set_bit(Q330DACKPkt *dack, int k) { *bitmap_word(dack, k) |= 1u << (k % 32); }

bool same_dack(const Q330DACKPkt &a, const Q330DACKPkt &b) {
  return a.qdp_ack == b.qdp_ack && a.new_throttle_value == b.new_throttle_value &&
         a.ack_bitmap_0to31 == b.ack_bitmap_0to31 && a.ack_bitmap_32to63 == b.ack_bitmap_32to63 &&
         a.ack_bitmap_64to95 == b.ack_bitmap_64to95 && a.ack_bitmap_96to127 == b.ack_bitmap_96to127;
}

bool debug(const Q330 *q330) { return q330->params.debug_data != 0; }

// Dumps the packet caches whole, at most once a minute; the dumps left out are counted
// and reported with the next one.
void rate_limited_dump(Q330 *q330) {
  double now = clock_monotonic();
  if (q330->data_dump_time != 0 && now - q330->data_dump_time < DUMP_INTERVAL) {
    q330->data_dump_suppressed++;
    return;
  }
  if (q330->data_dump_suppressed > 0)
    q330_output(q330, Q330_OUT_LOG, "%d packet cache dumps suppressed.\n",
                q330->data_dump_suppressed);
  q330->data_dump_time = now;
  q330->data_dump_suppressed = 0;
  q330_log_packet_cache(q330, DUMP_ALL);
}

void debug_read_line(Q330 *q330, int command, unsigned sequence, const unsigned char *pkt,
                     int nbytes) {
  int chan = nbytes > 4 ? pkt[4] : 0;
  const char *name = q330_cmdstr(static_cast<unsigned>(command));
  if (command == Q330_DT_DATA && chan == 0x98 && nbytes >= 16) {
    double t = q330->epoch_2000 + be_get32(pkt) + be_get32(pkt + 8) + be_get32(pkt + 12) * 1e-6;
    char *text = epoch2str(t, "%Y%j:%T");
    q330_output(q330, Q330_OUT_LOG,
                "DEBUGD: q330_read_data: read cmd=%s, seq=%d, nbytes=%d, nlack=%d, chan=0x%2.2X, "
                "time=%s.\n",
                name ? name : "?", sequence, nbytes, q330->packets_received_since_last_ack, chan,
                text ? text : "");
    free(text);
    return;
  }
  q330_output(q330, Q330_OUT_LOG,
              "DEBUGD: q330_read_data: read cmd=%s, seq=%d, nbytes=%d, nlack=%d, chan=0x%2.2X.\n",
              name ? name : "?", sequence, nbytes, q330->packets_received_since_last_ack, chan);
}

void free_window(Q330 *q330) {
  packet_window_buffer_free(q330->pwb);
  q330->pwb = nullptr;
  q330->data_copies.clear();
  q330->data_contested.clear();
  q330->data_resent.clear();
  q330->data_wait_since = 0;
}

// The data endpoint, created when missing (with the averagers when `averages`); 0, or the
// failing step as q330_make_endpoint.
int data_endpoint(Q330 *q330, bool averages) {
  double origin = 0;
  if (averages) {
    std::lock_guard<std::mutex> lock(q330->status.status_mutex);
    origin = q330->status.datarate_origin;
  }
  return q330_make_endpoint(q330, &q330->udp_data, q330->params.udp_packetcache_size_data,
                            q330->params.data_drop_packet_pcnt, averages, origin);
}

// Station code from the property tag for a channel that takes it.
void station_from_tag(Q330 *q330, Q330Chan *c, const char *tag) {
  if (!c->user_data || !c->stafromproptag) return;
  snprintf(c->sta, sizeof c->sta, "%s", tag);
  c->stafromproptag = 0;
  if (!q330->nowritestash) q330->pendingstashrequest = 1;
}

void clear_bit(Q330DACKPkt *dack, int k) { *bitmap_word(dack, k) &= ~(1u << (k % 32)); }

// Most copies kept of one sequence, the slot's among them. The datalogger's own copy is one
// that fits: once kept, another that fits no better never takes its place (keep_copy drops
// the newest of those alike), so that replays and junk in any number cost nothing; but
// when as many copies that fit as well came before it, the datalogger's own is the one
// dropped. Bounds what a flood keeps to 4 x the window x the largest payload.
constexpr size_t DATA_COPIES_MAX = 4;

// The copies kept for `sequence`: the slot's first, then the others in the order they came.
std::vector<Q330DataCopy> copies_of(const Q330 *q330, uint16_t sequence) {
  std::vector<Q330DataCopy> v;
  const unsigned char *held = nullptr;
  int nbytes = 0, command = 0;
  if (!packet_window_buffer_peek(q330->pwb, sequence, &held, &nbytes, &command)) return v;
  v.push_back({sequence, command, std::vector<unsigned char>(held, held + nbytes)});
  for (const Q330DataCopy &c : q330->data_copies)
    if (c.sequence == sequence) v.push_back(c);
  return v;
}

void drop_copies(Q330 *q330, uint16_t sequence) {
  std::vector<Q330DataCopy> &d = q330->data_copies;
  d.erase(std::remove_if(d.begin(), d.end(),
                         [&](const Q330DataCopy &c) { return c.sequence == sequence; }),
          d.end());
}

// Keeps `copies` of `sequence`: the first in the slot, the others beside it.
void set_copies(Q330 *q330, uint16_t sequence, std::vector<Q330DataCopy> copies) {
  const Q330DataCopy &first = copies.front();
  if (!q330_same_copy(copies_of(q330, sequence).front(), first.command, first.bytes.data(),
                      static_cast<int>(first.bytes.size()))) {
    packet_window_buffer_drop(q330->pwb, sequence);
    packet_window_buffer_push(q330->pwb, first.command, sequence, first.bytes.data(),
                              static_cast<int>(first.bytes.size()));
  }
  drop_copies(q330, sequence);
  for (size_t i = 1; i < copies.size(); i++) q330->data_copies.push_back(std::move(copies[i]));
}

bool contested(const Q330 *q330, uint16_t sequence) {
  const std::vector<uint16_t> &c = q330->data_contested;
  return std::find(c.begin(), c.end(), sequence) != c.end();
}

void uncontest(Q330 *q330, uint16_t sequence) {
  std::vector<uint16_t> &c = q330->data_contested;
  c.erase(std::remove(c.begin(), c.end(), sequence), c.end());
}

bool resent(const Q330 *q330, uint16_t sequence) {
  const std::vector<uint16_t> &r = q330->data_resent;
  return std::find(r.begin(), r.end(), sequence) != r.end();
}

// How each copy fits, and in *places where each lies.
std::vector<Q330Fit> fits_of(Q330 *q330, const std::vector<Q330DataCopy> &copies,
                             std::vector<Q330Place> *places) {
  std::vector<Q330Fit> fits;
  places->assign(copies.size(), Q330Place{});
  for (size_t i = 0; i < copies.size(); i++)
    fits.push_back(q330_fit(q330, copies[i].command, copies[i].bytes.data(),
                            static_cast<int>(copies[i].bytes.size()), &(*places)[i]));
  return fits;
}

// The copy that fits best: one that decodes over one that does not, one in line over one
// out of it or one passed on before while the boots before are placed, and of those in
// line the one whose data come first (the datalogger's packets come in the order of their
// data, and a replay of a later one cannot come before it); the first that came of those
// alike.
size_t best_copy(const std::vector<Q330Fit> &fits, const std::vector<Q330Place> &places) {
  size_t best = 0;
  for (size_t i = 1; i < fits.size(); i++)
    if (fits[i] > fits[best] || (fits[i] == Q330Fit::FITS && fits[best] == Q330Fit::FITS &&
                                 q330_place_later(places[best], places[i])))
      best = i;
  return best;
}

// Keeps one more copy of `sequence`; beyond the limit the one that fits worst goes, the
// newest of those alike (the newcomer itself when it fits no better than the others).
void keep_copy(Q330 *q330, uint16_t sequence, Q330DataCopy copy) {
  std::vector<Q330DataCopy> copies = copies_of(q330, sequence);
  copies.push_back(std::move(copy));
  if (copies.size() > DATA_COPIES_MAX) {
    std::vector<Q330Place> places;
    const std::vector<Q330Fit> fits = fits_of(q330, copies, &places);
    size_t worst = copies.size() - 1;
    for (size_t i = worst; i-- > 0;)
      if (fits[i] < fits[worst]) worst = i;
    copies.erase(copies.begin() + static_cast<std::ptrdiff_t>(worst));
  }
  set_copies(q330, sequence, std::move(copies));
}

bool acknowledged(const Q330 *q330, unsigned sequence) {
  return q330_data_acknowledged(q330, sequence);
}

// Counts a conflicting packet against `limit` and complains at most once a minute: "one
// held`what` but other bytes (the last N): kept beside it, `then`".
void complain_limited(Q330 *q330, Q330DropLimit &limit, unsigned sequence, const char *what,
                      const char *then) {
  q330->npkts_conflicting++;
  limit.dropped++;
  const double now = clock_monotonic();
  if (limit.time != 0 && now - limit.time < 60.0) return;
  q330_output(q330, Q330_OUT_LOG,
              "q330_read_data: %d packet%s with the sequence of one held%s but other bytes (the "
              "last %u): kept beside it, %s.\n",
              limit.dropped, limit.dropped == 1 ? "" : "s", what, sequence & 0xFFFF, then);
  limit.time = now;
  limit.dropped = 0;
}

// A packet for a sequence the window holds already. One with the bytes of a copy kept is
// that one again, the datalogger's resend: its copy goes first, and the sequence counts as
// resent. One with other bytes means that one of them is not the datalogger's: it is kept
// beside the others until the sequence is passed on, and the one that fits then is passed
// on (pop_in_order). When no acknowledgement marked the sequence yet and two of its copies
// fit to be acknowledged, its mark is taken back, so that the datalogger sends its own copy
// again and settles which of those that fit alike it is. Counted, and complained about at most once
// a minute. True when the newcomer is kept and fits to be acknowledged: the datalogger's own packet
// beyond a gap, come after a forged copy took its sequence, moves the stream as it would have had
// it come first (the read's wait for progress, no_progress); a resend or anything that does not fit
// moves nothing.
bool held_again(Q330 *q330, int command, uint16_t sequence, const unsigned char *pkt, int nbytes) {
  std::vector<Q330DataCopy> copies = copies_of(q330, sequence);
  for (size_t i = 0; i < copies.size(); i++) {
    if (!q330_same_copy(copies[i], command, pkt, nbytes)) continue;
    if (i > 0) {
      std::rotate(copies.begin(), copies.begin() + static_cast<std::ptrdiff_t>(i),
                  copies.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      set_copies(q330, sequence, std::move(copies));
    }
    uncontest(q330, sequence);
    if (!resent(q330, sequence)) q330->data_resent.push_back(sequence);
    add_to_last_dack(q330, sequence);
    if (debug(q330))
      q330_output_refused(q330, "DEBUGD: q330_read_data: EDUP: duplicate sequence - retrying\n");
    return false;
  }
  keep_copy(q330, sequence, {sequence, command, std::vector<unsigned char>(pkt, pkt + nbytes)});
  const std::vector<Q330DataCopy> now_kept = copies_of(q330, sequence);
  bool kept = false;
  for (const Q330DataCopy &c : now_kept) kept |= q330_same_copy(c, command, pkt, nbytes);
  const bool moves = kept && q330_fit_to_acknowledge(q330, sequence, command, pkt, nbytes);
  if (acknowledged(q330, sequence)) {
    complain_limited(q330, q330->conflict_acked_limit, sequence, " and acknowledged",
                     "the copy that fits passed on");
    return moves;
  }
  // Only copies that both fit to be acknowledged contest the sequence: beside junk or a
  // replay the one that fits keeps its mark (the acknowledgement marks it alone), so that a
  // forger ahead of the datalogger costs no resend of its packets beyond a gap.
  bool rival = false;
  for (const Q330DataCopy &c : now_kept)
    rival |= !q330_same_copy(c, command, pkt, nbytes) &&
             q330_fit_to_acknowledge(q330, sequence, c.command, c.bytes.data(),
                                     static_cast<int>(c.bytes.size()));
  if (!rival || !moves) {
    complain_limited(q330, q330->conflict_limit, sequence, "", "the copy that fits marked");
    return moves;
  }
  if (!contested(q330, sequence)) q330->data_contested.push_back(sequence);
  const int k = fold60000(static_cast<int>(sequence) - q330->last_dack.qdp_ack);
  if (k > 0 && k < 128) clear_bit(&q330->last_dack, k);
  complain_limited(q330, q330->conflict_limit, sequence, "",
                   "the mark taken back until the datalogger sends it again");
  return moves;
}

// The copy of the window's bottom `sequence` to pass on, with how it fits in *fit: the
// best, when it fits and no other fits alike while the datalogger is to send its own again,
// or when none fits but one the placement after a reboot passes over anyway. When none
// fits and no acknowledgement freed the sequence on the datalogger, the copies may all be
// anyone's, sent before the datalogger's own: the window waits for the datalogger's, which
// comes (it was never marked), or for its resend of the one in the slot, which then is
// passed on unless it lies behind the stream (a replay may come any number of times): so a packet
// of the datalogger's that fits no better (one the decoder cannot read, a jump of its clock) costs
// one resend and never stalls the stream. Otherwise the window waits for a better one, and passes
// on the best once it waited the datalogger's resend time (acknowledge_timeout) there. -1 while it
// waits.
int choose_copy(Q330 *q330, uint16_t sequence, const std::vector<Q330DataCopy> &copies,
                Q330Fit *fit) {
  std::vector<Q330Place> places;
  const std::vector<Q330Fit> fits = fits_of(q330, copies, &places);
  const size_t best = best_copy(fits, places);
  *fit = fits[best];
  bool alike = false;
  for (size_t i = 0; i < fits.size(); i++)
    alike |= i != best && fits[i] == Q330Fit::FITS && !q330_place_later(places[i], places[best]);
  if ((fits[best] == Q330Fit::FITS && !(alike && contested(q330, sequence))) ||
      fits[best] == Q330Fit::SENT_BEFORE)
    return static_cast<int>(best);
  if (fits[best] < Q330Fit::SENT_BEFORE && !acknowledged(q330, sequence)) {
    // Nothing to time: what ends the wait is a packet that comes.
    q330->data_wait_since = 0;
    return resent(q330, sequence) &&
                   !q330_fit_behind(q330, copies[0].command, copies[0].bytes.data(),
                                    static_cast<int>(copies[0].bytes.size()))
               ? 0
               : -1;
  }
  const double now = clock_now();
  if (q330->data_wait_since == 0 || q330->data_wait_sequence != sequence) {
    q330->data_wait_since = now;
    q330->data_wait_sequence = sequence;
  }
  return now - q330->data_wait_since >= q330->params.ack_timeout_data ? static_cast<int>(best) : -1;
}

// Most packets of one record kept for a restart: far more than a second of data from a
// Q330 fills, and a bound on what a stream that never sends a time tag can make it hold.
constexpr size_t RECORD_COPY_MAX = 256;

// Publishes the data thread's position with the copies (data_copy_mutex held).
void publish_mark_locked(Q330 *q330) {
  Q330StreamMark &m = q330->data_mark;
  m.known = q330->data_boot_known;
  m.boot_reboots = q330->data_boot_reboots;
  m.boot_time = q330->data_boot_time;
  m.last_good_sequence = q330->last_good_sequence;
  m.qdp_sequence = q330->ch98_time_qdp_sequence;
  m.data_sequence = q330->ch98_time_data_sequence;
  m.ch98_time = q330->ch98_time;
  m.record_flushed = static_cast<uint32_t>(q330->data_record_flushed);
}

// Keeps the packets the window holds beyond the gap before it that an acknowledgement
// marked, for the next open: the datalogger sends the others again.
void keep_held(Q330 *q330) {
  if (!q330->pwb) return;
  std::vector<Q330DataCopy> held;
  for (int d = 0; d < q330->pwb->size; d++) {
    const uint16_t sequence = static_cast<uint16_t>(q330->pwb->bottom + d);
    const unsigned char *bytes = nullptr;
    int nbytes = 0, command = 0;
    if (acknowledged(q330, sequence) &&
        packet_window_buffer_peek(q330->pwb, sequence, &bytes, &nbytes, &command))
      held.push_back({sequence, command, std::vector<unsigned char>(bytes, bytes + nbytes)});
  }
  std::lock_guard<std::mutex> lock(q330->data_copy_mutex);
  q330->data_held_copy.swap(held);
}

// Puts the packets kept at the last close back into the new window, marked as held.
void restore_held(Q330 *q330) {
  std::vector<Q330DataCopy> held;
  {
    // Copied: the kept packets stay until the open publishes its position with them gone.
    std::lock_guard<std::mutex> lock(q330->data_copy_mutex);
    held = q330->data_held_copy;
  }
  for (const Q330DataCopy &c : held)
    if (packet_window_buffer_push(q330->pwb, c.command, c.sequence, c.bytes.data(),
                                  static_cast<int>(c.bytes.size())) == PWB_STORED)
      add_to_last_dack(q330, c.sequence);
}

// Passes the copies of one record's packets through the blockette decoder again: its time
// tag, and the entries of the packets from `flushed` on (those before went out with the
// flush of a close); of the packets before, only the split blocks not yet whole. *timed
// once the time tag was seen, *used the packets decoded.
void replay_packets(Q330 *q330, const std::vector<Q330DataCopy> &copy, size_t flushed, int *used,
                    bool *timed) {
  auto data = std::make_unique<Q330DATAPkt>();
  for (size_t n = 0; n < copy.size(); n++) {
    const Q330DataCopy &c = copy[n];
    if (n == flushed && *timed) {
      // What the flush put out is dropped; the entries from here on go with the record.
      q330->data_out_offset = Q330_DATA_RECORD_HEADER;
      q330->data_out_nchans = 0;
    }
    std::vector<unsigned char> bytes = c.bytes;
    if (c.command != Q330_DT_DATA ||
        q330_unstuff_pkt(q330, c.command, c.sequence, 0, bytes.data(),
                         static_cast<int>(bytes.size()), data.get()) != 0) {
      elog_clear_register(0);
      continue;
    }
    (*used)++;
    q330->data_record_sequence = data->data_record_sequence;
    q330->qdp_sequence = data->qdp_sequence;
    q330->ch98_time_qdp_sequence = q330->qdp_sequence;
    for (int i = 0; i < data->nblockettes; i++) {
      Q330DATABlockette &b = data->blockette[i];
      int r = 0;
      if (b.channel == 0x98) {
        r = q330_process_DBLK_DSAMP_TIME(b.type, b.blockette, q330);
        *timed = true;
      } else if (n >= flushed && *timed) {
        r = q330_process_dblk(q330, b.channel, b.type, b.blockette);
      } else if (b.channel >= 0xF0 && b.channel <= 0xF5) {
        r = q330_process_DBLK_DATA_COMPR_CONT(b.type, b.blockette, q330);
      }
      if (r < 0) elog_clear_register(0);
    }
  }
}

// Delivers again, in a program started again, the records it had handed to the output
// before it stopped and the writer had not confirmed in the ring: each from its packet
// copies, oldest first. The writer drops those that reached the ring after all (the
// ring's marks). The stream's position is left as the restore set it.
void replay_handed(Q330 *q330) {
  std::vector<Q330HandedRecord> handed;
  {
    std::lock_guard<std::mutex> lock(q330->data_copy_mutex);
    handed.swap(q330->data_handed_copy);
  }
  if (handed.empty()) return;
  const uint32_t record_sequence = q330->data_record_sequence;
  const uint16_t qdp_sequence = q330->qdp_sequence, time_qdp = q330->ch98_time_qdp_sequence;
  const uint32_t time_data = q330->ch98_time_data_sequence, time_q330 = q330->ch98_time_q330;
  const double time = q330->ch98_time, time_next = q330->ch98_time_next;
  std::vector<Q330HandedRecord> kept;
  for (Q330HandedRecord &h : handed) {
    // No record was delivered in this run: neither time tag counts one.
    q330->ch98_time = 0;
    q330->data_out_offset = Q330_DATA_RECORD_HEADER;
    q330->data_out_nchans = 0;
    int used = 0;
    bool timed = false;
    replay_packets(q330, h.packets, std::min<size_t>(h.flushed, h.packets.size()), &used, &timed);
    if (!timed) continue;
    const uint64_t before = q330->data_handed;
    q330->ch98_time = 0;
    while (q330_flush_data(q330, 1, 1) == Q330_OUT_BUSY) myusleep(0.1);
    if (q330->data_handed == before) continue;  // nothing left to deliver
    q330_output(q330, Q330_OUT_LOG,
                "data record %u handed on before the restart delivered again from %d packets.\n",
                static_cast<unsigned>(q330->ch98_time_data_sequence), used);
    h.handoff = q330->data_handed;
    h.flushed = 0;
    h.restored = false;
    kept.push_back(std::move(h));
  }
  q330->data_out_offset = Q330_DATA_RECORD_HEADER;
  q330->data_out_nchans = 0;
  q330->data_record_sequence = record_sequence;
  q330->qdp_sequence = qdp_sequence;
  q330->ch98_time_qdp_sequence = time_qdp;
  q330->ch98_time_data_sequence = time_data;
  q330->ch98_time_q330 = time_q330;
  q330->ch98_time = time;
  q330->ch98_time_next = time_next;
  std::lock_guard<std::mutex> lock(q330->data_copy_mutex);
  kept.insert(kept.end(), std::make_move_iterator(q330->data_handed_copy.begin()),
              std::make_move_iterator(q330->data_handed_copy.end()));
  q330->data_handed_copy.swap(kept);
}

// Rebuilds, in a program started again, the record it was assembling when it stopped,
// from the copies of its packets the state file or the journal kept: its time tag and the
// split blocks not yet whole. The entries of the packets a close flushed out were passed
// on before the stop and are not passed on again; those of the packets after them never
// went out (the program was killed before a flush) and are passed on; the packets that
// follow add the rest of the record.
void rebuild_record(Q330 *q330) {
  std::vector<Q330DataCopy> copy;
  size_t flushed = 0;
  {
    std::lock_guard<std::mutex> lock(q330->data_copy_mutex);
    copy = q330->data_record_copy;
    flushed = std::min(q330->data_record_flushed, copy.size());
  }
  // No record was delivered in this run: the time tag must not count one.
  const double saved_time = q330->ch98_time;
  q330->ch98_time = 0;
  int used = 0;
  bool timed = false;
  replay_packets(q330, copy, flushed, &used, &timed);
  if (flushed >= copy.size() || !timed) {
    q330->data_out_offset = Q330_DATA_RECORD_HEADER;
    q330->data_out_nchans = 0;
  }
  if (!timed) {
    // No time tag to go on from (a fill ended the record, or none was kept): the rest of
    // a record is dropped until the next time tag.
    q330->ch98_time = saved_time;
    q330->ch98_time_data_sequence = NO_RECORD;
    return;
  }
  q330_output(q330, Q330_OUT_LOG,
              "data record %u taken up again from %d packets passed on before the restart.\n",
              static_cast<unsigned>(q330->ch98_time_data_sequence), used);
}

}  // namespace

// ---- Acknowledgements ---------------------------------------------------------------------

int add_to_last_dack(Q330 *q330, unsigned sequence) {
  int k = fold60000(static_cast<int>(sequence & 0xFFFF) - q330->last_dack.qdp_ack);
  if (k < 0) {
    shift_last_dack(q330, sequence);
    k = 0;
  }
  if (k < 128) set_bit(&q330->last_dack, k);
  return 0;
}

int shift_last_dack(Q330 *q330, unsigned base_sequence) {
  Q330DACKPkt &d = q330->last_dack;
  int k = fold60000(static_cast<int>(base_sequence & 0xFFFF) - d.qdp_ack);
  if (k == 0) return 0;
  Q330DACKPkt old = d;
  d.qdp_ack = static_cast<uint16_t>(base_sequence);
  d.ack_bitmap_0to31 = 1;
  d.ack_bitmap_32to63 = d.ack_bitmap_64to95 = d.ack_bitmap_96to127 = 0;
  for (int c = 0; c < 128; c++) {
    int from = c + k;
    if (from >= 1 && from <= 127 && get_bit(&old, from)) set_bit(&d, c);
  }
  return 0;
}

int dack_holes(Q330 *q330) {
  int highest = -1;
  for (int k = 0; k < 128; k++)
    if (get_bit(&q330->last_dack, k)) highest = k;
  int holes = 0;
  for (int k = 0; k < highest; k++) holes += !get_bit(&q330->last_dack, k);
  return holes;
}

int print_dack(Q330 *q330, Q330DACKPkt *dack, const char *dbgmsg) {
  if (!q330->params.debug_data && !q330->params.debug_ack) return 0;
  std::string label = dbgmsg ? dbgmsg : "";
  if (!label.empty() && same_dack(*dack, q330->last_print_dack)) label[0] = 'l';
  q330->last_print_dack = *dack;
  if (q330->params.ack_print_bit_flag == 1) {
    std::string bits;
    for (int k = 0; k < 128; k++) bits += get_bit(dack, k) ? '+' : '0';
    size_t last = bits.find_last_of('+');
    bits.resize(last == std::string::npos ? 0 : last + 1);
    q330_output(q330, Q330_OUT_LOG, "DEBUGA: %s: %5.5d %s\n", label.c_str(), dack->qdp_ack,
                bits.c_str());
  } else {
    q330_output(q330, Q330_OUT_LOG, "DEBUGA: %s: %4.4X 0x%8.8x 0x%8.8x 0x%8.8x 0x%8.8x\n",
                label.c_str(), dack->qdp_ack, dack->ack_bitmap_0to31, dack->ack_bitmap_32to63,
                dack->ack_bitmap_64to95, dack->ack_bitmap_96to127);
  }
  return 0;
}

bool q330_data_acknowledged(const Q330 *q330, unsigned sequence) {
  const int k = fold60000(static_cast<int>(sequence & 0xFFFF) - q330->dack_sent.qdp_ack);
  return k > 0 && k < 128 && get_bit(&q330->dack_sent, k);
}

namespace {

// last_dack with the marks of the held packets kept only where a copy of theirs fits to be
// acknowledged (q330_fit_to_acknowledge), that copy put in the slot: one that does not fit
// may be anyone's, and the datalogger would free its own packet for that sequence before
// this session has it. A packet an acknowledgement marked before stays marked: the
// datalogger freed it then. The marks stay in last_dack, for the acknowledgements after.
Q330DACKPkt fitting_dack(Q330 *q330) {
  Q330DACKPkt dack = q330->last_dack;
  for (int k = 1; k < 128 && q330->pwb; k++) {
    const auto sequence = static_cast<uint16_t>(dack.qdp_ack + k);
    if (!get_bit(&dack, k) || acknowledged(q330, sequence)) continue;
    std::vector<Q330DataCopy> copies = copies_of(q330, sequence);
    size_t i = 0;
    while (i < copies.size() &&
           !q330_fit_to_acknowledge(q330, sequence, copies[i].command, copies[i].bytes.data(),
                                    static_cast<int>(copies[i].bytes.size())))
      i++;
    if (i == copies.size()) {
      if (!copies.empty()) clear_bit(&dack, k);
      continue;
    }
    if (i > 0) {
      std::rotate(copies.begin(), copies.begin() + static_cast<std::ptrdiff_t>(i),
                  copies.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      set_copies(q330, sequence, std::move(copies));
    }
  }
  return dack;
}

}  // namespace

int send_dack(Q330 *q330, const char *dbgmsg) {
  // The base is the last packet passed on; the bitmap marks every packet held beyond it
  // that fits (fitting_dack), so the datalogger frees them and resends only what is
  // missing. What that frees lives only here from then on: the record being assembled and
  // the packets held beyond a gap are kept across a re-open (q330_close_data,
  // q330_open_data) and, through the journal and the state file, across a restart.
  shift_last_dack(q330, q330->last_good_sequence);
  Q330DACKPkt dack = fitting_dack(q330);
  if (q330->params.stop_acks) {
    std::string label = std::string(dbgmsg ? dbgmsg : "") + "(NOSEND)";
    print_dack(q330, &dack, label.c_str());
  } else {
    // What this frees on the datalogger is put where a restart finds it first, so that a
    // process killed outright loses none of it: the held packets it marks.
    q330->dack_sent = dack;
    q330_journal_ack(q330);
    print_dack(q330, &dack, dbgmsg);
    if (q330_sendcmd(q330, Q330_DT_DACK, &dack) < 0) return -1;
  }
  q330->time_last_dack = 0;
  q330->sequence_last_dack = q330->last_dack.qdp_ack;
  q330->packets_received_since_last_ack = 0;
  return 0;
}

// ---- The stream ---------------------------------------------------------------------------

namespace {

// Open, first phase: the data endpoint (made once per session, else emptied), the
// registration it needs, and the window and acknowledgement state of the last stream
// cleared. 0, or -1 with `error` set.
int open_endpoint(Q330 *q330, char *error, int err_sz) {
  q330_set_error(error, err_sz, "%s", "");
  Q330DLParams &p = q330->params;
  {
    std::lock_guard<std::mutex> lock(q330->status.status_mutex);
    q330->status.npkts_processed_total = 0;
  }
  if (q330->udp_data) {
    if (debug(q330))
      q330_output(q330, Q330_OUT_LOG, "DEBUGD: Closing local data port %d.\n", p.local_port_data);
    udp_close(q330->udp_data);
  } else {
    static const char *const steps[] = {"", "udp_new(udp_data) error",
                                        "udp_new_packet_cache(udp_data) error.\n",
                                        "udp_setup_averages(udp_data) error"};
    int step = data_endpoint(q330, true);
    if (step != 0) {
      elog_clear_register(0);
      q330_set_error(error, err_sz, "q330_open_data: %s", steps[step]);
      return -1;
    }
    q330_read_state_udp(q330, 2);  // the saved 24-hour byte counts, once per session
  }
  if (!q330->state_registered) {
    q330_set_error(error, err_sz, "q330_open_data: Must register server first");
    return -1;
  }
  keep_held(q330);
  free_window(q330);
  q330->packets_received_since_last_ack = 0;
  q330->time_last_dack = 0;
  return 0;
}

// The channels set up on the datalogger, and every output channel's station taken
// from the property tag where asked. 0, or -1 with `error` set.
int open_channels(Q330 *q330, char *error, int err_sz) {
  Q330DLParams &p = q330->params;
  if (debug(q330))
    q330_output(q330, Q330_OUT_LOG, "q330_open_data: requesting auto configure channels...\n");
  if (q330_cfg_channels_auto(q330, error, err_sz) < 0) return -1;
  if (debug(q330))
    q330_output(q330, Q330_OUT_LOG, "q330_open_data: auto configure channels successful.\n");

  char tag[16];
  snprintf(tag, sizeof tag, "%d", static_cast<int>(q330->config.config_pkt.fix.kmi_property_tag));
  for (auto &row : p.data_chan)
    for (Q330Chan &c : row) {
      c.first_output_time = 0;
      if (c.outputthischan) station_from_tag(q330, &c, tag);
    }
  for (Q330Chan *c : p.ep_channels) {
    if (!c) continue;
    c->first_output_time = 0;
    c->pf_dvalue = 2.0e30f;
    station_from_tag(q330, c, tag);
  }
  if (q330->pendingstashrequest)
    q330_output(q330, Q330_OUT_LOG, "--------q330 %s sending stash--------\n",
                p.dlname ? p.dlname : "");
  return 0;
}

// A full status readout; in *log_out the LOG block it leaves, in *size_out the window
// that block allows. 0, or -1 with `error` set.
int open_status(Q330 *q330, Q330LOGPkt *log_out, int *size_out, char *error, int err_sz) {
  q330->first_status = 1;
  q330->full_status = 1;
  {
    std::lock_guard<std::mutex> lock(q330->status.status_mutex);
    q330->status.time_last_status_pkt = 0;
  }
  if (debug(q330)) q330_output(q330, Q330_OUT_LOG, "q330_open_data: requesting status...\n");
  if (q330_get_status(q330, nullptr, 0, error, err_sz) < 0) return -1;
  if (debug(q330)) q330_output(q330, Q330_OUT_LOG, "q330_open_data: status request successful.\n");

  *log_out = q330->config.config_pkt.log;
  const Q330LOGPkt &log = *log_out;
  int size = log.window_size;
  if (size < 1) {
    q330_set_error(error, err_sz, "q330_open_data: datalogger window_size %d cannot carry data",
                   size);
    q330_output(q330, Q330_OUT_LOG, "ERROR: Unable to open data stream: window_size %d.\n", size);
    return -1;
  }
  if (size > Q330_DATA_WINDOW_MAX) {
    q330_output(q330, Q330_OUT_LOG,
                "WARNING: datalogger window_size %d is beyond the acknowledgement span; %d "
                "used.\n",
                size, Q330_DATA_WINDOW_MAX);
    size = Q330_DATA_WINDOW_MAX;
  }
  *size_out = size;
  return 0;
}

// How a new stream takes up the last one.
enum class OpenWay {
  RESUME,     // after the last packet passed on, with the packets held taken up again
  PAST_HELD,  // in the same boot where the datalogger starts, beyond the last packet passed
              // on: the packets held below it passed on first, those above taken up again
  AFRESH,     // where the datalogger starts, what was held dropped (after a reboot: waiting
              // for its place among the new boot's packets)
};

// A stream taken where the datalogger starts it, at `start`.
void open_afresh(Q330 *q330, bool same_boot, uint16_t start, bool *drop_record) {
  const Q330FIXPkt &fix = q330->config.config_pkt.fix;
  bool rebuilt = false;
  if (!same_boot && q330->data_boot_known) {
    // After a reboot the packets held wait for their place among those of the new boot,
    // with what still waits from a boot before, and the packets passed on before that
    // come again are told by the record begun, which goes on with the packets the
    // datalogger kept, renumbered: a program started again takes it up from the state
    // file's copies.
    q330_boot_held_take(q330, fix.total_number_of_reboots, fix.time_of_last_reboot);
    if (!q330->data_stream_opened && q330->data_record_restored) {
      rebuild_record(q330);
      rebuilt = true;
    }
  }
  // What was held is dropped; the copy of the record begun stays with the record this
  // program goes on assembling. Both when the open publishes its position.
  *drop_record = !q330->data_stream_opened && !rebuilt;
  // Another boot numbers its packets afresh: the last sequence seen means nothing in it,
  // and the rest of a record begun before (the packets the datalogger still kept,
  // renumbered) must still pass.
  if (!same_boot) {
    q330->ch98_time_qdp_sequence = static_cast<uint16_t>(start - 1);
    q330->data_ref = Q330DataRef{};
  }
  // A program started afresh that cannot go on where it stopped holds no record: the
  // rest of one whose time tag it never saw is dropped until the next time tag.
  if (!q330->data_stream_opened && !rebuilt) q330->ch98_time_data_sequence = NO_RECORD;
}

// The sequence the new stream starts at, and in *way how it takes up the last stream;
// the boot it belongs to is remembered.
uint16_t open_start(Q330 *q330, const Q330LOGPkt &log, int size, OpenWay *way, bool *drop_record) {
  // The datalogger starts at its oldest packet not acknowledged: the one after the last
  // passed on, or earlier when the last acknowledgements were lost, or later when the
  // packets after a gap were acknowledged and it will not send the gap (it freed what it
  // sent there, or lost it). When this session knows where it stands in the same boot
  // (it opened the stream before, or its state file keeps the record begun) and the
  // datalogger starts no farther back than a window, the stream goes on after the last
  // packet passed on: the older ones the datalogger resends fall behind the window and
  // are acknowledged by the base, not passed on twice, and the packets held beyond a gap
  // are taken up again. When it starts beyond, the packets held below its start are
  // passed on, in order, first. Otherwise the stream is taken where the datalogger starts
  // it.
  const Q330FIXPkt &fix = q330->config.config_pkt.fix;
  // What a program started again had handed on and not seen written goes first, wherever
  // the stream is taken up.
  if (!q330->data_stream_opened) replay_handed(q330);
  uint16_t start = log.data_sequence_number;
  const uint16_t next = static_cast<uint16_t>(q330->last_good_sequence + 1);
  const int passed = static_cast<uint16_t>(next - start);
  const int ahead = static_cast<uint16_t>(start - next);
  const bool same_boot = q330->data_boot_known &&
                         q330->data_boot_reboots == fix.total_number_of_reboots &&
                         q330->data_boot_time == fix.time_of_last_reboot;
  const bool known = same_boot && (q330->data_stream_opened || q330->data_record_restored);
  *way = known && passed <= size               ? OpenWay::RESUME
         : known && ahead > 0 && ahead < 32768 ? OpenWay::PAST_HELD
                                               : OpenWay::AFRESH;
  if (*way != OpenWay::AFRESH) {
    if (passed > 0 && *way == OpenWay::RESUME)
      q330_output(q330, Q330_OUT_LOG,
                  "data stream re-opened at %d: %d packets from %d already passed on.\n", next,
                  passed, start);
    if (!q330->data_stream_opened) rebuild_record(q330);
    if (*way == OpenWay::PAST_HELD)
      q330_held_pass_below(q330, start);
    else
      start = next;
  } else {
    open_afresh(q330, same_boot, start, drop_record);
  }
  q330->data_record_restored = false;
  q330->data_boot_known = true;
  q330->data_stream_opened = true;
  q330->data_boot_reboots = fix.total_number_of_reboots;
  q330->data_boot_time = fix.time_of_last_reboot;
  return start;
}

// The acknowledgement state of the new stream, starting at `start`, with the packets held
// before taken up again when it resumes; those count as acknowledged.
void open_acks(Q330 *q330, const Q330LOGPkt &log, uint16_t start, bool resume) {
  const Q330DLParams &p = q330->params;
  q330->last_good_sequence = static_cast<uint16_t>(start - 1);
  if (p.verbose_log > 1 && q330->ch98_time_qdp_sequence_first != 0 &&
      fold32768(q330->last_good_sequence - q330->ch98_time_qdp_sequence_first) > 0)
    q330_output(q330, Q330_OUT_LOG,
                "DEBUGT: New starting seq (%d) > last 0x98 blockette seq (%d)\n",
                log.data_sequence_number, q330->ch98_time_qdp_sequence_first);

  q330->last_dack = Q330DACKPkt{};
  q330->last_dack.qdp_ack = q330->last_good_sequence;
  q330->last_dack.ack_bitmap_0to31 = 1;
  q330->last_dack.new_throttle_value = static_cast<uint16_t>(p.throttle_q330);
  if (resume) restore_held(q330);
  q330->dack_sent = q330->last_dack;
}

// The stream is open: the first data are awaited, and the control port's inactivity
// deadline starts.
void open_done(Q330 *q330, const Q330LOGPkt &log) {
  const Q330DLParams &p = q330->params;
  q330->first_data = 1;
  q330->state_dataopen = 1;
  q330_wake(q330);
  if (log.flags & 0x4000)
    q330_output(q330, Q330_OUT_LOG, "data stream open - starting with %d and base96 encoding.\n",
                log.data_sequence_number);
  else
    q330_output(q330, Q330_OUT_LOG, "data stream open - starting with %d.\n",
                log.data_sequence_number);
  {
    std::lock_guard<std::mutex> lock(q330->timeout_mutex);
    q330->control_timeout =
        p.control_inactivity_timeout > 0 ? clock_now() + p.control_inactivity_timeout : 0;
  }
}

}  // namespace

int q330_open_data(Q330 *q330, char *error, int err_sz) {
  if (open_endpoint(q330, error, err_sz) < 0) return -1;
  if (open_channels(q330, error, err_sz) < 0) return -1;
  if (const char *why = q330_breakout(q330->state_acquisition, nullptr)) {
    q330_output(q330, Q330_OUT_LOG, "Open data breakout due to %s\n", why);
    return -2;
  }

  Q330LOGPkt log{};
  int size = 0;
  if (open_status(q330, &log, &size, error, err_sz) < 0) return -1;
  if (debug(q330)) q330_output(q330, Q330_OUT_LOG, "q330_open_data: requesting DT_OPEN...\n");
  if (q330_sendcmd(q330, Q330_DT_OPEN) < 0) {
    q330_set_error(error, err_sz, "q330_open_data: q330_sendcmd(DT_OPEN) error");
    q330_output(q330, Q330_OUT_LOG, "ERROR: Unable to open data stream.\n");
    return -1;
  }
  q330->time_dtopen = clock_now();

  OpenWay way = OpenWay::AFRESH;
  bool drop_record = false;
  const uint16_t start = open_start(q330, log, size, &way, &drop_record);
  if (packet_window_buffer_new(&q330->pwb, size, start, SLOT_BYTES) < 0) {
    elog_clear_register(0);
    q330_set_error(error, err_sz, "q330_open_data: packet_window_buffer_new() error");
    return -1;
  }

  open_acks(q330, log, start, way != OpenWay::AFRESH);
  {
    // The held packets are in the window now, or dropped; the position and the copies
    // change in one step.
    std::lock_guard<std::mutex> lock(q330->data_copy_mutex);
    if (drop_record) q330->data_record_copy.clear();
    q330->data_held_copy.clear();
    publish_mark_locked(q330);
  }
  open_done(q330, log);
  return 0;
}

namespace {

// Passes on every in-order packet of the window (q330_pass_on), of the copies that came
// for its sequence the one that fits (choose_copy); after a reboot, those passed on before
// are passed over, and the packets held then go first where their place comes before.
// The number passed on or over.
int pop_in_order(Q330 *q330) {
  std::vector<unsigned char> pkt(Q330_QDP_MAX);
  int popped = 0;
  for (;;) {
    const uint16_t bottom = q330->pwb->bottom;
    std::vector<Q330DataCopy> copies = copies_of(q330, bottom);
    if (copies.empty()) return popped;
    Q330Fit fit = Q330Fit::FITS;
    const int chosen = choose_copy(q330, bottom, copies, &fit);
    if (chosen < 0) return popped;
    if (chosen > 0) std::swap(copies[0], copies[static_cast<size_t>(chosen)]);
    copies.resize(1);
    set_copies(q330, bottom, std::move(copies));
    uncontest(q330, bottom);
    {
      std::vector<uint16_t> &r = q330->data_resent;
      r.erase(std::remove(r.begin(), r.end(), bottom), r.end());
    }
    q330->data_wait_since = 0;
    int command = 0, nbytes = static_cast<int>(pkt.size());
    uint16_t sequence = 0;
    if (packet_window_buffer_pop(q330->pwb, &command, &sequence, pkt.data(), &nbytes) != PWB_POPPED)
      return popped;
    popped++;
    {
      std::lock_guard<std::mutex> lock(q330->status.status_mutex);
      q330->status.npkts_processed_total++;
    }
    if (debug(q330))
      q330_output(q330, Q330_OUT_LOG, "DEBUGD: q330_read_data: popped seq=%d\n", sequence);
    if (q330->boot_held.active &&
        !q330_boot_held_place(q330, command, sequence, pkt.data(), nbytes))
      continue;
    q330_pass_on(q330, command, sequence, pkt.data(), nbytes);
    q330_fit_passed(q330, fit != Q330Fit::UNREADABLE, command, pkt.data(), nbytes);
  }
}

}  // namespace

namespace {

// The data port's time-outs from the acknowledgement timer of the LOG block.
void read_timeouts_setup(Q330 *q330) {
  Q330DLParams &p = q330->params;
  const Q330LOGPkt &log = q330->config.config_pkt.log;
  p.ack_timeout_data = log.acknowledge_timeout * 0.1;
  p.udp_timeout_data = p.ack_timeout_data + 0.005;
  if (p.udp_timeout_data > 10.0) p.udp_timeout_data = 10.0;
  double tries = p.timeout_data / p.udp_timeout_data + 0.5;
  p.maxretries_data = tries >= 1 ? (tries > 1e6 ? 1000000 : static_cast<int>(tries)) : 1;
}

// The first packet of a stream: the status report is asked for, the datalogger given time
// to send its backlog, and a user message sent where asked.
void first_data_packet(Q330 *q330) {
  const Q330DLParams &p = q330->params;
  const Q330LOGPkt &log = q330->config.config_pkt.log;
  q330->first_data = 0;
  q330->pendingstatusrequest = 1;
  if (q330->pendingstatusrequests) *q330->pendingstatusrequests = 1;
  q330_output(q330, Q330_OUT_LOG, "First data packet.\n");
  myusleep(2.0);
  if (p.user_message_level > 0) {
    if (log.flags & 0x4000)
      q330_output(q330, Q330_OUT_UMSG, "dopen %d L%d b96", log.data_sequence_number,
                  p.q330_port_logical);
    else
      q330_output(q330, Q330_OUT_UMSG, "dopen %d L%d", log.data_sequence_number,
                  p.q330_port_logical);
  }
}

// Puts a packet into the window, or beside the copy held for its sequence (held_again):
// acknowledged, and the window's packets passed on in order; *stored when it took an empty
// slot, let packets be passed on, or is a copy that fits kept beside one that came first for
// its sequence. 0, or -1 with `error` set when a slot cannot hold it.
int push_packet(Q330 *q330, int command, unsigned short sequence, unsigned char *buf, int nbytes,
                bool *stored, char *error, int err_sz) {
  if (debug(q330))
    q330_output(q330, Q330_OUT_LOG, "DEBUGD: q330_read_data: pushing seq=%d\n", sequence);
  switch (packet_window_buffer_push(q330->pwb, command, sequence, buf, nbytes)) {
    case PWB_AHEAD:
      if (debug(q330))
        q330_output_refused(q330, "DEBUGD: q330_read_data: EOOR: seq %d too big - retrying\n",
                            sequence);
      break;
    case PWB_BEHIND:
      if (debug(q330))
        q330_output_refused(q330, "DEBUGD: q330_read_data: EOOR: seq %d too small - retrying\n",
                            sequence);
      break;
    case PWB_HELD: {
      const bool moves = held_again(q330, command, sequence, buf, nbytes);
      *stored = pop_in_order(q330) > 0 || moves;
      break;
    }
    case PWB_STORED:
      add_to_last_dack(q330, sequence);
      pop_in_order(q330);
      *stored = true;
      break;
    default:
      // Slots hold the largest payload the datagram layer passes, so this means a
      // fault of this program: restart the link rather than lose packets silently.
      q330_output(q330, Q330_OUT_LOG,
                  "q330_read_data: data packet too big for packet window buffer.\n");
      q330_set_error(error, err_sz, "q330_read_data: data packet too big for packet window buffer");
      return -1;
  }
  return 0;
}

// A read time-out: -1 with `error` set once there were too many or DT_OPEN cannot be
// sent again; 0 otherwise, after sending DT_OPEN again when no data came for 30 s.
int read_timeout(Q330 *q330, int *timeouts, char *error, int err_sz) {
  const Q330DLParams &p = q330->params;
  if (++*timeouts >= p.maxretries_data) {
    if (debug(q330))
      q330_output(q330, Q330_OUT_LOG,
                  "DEBUGD: q330_read_data: ETTO: too many timeouts - will attempt to "
                  "re-register\n");
    q330_set_error(error, err_sz, "TIMEOUT");
    return -1;
  }
  if (q330->first_data) {
    if (clock_now() - q330->time_dtopen > 30.0) {
      if (debug(q330))
        q330_output(q330, Q330_OUT_LOG,
                    "DEBUGD: q330_read_data: ETIM: timeout  %.3f (%d) - resending DT_OPEN "
                    "and retrying read\n",
                    p.timeout_data, p.maxretries_data - *timeouts);
      if (q330_sendcmd(q330, Q330_DT_OPEN) < 0) {
        q330_output(q330, Q330_OUT_LOG, "q330_read_data: q330_sendcmd(DT_OPEN) error.\n");
        q330_set_error(error, err_sz, "DT_OPEN");
        return -1;
      }
      q330->time_dtopen = clock_now();
    } else if (debug(q330)) {
      q330_output(q330, Q330_OUT_LOG,
                  "DEBUGD: q330_read_data: ETIM: timeout  %.3f (%d) - retrying read\n",
                  p.timeout_data, p.maxretries_data - *timeouts);
    }
  } else if (debug(q330)) {
    q330_output(q330, Q330_OUT_LOG, "DEBUGD: q330_read_data: ETIM: timeout %.3f (%d) - retrying\n",
                p.udp_timeout_data, p.maxretries_data - *timeouts);
  }
  return 0;
}

// Sends the acknowledgement when enough packets came ("ct") or its timer ran out ("to"),
// and starts the timer with the first packet since the last one. 0, or -1 with `error`
// set.
int ack_if_due(Q330 *q330, char *error, int err_sz) {
  const Q330DLParams &p = q330->params;
  const Q330LOGPkt &log = q330->config.config_pkt.log;
  // Unset throttle (-1) goes out as 0.
  q330->last_dack.new_throttle_value = static_cast<uint16_t>(p.throttle_q330 + 1);
  const char *label = nullptr;
  if (q330->packets_received_since_last_ack >= log.acknowledge_count) {
    label = "ct";
  } else if (q330->packets_received_since_last_ack == 1 && q330->time_last_dack == 0) {
    q330->time_last_dack = clock_now();
  } else if (q330->time_last_dack != 0 && clock_now() - q330->time_last_dack > p.ack_timeout_data) {
    label = "to";
  }
  if (label) {
    if (send_dack(q330, label) < 0) {
      q330_output(q330, Q330_OUT_LOG, "q330_read_data: send_dack() error.\n");
      q330_set_error(error, err_sz, "SEND_DACK");
      return -1;
    }
  }
  return 0;
}

// The debug line of a packet dropped for its CRC or its size.
void debug_bad_packet(Q330 *q330, int rc) {
  if (!debug(q330)) return;
  q330_output_refused(q330, "%s",
                      rc == Q330_RECV_CRC ? "DEBUGD: q330_read_data: ECRC: bad CRC - retrying\n"
                      : rc == Q330_RECV_DATASIZE
                          ? "DEBUGD: q330_read_data: ESZ1: QDP data size inconsistent with UDP "
                            "data size - retrying\n"
                          : "DEBUGD: q330_read_data: ESZ2: QDP data size greater than MTU limit "
                            "- retrying\n");
}

// Packets keep coming (`rc` is no time-out) but none was stored for timeout_data since
// `last_progress`: the stream has stopped moving.
bool no_progress(Q330 *q330, int rc, double last_progress) {
  const Q330DLParams &p = q330->params;
  const bool silent = rc == Q330_RECV_TIMEOUT || rc == Q330_RECV_WOULDBLOCK || rc == TIMER_RAN_OUT;
  if (silent || p.timeout_data <= 0 || clock_now() - last_progress <= p.timeout_data) return false;
  if (debug(q330))
    q330_output(q330, Q330_OUT_LOG,
                "DEBUGD: q330_read_data: ETTO: no packet stored for %.3f s - will attempt "
                "to re-register\n",
                p.timeout_data);
  return true;
}

}  // namespace

int q330_read_data(Q330 *q330, char *error, int err_sz) {
  q330_set_error(error, err_sz, "%s", "");
  Q330DLParams &p = q330->params;
  if (!q330->state_dataopen || !q330->pwb) {
    q330_output(q330, Q330_OUT_LOG, "q330_read_data: Must open data socket first.\n");
    q330_set_error(error, err_sz, "q330_read_data: Must open data socket first");
    return -1;
  }
  read_timeouts_setup(q330);
  int timeouts = 0;
  // Packets that arrive but never enter the window (behind it, ahead of it, held already,
  // corrupt) reset the time-out count; without this bound a stream that has stopped moving
  // would keep the call here for ever, past every deadline of the data thread.
  double last_progress = clock_now();
  std::vector<unsigned char> buf(Q330_QDP_MAX);

  for (;;) {
    int command = 0, nbytes = 0;
    unsigned short sequence = 0;
    // While the acknowledgement timer runs, the wait ends when it runs out, so that "to"
    // leaves on time rather than up to a whole wait later, when the datalogger may be
    // resending already; so does the window's wait at its bottom for a copy that fits
    // (choose_copy). Such a shortened wait that ends empty is no time-out of the read.
    double wait = p.udp_timeout_data;
    bool timer_wait = false;
    for (double since : {q330->time_last_dack, q330->data_wait_since}) {
      if (since == 0) continue;
      const double left = since + p.ack_timeout_data + 0.005 - clock_now();
      if (left < wait) {
        wait = left > 0.001 ? left : 0.001;
        timer_wait = true;
      }
    }
    int rc = q330_recv_pkt_data_wait(q330, wait, &command, &sequence, buf.data(), &nbytes);
    if (timer_wait && rc == Q330_RECV_TIMEOUT) rc = TIMER_RAN_OUT;
    if (const char *why = q330_breakout(q330->state_acquisition, "link restart")) {
      q330_output(q330, Q330_OUT_LOG, "Read data breakout due to %s\n", why);
      return -2;
    }
    if (rc == Q330_RECV_OK && nbytes < 4) {
      // Every data-port packet carries at least its record sequence; a shorter one is a
      // size fault and is never stored, or its empty slot would stall the window.
      std::lock_guard<std::mutex> lock(q330->status.status_mutex);
      q330->status.npkts_wrongsize_error++;
      rc = Q330_RECV_DATASIZE;
    }
    bool stored = false;
    switch (rc) {
      case Q330_RECV_OK: {
        timeouts = 0;
        q330->packets_received_since_last_ack++;
        if (debug(q330)) debug_read_line(q330, command, sequence, buf.data(), nbytes);
        if (q330->first_data) {
          first_data_packet(q330);
          last_progress = clock_now();
        }
        if (push_packet(q330, command, sequence, buf.data(), nbytes, &stored, error, err_sz) < 0)
          return -1;
        break;
      }
      case TIMER_RAN_OUT:
        break;
      case Q330_RECV_TIMEOUT:
      case Q330_RECV_WOULDBLOCK:
        if (rc == Q330_RECV_WOULDBLOCK)
          q330_output(q330, Q330_OUT_LOG, "ERROR: udp_read() returns EWOULDBLOCK\n");
        if (read_timeout(q330, &timeouts, error, err_sz) < 0) return -1;
        break;
      case Q330_RECV_CRC:
      case Q330_RECV_DATASIZE:
      case Q330_RECV_TOOBIG:
        debug_bad_packet(q330, rc);
        timeouts = 0;
        break;
      default:
        if (debug(q330))
          q330_output(q330, Q330_OUT_LOG,
                      "DEBUGD: q330_read_data: ERDE: Bad read packet from q330 (%d).\n", rc);
        q330_set_error(error, err_sz, "q330_read_data: bad read packet (%d)", rc);
        return -1;
    }
    if (const char *why = q330_breakout(q330->state_acquisition, "link restart")) {
      q330_output(q330, Q330_OUT_LOG, "Read data breakout due to %s\n", why);
      return -2;
    }
    if (!stored && q330->data_wait_since != 0 &&
        clock_now() - q330->data_wait_since >= p.ack_timeout_data)
      stored = pop_in_order(q330) > 0;

    if (ack_if_due(q330, error, err_sz) < 0) return -1;
    if (stored) return 0;
    if (no_progress(q330, rc, last_progress)) {
      q330_set_error(error, err_sz, "TIMEOUT");
      return -1;
    }
  }
}

int q330_proc_data(Q330 *q330, int command, unsigned sequence, char *pkt, int nbytes) {
  auto data = std::make_unique<Q330DATAPkt>();
  auto *bytes = reinterpret_cast<unsigned char *>(pkt);
  // Only data and fill packets belong on this port; anything else is not decoded.
  int rc = command == Q330_DT_DATA || command == Q330_DT_FILL
               ? q330_unstuff_pkt(q330, command, sequence, 0, bytes, nbytes, data.get())
               : -1;
  if (rc != 0) {
    elog_clear_register(0);
    if (rc == Q330_RECV_BLOCKETTES)
      q330_output(q330, Q330_OUT_LOG,
                  "ERROR: Cannot unstuff packet - internal data buffer overrun\n");
    q330_output(q330, Q330_OUT_LOG, "ERROR: Cannot unstuff packet seq %u - packet skipped\n",
                sequence);
    rate_limited_dump(q330);
    return -1;
  }
  // The copy of what the record is made of so far, for a restart (rebuild_record): changed
  // with the position when the packet is through.
  bool clear_copy = false, keep_copy = false;
  if (command == Q330_DT_FILL) {
    // The datalogger had nothing more to send: the record begun is complete.
    clear_copy = true;
    if (debug(q330)) {
      auto *fill = reinterpret_cast<Q330FILLPkt *>(data.get());
      q330_output(q330, Q330_OUT_LOG, "DEBUGD: fill: seq %d, rec %d\n", fill->qdp_sequence,
                  static_cast<int>(fill->data_record_sequence));
    }
  } else if (command == Q330_DT_DATA) {
    q330->data_record_sequence = data->data_record_sequence;
    q330->qdp_sequence = data->qdp_sequence;
    int d = fold32768(q330->qdp_sequence - q330->ch98_time_qdp_sequence);
    bool first_is_time = data->nblockettes > 0 && data->blockette[0].channel == 0x98;
    bool same_record = q330->data_record_sequence == q330->ch98_time_data_sequence;
    if (first_is_time || q330->ch98_time <= 0 || (same_record && d > 0)) {
      q330->ch98_time_qdp_sequence = q330->qdp_sequence;
      for (int i = 0; i < data->nblockettes; i++) {
        const Q330DATABlockette &b = data->blockette[i];
        int r = q330_process_dblk(q330, b.channel, b.type, b.blockette);
        if (r == Q330_OUT_BUSY) return Q330_OUT_BUSY;
        if (r < 0) elog_clear_register(0);
      }
      clear_copy = first_is_time;
      keep_copy = true;
    } else if (q330->params.verbose_log > 1) {
      if (!same_record)
        q330_output_refused(q330,
                            "DEBUGT: Dropping UDP packet seq %d due to mismatch in data record seq "
                            "(%d != %d)\n",
                            static_cast<int>(sequence & 0xFFFF),
                            static_cast<int>(q330->data_record_sequence),
                            static_cast<int>(q330->ch98_time_data_sequence));
      else
        q330_output_refused(
            q330, "DEBUGT: Dropping UDP packet seq %d due to repeated qdp seq (%d <= %d)\n",
            static_cast<int>(sequence & 0xFFFF), q330->qdp_sequence, q330->ch98_time_qdp_sequence);
      rate_limited_dump(q330);
    }
  }
  q330->last_good_sequence = static_cast<uint16_t>(sequence);
  std::lock_guard<std::mutex> lock(q330->data_copy_mutex);
  if (clear_copy) {
    // The record begun is complete: delivered by the time tag that ends it, or, ended by
    // a fill, with the next delivery. Its copies stay until the writer has it in the ring.
    if (!q330->data_record_copy.empty()) {
      Q330HandedRecord h;
      h.handoff = q330->data_handed + (command == Q330_DT_FILL ? 1 : 0);
      h.flushed = static_cast<uint32_t>(q330->data_record_flushed);
      h.packets.swap(q330->data_record_copy);
      q330->data_handed_copy.push_back(std::move(h));
    }
    q330->data_record_copy.clear();
    q330->data_record_flushed = 0;
    q330_prune_handed_locked(q330);
  }
  if (keep_copy && q330->data_record_copy.size() < RECORD_COPY_MAX)
    q330->data_record_copy.push_back({static_cast<uint16_t>(sequence), command,
                                      std::vector<unsigned char>(bytes, bytes + nbytes)});
  publish_mark_locked(q330);
  return 0;
}

void q330_prune_handed_locked(Q330 *q330) {
  std::vector<Q330HandedRecord> &h = q330->data_handed_copy;
  const uint32_t written = q330->data_written.load(std::memory_order_acquire);
  size_t drop = 0;
  while (drop < h.size() && !h[drop].restored &&
         static_cast<int32_t>(written - static_cast<uint32_t>(h[drop].handoff)) >= 0)
    drop++;
  // A writer that stopped writing keeps the newest only: the view stays bounded.
  if (h.size() - drop > Q330_HANDED_MAX) drop = h.size() - Q330_HANDED_MAX;
  h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(drop));
}

void q330_publish_data_mark(Q330 *q330) {
  std::lock_guard<std::mutex> lock(q330->data_copy_mutex);
  publish_mark_locked(q330);
}

int q330_close_data(Q330 *q330, char *error, int err_sz) {
  q330_set_error(error, err_sz, "%s", "");
  const uint64_t handed = q330->data_handed;
  while (q330_flush_data(q330, 1, 0) == Q330_OUT_BUSY) myusleep(0.1);
  {
    // The entries of the record begun so far are out: a restart does not pass them again,
    // unless the writer had not put them in the ring yet. Until it has, the packets they
    // came from are kept as a record handed on.
    std::lock_guard<std::mutex> lock(q330->data_copy_mutex);
    if (q330->data_handed != handed && !q330->data_record_copy.empty()) {
      Q330HandedRecord h;
      h.handoff = q330->data_handed;
      h.flushed = static_cast<uint32_t>(q330->data_record_flushed);
      h.packets = q330->data_record_copy;
      q330->data_handed_copy.push_back(std::move(h));
      q330_prune_handed_locked(q330);
    }
    q330->data_record_flushed = q330->data_record_copy.size();
    publish_mark_locked(q330);
  }
  if (q330->out_callback) q330->out_callback(q330, Q330_OUT_FLUSH, nullptr, 0);
  q330->state_dataopen = 0;
  q330_wake(q330);
  if (!q330->udp_data) {
    static const char *const steps[] = {"", "udp_new(udp_data) error",
                                        "udp_new_packet_cache(udp_data) error.\n", ""};
    int step = data_endpoint(q330, false);
    if (step != 0) {
      elog_clear_register(0);
      q330_set_error(error, err_sz, "q330_close_data: %s", steps[step]);
      keep_held(q330);
      free_window(q330);
      return -1;
    }
  }
  // The window goes in either case; an unregistered link would otherwise leak it. The
  // packets it holds beyond a gap were acknowledged: they are kept for the next open (and
  // the state file) until the gap is filled.
  keep_held(q330);
  free_window(q330);
  if (!q330->state_registered) {
    q330_set_error(error, err_sz, "q330_close_data: Must register server first");
    return -1;
  }
  q330_output(q330, Q330_OUT_LOG, "Close data successful\n");
  return 0;
}
