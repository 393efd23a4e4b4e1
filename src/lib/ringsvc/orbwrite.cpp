// orbwrite.cpp - puts that wait out a ring refusing packets, one stall per ring, with one
// complaint a minute per ring.
#include "ringsvc/orbwrite.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "base/clock.h"
#include "base/elog.h"
#include "ring/orb.h"

namespace {

constexpr double kFirstPause = 0.01;
constexpr double kLongestPause = 1.0;
constexpr double kTellEvery = 60.0;   // seconds between complaints of one ring
constexpr double kCheckEvery = 60.0;  // seconds between looks at a ring file
constexpr double kRetryEvery = 1.0;   // seconds between tries of a ring's kept packets

// The ring of connection `orb`, made at its first use; with the mutex held. A connection
// that is not open (its put fails anyway) stands for a ring of its own.
OrbWriteRing *ring_locked(OrbWrite *w, int orb) {
  auto it = w->by_orb.find(orb);
  if (it != w->by_orb.end()) return it->second;
  char name[256];
  if (orbname(orb, name, sizeof name) < 0) {
    elog_clear_register(0);
    snprintf(name, sizeof name, "connection %d", orb);
  }
  OrbWriteRing &r = w->rings[name];
  r.name = name;
  w->by_orb[orb] = &r;
  return &r;
}

bool stalled_locked(const OrbWrite *w, const OrbWriteRing *r, double now) {
  return w->drop_after > 0 && r->refused_since > 0 && now - r->refused_since > w->drop_after;
}

// Writes the complaints of ring `r` that are due (each kind at its first occurrence, then
// once a minute); with the mutex held.
void tell_locked(OrbWriteRing *r, double now) {
  if (r->refused > 0 && now - r->told >= kTellEvery) {
    r->told = now;
    std::string kept;
    if (!r->kept.empty())
      kept = "; " + std::to_string(r->kept.size()) + " log and time packets kept for it";
    elog_complain(0,
                  "orbwrite_put: ring '%s' refused %" PRId64
                  " puts (the last of srcname %s) in a stall of %.0f s%s.\n",
                  r->name.c_str(), r->refused, r->last_srcname.c_str(),
                  r->refused_since > 0 ? now - r->refused_since : 0.0, kept.c_str());
    r->refused = 0;
  }
  if (r->dropped > 0 && now - r->told_drop >= kTellEvery) {
    r->told_drop = now;
    elog_complain(0,
                  "orbwrite_put: %" PRId64
                  " waveform packets for ring '%s' dropped while it refused everything (%" PRId64
                  " in all).\n",
                  r->dropped, r->name.c_str(), r->dropped_total);
    r->dropped = 0;
  }
}

// A refused put to `r`: counts it and starts the ring's stall. True when the stall is
// past drop_after.
bool refused(OrbWrite *w, OrbWriteRing *r, const char *srcname) {
  elog_clear_register(0);
  double now = clock_monotonic();
  std::lock_guard<std::mutex> lock(w->mutex);
  if (r->refused_since == 0) r->refused_since = now;
  r->refused++;
  r->last_srcname = srcname ? srcname : "";
  tell_locked(r, now);
  return stalled_locked(w, r, now);
}

// The end of a ring's stall is told at once, with what it cost since the last complaint;
// with the mutex held.
void taken_locked(OrbWriteRing *r, const char *srcname) {
  if (r->refused_since == 0) return;
  double now = clock_monotonic();
  std::string kept;
  if (!r->kept.empty()) kept = "; " + std::to_string(r->kept.size()) + " kept packets to write";
  elog_notify(0,
              "orbwrite_put: ring '%s' takes packets again (srcname %s) after a stall of %.0f s; "
              "%" PRId64 " more puts refused, %" PRId64 " more waveform packets dropped%s.\n",
              r->name.c_str(), srcname ? srcname : "", now - r->refused_since, r->refused,
              r->dropped, kept.c_str());
  r->refused = r->dropped = 0;
  r->refused_since = 0;
  r->told_keep = false;
}

void dropped(OrbWrite *w, OrbWriteRing *r) {
  std::lock_guard<std::mutex> lock(w->mutex);
  r->dropped++;
  r->dropped_total++;
  tell_locked(r, clock_monotonic());
}

// Keeps a KEEP packet behind the ring's other kept packets; with the mutex held.
void keep_locked(OrbWrite *w, OrbWriteRing *r, int orb, const char *srcname, double time,
                 const char *packet, int nbytes, double mark) {
  if (!r->told_keep) {
    r->told_keep = true;
    elog_complain(0,
                  "orbwrite_put: ring '%s' has refused every put for more than %.0f s: its log "
                  "and time packets are kept until it takes packets again, the other rings are "
                  "written meanwhile.\n",
                  r->name.c_str(), w->drop_after);
  }
  if (r->kept.empty()) r->kept_tried = clock_monotonic();
  r->kept.push_back({orb, srcname ? srcname : "", time,
                     std::string(packet ? packet : "", nbytes > 0 ? (size_t)nbytes : 0), mark});
}

// Writes the kept packets of `r` in order until its ring refuses one, by the thread that
// set `writing` (the only one that takes packets off the front; other threads only add
// behind, which leaves the front where it is).
void write_kept(OrbWrite *w, OrbWriteRing *r) {
  for (;;) {
    OrbWriteRing::Kept *k;
    {
      std::lock_guard<std::mutex> lock(w->mutex);
      if (r->kept.empty()) {
        r->writing = false;
        return;
      }
      k = &r->kept.front();
      r->kept_tried = clock_monotonic();
    }
    if (orbput(k->orb, k->srcname.c_str(), k->time, k->bytes.data(), (int)k->bytes.size()) == 0) {
      std::string srcname = std::move(k->srcname);
      std::lock_guard<std::mutex> lock(w->mutex);
      r->kept.pop_front();
      taken_locked(r, srcname.c_str());
      continue;
    }
    refused(w, r, k->srcname.c_str());
    int state = orbwrite_check(w, k->orb, 1);
    bool give_up = w->give_up && w->give_up(w->user, k->srcname.c_str(), state, &k->mark);
    std::lock_guard<std::mutex> lock(w->mutex);
    if (give_up) {
      elog_complain(0, "orbwrite_retry: ring '%s' still refuses: %zu kept packets given up.\n",
                    r->name.c_str(), r->kept.size());
      r->kept.clear();
    }
    r->writing = false;
    return;
  }
}

}  // namespace

