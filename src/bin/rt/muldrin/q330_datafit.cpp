// q330_datafit.cpp - which copy of a sequence fits the stream (see q330_datafit.h).
#include "q330_datafit.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "base/bigendian.h"
#include "base/elog.h"
#include "pwb.h"
#include "q330_dataheld.h"
#include "q330_dblk.h"
#include "q330_qdp.h"

namespace {

// Seconds a packet's record may lie beyond the last one that fitted: the datalogger's
// records follow one another second by second, so a packet that fits lies in the same
// record or the next. A jump of the datalogger's own (a recording window, its clock set
// right by more than this ahead or by a second or more back) costs one wait of the window,
// at the first time tag after it: the rest of that record and the records after follow
// that tag (judge), and the stream stands on the new line from then on.
constexpr int32_t AHEAD_MAX = 16;

bool follows(const Q330Place &from, const Q330Place &p) {
  return !q330_place_later(from, p) && static_cast<int32_t>(p.seconds - from.seconds) <= AHEAD_MAX;
}

bool readable(Q330 *q330, int command, const unsigned char *pkt, int nbytes) {
  if (command != Q330_DT_DATA && command != Q330_DT_FILL) return false;
  // The decoded form is not kept: one buffer per thread, too large for the stack.
  thread_local std::unique_ptr<Q330DATAPkt> data = std::make_unique<Q330DATAPkt>();
  const int rc =
      q330_unstuff_pkt(q330, command, 0, 0, const_cast<unsigned char *>(pkt), nbytes, data.get());
  if (rc != 0) elog_clear_register(0);
  return rc == 0;
}

// Every blockette of a data packet is of a channel the session handles; a fill has none.
bool channels_handled(Q330 *q330, int command, const unsigned char *pkt, int nbytes) {
  if (command != Q330_DT_DATA) return command == Q330_DT_FILL;
  thread_local std::unique_ptr<Q330DATAPkt> data = std::make_unique<Q330DATAPkt>();
  if (q330_unstuff_pkt(q330, command, 0, 0, const_cast<unsigned char *>(pkt), nbytes, data.get()) !=
      0) {
    elog_clear_register(0);
    return false;
  }
  for (int i = 0; i < data->nblockettes; i++)
    if (!q330_dblk_handled(q330, data->blockette[i].channel)) return false;
  return true;
}

// The window holds the bytes of this data packet at another sequence: the datalogger sends
// no data twice under two sequences, so one of them is a replay. (Fills of one record may
// be alike.)
bool held_elsewhere(const Q330 *q330, uint16_t sequence, int command, const unsigned char *pkt,
                    int nbytes) {
  const PWB *pwb = q330->pwb;
  for (int d = 0; pwb && command == Q330_DT_DATA && d < pwb->size; d++) {
    const auto at = static_cast<uint16_t>(pwb->bottom + d);
    const unsigned char *bytes = nullptr;
    int n = 0, c = 0;
    if (at != sequence && packet_window_buffer_peek(pwb, at, &bytes, &n, &c) && c == command &&
        n == nbytes && memcmp(bytes, pkt, static_cast<size_t>(n)) == 0)
      return true;
  }
  return false;
}

// A time tag of the boot the stream is in, after data of the boots before it.
bool boot_start(const Q330 *q330, int command, const unsigned char *pkt, int nbytes) {
  return q330_boot_new_record(q330->data_boot_time, command, pkt, nbytes) &&
         static_cast<int32_t>(q330->data_ref.at.seconds - q330->data_boot_time) < 0;
}

// A packet of the record begun that was passed on already.
bool repeats_record(Q330 *q330, int command, const unsigned char *pkt, int nbytes) {
  if (command != Q330_DT_DATA || nbytes < 4 || be_get32(pkt) != q330->ch98_time_data_sequence)
    return false;
  std::lock_guard<std::mutex> lock(q330->data_copy_mutex);
  for (const Q330DataCopy &c : q330->data_record_copy)
    if (q330_same_copy(c, command, pkt, nbytes)) return true;
  return false;
}

// Where a readable packet lies, and whether it is in line with where the stream stands.
struct Judged {
  bool in_line = false;
  Q330Place at;
  uint32_t offset = 0;  // of its record: its own time tag's, or that of the line it follows
};

// Judges the packet against where the stream stands. While that is not known, everything
// is in line, placed at the offset kept. When the last packet passed on did not fit, one
// that follows it goes with it: the rest of a record with its own time tag, so that a jump
// of the datalogger's clock is taken up at its first record; else the packet is placed
// and judged on the stream's line, where a time tag of the new boot after the data of the
// boots before is in line too.
Judged judge(const Q330 *q330, int command, const unsigned char *pkt, int nbytes) {
  const Q330DataRef &r = q330->data_ref;
  Judged j;
  if (r.known && r.loose) {
    j.offset = r.loose_offset;
    j.at = q330_place_of(&j.offset, command, pkt, nbytes);
    j.in_line = follows(r.loose_at, j.at);
    if (j.in_line) return j;
  }
  j.offset = r.offset;
  j.at = q330_place_of(&j.offset, command, pkt, nbytes);
  j.in_line = !r.known || follows(r.at, j.at) || boot_start(q330, command, pkt, nbytes);
  return j;
}

// The stream stands at `at`, in a record of that offset, with the packet at `sequence`.
void stand_at(Q330DataRef *r, const Q330Place &at, uint32_t offset, uint16_t sequence) {
  *r = Q330DataRef{};
  r->known = true;
  r->at = at;
  r->offset = offset;
  r->sequence = sequence;
}

// How far the packet's record lies beyond the stream's: the datalogger numbers its records
// on, whatever its clock does, so one below it (negative) is a packet of an earlier record.
int32_t records_beyond(const Q330DataRef &r, const unsigned char *pkt) {
  return static_cast<int32_t>(be_get32(pkt) - (r.at.seconds - r.offset));
}

// The stream stands on a record of the boot it is in: record numbers compare only within
// one boot, since a new boot may number its records afresh.
bool records_compare(const Q330 *q330) {
  return q330->data_boot_time == 0 ||
         static_cast<int32_t>(q330->data_ref.at.seconds - q330->data_boot_time) >= 0;
}

}  // namespace

