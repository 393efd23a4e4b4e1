// orbwrite.h - a writer's puts that wait out a ring refusing packets, ring by ring.
//
// A program's writer keeps one OrbWrite record for its ring writes. Each ring (by the name
// its connection was opened with: two connections to one ring are one ring) has a stall of
// its own: its clock starts at its first refusal and ends when it takes a packet, and a put
// to another ring neither ends nor starts it. orbwrite_put tries a put and, while the ring
// refuses, tries again with pauses that double from 0.01 s to 1 s. Refusals are complained
// about once a minute per ring (its name, the source name, how many puts were refused and
// for how long), never once per try. What ends the retry depends on the kind:
//   ORBWRITE_KEEP      log and time packets: the ring taking it, or `give_up` answering
//                      non-zero (a shutdown's drain limit passed, or the ring gone while
//                      shutting down). Once the ring has refused every put for longer
//                      than `drop_after` seconds the packet is kept in the record, in
//                      order with the ring's other kept packets, and the put returns: the
//                      writer goes on with the other rings, and orbwrite_retry writes the
//                      kept packets once the ring takes packets again;
//   ORBWRITE_WAVEFORM  as KEEP until the ring has refused every put for longer than
//                      `drop_after` seconds; then the packet is tried once and dropped
//                      (counted, the count told once a minute): only that ring's packets;
//   ORBWRITE_ONCE      one try (status and database rows, which a later one replaces).
// `drop_after` 0 never ends a stall that way: every put waits for its ring, as the
// operator asked (the datalogger keeps what is not acknowledged).
// The ring file itself (cut shorter or deleted, orbring_state) is looked at at least once
// a minute by orbwrite_check and at every stall.
//
// Locking: the record's rings are guarded by its mutex, which is never held across a
// pause or a put; the settings are set before the writer runs. Several threads may put
// through one record; the kept packets of a ring are written by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

enum OrbWriteKind { ORBWRITE_KEEP, ORBWRITE_WAVEFORM, ORBWRITE_ONCE };

// orbwrite_put's results.
enum OrbWriteResult {
  ORBWRITE_GIVEN_UP = -1,  // given up (give_up), refused (ONCE) or dropped (WAVEFORM)
  ORBWRITE_TAKEN = 0,      // the ring took it
  ORBWRITE_KEPT = 1,       // KEEP: kept until the ring that stalls takes packets again
};

// One ring's stall and its kept packets (inside OrbWrite, under its mutex).
struct OrbWriteRing {
  std::string name;           // the ring's name, as its connection was opened
  double refused_since = 0;   // clock_monotonic of the stall's first refusal; 0: none
  double told = -1e300;       // last complaint of refusals
  double told_drop = -1e300;  // last complaint of drops
  bool told_keep = false;     // the stall's first kept packet was told
  int64_t refused = 0;        // puts refused since the last complaint
  std::string last_srcname;   // the source name of the last of them
  int64_t dropped = 0;        // waveform packets dropped since the last complaint
  int64_t dropped_total = 0;  // waveform packets dropped in all
  double checked = -1e300;    // last look at the ring file
  struct Kept {
    int orb;
    std::string srcname;
    double time;
    std::string bytes;
    double mark;  // give_up's value for the packet
  };
  std::deque<Kept> kept;  // KEEP packets waiting for the ring, oldest first
  double kept_tried = 0;  // when the oldest kept packet was last tried (clock_monotonic)
  bool writing = false;   // a thread is writing the kept packets
};

struct OrbWrite {
  // Settings, set before the first put.
  double drop_after = 60;  // seconds of refusals before a ring's stall is past; 0 never
  // Non-zero ends a retry; `ring_state` is orbring_state of the ring refusing, `mark`
  // a value of the one packet (-1 at its first refusal) the hook may use, e.g. for a
  // bound per packet.
  int (*give_up)(void *user, const char *srcname, int ring_state, double *mark) = nullptr;
  void *user = nullptr;

  std::mutex mutex;                           // guards the rest
  std::map<std::string, OrbWriteRing> rings;  // by ring name
  std::map<int, OrbWriteRing *> by_orb;       // the ring of each connection put to
};

// The process's record, for writers that share one (a program's write thread and the
// layers it calls). Never freed.
OrbWrite *orbwrite_default(void);

// Writes one packet (OrbWriteResult): ORBWRITE_TAKEN when the ring took it;
// ORBWRITE_KEPT (KEEP) when its ring's stall is past drop_after, or the ring has kept
// packets already: it is written after them by orbwrite_retry; ORBWRITE_GIVEN_UP when it
// was given up (KEEP and WAVEFORM: give_up; ONCE: refused), or dropped (WAVEFORM, the
// ring's stall past drop_after). A refusal's message is taken out of the error log's
// register (the complaint speaks for it).
int orbwrite_put(OrbWrite *w, int orb, const char *srcname, double time, const char *packet,
                 int nbytes, OrbWriteKind kind);
// A writer that puts KEEP packets calls this regularly (every turn of its loop): it
// writes the kept packets of each ring whose oldest one was last tried a second ago or
// more (every ring with `now_too`), in order, until its ring refuses one; that refusal
// asks give_up, and a ring given up drops its kept packets with a complaint. The count of
// packets still kept, over all rings.
int64_t orbwrite_retry(OrbWrite *w, int now_too);
// Forgets every stall and count and drops the kept packets (a writer starting afresh,
// while no put runs). The settings stay.
void orbwrite_reset(OrbWrite *w);
// Whether the ring of `orb` has refused every put for longer than drop_after (0 never
// stalls).
bool orbwrite_stalled(OrbWrite *w, int orb);
// Looks at the ring file of `orb` when a minute has passed since the last look at that
// ring (or at once with `now_too`); a cut or deleted ring is complained about by the ring
// client. Also writes the due complaints of the ring's stall. orbring_state's result,
// ORBRING_HERE when it was not looked at.
int orbwrite_check(OrbWrite *w, int orb, int now_too);