OrbWrite *orbwrite_default(void) {
  static OrbWrite *w = new OrbWrite;
  return w;
}

int orbwrite_put(OrbWrite *w, int orb, const char *srcname, double time, const char *packet,
                 int nbytes, OrbWriteKind kind) {
  OrbWriteRing *r;
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    r = ring_locked(w, orb);
    // Behind the packets kept already, in order.
    if (kind == ORBWRITE_KEEP && !r->kept.empty()) {
      keep_locked(w, r, orb, srcname, time, packet, nbytes, -1);
      return ORBWRITE_KEPT;
    }
  }
  double pause = kFirstPause, mark = -1;
  for (int tries = 1;; tries++) {
    if (orbput(orb, srcname, time, packet, nbytes) == 0) {
      std::lock_guard<std::mutex> lock(w->mutex);
      taken_locked(r, srcname);
      return ORBWRITE_TAKEN;
    }
    bool stalled = refused(w, r, srcname);
    if (kind == ORBWRITE_ONCE) return ORBWRITE_GIVEN_UP;
    // The ring file is looked at on the first refusal and every second of a long one.
    int state = orbwrite_check(w, orb, tries == 1 || pause >= kLongestPause);
    if (kind == ORBWRITE_WAVEFORM && stalled) {
      dropped(w, r);
      return ORBWRITE_GIVEN_UP;
    }
    if (w->give_up && w->give_up(w->user, srcname, state, &mark)) return ORBWRITE_GIVEN_UP;
    if (kind == ORBWRITE_KEEP && stalled) {
      std::lock_guard<std::mutex> lock(w->mutex);
      keep_locked(w, r, orb, srcname, time, packet, nbytes, mark);
      return ORBWRITE_KEPT;
    }
    clock_sleep(pause);
    pause = pause * 2 < kLongestPause ? pause * 2 : kLongestPause;
  }
}

int64_t orbwrite_retry(OrbWrite *w, int now_too) {
  std::vector<OrbWriteRing *> due;
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    double now = clock_monotonic();
    for (auto &[name, r] : w->rings) {
      if (r.kept.empty() || r.writing) continue;
      if (!now_too && now - r.kept_tried < kRetryEvery && now >= r.kept_tried) continue;
      r.writing = true;
      due.push_back(&r);
    }
  }
  for (OrbWriteRing *r : due) write_kept(w, r);
  std::lock_guard<std::mutex> lock(w->mutex);
  int64_t left = 0;
  for (auto &[name, r] : w->rings) left += (int64_t)r.kept.size();
  return left;
}

void orbwrite_reset(OrbWrite *w) {
  std::lock_guard<std::mutex> lock(w->mutex);
  w->rings.clear();
  w->by_orb.clear();
}

bool orbwrite_stalled(OrbWrite *w, int orb) {
  std::lock_guard<std::mutex> lock(w->mutex);
  return stalled_locked(w, ring_locked(w, orb), clock_monotonic());
}

int orbwrite_check(OrbWrite *w, int orb, int now_too) {
  double now = clock_monotonic();
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    OrbWriteRing *r = ring_locked(w, orb);
    tell_locked(r, now);
    if (!now_too && now - r->checked < kCheckEvery) return ORBRING_HERE;
    r->checked = now;
  }
  int state = orbring_state(orb);
  if (state < 0) {
    elog_clear_register(0);
    return ORBRING_HERE;
  }
  return state;
}
