// q330_journal.h - the acknowledgement journal: what a session's acknowledgements free on
// the datalogger and the ring does not hold yet, appended beside the state file before the
// acknowledgement goes out, so that a process killed outright (kill -9, the out-of-memory
// killer, a crash) loses none of it. A plain write serves: a crash of the process leaves
// the kernel's copy of the file, which is all the ring itself promises; nothing is flushed
// to disk on the acknowledgement path.
//
// A session's view is the stream position (boot, last packet passed on, the record begun),
// the packets of the record begun passed on, the packets held beyond a gap, and the records
// completed and handed to the output that are not all in the ring yet (a record whose
// samples wait in a repackager's window counts as handed until the window's packet is out).
// The journal is a log: a fresh one begins with a checkpoint, one whole view of every
// datalogger; after it each acknowledgement that frees something new appends only what
// changed since the session's last entry (a change), each packet's bytes written once: a
// packet its last entry held already is named by its sequence. A stamp per session, counted
// on by every entry, orders the entries against each other and against the state file: at
// start the newer of the two is taken up (the journal's on a tie).
//
// File "<statefile>-journal", entries one after the other, every number big-endian:
//
// | Bytes | Field                                                               |
// |-------|---------------------------------------------------------------------|
// | 4     | magic 0x514A4E32 ("QJN2")                                           |
// | 4     | body length n (at most Q330_JOURNAL_BODY_MAX)                       |
// | n     | body                                                                |
// | 4     | FNV-1a (32 bits) of the body                                        |
//
// Body:
//
// | Bytes | Field                                                               |
// |-------|---------------------------------------------------------------------|
// | 1     | kind: 1 a whole view, 2 a change on the session's entry before      |
// | 1     | name length L, 1 to 64                                              |
// | L     | the datalogger's name (dlname)                                      |
// | 8     | stamp                                                               |
// | 8     | a change: the stamp of the entry it changes (a view has none)       |
// | 4, 4  | boot: reboot count, start (seconds after 2000)                      |
// | 2, 2  | last packet passed on, QDP sequence of the record begun's newest    |
// | 4     | record sequence of the record begun                                 |
// | 8     | time of the record begun (IEEE double)                              |
// | 2     | packets of the record begun whose entries a close flushed out       |
// | 2, 2  | packets of the record begun, packets held                           |
// | 2     | a change: handed records of the entry before no longer kept (oldest) |
// | 2     | handed records that follow (a view: all; a change: those added)     |
// | each  | copy: 2 QDP sequence, 1 command (DT_DATA or DT_FILL), 2 length (0   |
// |       | to 720), the payload; length 0 (a change only) names the packet of  |
// |       | that sequence in the record begun, else among those held, of the    |
// |       | session's entry before                                              |
// | each  | handed record: 2 packets, 2 of them whose entries a close flushed   |
// |       | out, the copies                                                     |
//
// Entries of the previous layout ("QJN1", a whole view without kind) are read as views.
// A torn or damaged entry is skipped: the reading goes on at the next sound entry. A
// change whose entry before was lost still counts: its copies that name lost packets go,
// and the handed records it found are all kept (a restart drops what the ring holds).
//
// Rotation: a checkpoint is written to "<journal>-new", which then replaces the journal
// (the old one goes with the rename), at start after the views were taken up, once the
// journal passes its bound (Q330_JOURNAL_SLACK more than twice the checkpoint), and after
// a write failed. While the journal cannot be written the acknowledgements go out without
// it (counted, complained about once a minute), and a checkpoint is tried once a second.
//
// Locking: `mutex` is shared by the sessions' appends (each entry one write to a file open
// for appending; a session's change is made and written under it, so that no checkpoint
// comes between) and held alone by a checkpoint, which takes each session's
// data_copy_mutex after it. `found` and `sessions` are filled before any thread runs and
// only read afterwards; `fail_mutex` guards the failure counts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "q330.h"

inline constexpr size_t Q330_JOURNAL_BODY_MAX = (size_t)4 << 20;
inline constexpr size_t Q330_JOURNAL_NAME_MAX = 64;
// Bytes of changes a journal takes beyond twice its checkpoint before it is rotated.
inline constexpr uint64_t Q330_JOURNAL_SLACK = (uint64_t)384 << 10;

// One decoded entry, or (once the changes are applied) a datalogger's view.
struct Q330JournalEntry {
  bool change = false;  // a change on the entry stamped `base`
  std::string dlname;
  uint64_t stamp = 0, base = 0;
  Q330StreamMark mark;  // `known` is set on every decoded entry
  // In a change a copy of no bytes names a packet of the entry before (see above).
  std::vector<Q330DataCopy> record, held;
  uint32_t handed_dropped = 0;           // a change: handed records of the entry before gone
  std::vector<Q330HandedRecord> handed;  // `handoff` is not kept
};

struct Q330Journal {
  std::shared_mutex mutex;
  std::string path;  // "<statefile>-journal"
  int fd = -1;       // open for appending; -1 before the first checkpoint
  // Bytes in the file (32 bits, which a 32-bit host counts without a lock: the file is
  // rotated long before), and the size past which it is rotated (set by each checkpoint).
  std::atomic<uint32_t> size{0};
  uint64_t bound = Q330_JOURNAL_SLACK;
  // A write failed: nothing is appended until a checkpoint was written.
  std::atomic<bool> failed{false};
  // The view of each datalogger in the journals found at the open, with the age of the
  // newest file read and the bytes of damage skipped.
  std::map<std::string, Q330JournalEntry> found;
  double found_age = 0;
  size_t found_skipped = 0;
  std::vector<Q330 *> sessions;  // whose views a checkpoint writes
  std::mutex fail_mutex;
  uint64_t unjournalled = 0;  // acknowledgements sent without an entry, since `complained`
  uint64_t unjournalled_all = 0;
  double complained = 0, retry_at = 0;
};

// The bytes of a whole view (a change's when e.change).
std::string q330_journal_encode(const Q330JournalEntry &e);
// Decodes the entries of `n` bytes at `p` into *out (appended), skipping what does not
// check out up to the next sound entry. The bytes skipped.
size_t q330_journal_decode(const unsigned char *p, size_t n, std::vector<Q330JournalEntry> *out);
// Applies entry `e` in file order to the views: a view replaces an older one, a change is
// applied to the view it names. The copies it named and could not find, counted in
// *lost when given.
void q330_journal_apply(std::map<std::string, Q330JournalEntry> *views, Q330JournalEntry e,
                        size_t *lost = nullptr);

// Reads the journals of the state file `statefile` into a new record (views in `found`,
// said in one line). Nothing is written until the first checkpoint.
Q330Journal *q330_journal_open(const char *statefile);
void q330_journal_close(Q330Journal *j);  // none: nothing
// Gives the session the journal and lists it for the checkpoints (before its threads run).
void q330_journal_attach(Q330Journal *j, Q330 *q330);
// Writes a checkpoint of every session in `sessions` (the view each holds, or for one not
// yet started the view found) to a fresh journal that replaces the old. 0, or -1 (the
// journal is then marked failed).
int q330_journal_checkpoint(Q330Journal *j);

// The session's part, on the data thread before an acknowledgement that frees packets goes
// out: the packets the window holds beyond its bottom become the held copies, and what
// changed in the view since its last entry is appended (a checkpoint instead when one is
// due). Nothing without a journal.
void q330_journal_ack(Q330 *q330);
// At restore: takes the journal's view of the session unless the state file's view (stamp
// `state_stamp`) is newer. True when one was taken.
bool q330_journal_take(Q330 *q330, uint64_t state_stamp);
