// q330_dataheld.cpp - the packets held beyond a gap that a re-open passes on (see
// q330_dataheld.h).
#include "q330_dataheld.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/bigendian.h"
#include "q330_data.h"
#include "q330_qdp.h"

namespace {

// Packets of the new boot looked at before what still waits is passed on: the datalogger
// sends what it kept of the old boot first, at most a window of packets passed on here
// and a window of gaps and held ones; the bound is twice those two windows.
constexpr int BOOT_LOOK_MAX = 4 * Q330_DATA_WINDOW_MAX;
// The record sequence of a record being assembled that is none.
constexpr uint32_t NO_RECORD = 0xFFFFFFFFu;

// The second a time-tag packet dates its record at: record sequence, seconds offset and
// microseconds, rounded, as the record's time is kept (ch98_time_q330).
uint32_t tag_seconds(const unsigned char *pkt) {
  const uint64_t usec = be_get32(pkt + 12);
  return be_get32(pkt) + be_get32(pkt + 8) + static_cast<uint32_t>((usec + 500000) / 1000000);
}

int rank_of(int command, const unsigned char *pkt, int nbytes) {
  if (command == Q330_DT_FILL) return 0;
  return nbytes > 4 && pkt[4] == 0x98 ? 1 : 2;
}

Q330Place entry_place(const Q330BootEntry &e) {
  const Q330DataCopy &c = e.copy;
  return {e.seconds, rank_of(c.command, c.bytes.data(), static_cast<int>(c.bytes.size()))};
}

bool held(const Q330BootEntry &e) { return !e.copy.bytes.empty(); }

// A packet of a boot before that was passed on before the reboot and comes again, at
// `at`: of one of the records before the one being assembled then (no farther back than
// the datalogger keeps packets not acknowledged), or one of that record's packets passed
// on (any of them once a fill closed it).
bool passed_before(const Q330BootHeld &b, const Q330Place &at, int command,
                   const unsigned char *pkt, int nbytes) {
  if (b.record == NO_RECORD || nbytes < 4) return false;
  const auto d = static_cast<int32_t>(at.seconds - b.record_seconds);
  if (d < -BOOT_LOOK_MAX) return false;
  if (command == Q330_DT_FILL) return d <= 0 || (d == 1 && b.record_copy.empty());
  if (d != 0) return d < 0;
  if (b.record_copy.empty()) return true;
  for (const Q330DataCopy &c : b.record_copy)
    if (q330_same_copy(c, command, pkt, nbytes)) return true;
  return false;
}

// Passes on a held packet of the old boot just before the new boot's packet `sequence`:
// as that packet, and with the position put back after it, so that the packet itself and
// the rest of its record still follow.
void pass_boot_copy(Q330 *q330, const Q330DataCopy &c, uint16_t sequence) {
  const auto before = static_cast<uint16_t>(sequence - 1);
  std::vector<unsigned char> bytes = c.bytes;
  q330->ch98_time_qdp_sequence = before;
  q330_pass_on(q330, c.command, sequence, bytes.data(), static_cast<int>(bytes.size()));
  q330->ch98_time_qdp_sequence = before;
  q330->last_good_sequence = before;
  q330->boot_held.passed++;
}

// Passes on the held entries from `next` up to `end` (excluded); the gaps among them are
// not coming.
void pass_entries(Q330 *q330, size_t end, uint16_t sequence) {
  Q330BootHeld &b = q330->boot_held;
  for (; b.next < end && b.next < b.entries.size(); b.next++) {
    if (!held(b.entries[b.next]))
      b.lost++;
    else
      pass_boot_copy(q330, b.entries[b.next].copy, sequence);
  }
}

// Once the packets passed on before are through and every entry has its place: one line
// when any of them came, and nothing waits any more.
void finish_if_placed(Q330 *q330) {
  Q330BootHeld &b = q330->boot_held;
  if (!b.resent_done || b.next < b.entries.size()) return;
  if (b.resent + b.passed + b.dropped + b.lost > 0)
    q330_output(q330, Q330_OUT_LOG,
                "after the reboot: %d packets passed on before dropped as sent again; of "
                "those held, %d passed on, %d dropped as sent again, %d never came.\n",
                b.resent, b.passed, b.dropped, b.lost);
  b = Q330BootHeld{};
}

// Everything still waiting is passed on, before the packet `sequence`.
void pass_all(Q330 *q330, uint16_t sequence) {
  q330->boot_held.resent_done = true;
  pass_entries(q330, q330->boot_held.entries.size(), sequence);
  finish_if_placed(q330);
}

size_t next_gap(const Q330BootHeld &b, size_t from) {
  while (from < b.entries.size() && held(b.entries[from])) from++;
  return from;
}

size_t next_held(const Q330BootHeld &b, size_t from) {
  while (from < b.entries.size() && !held(b.entries[from])) from++;
  return from;
}

// Passes on the held entries from `next` up to the gap `end`, but none whose data come
// after those at `at`: false when it stopped at one.
bool pass_held_before(Q330 *q330, size_t end, const Q330Place &at, uint16_t sequence) {
  Q330BootHeld &b = q330->boot_held;
  for (; b.next < end; b.next++) {
    if (q330_place_later(entry_place(b.entries[b.next]), at)) return false;
    pass_boot_copy(q330, b.entries[b.next].copy, sequence);
  }
  return true;
}

// A packet of a boot before that is neither one passed on before nor a held one sent
// again: the held packets before the next gap were freed and go first, those whose data
// come before its own; the packet fills that gap, unless its data come after those of the
// held packets beyond it, in which case that gap never comes and the same holds for the
// next. A held packet whose time is unsure shows no such thing: the packet fills the gap
// before it.
void fill_gap(Q330 *q330, const Q330Place &at, uint16_t sequence) {
  Q330BootHeld &b = q330->boot_held;
  while (b.next < b.entries.size()) {
    const size_t gap = next_gap(b, b.next);
    if (!pass_held_before(q330, gap, at, sequence) || gap >= b.entries.size()) return;
    const size_t h = next_held(b, gap);
    if (h >= b.entries.size() || b.entries[h].unsure ||
        !q330_place_later(at, entry_place(b.entries[h]))) {
      b.next = gap + 1;
      return;
    }
    b.lost += static_cast<int>(h - gap);
    b.next = h;
  }
}

// True when one of the first `n` entries holds a copy equal to `c`.
bool waiting(const Q330BootHeld &b, size_t n, const Q330DataCopy &c) {
  for (size_t i = 0; i < n; i++)
    if (held(b.entries[i]) && q330_same_copy(b.entries[i].copy, c.command, c.bytes.data(),
                                             static_cast<int>(c.bytes.size())))
      return true;
  return false;
}

// Where a copy at `p` goes among the first `carried` entries of `b`: the first gap between
// the last held entry whose data certainly come before it and the first whose data
// certainly come after it (*gap true), or else before that one; `carried` when none comes
// after it.
size_t place_among(const Q330BootHeld &b, size_t carried, const Q330Place &p, bool *gap) {
  size_t hi = 0;
  while (hi < carried && !(held(b.entries[hi]) && q330_place_later(entry_place(b.entries[hi]), p)))
    hi++;
  size_t lo = hi;
  while (lo > 0 &&
         !(held(b.entries[lo - 1]) && q330_place_later(p, entry_place(b.entries[lo - 1]))))
    lo--;
  while (lo < hi && held(b.entries[lo])) lo++;
  *gap = lo < hi;
  return lo;
}

// Adds to the entries of `n` the copies the window held beyond a gap at the last close
// (`held_copies`, in the window's order from `first`; one without a time tag at the offset
// of the last before it, from `offset`). The first `carried` entries still wait from a
// boot before the window's (`old`, what waited in it): a copy equal to one of them, or one
// passed on before, is none more; any other whose data do not come after all of them came
// for one of their gaps, and takes the first its time allows (or goes before the first of
// them whose data come after its own); the rest go after them, with the gaps before it.
// Where a copy took a gap that another fills, their places in time still order them when
// they are passed on (fill_gap).
//
// A packet of a record whose time tag was in a gap before it has no offset of its own: in
// the window of a boot whose data have not begun (`old` active), the gap may have held the
// first time tag of that boot, which may number its records afresh. Where the offset of
// the last time tag before the gap would take it for a packet passed on before, it is
// taken for one of that boot instead, unsure, dated at the boot's start (no later than its
// own time, after every packet of the boots before); one passed on before that it may be
// does not fit the record begun when it is passed on, and is dropped there.
void take_window(Q330BootHeld &n, const Q330BootHeld &old, std::vector<Q330DataCopy> &held_copies,
                 uint16_t first, uint32_t offset) {
  size_t carried = n.entries.size(), from = 0, gaps = 0;
  bool tagged = true;  // no gap since the last time tag
  for (Q330DataCopy &c : held_copies) {
    const auto at = static_cast<size_t>(static_cast<uint16_t>(c.sequence - first));
    if (at >= static_cast<size_t>(Q330_DATA_WINDOW_MAX) || at < from) continue;
    tagged = tagged && at == from;
    gaps += at - from;
    from = at + 1;
    const unsigned char *pkt = c.bytes.data();
    const int nbytes = static_cast<int>(c.bytes.size());
    Q330Place p = q330_place_of(&offset, c.command, pkt, nbytes);
    tagged = tagged || q330_time_tag(c.command, pkt, nbytes);
    const bool unsure = old.active && !tagged && c.command == Q330_DT_DATA && old.boot_time != 0 &&
                        old.record != NO_RECORD &&
                        static_cast<int32_t>(p.seconds - old.record_seconds) < 0;
    if (unsure) p.seconds = old.boot_time;
    if (old.active && (waiting(n, carried, c) || (!unsure && !old.resent_done &&
                                                  passed_before(old, p, c.command, pkt, nbytes)))) {
      gaps = 0;
      continue;
    }
    bool gap = false;
    const size_t i = place_among(n, carried, p, &gap);
    if (gap) {
      n.entries[i] = {std::move(c), p.seconds, unsure};
    } else if (i < carried) {
      n.entries.insert(n.entries.begin() + static_cast<std::ptrdiff_t>(i),
                       {std::move(c), p.seconds, unsure});
      carried++;
    } else {
      n.entries.resize(n.entries.size() + gaps);
      n.entries.push_back({std::move(c), p.seconds, unsure});
    }
    gaps = 0;
  }
}

// The offset of the first time tag among the copies, or `otherwise`.
uint32_t first_offset(const std::vector<Q330DataCopy> &copies, uint32_t otherwise) {
  for (const Q330DataCopy &c : copies)
    if (q330_time_tag(c.command, c.bytes.data(), static_cast<int>(c.bytes.size())))
      return tag_seconds(c.bytes.data()) - be_get32(c.bytes.data());
  return otherwise;
}

// The second the record being assembled starts at (its time tag's, kept in ch98_time).
uint32_t record_begun_seconds(const Q330 *q330) {
  if (q330->ch98_time <= 0) return 0;
  const auto s = static_cast<int64_t>(std::floor(q330->ch98_time - q330->epoch_2000 + 0.5));
  return static_cast<uint32_t>(static_cast<uint64_t>(s));
}

}  // namespace

