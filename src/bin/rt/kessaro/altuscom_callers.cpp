// altuscom_callers.cpp - the places of a TCP-server link's callers and the order in which
// they are closed.
#include "altuscom_callers.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/oom.h"

namespace {

// Addresses counted one by one between two lines; callers of further ones are counted
// together.
constexpr size_t kCountedAddresses = 256;
constexpr const char *kOtherAddresses = "other addresses";
// Addresses whose past is kept; beyond them, those quiet longest are forgotten first.
constexpr size_t kKeptAddresses = 4096;

struct Caller {
  const void *key = nullptr;
  std::string host;
  long order = 0;          // the order of the accept
  double admitted = 0;     // clock_monotonic() of the accept
  double silence = 0;      // seconds waited for a reply since the last, before the current wait
  double wait_began = -1;  // clock_monotonic() when the current wait began; below 0 none
  bool heard = false;      // kessaro has begun to wait for it (its thread runs)
  bool closing = false;    // closed or ended; holds no place

  double silence_at(double now) const {
    return silence + (wait_began >= 0 ? std::max(0.0, now - wait_began) : 0.0);
  }
};

// An address's past: its callers that ended without identifying themselves.
struct Address {
  int level = 0;
  double episode = -1;   // ends within the current step of the level count once, until then
  double marked = -1;    // a first end by itself that raised nothing
  double last = -1;      // the last such end
  double ended = -1;     // the last end of one of its connections by itself (its caller hung
                         // up, or it timed out), or closed for a caller of another address
  double standing = -1;  // a datalogger identified itself from it: standing until then

  bool has_standing(double now) const { return standing >= 0 && now < standing; }
  // Takes off the levels that the quiet since the last end (or the step's end) earned.
  void decay(double now) {
    if (level == 0) return;
    const double quiet_from = std::max(last, episode);
    const long steps = (long)std::floor((now - quiet_from) / ALTUSCOM_PAST_DECAY);
    if (steps <= 0) return;
    level = (int)std::max(0L, level - steps);
    last = quiet_from + (double)steps * ALTUSCOM_PAST_DECAY;
  }
  bool idle(double now) const {
    return level == 0 && !has_standing(now) && now - ended >= ALTUSCOM_CALLER_BRAKE;
  }
};

double step_of(int level) {
  double step = ALTUSCOM_PAST_STEP;
  for (int k = 1; k < level && step < 3600; k++) step *= 2;
  return step;
}

struct Counted {
  int closed = 0, refused = 0;
  double reported = -1;  // clock_monotonic() of its last line; below 0 none
};

}  // namespace

struct AltusCallers {
  std::mutex mutex;  // guards everything below
  int bound = 1;
  double stall = 1;
  AltusCallerDrop drop = nullptr;
  AltusCallerEnded ended = nullptr;
  long accepted = 0;
  std::vector<Caller> callers;  // kept and closing
  std::map<std::string, Address> addresses;
  std::map<std::string, Counted> counted;  // closed and refused since each address's line

  Caller *find(const void *key) {
    for (Caller &c : callers)
      if (c.key == key) return &c;
    return nullptr;
  }
  void remove(const void *key) {
    callers.erase(std::remove_if(callers.begin(), callers.end(),
                                 [key](const Caller &c) { return c.key == key; }),
                  callers.end());
  }
  Counted &count_of(const std::string &host) {
    auto it = counted.find(host);
    if (it != counted.end()) return it->second;
    if (counted.size() >= kCountedAddresses) return counted[kOtherAddresses];
    return counted[host];
  }

  // The address's record, made when missing (forgetting quiet ones when there are many).
  Address &address(const std::string &host, double now) {
    auto it = addresses.find(host);
    if (it != addresses.end()) return it->second;
    if (addresses.size() >= kKeptAddresses) {
      for (auto i = addresses.begin(); i != addresses.end();) {
        i->second.decay(now);
        i = i->second.idle(now) ? addresses.erase(i) : std::next(i);
      }
      // Still full: the one quiet longest goes.
      if (addresses.size() >= kKeptAddresses) {
        auto oldest = std::min_element(addresses.begin(), addresses.end(), [](auto &a, auto &b) {
          return std::max({a.second.last, a.second.ended, a.second.standing}) <
                 std::max({b.second.last, b.second.ended, b.second.standing});
        });
        addresses.erase(oldest);
      }
    }
    return addresses[host];
  }
  int level_of(const std::string &host, double now) {
    auto it = addresses.find(host);
    if (it == addresses.end() || it->second.has_standing(now)) return 0;
    it->second.decay(now);
    return it->second.level;
  }
  // Whether a connection of the address ended less than ALTUSCOM_CALLER_BRAKE ago (by
  // itself, or closed for a caller of another address), and the address has a past (a
  // single call that ended by itself, as a probe of the port, only marks it).
  bool braked(const std::string &host, double now) {
    auto it = addresses.find(host);
    return it != addresses.end() && it->second.ended >= 0 &&
           now - it->second.ended < ALTUSCOM_CALLER_BRAKE && level_of(host, now) > 0;
  }
  // A caller of `host` ended without identifying itself; `by_itself`: its connection ended
  // on its own (hung up, timed out, failed).
  void failed(const std::string &host, double now, bool by_itself) {
    Address &a = address(host, now);
    if (a.has_standing(now)) return;
    a.decay(now);
    // One such end of an address with no level only marks it: a datalogger whose line
    // dropped and which calls again at once, or a probe of the port.
    if (by_itself && a.level == 0 && (a.marked < 0 || now - a.marked >= ALTUSCOM_PAST_DECAY)) {
      a.marked = now;
      return;
    }
    a.last = now;
    if (now >= a.episode) {  // the ends of one step count once
      a.level++;
      a.episode = now + step_of(a.level);
    }
  }
};

