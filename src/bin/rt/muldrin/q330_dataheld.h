// q330_dataheld.h - the packets held beyond a gap that a re-open passes on without the
// window: in the same boot, those below the sequence the datalogger starts again at (it
// freed them when their marks went out and will not send the gap before them either);
// after a reboot, those of the old boot, each at its place among the packets the new boot
// sends, which may carry the gap before them and, when the acknowledgement that marked
// them was lost, the held packets themselves, numbered anew.
//
// Placing the old boot's packets (Q330 boot_held). The new boot sends first what the
// datalogger kept of the old one, in the old order: packets passed on here before whose
// acknowledgement was lost, the packets of each gap, and the held packets not freed; then
// its own. A packet of the new boot with the bytes of a held one is that one sent again:
// it stands for it, and the held ones before it were freed and go first. Any other
// packet that is not one passed on before fills the next gap, once the held ones before
// that gap went; one whose data come after those of the held packets beyond the gap (its
// record sequence is later) shows the gap is not coming. What is still held after 512
// packets of the new boot, or when the datalogger reboots again, is passed on then. The
// packets passed on before that come first are passed over, not processed again: a time
// tag among them would take the record begun back to an older one, and the rest of the
// record begun, which follows them, would be dropped for not fitting it.
//
// Locking: none of its own; the data thread's, as q330_data.h says.
#pragma once

#include <cstdint>

#include "q330.h"

// Hands one packet to q330_proc_data as the packet `sequence`, waiting out a busy
// consumer; one that cannot be decoded is counted and passed over as processed.
void q330_pass_on(Q330 *q330, int command, uint16_t sequence, unsigned char *pkt, int nbytes);

// The same boot, the datalogger starting at `start` beyond the last packet passed on:
// passes on, in order, the copies kept at the last close (data_held_copy) below `start`,
// and logs how many came and how many of the packets before `start` never did.
void q330_held_pass_below(Q330 *q330, uint16_t start);

// A reboot into the boot `reboots`/`boot_time`: the copies kept at the last close, with
// the gaps between them from the one after last_good_sequence, wait for their place, and
// the record being assembled tells the packets passed on before (boot_held). Packets
// still waiting from an earlier boot are passed on first.
void q330_boot_held_take(Q330 *q330, uint32_t reboots, uint32_t boot_time);
// At an open: the packets still waiting are passed on when the datalogger's boot is not
// the one they wait in.
void q330_boot_held_check(Q330 *q330, uint32_t reboots, uint32_t boot_time);
// Before the packet `sequence` of the new boot is passed on: passes on the held packets
// whose place comes before it, or drops the one it is a copy of. True when the packet is
// to be passed on; false when it is one passed on before, taken as processed.
bool q330_boot_held_place(Q330 *q330, int command, uint16_t sequence, const unsigned char *pkt,
                          int nbytes);
