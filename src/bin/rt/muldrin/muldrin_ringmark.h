// muldrin_ringmark.h - what a restarted muldrin learns from its rings about what it wrote:
// each waveform packet made from one data record carries, behind the packet's body where
// readers pass over it, the mark of that record (its boot, its line and its record
// sequence); at start the newest packet of every channel in the rings tells the channel's
// last record written, which the write thread then does not write again (the channel's
// written spans), whatever the state file says, while a later record of the same boot
// dated earlier (a clock set back) still passes.
//
// The mark is kept small, since every packet carries it wherever the ring's packets go:
// numbers are unsigned LEB128 (7 bits a byte, low first, the shortest form only), and the
// line is told by how far it lies from the line the packet's own time would give
// (seconds after 2000, rounded down, less the record sequence): the channel's delay and
// the clock's fraction put it 0 or 1 away, one byte. Typically 6 bytes.
//
// | Bytes  | Field                                                            |
// |--------|------------------------------------------------------------------|
// | 1      | tag 0xA7                                                         |
// | 1 to 5 | boot: the datalogger's reboot count                              |
// | 1 to 7 | line less the packet time's line, zigzag-coded (0, -1, 1, -2 ...)|
// | 1 to 5 | record sequence                                                  |
//
// Locking: none; the seed runs on the main thread before the sessions' threads start.
#pragma once

#include <cstddef>
#include <cstdint>

#include "muldrin.h"

// The most bytes a mark takes: the line of a packet dated within 4e12 s of 2000 lies
// within 7 bytes of the one its time gives.
inline constexpr size_t MULDRIN_RINGMARK_MAX = 18;

struct MuldrinRingMark {
  uint32_t boot = 0, line = 0, record = 0;
};

// Writes the mark of a packet of time `time` (seconds after 1970, as the ring keeps it) at
// p, which has room for MULDRIN_RINGMARK_MAX bytes. The bytes written.
size_t muldrin_ringmark_put(unsigned char *p, const MuldrinRingMark &m, double time);
// The mark of exactly `n` bytes at p behind a packet of time `time`: false unless they are
// one, in its shortest form.
bool muldrin_ringmark_get(const unsigned char *p, size_t n, double time, MuldrinRingMark *m);

// For every output channel of the sessions (a table of Q330) whose packets go to a ring, a
// written span ending where the channel's newest packet in that ring ends, marked with its
// record when the packet carries a mark (else told by time alone), reaching
// LINK_OVERLAP_WINDOW back, and with a mark, the channel's newest record written
// (output_mark); for every status channel that writes waveforms, the time of its newest
// sample there (restart_end), up to which it writes nothing again. Each ring is read once.
// The number of channels seeded; a ring that cannot be read is complained about and left.
int muldrin_ringmark_seed(Tbl *sessions);
