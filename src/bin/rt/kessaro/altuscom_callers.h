// altuscom_callers.h - the callers of a TCP-server link that have not identified themselves
// yet: the places they hold, how far each has come, and which of them the link closes when
// a further caller finds every place taken.
//
// The server link accepts every caller at once, so that none waits unanswered in the listen
// backlog, and keeps `bound` callers that have not identified themselves, each on a thread
// of its own. A caller beyond them makes room: one caller is closed at once, the newcomer
// itself or one of those kept that kessaro has begun to wait for (one whose thread is only
// starting has not been heard yet), and the first in this order goes:
//   1. a stalled caller before one that is not: one that has owed its next reply for
//      `stall` seconds;
//   2. the least progress: the replies the opening's steps expect that the caller has given
//      (its first words: the dial string or "EVENT DETECTED", the modem dialogue's answers,
//      the banner, the monitor-mode recognition string, the version, the console's answers,
//      block mode);
//   3. the longest silence, counted in whole steps of `stall`;
//   4. among callers equally stalled (the same in 1 to 3), one from the address that holds
//      the most of their places: many dataloggers may call from one address behind a
//      carrier or a site router, so the address only breaks ties;
//   5. the newest.
// Silence is the time kessaro has waited for a caller's next reply since its last one: it
// runs while one of the caller's reads waits (from kessaro's prompt on) and stands still
// during kessaro's own pauses and writes; bytes that are not the reply do not reset it. A
// newcomer has shown nothing yet, but owes nothing yet either.
// A caller closed, or one whose thread ended before it identified itself, no longer holds a
// place but counts among the closing callers until its thread has been joined; at most
// `bound` of them, so that the threads of callers stay within twice the bound: while they
// are all taken a further caller is closed at once.
//
// A caller is known by a key (its link). The record closes a kept caller through the `drop`
// function it was made with, called with the record's lock held, so that the caller's thread
// cannot end its connection meanwhile.
//
// Locking: each record has a mutex of its own, a leaf lock (drop takes none), held for each
// call; the server thread admits and reports, each caller's thread tells of its waits, its
// replies, its identification and the end of its connection, and the main loop of its
// join.
#pragma once

#include <string>

struct AltusCallers;

// Closes the kept caller `key` to make room (shuts its connection, tells its thread).
typedef void (*AltusCallerDrop)(const void *key);

// A record for `bound` callers (at least 1) that stall after `stall` seconds (above 0),
// closing kept callers through `drop` (may be none). Never none.
AltusCallers *altuscom_callers_new(int bound, double stall, AltusCallerDrop drop);
// Nothing for none.
void altuscom_callers_free(AltusCallers *callers);

// The server thread, for the caller `key` just accepted from `host`: 1 when it is kept
// (in a free place, or in the place of a kept caller dropped for it), 0 when it is the
// one to close (the caller then has no entry). A key already kept: 1, nothing changes.
int altuscom_callers_admit(AltusCallers *callers, const void *key, const char *host);
// The caller's thread: one of its reads began (waiting 1) or ended (0) waiting for it.
void altuscom_callers_waits(AltusCallers *callers, const void *key, int waiting);
// The caller's thread: the caller gave a reply the opening expects; its silence starts
// again.
void altuscom_callers_replied(AltusCallers *callers, const void *key);
// The caller identified itself: it leaves the record.
void altuscom_callers_identified(AltusCallers *callers, const void *key);
// The caller's connection is ending (its thread closes it): it no longer holds a place and
// is never dropped, but counts among the closing callers until altuscom_callers_gone.
void altuscom_callers_closing(AltusCallers *callers, const void *key);
// The caller's thread has been joined: it leaves the record.
void altuscom_callers_gone(AltusCallers *callers, const void *key);

// Callers holding places (kept and not closing) and callers closing; in *heard (may be
// none), those kept whose threads have begun to wait for them.
void altuscom_callers_count(AltusCallers *callers, int *kept, int *closing, int *heard = nullptr);

// The callers closed since the last report and their addresses, most first ("127.0.0.2
// x30, 127.0.0.9 x1"; at most ten addresses, then "and N from other addresses"), when
// some were and
// `minute` seconds have passed since the last report (or none was made): true, and the
// count starts again at `now` (clock_monotonic). False when no report is due.
bool altuscom_callers_report(AltusCallers *callers, double now, double minute, int *closed,
                             std::string *from);