Q330Fit q330_fit(Q330 *q330, int command, const unsigned char *pkt, int nbytes, Q330Place *at) {
  *at = Q330Place{};
  if (!readable(q330, command, pkt, nbytes)) return Q330Fit::UNREADABLE;
  const Judged j = judge(q330, command, pkt, nbytes);
  *at = j.at;
  if (q330->boot_held.active)
    return q330_boot_held_passes_over(q330, command, pkt, nbytes) ? Q330Fit::SENT_BEFORE
                                                                  : Q330Fit::FITS;
  if (!q330->data_ref.known) return Q330Fit::FITS;
  const bool placed =
      boot_start(q330, command, pkt, nbytes) ||
      (j.in_line && (!records_compare(q330) || records_beyond(q330->data_ref, pkt) >= 0));
  return placed && !repeats_record(q330, command, pkt, nbytes) ? Q330Fit::FITS
                                                               : Q330Fit::OUT_OF_LINE;
}

bool q330_fit_to_acknowledge(Q330 *q330, uint16_t sequence, int command, const unsigned char *pkt,
                             int nbytes) {
  Q330Place at;
  if (q330_fit(q330, command, pkt, nbytes, &at) < Q330Fit::SENT_BEFORE ||
      !channels_handled(q330, command, pkt, nbytes) ||
      held_elsewhere(q330, sequence, command, pkt, nbytes))
    return false;
  // The datalogger begins at most one record a packet after the stream's.
  const Q330DataRef &r = q330->data_ref;
  return !r.known || q330->boot_held.active || !records_compare(q330) ||
         boot_start(q330, command, pkt, nbytes) ||
         records_beyond(r, pkt) <= static_cast<uint16_t>(sequence - r.sequence);
}

bool q330_fit_behind(Q330 *q330, int command, const unsigned char *pkt, int nbytes) {
  if (!q330->data_ref.known || q330->boot_held.active || nbytes < 4 ||
      (command != Q330_DT_DATA && command != Q330_DT_FILL))
    return false;
  return (records_compare(q330) && records_beyond(q330->data_ref, pkt) < 0) ||
         repeats_record(q330, command, pkt, nbytes);
}

void q330_fit_passed(Q330 *q330, bool readable, int command, const unsigned char *pkt, int nbytes) {
  Q330DataRef &r = q330->data_ref;
  if (!readable) return;
  if (q330->boot_held.active) {
    // The boots before are being placed: their packets come in their own order.
    r = Q330DataRef{};
    return;
  }
  // Judged again as it is passed on: a placement of the boots before may have ended since
  // the copy was chosen.
  const Judged j = judge(q330, command, pkt, nbytes);
  if (!r.known) {
    // A time tag tells where the stream stands; nothing else does.
    if (q330_time_tag(command, pkt, nbytes)) stand_at(&r, j.at, j.offset, q330->last_good_sequence);
    return;
  }
  if (j.in_line && (boot_start(q330, command, pkt, nbytes) || !records_compare(q330) ||
                    records_beyond(r, pkt) >= 0)) {
    stand_at(&r, j.at, j.offset, q330->last_good_sequence);
    return;
  }
  r.loose = true;
  r.loose_at = j.at;
  r.loose_offset = j.offset;
}
