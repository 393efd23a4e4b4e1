// altuscom_claim.h - dial-in claims of dataloggers made from a caller's banner: which link
// holds the datalogger, how long its caller has owed its next reply, and what a second
// caller giving the same banner meets.
//
// A banner carries no secret, so a claim made from it is unconfirmed until the connection
// reaches block mode (the datalogger's connected link is then the holder). While a claim is
// unconfirmed a second caller with the same identity is not refused: it waits for the
// holder's outcome, and the holder yields to it (its waits end, its connection is shut)
// when it has owed its next reply for longer than its link's `timeout` since kessaro asked
// for it, or when its line has hung up. A holder whose line has hung up is closed at once
// even when confirmed; a confirmed holder that is still there keeps the datalogger, and the
// second caller is refused as already connected. A datalogger held without a claim (by a
// dial-out, or while a link looks at it for a moment) is refused, after a second's wait when
// no link is connected to it yet.
//
// Locking: one process-wide table under its own mutex, a leaf lock held for each call. A
// holder enters with altuscom_claim_hold and leaves with altuscom_claim_release before its
// device is destroyed (closeserial), so that a waiting caller shuts the holder's descriptor
// only while it is open. Every call but altuscom_claim_wait is brief; that one runs on the
// waiting caller's link thread.
#pragma once

struct AltusDatalogger;
struct Modem;

// What a second caller makes of the holder of its datalogger.
enum class AltusClaimVerdict {
  WAIT,    // the holder's outcome is awaited
  YIELD,   // the holder gives the datalogger up to the caller
  REFUSE,  // the caller is refused: the datalogger is connected elsewhere
};

// The holder as a second caller sees it.
struct AltusClaimHolder {
  bool claimed;    // a dial-in claim from a banner is in the table
  bool confirmed;  // the holder reached block mode (a link is connected to the datalogger)
  bool hung_up;    // the holder's line has gone
  double owed;     // seconds since kessaro asked the holder for a reply it has not given
  double timeout;  // the holder's link time-out (seconds; 0 or less: none)
};
AltusClaimVerdict altuscom_claim_verdict(const AltusClaimHolder &holder);

// The link `modem` claims `dl` from its caller's banner (it holds the datalogger's lock):
// its reads tell the table when they wait (the device's wait callback), and a caller of a
// TCP server gets the time of a whole opening to reach block mode (the device's deadline).
void altuscom_claim_hold(Modem *modem, AltusDatalogger *dl);
// The holder's caller gave a reply the opening expects.
void altuscom_claim_replied(Modem *modem);
// The wait callback of a holder's device (user datum the link).
void altuscom_claim_waits(void *link, int waiting);
// The holder reached block mode: its deadline ends (its claim stays, confirmed, until
// released).
void altuscom_claim_confirmed(Modem *modem);
// The holder's connection ends (closeserial): it leaves the table. Nothing when it has no
// claim.
void altuscom_claim_release(Modem *modem);
// Whether the holder was told to yield: its idle callback ends every wait.
bool altuscom_claim_yielded(const Modem *modem);

// Results of altuscom_claim_wait.
enum AltusClaimResult : int {
  ALTUSCOM_CLAIM_TAKEN = 0,    // the datalogger's lock is held by the caller now
  ALTUSCOM_CLAIM_REFUSED = 1,  // connected elsewhere, or still held after `limit`
  ALTUSCOM_CLAIM_ENDED = 2,    // the caller's own line went, or the program halts
};
// The link `modem` found `dl` busy: waits up to `limit` seconds for it, in steps of 0.1 s,
// telling holders that have to yield (logged once each), and takes the datalogger's lock
// once the callers that have waited longer for it are gone.
int altuscom_claim_wait(Modem *modem, AltusDatalogger *dl, double limit);
// Whether callers wait for `dl`: a newcomer that finds it free then waits behind them.
bool altuscom_claim_waiters(const AltusDatalogger *dl);
