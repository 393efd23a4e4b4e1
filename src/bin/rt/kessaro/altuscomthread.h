// altuscomthread.h - kessaro's link threads: one per serial or TCP-client link, one per
// TCP-server link plus one per accepted connection, and one scheduling thread per
// datalogger with dial-out; the connection locks that keep one datalogger on one link;
// and the three callbacks every link's SerialBuf gets (idle, log, data rate). The
// program's orderly shutdown, which ends these threads, is kessaro_stop (kessaro_stop.h).
//
// Locking: a datalogger's connection lock before a link's (the reverse is only tried);
// AltuscomContext.modems_mutex (the link list) briefly inside them. The connection locks record
// the thread that holds them, and the unlock operations release only for that thread. A
// server's record of callers (altuscom_callers.h) has a leaf lock of its own, which a
// caller's wait callback takes inside its byte stream's read lock; the server thread joins
// its ended callers under the link list's lock.
// No signal ends a thread: every wait of a link for a caller, a dial-in or a block-mode
// packet ends within a one-second slice through idle_callback, which answers 3 once
// kessaro_halt is set. The reads and pauses of a dialogue end so only for a TCP-server
// caller that has not identified itself (at the halt, or once its server dropped it); any
// other dialogue runs to its end, such as the return to call mode when a connection ends.
#pragma once

#include <pthread.h>

#include <string>

#include "altuscom_records.h"
#include "base/threadstart.h"

struct AltuscomContext;

// The host's own name and dotted address (my_ip), one caller at a time.
int my_my_ip(char *name, char *dotted, unsigned *ip);

// The key of AltuscomContext.dlserials_array for a model and serial number ("K1234"), written
// into dlserial (at least 32 bytes). -1 with a registered error for an unknown model.
int make_dlserial(Modem *modem, const char *model, int serialno, char *dlserial);

// Starts a thread of `kind` (its stack size) with system contention scope; 0 or the
// pthread_create error.
int altuscom_start_thread(pthread_t *tid, ThreadKind kind, void *(*fn)(void *), void *arg);
int altuscom_new_modem(AltuscomContext *altus, Modem *modem);
int altuscom_new_datalogger(AltuscomContext *altus, AltusDatalogger *dl);
// A copy of a link for one accepted TCP connection (modem_copy), or none.
Modem *altuscom_modem_copy(Modem *modem);
// Frees such a copy with its byte streams; none: nothing.
void altuscom_modem_free(Modem *modem);

// try 0 waits and returns 0; try 1 returns 0 when taken or 16 when busy. None: 0.
int lock_datalogger_connection(AltusDatalogger *dl, const char *label, int try_);
int lock_modem_connection(Modem *modem, const char *label, int try_);
// Release the lock when this thread holds it; otherwise nothing. 0.
int unlock_datalogger_connection(AltusDatalogger *dl, const char *label);
int unlock_modem_connection(Modem *modem, const char *label);
// Whether this thread holds the lock.
bool datalogger_connection_held(AltusDatalogger *dl);
bool modem_connection_held(Modem *modem);
// Trace switches of the four lock operations (off).
extern int debug_lock_datalogger, debug_unlock_datalogger;
extern int debug_lock_modem, debug_unlock_modem;

// The address hand-off of a TCP-client link. A thread that learns a datalogger's new
// address (a point-of-contact announcement, a dial-in) posts it; the link's own thread
// applies it before its next connection, so nobody replaces the address the link thread
// is using.
struct AltusAddressChange {
  std::string old_host;  // the address in use or already posted, "-" when none
  int old_port = 0;
  std::string new_host;
  int new_port = 0;  // the port the link will use
};
// Posts `host` (with `port`, taken only when the link's port is negative) for the link.
// The same host as the one in use or already posted: 0, nothing changes. Otherwise the
// host is resolved (name2ip; "-" when that fails, its errors dropped) into the link text
// "tcp:<address>:<port>:<name>", reset_ipaddress is set, `change` (may be none) says what
// changed, and the result is ALTUSCOM_ADDRESS_POSTED. -1 for a none link or host. Does not
// wait for the link's connection.
enum { ALTUSCOM_ADDRESS_SAME = 0, ALTUSCOM_ADDRESS_POSTED = 1 };
int altuscom_post_address(Modem *modem, const char *host, int port, AltusAddressChange *change);
// On the link's own thread: applies a posted address (ipaddr, port and com replaced) and
// clears reset_ipaddress. 1 when one was applied, 0 when none was posted. The announced
// address goes on trial: the calls alternate between it and the last address where the
// datalogger identified (the configured one before the first identification) until it
// identifies at one of them. A later announcement replaces the one on trial; one of the
// confirmed address itself ends the trial there.
int altuscom_apply_address(Modem *modem);
// On the link's own thread, when the datalogger identified itself over a connection at
// the address in use: that address becomes the confirmed one and a trial ends.
void altuscom_confirm_address(Modem *modem);
// On the link's own thread, when a call at the address in use ended without an
// identification: during a trial the link turns to the other address, with one complaint
// naming both. The AltuscomAddressTurn it made.
enum AltuscomAddressTurn : int {
  ALTUSCOM_TURN_NONE = 0,       // no trial runs (nothing changes)
  ALTUSCOM_TURN_CONFIRMED = 1,  // back from the announced address to the confirmed one (to be
                                // called at once)
  ALTUSCOM_TURN_ANNOUNCED = 2,  // from the confirmed address to the announced one
};
int altuscom_address_failed(Modem *modem, AltusDatalogger *dl);

