// q330_dataheld.h - the packets held beyond a gap that a re-open passes on without the
// window: in the same boot, those below the sequence the datalogger starts again at (it
// freed them when their marks went out and will not send the gap before them either);
// after a reboot, those of the boots before, each at its place among the packets the new
// boot sends, which may carry the gap before them and, when the acknowledgement that
// marked them was lost, the held packets themselves, numbered anew.
//
// The boot boundary. After a reboot the datalogger sends first what it kept of the boots
// before, in their order, then its own records. Neither packet nor record sequences tell
// the two apart: every boot numbers its packets afresh, and may number its records afresh
// too (a record's time is its record sequence plus that boot's offset, which its time tag
// carries). Time does: a record whose time tag is dated before the new boot started (FIX
// time_of_last_reboot) is of a boot before; the first time tag dated at or after it opens
// the new boot's data, and everything after it is the new boot's (q330_boot_new_record).
// A packet without a time tag takes its record sequence with the offset of the last time
// tag before it (at first the record begun's); a fill, that of the record after the one
// it ends.
// What the datalogger kept of the boots before comes in the old order: packets passed on
// here whose acknowledgement was lost, the packets of each gap, and the held packets not
// freed.
//
// Placing the old boots' packets (Q330 boot_held). A packet with the bytes of a held one
// is that one sent again: it stands for it, and the held ones before it were freed and go
// first; one that was passed on already is passed over. Any other packet of a boot before
// that is not one passed on before fills the next gap, once the held ones before that gap
// whose data come before its own went; one whose data come after those of the held
// packets beyond the gap (a later time) shows the gap is not coming. At the new boot's
// first record, or after 512 packets, what is still held is passed on. When the
// datalogger reboots again before that, what still waits goes on waiting for the next
// boot's packets, and what the window held in the boot between joins it: a copy of one
// waiting stands for it, one that filled a gap of a boot before takes that gap, the rest
// follow. Any number of reboots in a row places each packet once, in time order. The
// packets passed on before that come first are passed over, not processed again: a time
// tag among them would take the record begun back to an older one, and the rest of the
// record begun, which follows them, would be dropped for not fitting it.
//
// Locking: none of its own; the data thread's, as q330_data.h says.
#pragma once

#include <cstdint>

#include "q330.h"

// True when the packet starts a record with its time tag.
bool q330_time_tag(int command, const unsigned char *pkt, int nbytes);
// True when the copy holds exactly this packet.
bool q330_same_copy(const Q330DataCopy &c, int command, const unsigned char *pkt, int nbytes);
// The place of the next packet of a run of them (the stream, or the copies held): a time
// tag's own, which moves the run's *offset on; a fill or a packet without a time tag at its
// record sequence plus *offset, that of the last time tag before it (a fill carries the
// record after the one it ends).
Q330Place q330_place_of(uint32_t *offset, int command, const unsigned char *pkt, int nbytes);
// True when the data at `a` certainly come after those at `b` (times compared across their
// wrap); two packets of the rest of one record cannot be told apart.
bool q330_place_later(const Q330Place &a, const Q330Place &b);

// Hands one packet to q330_proc_data as the packet `sequence`, waiting out a busy
// consumer; one that cannot be decoded is counted and passed over as processed.
void q330_pass_on(Q330 *q330, int command, uint16_t sequence, unsigned char *pkt, int nbytes);

// The same boot, the datalogger starting at `start` beyond the last packet passed on:
// passes on, in order, the copies kept at the last close (data_held_copy) below `start`,
// and logs how many came and how many of the packets before `start` never did.
void q330_held_pass_below(Q330 *q330, uint16_t start);

// True when the packet begins a record of the boot that started at `boot_time` (seconds
// after 2000) or of a later one: a time tag dated no earlier than that. From the first
// such packet after a reboot on, the stream is the new boot's. A start of 0 is none known,
// and no packet is told new by it.
bool q330_boot_new_record(uint32_t boot_time, int command, const unsigned char *pkt, int nbytes);

// A reboot into the boot `reboots`/`boot_time`: the copies kept at the last close, with
// the gaps between them from the one after last_good_sequence, wait for their place, and
// the record being assembled tells the packets passed on before (boot_held). What still
// waits from a boot before keeps its place in front of them.
void q330_boot_held_take(Q330 *q330, uint32_t reboots, uint32_t boot_time);
// Before the packet `sequence` of the new boot is passed on: passes on the held packets
// whose place comes before it, or drops the one it is a copy of. True when the packet is
// to be passed on; false when it is one passed on before, taken as processed.
bool q330_boot_held_place(Q330 *q330, int command, uint16_t sequence, const unsigned char *pkt,
                          int nbytes);
// True when q330_boot_held_place would take the packet, were it the next, for one passed
// on before and pass it over (q330_datafit.h ranks such a copy below any other).
bool q330_boot_held_passes_over(const Q330 *q330, int command, const unsigned char *pkt,
                                int nbytes);
