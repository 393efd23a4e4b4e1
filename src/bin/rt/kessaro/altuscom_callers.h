// altuscom_callers.h - the callers of a TCP-server link that have not identified themselves
// yet: the places they hold, how long each has been silent, how their addresses stand, and
// which of them the link closes when a further caller finds every place taken.
//
// The server link accepts every caller at once, so that none waits unanswered in the listen
// backlog, and keeps `bound` callers that have not identified themselves, each on a thread
// of its own. A caller beyond them makes room: one caller is closed at once, the newcomer
// itself or one of those kept that kessaro has begun to wait for (one whose thread is only
// starting has not been heard yet), and the first in this order goes:
//   1. a caller from an address held back more: the address's level (below);
//   2. a stalled caller before one that is not: one that has owed its next reply for
//      `stall` seconds (silence), the longer silence (in whole steps of `stall`) first;
//   3. the oldest.
// A newcomer owes nothing yet, so it goes only when its address is held back more than
// every candidate's: it never goes ahead of older callers equally placed. A caller of the
// newcomer's own address is a candidate only once it has been kept ALTUSCOM_CALLER_OWN_TURN
// seconds, so that callers of one address that call again at once take turns among
// themselves at a bounded pace.
// Silence is the time kessaro has waited for a caller's next reply since its last one: it
// runs while one of the caller's reads waits (from kessaro's prompt on) and stands still
// during kessaro's own pauses and writes; bytes that are not the reply do not reset it.
//
// Addresses held back. An address whose callers end without identifying themselves (closed
// to make room, timed out, hung up) has a level that rises by one for each such end that
// comes after the step of the last rise is over; a step lasts ALTUSCOM_HOLD_FIRST seconds,
// doubling with each level up to ALTUSCOM_HOLD_MAX. A single call that ended by itself
// from an address in good standing only marks it (a datalogger whose line dropped and which
// calls again at once, or a probe of the port, costs nothing); a further one within
// ALTUSCOM_HOLD_DECAY counts. Its callers yield first (the level ranks them), and, unless
// the caller was closed for a newcomer of its own address (the address then only takes
// turns among its own callers), the address is held back until the step is over: its
// newcomers are refused at admission (before any thread is started), so a flood from one
// address cannot displace callers of other addresses. Each quiet ALTUSCOM_HOLD_DECAY seconds
// (no such end, no refused newcomer) take one level off. An address from which a datalogger
// identified itself has standing for ALTUSCOM_STANDING seconds: it is never held back (many
// dataloggers may call from one address behind a carrier or a site router).
//
// Threads. A caller closed, or one whose connection ended before it identified itself,
// holds no place (it no longer counts against the bound) but its thread runs until joined
// (the closing of a connection pauses); kept and closing callers together stay within twice
// the bound: beyond that a further caller is closed at once.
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

// Seconds an address is first held back; the most; the quiet that takes one level off; the
// standing of an address from which a datalogger identified itself.
constexpr double ALTUSCOM_HOLD_FIRST = 0.5;
constexpr double ALTUSCOM_HOLD_MAX = 120.0;
constexpr double ALTUSCOM_HOLD_DECAY = 30.0;
constexpr double ALTUSCOM_STANDING = 600.0;
// Seconds a caller is kept at least before a newcomer of its own address may take its place.
constexpr double ALTUSCOM_CALLER_OWN_TURN = 0.25;

// Closes the kept caller `key` to make room (shuts its connection, tells its thread).
typedef void (*AltusCallerDrop)(const void *key);

// A record for `bound` callers (at least 1) that stall after `stall` seconds (above 0),
// closing kept callers through `drop` (may be none). Never none.
AltusCallers *altuscom_callers_new(int bound, double stall, AltusCallerDrop drop);
// Nothing for none.
void altuscom_callers_free(AltusCallers *callers);

// The server thread, for a caller just accepted from `host`, before anything is made for
// it: true when the address is held back (the caller is to be closed; it is counted).
bool altuscom_callers_refuse(AltusCallers *callers, const char *host);
// The server thread, for the caller `key` just accepted from `host`: 1 when it is kept
// (in a free place, or in the place of a kept caller dropped for it), 0 when it is the
// one to close (held back, or no room: the caller then has no entry). A key already kept:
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

// The address's level now (0: none, or standing) and whether it is held back.
int altuscom_callers_level(AltusCallers *callers, const char *host, bool *held = nullptr);

// What the server link says once a minute at most.
struct AltusCallersReport {
  int closed = 0;    // callers closed to make room (or beyond the threads' bound)
  std::string from;  // their addresses, most first ("127.0.0.2 x30, 127.0.0.9 x1"; at most
                     // ten, then "and N from other addresses")
  int refused = 0;   // newcomers refused while their address was held back
  std::string held;  // the addresses held back now, longest first, with the seconds left
                     // ("127.0.0.2 (64 s), 127.0.0.5 (2 s)"; at most ten, then "and N more")
};
// When callers were closed or refused since the last report and `minute` seconds have passed
// since it (or none was made): true, the report filled, and the counts start again at `now`
// (clock_monotonic). False when no report is due.
bool altuscom_callers_report(AltusCallers *callers, double now, double minute,
                             AltusCallersReport *report);