// The callers a TCP-server link keeps at once while they have not identified themselves,
// each on a thread of its own. A caller has the link's `timeout` from its connection to
// identify itself (its banner read, its serial number matched). The bound leaves room for
// every datalogger that may call in, so that a network-wide call-in after an earthquake
// fits, plus an eighth of them (at least 4) for callers that are not dataloggers; never
// fewer than ALTUSCOM_CALLERS_WAITING_MIN. The server takes every caller at once and
// refuses none while a place is free; while the bound is full a further caller makes room,
// the newcomer itself or a kept caller being closed at once: one whose line has ended, then
// a stalled one, then one of the address holding most places, then the oldest
// (altuscom_callers.h).
constexpr int ALTUSCOM_CALLERS_WAITING_MIN = 16;
// The bound for a program with `dialin_dataloggers` dataloggers that may call in.
int altuscom_callers_bound(int dialin_dataloggers);
// A caller that has owed its next reply for the link's `timeout` is stalled; on a link
// without a time-out, after this many seconds.
constexpr double ALTUSCOM_CALLER_STALL_DEFAULT = 10.0;
// How often at most the server link says, for each address, how many of its callers it
// closed or refused.
constexpr double ALTUSCOM_CALLERS_REPORT = 60.0;
// A caller that sends "EVENT DETECTED" skips its banner and identifies itself only once its
// connection is open in block mode, which takes longer than `timeout` (the console's own
// pauses alone take 13 s): the whole opening then replaces `timeout` as its limit. Each wait
// of the opening has its own bound (monitor-mode attempts, version, block-mode entry,
// status checks, recycles to monitor mode, the parameter block over a slow line), so the
// opening ends by itself; the limit is the backstop that covers it:
// ALTUSCOM_EVENT_OPENING_WAITS times `timeout`, and at least ALTUSCOM_EVENT_OPENING_MIN
// seconds.
constexpr double ALTUSCOM_EVENT_OPENING_WAITS = 30.0;
constexpr double ALTUSCOM_EVENT_OPENING_MIN = 300.0;
// On a TCP-server connection's own thread, when its caller has sent "EVENT DETECTED": its
// time limit becomes the opening's (from now). It keeps its place among the server's
// waiting callers until it has identified itself. Nothing for other links, for a caller
// that has identified itself, or on a link without a time-out (`timeout` 0: no limit).
void altuscom_caller_opening(Modem *modem);
// On a TCP-server connection's own thread, when its caller has given a reply that the
// opening's step expects: its progress counts one more and its silence starts again.
// Nothing for other links or once the caller has identified itself.
void altuscom_caller_replied(Modem *modem);
// The wait callback of a TCP-server connection's byte stream (`link` its copy): the
// caller's silence runs while a read waits for it.
void altuscom_caller_waits(void *link, int waiting);
// On a TCP-server connection's own thread, when its caller has identified itself as a
// datalogger: the caller's time limit to identify ends and it leaves the server's record of
// callers. Nothing for other links.
void altuscom_caller_identified(Modem *modem);
// Once a TCP-server connection's thread has been joined (or could not be started): a
// caller that never identified itself leaves the server's record only now, so that the
// threads of such callers, running or ended and not yet joined, stay within its bound (the
// stacks of ended threads stay mapped until they are joined, and are then kept for reuse).
// Nothing for other links.
void altuscom_caller_gone(Modem *modem);
// The server link's callers in its record: kept (holding places) and closing, and of the
// kept those heard (altuscom_callers_count). Zeros for a link without one.
void altuscom_callers_held(Modem *server, int *kept, int *closing, int *heard = nullptr);

// Thread entries (argument: the record); each ends its thread itself.
void *altuscom_run_datalogger(void *arg);
void *altuscom_run_modem(void *arg);
void *altuscom_run_tcpserver(void *arg);
void *altuscom_run_tcpconnection(void *arg);

// Queues an internal "getevents" request when one is due: a download asked for or an
// event reported (with auto_getevents on), or an incomplete download to be retried
// (dialout_if_getevents_incomplete: at once, or, when all it left are files in the ring
// that wait for their saving, once their pause is over), and none is queued already.
// True when queued.
bool altuscom_post_getevents(AltusDatalogger *dl);
// One pass of the datalogger scheduling thread; `busy` is the "all modems busy" counter.
void altuscom_datalogger_pass(AltuscomContext *altus, AltusDatalogger *dl, int *busy);

// SerialBuf callbacks. The link is the first argument.
int idle_callback(void *link, int phase);
// Line sink of a link's SerialBuf and of the block codec (kinds 1-8). Always 0.
int log_callback(void *link, void *dl, const char *text, int kind);
int datarate_callback(void *link, int direction, int nbytes);

// Closes the link's connection and pauses 2 s (not once the program halts, nor for a
// caller its server dropped: nothing follows on the line). 0.
int closeserial(Modem *modem);