bool q330_time_tag(int command, const unsigned char *pkt, int nbytes) {
  return command == Q330_DT_DATA && nbytes >= 16 && pkt[4] == 0x98;
}

bool q330_same_copy(const Q330DataCopy &c, int command, const unsigned char *pkt, int nbytes) {
  return c.command == command && c.bytes.size() == static_cast<size_t>(nbytes) &&
         memcmp(c.bytes.data(), pkt, static_cast<size_t>(nbytes)) == 0;
}

Q330Place q330_place_of(uint32_t *offset, int command, const unsigned char *pkt, int nbytes) {
  const uint32_t record = nbytes >= 4 ? be_get32(pkt) : 0;
  if (!q330_time_tag(command, pkt, nbytes))
    return {record + *offset, rank_of(command, pkt, nbytes)};
  const uint32_t seconds = tag_seconds(pkt);
  *offset = seconds - record;
  return {seconds, 1};
}

bool q330_place_later(const Q330Place &a, const Q330Place &b) {
  const auto d = static_cast<int32_t>(a.seconds - b.seconds);
  return d > 0 || (d == 0 && a.rank > b.rank);
}

void q330_pass_on(Q330 *q330, int command, uint16_t sequence, unsigned char *pkt, int nbytes) {
  int rc;
  char *bytes = reinterpret_cast<char *>(pkt);
  while ((rc = q330_proc_data(q330, command, sequence, bytes, nbytes)) == Q330_OUT_BUSY)
    myusleep(0.1);
  if (rc < 0) {
    q330->npkts_undecodable++;
    q330->last_good_sequence = sequence;
    q330_publish_data_mark(q330);
  }
}

