// altuscom_claim.h - dial-in callers that named a configured datalogger by their banner, and
// the link that holds a datalogger since block mode identified it.
//
// A banner carries no secret: it is a claim, and block mode (the serial number read there)
// the proof. A caller whose banner names a datalogger that no link holds in block mode is a
// candidate for it: it gets an opening of its own, side by side with the datalogger's other
// candidates, and touches nothing of the datalogger's record (its connection lock, the
// links pointing at it, its status times, its stream state, the address it learns) until
// block mode names it; its opening reads only the datalogger's configuration. The first
// candidate to be identified in block mode takes the datalogger under its lock, as any
// dial-in does (altuscom_claim_won), and the datalogger's other candidates are closed: their
// waits end and their connections are shut, so that their reads end at once.
//
// A datalogger keeps at most ALTUSCOM_CLAIM_CANDIDATES candidates. A caller beyond them
// closes one of those kept, and the first in this order goes:
//   1. a candidate whose line has hung up;
//   2. one of the address that holds the most of the datalogger's candidates (callers that
//      give the same banner over and over from one address make room among themselves);
//   3. the longer silence (whole seconds it has owed its next reply since kessaro began to
//      wait for it; a reply the opening expects clears it);
//   4. the fewer replies given since its banner;
//   5. the newest.
// The oldest candidate is closed only when its line has hung up. When the one to go is of
// the newcomer's own address and has not been silent for a whole second, the newcomer goes
// instead (it is closed at once): it is no better, and closing one kept for it would have
// that caller call again at once and close another, round and round. Why this order: a real
// datalogger on a slow line that called first keeps its opening whatever calls after it; a
// real datalogger calling after strangers that give its banner from another address gets in
// at once, and the strangers calling again from their address then make way among
// themselves rather than close it, because before its first reply a real datalogger looks
// like any caller that has just given its banner (the opening pauses some seconds before
// its first prompt). Once it answers, it is also ranked ahead of silent callers and of those
// that let their replies wait.
//
// A link that holds a datalogger in block mode keeps it: a newcomer giving its banner is
// refused as already connected, unless the holder's line has hung up: the holder is then
// told to give up (its waits end, its connection is shut), and the newcomer waits for it to
// leave (at most `limit` seconds) and becomes a candidate. A datalogger held without such a
// holder (a dial-out, or a link that looks at it for a moment) is refused, after a second's
// wait while no link is connected to it yet.
//
// Locking: one process-wide table under its own mutex, a leaf lock held for each call (the
// datalogger's connection lock is only tried, outside it). An entry leaves the table with
// altuscom_claim_release before its device is destroyed (closeserial), so that another
// caller shuts its descriptor only while it is open. Every call but altuscom_claim_enter is
// brief; that one runs on the newcomer's link thread.
#pragma once

#include <string>
#include <vector>

struct AltusDatalogger;
struct Modem;

// The candidates a datalogger keeps side by side.
constexpr int ALTUSCOM_CLAIM_CANDIDATES = 4;

// A kept candidate as a newcomer sees it.
struct AltusClaimCandidate {
  bool hung_up;      // its line has gone
  std::string host;  // its caller's address
  double silence;    // seconds it has owed its next reply (0: it owes none)
  int replies;       // replies it gave since its banner
};
// The kept candidate (oldest first) that a newcomer from `host` closes: its index, -1 while
// there is room, or ALTUSCOM_CLAIM_NEWCOMER when the newcomer is the one to close.
constexpr int ALTUSCOM_CLAIM_NEWCOMER = -2;
int altuscom_claim_choose(const std::vector<AltusClaimCandidate> &kept, const std::string &host);

// Results of altuscom_claim_enter.
enum AltusClaimResult : int {
  ALTUSCOM_CLAIM_CANDIDATE = 0,  // the caller is one of the datalogger's candidates now
  ALTUSCOM_CLAIM_REFUSED = 1,    // connected elsewhere, held without a claim, or a holder
                                 // whose line hung up has not left within `limit`
  ALTUSCOM_CLAIM_ENDED = 2,      // the caller's own line went, or the program halts
  ALTUSCOM_CLAIM_CROWDED = 3,    // its address holds the datalogger's candidates: it is closed
};
// The caller on `modem` gave the banner of `dl`: makes it a candidate (closing one beyond
// the bound), or tells why not (it is then to be closed). Its device's reads then tell the table
// when they wait.
int altuscom_claim_enter(Modem *modem, AltusDatalogger *dl, double limit);
// The caller gave a reply the opening expects.
void altuscom_claim_replied(Modem *modem);
// The wait callback of a candidate's device (user datum the link); it also tells the
// server's record of callers (altuscom_caller_waits).
void altuscom_claim_waits(void *link, int waiting);
// The dial-in on `modem` was identified in block mode as `dl` and has taken it (its lock is
// held): the link holds the datalogger from now on, and the datalogger's other candidates
// are closed. Returns how many were.
int altuscom_claim_won(Modem *modem, AltusDatalogger *dl);
// The connection ends (closeserial): it leaves the table. Nothing when it is not in it.
void altuscom_claim_release(Modem *modem);
// Whether the link was told to give up (closed as a candidate, or a holder whose line hung
// up): its idle callback ends every wait.
bool altuscom_claim_yielded(const Modem *modem);
// The candidates of `dl` kept now.
int altuscom_claim_candidates(const AltusDatalogger *dl);