namespace {

// How a caller is placed, the first to close highest.
struct Rank {
  int ended;
  long steps;  // whole steps of stall silence, 0 when not stalled
  int places;
  long quiet;  // whole seconds of silence
  long older;
  int level;
  bool operator>(const Rank &o) const {
    return std::tie(ended, steps, places, quiet, level, older) >
           std::tie(o.ended, o.steps, o.places, o.quiet, o.level, o.older);
  }
};

}  // namespace

AltusCallers *altuscom_callers_new(int bound, double stall, AltusCallerDrop drop,
                                   AltusCallerEnded ended) {
  auto *c = new (std::nothrow) AltusCallers();
  if (c == nullptr) OUT_OF_MEMORY(sizeof(AltusCallers), "AltusCallers");
  c->bound = std::max(1, bound);
  c->stall = stall > 0 ? stall : 1;
  c->drop = drop;
  c->ended = ended;
  return c;
}

void altuscom_callers_free(AltusCallers *callers) { delete callers; }

int altuscom_callers_admit(AltusCallers *c, const void *key, const char *host) {
  std::lock_guard<std::mutex> g(c->mutex);
  if (c->find(key) != nullptr) return 1;
  const double now = clock_monotonic();
  Caller fresh;
  fresh.key = key;
  fresh.host = host != nullptr ? host : "";
  fresh.order = ++c->accepted;
  fresh.admitted = now;
  int kept = 0, closing = 0;
  for (const Caller &k : c->callers) (k.closing ? closing : kept)++;
  // A new thread would pass twice the bound: the newcomer goes at once.
  if (kept + closing >= 2 * c->bound) {
    c->count_of(fresh.host).closed++;
    return 0;
  }
  // The link is full: every place is taken, or the threads of kept and closing callers are
  // half as many again as the places (callers that hang up at once leave threads that end
  // only after the closing's pause). A newcomer of an address whose connection just ended
  // waits then.
  const bool full = kept >= c->bound || 2 * (kept + closing) >= 3 * c->bound;
  if (full && c->braked(fresh.host, now)) {
    c->count_of(fresh.host).refused++;
    return 0;
  }
  if (kept < c->bound) {
    c->callers.push_back(fresh);
    return 1;
  }
  // The candidates, the newcomer last, and how they are placed.
  std::vector<std::pair<Caller *, Rank>> candidates;
  for (Caller &k : c->callers) {
    if (k.closing) continue;
    const bool ended = c->ended != nullptr && c->ended(k.key);
    // Those kept whose threads have not begun to wait for them yet have not been heard:
    // they are no candidates (callers of one address that arrive together all have their
    // turn). Nor is a caller of the newcomer's own address younger than
    // ALTUSCOM_CALLER_OWN_TURN: an address that calls again at once cannot churn its own
    // callers faster, nor age a caller of another address into the oldest meanwhile.
    if (!ended &&
        !(k.heard && (k.host != fresh.host || now - k.admitted >= ALTUSCOM_CALLER_OWN_TURN)))
      continue;
    const double silence = k.silence_at(now);
    const long steps = (long)std::floor(silence / c->stall);
    candidates.emplace_back(
        &k, Rank{ended ? 1 : 0, steps >= 1 ? steps : 0, 0, (long)std::floor(silence), -k.order,
                 c->level_of(k.host, now)});
  }
  candidates.emplace_back(&fresh, Rank{0, 0, 0, 0, -fresh.order, c->level_of(fresh.host, now)});
  // The places of an address, the newcomer counting for its own: all its kept callers once
  // its callers have ended unidentified lately (it has a past); else only those among the
  // candidates, so that callers of one address that arrive together (dataloggers calling
  // after an event, right after a start) do not crowd out the last of them.
  std::map<std::string, int> all, spared;
  for (const Caller &k : c->callers)
    if (!k.closing) all[k.host]++;
  all[fresh.host]++;
  for (const auto &[k, r] : candidates) spared[k->host]++;
  for (auto &[k, r] : candidates) r.places = r.level > 0 ? all[k->host] : spared[k->host];
  size_t v = 0;
  for (size_t i = 1; i < candidates.size(); i++)
    if (candidates[i].second > candidates[v].second) v = i;
  if (v + 1 == candidates.size()) {
    c->count_of(fresh.host).closed++;
    return 0;
  }
  Caller *out = candidates[v].first;
  out->closing = true;
  out->wait_began = -1;
  c->count_of(out->host).closed++;
  const bool ended = candidates[v].second.ended != 0;
  // Among the callers of one address (they take turns) the closing is no failure of the
  // address: dataloggers calling together beside its idle connections would brake each other.
  if (out->host != fresh.host) c->failed(out->host, now, ended);
  // Closed for a newcomer of another address: its address's newcomers are braked while the
  // link is full, as after a hang-up. Not for one whose line had ended (its datalogger may be
  // calling again right now), nor among the callers of one address (they take turns).
  if (!ended && out->host != fresh.host) c->address(out->host, now).ended = now;
  if (c->drop != nullptr) c->drop(out->key);
  c->callers.push_back(fresh);
  return 1;
}