void q330_held_pass_below(Q330 *q330, uint16_t start) {
  std::vector<Q330DataCopy> held;
  {
    std::lock_guard<std::mutex> lock(q330->data_copy_mutex);
    held = q330->data_held_copy;
  }
  const auto next = static_cast<uint16_t>(q330->last_good_sequence + 1);
  const auto span = static_cast<uint16_t>(start - next);
  int passed = 0;
  // Kept in the window's order, from the gap at its bottom.
  for (Q330DataCopy &c : held) {
    if (static_cast<uint16_t>(c.sequence - next) >= span) continue;
    q330_pass_on(q330, c.command, c.sequence, c.bytes.data(), static_cast<int>(c.bytes.size()));
    passed++;
  }
  q330_output(q330, Q330_OUT_LOG,
              "data stream re-opened at %d, where the datalogger starts: %d packets held "
              "before it passed on, %d from %d never came.\n",
              start, passed, span - passed, next);
}

bool q330_boot_new_record(uint32_t boot_time, int command, const unsigned char *pkt, int nbytes) {
  return boot_time != 0 && q330_time_tag(command, pkt, nbytes) &&
         static_cast<int32_t>(tag_seconds(pkt) - boot_time) >= 0;
}

void q330_boot_held_take(Q330 *q330, uint32_t reboots, uint32_t boot_time) {
  std::vector<Q330DataCopy> held_copies, record;
  {
    std::lock_guard<std::mutex> lock(q330->data_copy_mutex);
    held_copies = q330->data_held_copy;
    record = q330->data_record_copy;
  }
  // More waiting than the datalogger can keep of its boots before: passed on now.
  if (q330->boot_held.entries.size() > q330->boot_held.next + BOOT_LOOK_MAX)
    pass_all(q330, static_cast<uint16_t>(q330->last_good_sequence + 1));
  const Q330BootHeld &old = q330->boot_held;
  Q330BootHeld n;
  if (old.active) {
    // What still waits from a boot before: the datalogger keeps it in front of what it
    // kept of the boot since, and sends it first again.
    const auto next = static_cast<std::ptrdiff_t>(std::min(old.next, old.entries.size()));
    n.entries.assign(old.entries.begin() + next, old.entries.end());
    n.resent = old.resent;
    n.passed = old.passed;
    n.dropped = old.dropped;
    n.lost = old.lost;
  }
  // The packets without a time tag take the offset of the last time tag before them: the
  // record begun's, else (none known) that of the first the window held.
  n.record = q330->ch98_time_data_sequence;
  if (n.record != NO_RECORD) {
    n.record_seconds = record_begun_seconds(q330);
    n.offset = n.record_seconds - n.record;
  } else {
    n.offset = old.active ? old.offset : first_offset(held_copies, 0);
  }
  // The window's copies follow the last time tag of the stream they came in.
  const uint32_t offset = old.active ? old.offset : n.offset;
  // The copies are in the window's order, each within a window of the first.
  take_window(n, old, held_copies, static_cast<uint16_t>(q330->last_good_sequence + 1), offset);
  n.active = true;
  n.record_copy = std::move(record);
  n.boot_reboots = reboots;
  n.boot_time = boot_time;
  q330->boot_held = std::move(n);
  if (q330->boot_held.entries.empty() && q330->boot_held.record == NO_RECORD) {
    // Nothing waits, and no record tells the packets passed on before.
    q330->boot_held.resent_done = true;
    finish_if_placed(q330);
  }
}

