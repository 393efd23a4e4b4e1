// q330_datafit.h - which of the copies that came for one sequence of the data port fits
// the stream, and where the stream stands for the next one.
//
// The data protocol carries no signature: a datagram with the datalogger's address and
// port and a good checksum may be anyone's, and may come before the datalogger's own. So
// every copy that comes for a sequence is kept until the sequence is passed on (q330_data.h),
// and the one that fits is passed on: one that decodes over one that does not, and one
// whose place (q330_place_of: the time of its record, and its rank within the record)
// follows where the stream stands, by no more than a few seconds, over one that lies
// behind (a record passed on already, or a packet of the record begun passed on already:
// data_record_copy) or far ahead. Where the stream stands moves only with packets that fit:
// one passed on that did not fit (once the window waited for a better one, q330_data.h) is
// taken for the stream's only when the packet after it follows it (the rest of a record
// placed with its own time tag, so that a step of the datalogger's clock costs one wait).
// It starts afresh at a change of boot, is not kept while the packets of the boots before
// are placed (q330_dataheld.h), and a time tag of the new boot that comes after the data
// of the boots before fits.
//
// Locking: none of its own; the data thread's, as q330_data.h says.
#pragma once

#include <cstdint>

#include "q330.h"

// How a copy fits, from worst to best.
enum class Q330Fit {
  UNREADABLE,   // no data or fill packet, or it does not decode
  OUT_OF_LINE,  // behind the stream or too far ahead of it
  SENT_BEFORE,  // while the boots before are placed: one the placement passes over as
                // passed on before (q330_boot_held_passes_over); passed on as one that
                // fits, but any other that fits goes first
  FITS,
};

// How the copy fits where the stream stands (data_ref), with its place in *at
// (from the offset of the stream's record). Everything readable fits while the stream's
// place is not known, and while the boots before are placed but for one passed on before.
// Once it is known, a copy fits when it is in line and its record lies at or beyond the
// stream's (the datalogger numbers its records on, whatever its clock does), or when it is
// a time tag of the new boot after the data of the boots before.
Q330Fit q330_fit(Q330 *q330, int command, const unsigned char *pkt, int nbytes, Q330Place *at);
// True when the held copy at `sequence` may be acknowledged: it decodes whole (every
// blockette to the packet's end, each of a channel the session handles), the window holds
// its bytes at no other sequence, and it fits (q330_fit; as one passed on before while the
// boots before are placed), its record no farther beyond the stream's than its distance in
// sequence from the stream's packet: the datalogger begins at most one record a packet.
bool q330_fit_to_acknowledge(Q330 *q330, uint16_t sequence, int command, const unsigned char *pkt,
                             int nbytes);
// True when the stream's place is known (and no boots before are being placed) and the copy
// is of a record before the stream's, or a packet of the record begun passed on already:
// never the datalogger's next packet, however often it comes.
bool q330_fit_behind(Q330 *q330, int command, const unsigned char *pkt, int nbytes);
// Moves where the stream stands after the copy was passed on (`readable`: it did not fit
// as UNREADABLE), judging it as q330_fit does at that moment.
void q330_fit_passed(Q330 *q330, bool readable, int command, const unsigned char *pkt, int nbytes);
