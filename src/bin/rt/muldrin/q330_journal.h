// q330_journal.h - the acknowledgement journal: what a session's acknowledgements free on
// the datalogger and the ring does not hold yet, appended beside the state file before the
// acknowledgement goes out, so that a process killed outright (kill -9, the out-of-memory
// killer, a crash) loses none of it. A plain write serves: a crash of the process leaves
// the kernel's copy of the file, which is all the ring itself promises.
//
// Each entry is one session's view as the state file would write it: the stream position
// (boot, last packet passed on, the record begun), the packets of the record begun passed
// on, the packets held beyond a gap, and the packets of the records completed and handed
// to the output that the writer has not yet put in the ring. A stamp per session, counted
// on by every entry and every state-file write, orders them: at start the newest of the
// state file's block and the journal's entries for the session is the one taken up.
//
// File "<statefile>-journal", entries one after the other, every number big-endian:
//
// | Bytes | Field                                                               |
// |-------|---------------------------------------------------------------------|
// | 4     | magic 0x514A4E31 ("QJN1")                                           |
// | 4     | body length n (at most Q330_JOURNAL_BODY_MAX)                       |
// | n     | body                                                                |
// | 4     | FNV-1a (32 bits) of the body                                        |
//
// Body:
//
// | Bytes | Field                                                               |
// |-------|---------------------------------------------------------------------|
// | 1     | name length L, 1 to 64                                              |
// | L     | the datalogger's name (dlname)                                      |
// | 8     | stamp                                                               |
// | 4, 4  | boot: reboot count, start (seconds after 2000)                      |
// | 2, 2  | last packet passed on, QDP sequence of the record begun's newest    |
// | 4     | record sequence of the record begun                                 |
// | 8     | time of the record begun (IEEE double)                              |
// | 2, 2  | packets of the record begun, packets held                           |
// | 2     | packets of the record begun whose entries a close flushed out       |
// | each  | 2 QDP sequence, 1 command (DT_DATA or DT_FILL), 2 length (1 to 720), |
// |       | the payload                                                         |
// | 2     | records handed on and not yet written (at most Q330_HANDED_MAX)     |
// | each  | 2 packets, 2 of them whose entries a close flushed out, the packets |
// |       | as above                                                            |
//
// A torn or damaged entry ends the reading: what follows it is not trusted.
//
// Rotation: a state-file write first moves the journal aside to "<statefile>-journal-old"
// (unless an earlier write that failed left one there), so that every entry of the new
// journal is appended after the write's views were taken or races them and carries its
// stamp; once the new state file is in place the old journal goes.
//
// Locking: `mutex` guards the descriptor: the sessions' data threads append under it
// shared (one write each to a file open for appending), the state writer's rotation and a
// re-open after a failed write hold it alone. `found` is filled at the open, before any thread,
// and only read afterwards.
#pragma once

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

// One decoded entry.
struct Q330JournalEntry {
  std::string dlname;
  uint64_t stamp = 0;
  Q330StreamMark mark;  // `known` is set on every decoded entry
  std::vector<Q330DataCopy> record, held;
  std::vector<Q330HandedRecord> handed;  // `handoff` is not kept
};

struct Q330Journal {
  // Shared by the sessions' appends, each one write to a file open for appending; held
  // alone by the rotation and a re-open, which change fd.
  std::shared_mutex mutex;
  std::string path;  // "<statefile>-journal"
  int fd = -1;       // open for appending, or -1 after a failure (complained once)
  // The newest entry of each datalogger in the journals found at the open.
  std::map<std::string, Q330JournalEntry> found;
};

// The entry's bytes.
std::string q330_journal_encode(const Q330JournalEntry &e);
// Decodes the entries of `n` bytes at `p` into *out (appended), up to the first that does
// not check out. The number of bytes taken.
size_t q330_journal_decode(const unsigned char *p, size_t n, std::vector<Q330JournalEntry> *out);

// Reads the journals of the state file `statefile` (the old one first) into a new record,
// keeping the newest entry of each datalogger, and opens the journal for appending. None
// (complained) when the journal cannot be opened.
Q330Journal *q330_journal_open(const char *statefile);
void q330_journal_close(Q330Journal *j);  // none: nothing
// Appends one entry with one write. 0, or -1 (complained once per failure run).
int q330_journal_append(Q330Journal *j, const std::string &bytes);
// Before a state-file write takes its views: moves the journal aside (unless an old one
// waits) and opens a new one.
void q330_journal_rotate(Q330Journal *j);
// Once the state file is in place: the journal moved aside goes.
void q330_journal_retire(Q330Journal *j);

// The session's part, on the data thread before an acknowledgement that frees packets goes
// out: the packets the window holds beyond its bottom become the held copies, and when the
// view differs from the last one journalled it is appended. Nothing without a journal.
void q330_journal_ack(Q330 *q330);
// On the state writer, under data_copy_mutex, right after it took its view with a stamp:
// the state file keeps no records handed on and not yet written, so while there are any
// the whole view is made an entry stamped after the file's, for the writer to append once
// the lock is let go. Empty when there is nothing to keep (or no journal).
std::string q330_journal_state_entry_locked(Q330 *q330);
// At restore: takes the journal's entry for the session when it is newer than the state
// file's view (stamp `state_stamp`). True when one was taken.
bool q330_journal_take(Q330 *q330, uint64_t state_stamp);