// How the placement takes a packet of a boot before at `at`.
enum class PassedOver {
  NO,
  RESENT,   // its blockettes went out before: processed again, a time tag among them
            // would take the record begun back to an older one, and the rest of the record
            // begun would not fit it
  DROPPED,  // a held one passed on already, at the place it took, that comes again
};

PassedOver passed_over(const Q330BootHeld &b, const Q330Place &at, int command,
                       const unsigned char *pkt, int nbytes) {
  if (!b.resent_done && passed_before(b, at, command, pkt, nbytes)) return PassedOver::RESENT;
  for (size_t j = 0; j < b.next && j < b.entries.size(); j++)
    if (held(b.entries[j]) && q330_same_copy(b.entries[j].copy, command, pkt, nbytes))
      return PassedOver::DROPPED;
  return PassedOver::NO;
}

bool q330_boot_held_passes_over(const Q330 *q330, int command, const unsigned char *pkt,
                                int nbytes) {
  const Q330BootHeld &b = q330->boot_held;
  if (!b.active || b.looked >= BOOT_LOOK_MAX ||
      q330_boot_new_record(b.boot_time, command, pkt, nbytes))
    return false;
  uint32_t offset = b.offset;
  const Q330Place at = q330_place_of(&offset, command, pkt, nbytes);
  return passed_over(b, at, command, pkt, nbytes) != PassedOver::NO;
}

