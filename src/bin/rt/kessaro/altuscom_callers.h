// altuscom_callers.h - the callers of a TCP-server link that have not identified themselves
// yet: the places they hold, how long each has been silent, and which of them the link
// closes when a further caller finds every place taken.
//
// The server link accepts every caller at once, so that none waits unanswered in the listen
// backlog, and keeps `bound` callers that have not identified themselves, each on a thread
// of its own. While a place is free no caller is refused or closed, whatever its address
// did before. A caller beyond them makes room: one caller is closed at once, the newcomer
// itself or one of those kept, and the first in this order goes:
//   1. a caller whose line has already ended (a TCP end seen by a look at its socket made
//      just before choosing), though its thread has not seen it yet;
//   2. a stalled caller: one that has owed its next reply for `stall` seconds (silence),
//      the longer silence (in whole steps of `stall`) first;
//   3. among callers equally placed, one of the address holding the most places (all its
//      callers kept once it has a past, below; else only those that are candidates, so that
//      callers of one address arriving together do not crowd out the last of them);
//   4. the longer silence, in whole seconds (a caller that keeps kessaro waiting before one
//      that answers as it goes);
//   5. one of the address with the worse past (its level, below): callers that keep ending
//      unidentified and calling again are younger than a datalogger whose opening takes its
//      time, and would otherwise make it the oldest;
//   6. the oldest.
// Of those whose line is still up, only callers kessaro has begun to wait for are
// candidates (one whose thread is only starting has not been heard yet), and a caller of
// the newcomer's own address only once it has been kept ALTUSCOM_CALLER_OWN_TURN seconds,
// so that callers of one address that call again at once take turns among themselves at a
// bounded pace. A newcomer owes nothing and is the youngest: it goes only when its address
// holds more places than that of every candidate.
// Silence is the time kessaro has waited for a caller's next reply since its last one: it
// runs while one of the caller's reads waits (from kessaro's prompt on) and stands still
// during kessaro's own pauses and writes; bytes that are not the reply do not reset it.
//
// While the link is full (every place taken, or the threads of kept and closing callers half
// as many again as the places), a newcomer from an address one of whose connections ended less
// than ALTUSCOM_CALLER_BRAKE seconds before (by itself: hung up, timed out; or closed for a
// caller of another address), and that has a past (below: a single call that ended by itself
// does not brake), is refused (its caller parked unread and closed a moment later),
// so that callers that call again at once cannot churn the places or the threads; otherwise it
// is kept as any other. A caller closed because its line had ended, or for a newcomer of its own
// address (they take turns as above), does not brake its address.
//
// An address's past: a level that rises by one for each of its callers that ended without
// identifying itself (closed to make room for a caller of another address, timed out, hung up)
// after the step of the last rise is over; a step lasts ALTUSCOM_PAST_STEP seconds, doubling with
// each level, and each quiet ALTUSCOM_PAST_DECAY seconds take one level off. A single call that
// ended by itself from an address with no level only marks it. An address from which a datalogger
// identified itself has none for ALTUSCOM_STANDING seconds. The past never refuses a caller
// nor closes one while a place is free.
//
// Threads. A caller closed, or one whose connection ended before it identified itself,
// holds no place (it no longer counts against the bound) but its thread runs until joined
// (the closing of a connection pauses); kept and closing callers together stay within twice
// the bound: beyond that a further caller is closed at once.
//
// A caller is known by a key (its link). The record closes a kept caller through the `drop`
// function and looks at its line through the `ended` function it was made with, both called
// with the record's lock held, so that the caller's thread cannot end its connection
// meanwhile.
//
// Each caller closed or refused is counted under its address; the server says the counts of
// each address once a minute at most.
//
// Locking: each record has a mutex of its own, a leaf lock (drop and ended take none), held
// for each call; the server thread admits and reports, each caller's thread tells of its
// waits, its replies, its identification and the end of its connection, and the main loop
// of its join.
#pragma once

#include <string>
#include <vector>

struct AltusCallers;

// The first step of an address's past, its quiet that takes one level off, and the standing
// of an address from which a datalogger identified itself (seconds).
constexpr double ALTUSCOM_PAST_STEP = 0.5;
constexpr double ALTUSCOM_PAST_DECAY = 30.0;
constexpr double ALTUSCOM_STANDING = 600.0;
// Seconds a caller is kept at least before a newcomer of its own address may take its place.
constexpr double ALTUSCOM_CALLER_OWN_TURN = 0.25;
// Seconds after the end of an address's last connection during which its newcomers are
// refused while every place is taken.
constexpr double ALTUSCOM_CALLER_BRAKE = 1.0;

// Closes the kept caller `key` to make room (shuts its connection, tells its thread).
typedef void (*AltusCallerDrop)(const void *key);
// Whether the line of the kept caller `key` has ended (its peer closed or reset it).
typedef bool (*AltusCallerEnded)(const void *key);

// A record for `bound` callers (at least 1) that stall after `stall` seconds (above 0),
// closing kept callers through `drop` and looking at their lines through `ended` (each may
// be none). Never none.
AltusCallers *altuscom_callers_new(int bound, double stall, AltusCallerDrop drop,
                                   AltusCallerEnded ended = nullptr);
// Nothing for none.
void altuscom_callers_free(AltusCallers *callers);

// The server thread, for the caller `key` just accepted from `host`: 1 when it is kept
// (in a free place, or in the place of a kept caller dropped for it), 0 when it is the
// one to close (no room, or braked: the caller then has no entry). A key already kept:
// 1, nothing changes.
int altuscom_callers_admit(AltusCallers *callers, const void *key, const char *host);
// The caller's thread: one of its reads began (waiting 1) or ended (0) waiting for it.
void altuscom_callers_waits(AltusCallers *callers, const void *key, int waiting);
// The caller's thread: the caller gave a reply the opening expects; its silence starts
// again.
void altuscom_callers_replied(AltusCallers *callers, const void *key);
// The caller identified itself: it leaves the record, and its address has standing.
void altuscom_callers_identified(AltusCallers *callers, const void *key);
// The caller's connection is ending (its thread closes it): it no longer holds a place and
// is never dropped, but counts among the closing callers until altuscom_callers_gone. One
// that was not dropped ended by itself without identifying itself: its address counts it.
void altuscom_callers_closing(AltusCallers *callers, const void *key);
// The caller's thread has been joined: it leaves the record.
void altuscom_callers_gone(AltusCallers *callers, const void *key);

// Callers holding places (kept and not closing) and callers closing; in *heard (may be
// none), those kept whose threads have begun to wait for them.
void altuscom_callers_count(AltusCallers *callers, int *kept, int *closing, int *heard = nullptr);

// The level of the address's past now (0: none, or standing).
int altuscom_callers_level(AltusCallers *callers, const char *host);

// The callers of one address closed and refused since its last line.
struct AltusCallersCount {
  std::string host;  // "other addresses" for those counted together beyond the addresses
                     // counted one by one
  int closed = 0;    // closed to make room (or beyond the threads' bound)
  int refused = 0;   // refused while the link was full
};
// The addresses whose callers were closed or refused and whose last line is `minute`
// seconds old or more (or that have had none): their counts (most first), which start again
// at `now` (clock_monotonic). Empty when no line is due.
std::vector<AltusCallersCount> altuscom_callers_report(AltusCallers *callers, double now,
                                                       double minute);
