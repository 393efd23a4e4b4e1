// q330_datafit.cpp - which copy of a sequence fits the stream (see q330_datafit.h).
#include "q330_datafit.h"

#include <memory>
#include <mutex>

#include "base/bigendian.h"
#include "base/elog.h"
#include "q330_dataheld.h"
#include "q330_qdp.h"

namespace {

// Seconds a packet's record may lie beyond the last one that fitted: the datalogger's
// records follow one another second by second, so a packet that fits lies in the same
// record or the next; a jump of the datalogger's own (a recording window, a clock set
// right) costs one wait of the window.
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

// True when the packet follows the last one passed on that did not fit.
bool follows_loose(const Q330DataRef &r, int command, const unsigned char *pkt, int nbytes,
                   Q330Place *at, uint32_t *offset) {
  if (!r.loose) return false;
  *offset = r.loose_offset;
  *at = q330_place_of(offset, command, pkt, nbytes);
  return follows(r.loose_at, *at);
}

// The stream stands at `at`, in a record of that offset.
void stand_at(Q330DataRef *r, const Q330Place &at, uint32_t offset) {
  *r = Q330DataRef{};
  r->known = true;
  r->at = at;
  r->offset = offset;
}

}  // namespace

Q330Fit q330_fit(Q330 *q330, int command, const unsigned char *pkt, int nbytes, Q330Place *at) {
  *at = Q330Place{};
  if (!readable(q330, command, pkt, nbytes)) return Q330Fit::UNREADABLE;
  const Q330DataRef &r = q330->data_ref;
  uint32_t offset = r.offset;
  *at = q330_place_of(&offset, command, pkt, nbytes);
  if (!r.known || q330->boot_held.active) return Q330Fit::FITS;
  Q330Place loose_at;
  const bool fits = follows(r.at, *at) || boot_start(q330, command, pkt, nbytes) ||
                    follows_loose(r, command, pkt, nbytes, &loose_at, &offset);
  return fits && !repeats_record(q330, command, pkt, nbytes) ? Q330Fit::FITS : Q330Fit::OUT_OF_LINE;
}

void q330_fit_passed(Q330 *q330, Q330Fit fit, int command, const unsigned char *pkt, int nbytes) {
  Q330DataRef &r = q330->data_ref;
  if (fit == Q330Fit::UNREADABLE) return;
  if (q330->boot_held.active) {
    // The boots before are being placed: their packets come in their own order.
    r = Q330DataRef{};
    return;
  }
  uint32_t offset = r.offset;
  Q330Place at = q330_place_of(&offset, command, pkt, nbytes);
  if (!r.known) {
    // A time tag tells where the stream stands; nothing else does.
    if (q330_time_tag(command, pkt, nbytes)) stand_at(&r, at, offset);
    return;
  }
  if (follows(r.at, at) || boot_start(q330, command, pkt, nbytes) ||
      follows_loose(r, command, pkt, nbytes, &at, &offset)) {
    stand_at(&r, at, offset);
    return;
  }
  r.loose = true;
  r.loose_at = at;
  r.loose_offset = offset;
}