bool q330_boot_held_place(Q330 *q330, int command, uint16_t sequence, const unsigned char *pkt,
                          int nbytes) {
  Q330BootHeld &b = q330->boot_held;
  if (!b.active) return true;
  if (++b.looked > BOOT_LOOK_MAX || q330_boot_new_record(b.boot_time, command, pkt, nbytes)) {
    // The new boot's own data come after everything the datalogger kept of the boots
    // before (or it has sent far more than it could have kept): what waits goes first.
    pass_all(q330, sequence);
    return true;
  }
  const Q330Place at = q330_place_of(&b.offset, command, pkt, nbytes);
  const PassedOver over = passed_over(b, at, command, pkt, nbytes);
  if (over != PassedOver::NO) {
    (over == PassedOver::RESENT ? b.resent : b.dropped)++;
    q330->last_good_sequence = sequence;
    q330_publish_data_mark(q330);
    return false;
  }
  b.resent_done = true;
  for (size_t j = b.next; j < b.entries.size(); j++) {
    if (!held(b.entries[j]) || !q330_same_copy(b.entries[j].copy, command, pkt, nbytes)) continue;
    // The datalogger kept this one (the acknowledgement that marked it was lost) and sends
    // it again: it stands for the held copy. Those held before it were freed.
    pass_entries(q330, j, sequence);
    b.dropped++;
    b.next = j + 1;
    finish_if_placed(q330);
    return true;
  }
  fill_gap(q330, at, sequence);
  finish_if_placed(q330);
  return true;
}
