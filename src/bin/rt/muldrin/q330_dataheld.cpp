// q330_dataheld.cpp - the packets held beyond a gap that a re-open passes on (see
// q330_dataheld.h).
#include "q330_dataheld.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "base/bigendian.h"
#include "q330_data.h"
#include "q330_qdp.h"

namespace {

// Packets of the new boot looked at before what still waits is passed on: the datalogger
// sends what it kept of the old boot first, at most a window of packets passed on here
// and a window of gaps and held ones.
constexpr int BOOT_LOOK_MAX = 4 * Q330_DATA_WINDOW_MAX;
// The record sequence of a record being assembled that is none.
constexpr uint32_t NO_RECORD = 0xFFFFFFFFu;

// Where a packet's data lie in the stream: its record sequence, and within a record a
// fill (which carries the sequence of the record to come) before the packet that starts
// the record with its time tag, and that one before the rest.
struct Place {
  uint32_t record;
  int rank;  // 0 fill, 1 a record's time-tag packet, 2 the rest of a record
};

Place place_of(int command, const unsigned char *pkt, int nbytes) {
  const uint32_t record = nbytes >= 4 ? be_get32(pkt) : 0;
  if (command == Q330_DT_FILL) return {record, 0};
  return {record, nbytes > 4 && pkt[4] == 0x98 ? 1 : 2};
}

// True when the data at `a` certainly come after those at `b` (record sequences compared
// across their wrap); two packets of the rest of one record cannot be told apart.
bool later(const Place &a, const Place &b) {
  const auto d = static_cast<int32_t>(a.record - b.record);
  return d > 0 || (d == 0 && a.rank > b.rank);
}

bool same_copy(const Q330DataCopy &c, int command, const unsigned char *pkt, int nbytes) {
  return c.command == command && c.bytes.size() == static_cast<size_t>(nbytes) &&
         memcmp(c.bytes.data(), pkt, static_cast<size_t>(nbytes)) == 0;
}

// A packet of the new boot that was passed on before the reboot and comes again: of one
// of the records before the one being assembled then (no farther back than the datalogger
// keeps packets not acknowledged), or one of that record's packets passed on (any of them
// once a fill closed it).
bool passed_before(const Q330BootHeld &b, int command, const unsigned char *pkt, int nbytes) {
  if (b.record == NO_RECORD || nbytes < 4) return false;
  const auto d = static_cast<int32_t>(be_get32(pkt) - b.record);
  if (d < -BOOT_LOOK_MAX) return false;
  if (command == Q330_DT_FILL) return d <= 0 || (d == 1 && b.record_copy.empty());
  if (d != 0) return d < 0;
  if (b.record_copy.empty()) return true;
  for (const Q330DataCopy &c : b.record_copy)
    if (same_copy(c, command, pkt, nbytes)) return true;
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
    if (b.entries[b.next].bytes.empty())
      b.lost++;
    else
      pass_boot_copy(q330, b.entries[b.next], sequence);
  }
}

// Once the packets passed on before are through and every entry has its place: one line
// when any of them came, and nothing waits any more.
void finish_if_placed(Q330 *q330) {
  Q330BootHeld &b = q330->boot_held;
  if (!b.resent_done || b.next < b.entries.size()) return;
  if (b.resent > 0 || !b.entries.empty())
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
  while (from < b.entries.size() && !b.entries[from].bytes.empty()) from++;
  return from;
}

size_t next_held(const Q330BootHeld &b, size_t from) {
  while (from < b.entries.size() && b.entries[from].bytes.empty()) from++;
  return from;
}

// A packet of the new boot that is neither one passed on before nor a held one sent
// again: the held packets before the next gap were freed and go first; the packet fills
// that gap, unless its data come after those of the held packets beyond it, in which
// case that gap never comes and the same holds for the next.
void fill_gap(Q330 *q330, const Place &at, uint16_t sequence) {
  Q330BootHeld &b = q330->boot_held;
  while (b.next < b.entries.size()) {
    const size_t gap = next_gap(b, b.next);
    pass_entries(q330, gap, sequence);
    if (gap >= b.entries.size()) return;
    const size_t held = next_held(b, gap);
    if (held >= b.entries.size()) {
      b.next = gap + 1;
      return;
    }
    const Q330DataCopy &h = b.entries[held];
    if (!later(at, place_of(h.command, h.bytes.data(), static_cast<int>(h.bytes.size())))) {
      b.next = gap + 1;
      return;
    }
    b.lost += static_cast<int>(held - gap);
    b.next = held;
  }
}

}  // namespace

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

void q330_boot_held_check(Q330 *q330, uint32_t reboots, uint32_t boot_time) {
  Q330BootHeld &b = q330->boot_held;
  if (!b.active || (b.boot_reboots == reboots && b.boot_time == boot_time)) return;
  pass_all(q330, static_cast<uint16_t>(q330->last_good_sequence + 1));
}

void q330_boot_held_take(Q330 *q330, uint32_t reboots, uint32_t boot_time) {
  q330_boot_held_check(q330, reboots, boot_time);
  std::vector<Q330DataCopy> held, record;
  {
    std::lock_guard<std::mutex> lock(q330->data_copy_mutex);
    held = q330->data_held_copy;
    record = q330->data_record_copy;
  }
  Q330BootHeld b;
  const auto first = static_cast<uint16_t>(q330->last_good_sequence + 1);
  // The copies are in the window's order, each within a window of the first.
  for (Q330DataCopy &c : held) {
    const auto at = static_cast<size_t>(static_cast<uint16_t>(c.sequence - first));
    if (at >= static_cast<size_t>(Q330_DATA_WINDOW_MAX)) continue;
    if (b.entries.size() <= at) b.entries.resize(at + 1);
    b.entries[at] = std::move(c);
  }
  b.record = q330->ch98_time_data_sequence;
  if (b.entries.empty() && b.record == NO_RECORD) return;
  b.active = true;
  b.record_copy = std::move(record);
  b.boot_reboots = reboots;
  b.boot_time = boot_time;
  q330->boot_held = std::move(b);
}

bool q330_boot_held_place(Q330 *q330, int command, uint16_t sequence, const unsigned char *pkt,
                          int nbytes) {
  Q330BootHeld &b = q330->boot_held;
  if (!b.active) return true;
  if (++b.looked > BOOT_LOOK_MAX) {
    pass_all(q330, sequence);
    return true;
  }
  if (!b.resent_done && passed_before(b, command, pkt, nbytes)) {
    // Its blockettes went out before: processed again, a time tag among them would take
    // the record begun back to an older one, and the rest of the record begun would not
    // fit it. Passed over as processed.
    b.resent++;
    q330->last_good_sequence = sequence;
    q330_publish_data_mark(q330);
    return false;
  }
  b.resent_done = true;
  for (size_t j = b.next; j < b.entries.size(); j++) {
    if (b.entries[j].bytes.empty() || !same_copy(b.entries[j], command, pkt, nbytes)) continue;
    // The datalogger kept this one (the acknowledgement that marked it was lost) and sends
    // it again: it stands for the held copy. Those held before it were freed.
    pass_entries(q330, j, sequence);
    b.dropped++;
    b.next = j + 1;
    finish_if_placed(q330);
    return true;
  }
  fill_gap(q330, place_of(command, pkt, nbytes), sequence);
  finish_if_placed(q330);
  return true;
}