void altuscom_callers_waits(AltusCallers *c, const void *key, int waiting) {
  std::lock_guard<std::mutex> g(c->mutex);
  Caller *k = c->find(key);
  if (k == nullptr || k->closing) return;
  const double now = clock_monotonic();
  k->heard = true;
  if (waiting) {
    if (k->wait_began < 0) k->wait_began = now;
  } else if (k->wait_began >= 0) {
    k->silence = k->silence_at(now);
    k->wait_began = -1;
  }
}

void altuscom_callers_replied(AltusCallers *c, const void *key) {
  std::lock_guard<std::mutex> g(c->mutex);
  Caller *k = c->find(key);
  if (k == nullptr || k->closing) return;
  k->heard = true;
  k->silence = 0;
  if (k->wait_began >= 0) k->wait_began = clock_monotonic();
}

void altuscom_callers_identified(AltusCallers *c, const void *key) {
  std::lock_guard<std::mutex> g(c->mutex);
  Caller *k = c->find(key);
  if (k == nullptr) return;
  const double now = clock_monotonic();
  Address &a = c->address(k->host, now);
  a.level = 0;
  a.episode = a.marked = -1;
  a.standing = now + ALTUSCOM_STANDING;
  c->remove(key);
}

void altuscom_callers_closing(AltusCallers *c, const void *key) {
  std::lock_guard<std::mutex> g(c->mutex);
  Caller *k = c->find(key);
  if (k == nullptr || k->closing) return;
  k->closing = true;
  k->wait_began = -1;
  const double now = clock_monotonic();
  c->failed(k->host, now, true);
  c->address(k->host, now).ended = now;
}

void altuscom_callers_gone(AltusCallers *c, const void *key) {
  std::lock_guard<std::mutex> g(c->mutex);
  c->remove(key);
}

void altuscom_callers_count(AltusCallers *c, int *kept, int *closing, int *heard) {
  std::lock_guard<std::mutex> g(c->mutex);
  int k = 0, n = 0, h = 0;
  for (const Caller &x : c->callers) {
    (x.closing ? n : k)++;
    h += !x.closing && x.heard;
  }
  if (kept != nullptr) *kept = k;
  if (closing != nullptr) *closing = n;
  if (heard != nullptr) *heard = h;
}

int altuscom_callers_level(AltusCallers *c, const char *host) {
  std::lock_guard<std::mutex> g(c->mutex);
  return c->level_of(host != nullptr ? host : "", clock_monotonic());
}

std::vector<AltusCallersCount> altuscom_callers_report(AltusCallers *c, double now, double minute) {
  std::lock_guard<std::mutex> g(c->mutex);
  std::vector<AltusCallersCount> due;
  for (auto it = c->counted.begin(); it != c->counted.end();) {
    Counted &n = it->second;
    const bool quiet = n.reported < 0 || now - n.reported >= minute;
    if (quiet && n.closed == 0 && n.refused == 0) {
      it = c->counted.erase(it);  // nothing to say, and its minute is over
      continue;
    }
    if (quiet) {
      due.push_back(AltusCallersCount{it->first, n.closed, n.refused});
      n.closed = n.refused = 0;
      n.reported = now;
    }
    ++it;
  }
  std::stable_sort(due.begin(), due.end(), [](const auto &a, const auto &b) {
    return a.closed + a.refused > b.closed + b.refused;
  });
  return due;
}
