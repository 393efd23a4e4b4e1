// muldrin_ringmark.h - what a restarted muldrin learns from its rings about what it wrote:
// each waveform packet made from one data record carries, behind the packet's body where
// readers pass over it, the mark of that record (its boot, its line and its record
// sequence); at start the newest packet of every channel in the rings tells the channel's
// last record written, which the write thread then does not write again (the channel's
// written spans), whatever the state file says, while a later record of the same boot
// dated earlier (a clock set back) still passes.
//
// Mark layout, 16 bytes, big-endian:
//
// | Bytes | Field                                                   |
// |-------|---------------------------------------------------------|
// | 4     | magic 0x514D4B31 ("QMK1")                               |
// | 4     | boot: the datalogger's reboot count                     |
// | 4     | line: the record's seconds after 2000 less its sequence |
// | 4     | record sequence                                         |
//
// Locking: none; the seed runs on the main thread before the sessions' threads start.
#pragma once

#include <cstddef>
#include <cstdint>

#include "muldrin.h"

inline constexpr size_t MULDRIN_RINGMARK_SIZE = 16;

struct MuldrinRingMark {
  uint32_t boot = 0, line = 0, record = 0;
};

// Writes the mark's 16 bytes at p.
void muldrin_ringmark_put(unsigned char *p, const MuldrinRingMark &m);
// The mark of exactly `n` bytes at p: false unless they are one.
bool muldrin_ringmark_get(const unsigned char *p, size_t n, MuldrinRingMark *m);

// For every output channel of the sessions (a table of Q330) whose packets go to a ring, a
// written span ending where the channel's newest packet in that ring ends, marked with its
// record when the packet carries a mark (else told by time alone), reaching
// LINK_OVERLAP_WINDOW back, and with a mark, the channel's newest record written
// (output_mark). Each ring is read once. The number of channels seeded; a ring
// that cannot be read is complained about and left.
int muldrin_ringmark_seed(Tbl *sessions);
