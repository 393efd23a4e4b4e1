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

// At most this many addresses are named in a report, and counted one by one between two
// reports (callers from further addresses are counted together).
constexpr size_t kReportAddresses = 10;
constexpr size_t kCountedAddresses = 256;
// Addresses whose level and hold-back are kept; beyond them, those quiet longest are
// forgotten first.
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

// An address's record of callers that ended without identifying themselves.
struct Address {
  int level = 0;
  double episode = -1;   // ends within the current step of the level count once, until then
  double marked = -1;    // a first end by itself that raised nothing
  double until = -1;     // held back until then
  double last = -1;      // the last such end, or the last newcomer refused
  double standing = -1;  // a datalogger identified itself from it: standing until then

  bool has_standing(double now) const { return standing >= 0 && now < standing; }
  // Takes off the levels that the quiet since the last end (or the step's end) earned.
  void decay(double now) {
    if (level == 0) return;
    const double quiet_from = std::max(last, episode);
    const long steps = (long)std::floor((now - quiet_from) / ALTUSCOM_HOLD_DECAY);
    if (steps <= 0) return;
    level = (int)std::max(0L, level - steps);
    last = quiet_from + (double)steps * ALTUSCOM_HOLD_DECAY;
  }
  bool idle(double now) const { return level == 0 && until < now && !has_standing(now); }
};

double hold_of(int level) {
  double hold = ALTUSCOM_HOLD_FIRST;
  for (int k = 1; k < level && hold < ALTUSCOM_HOLD_MAX; k++) hold *= 2;
  return std::min(hold, ALTUSCOM_HOLD_MAX);
}

}  // namespace

struct AltusCallers {
  std::mutex mutex;  // guards everything below
  int bound = 1;
  double stall = 1;
  AltusCallerDrop drop = nullptr;
  long accepted = 0;
  std::vector<Caller> callers;  // kept and closing
  std::map<std::string, Address> addresses;
  // Callers closed and refused since the last report, by address; when that report was made.
  int closed = 0, refused = 0;
  std::map<std::string, int> closed_from;
  double reported = -1;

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
  void count_closed(const std::string &host) {
    closed++;
    // Callers from further addresses are counted only in `closed`.
    if (closed_from.size() < kCountedAddresses || closed_from.count(host) != 0) closed_from[host]++;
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
          return std::max(a.second.last, a.second.standing) <
                 std::max(b.second.last, b.second.standing);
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
  bool held(const std::string &host, double now) {
    auto it = addresses.find(host);
    return it != addresses.end() && !it->second.has_standing(now) && now < it->second.until;
  }
  // A caller of `host` ended without identifying itself; `hold`: its address is held back
  // (not for a caller closed for a newcomer of its own address, which only ranks it);
  // `by_itself`: its connection ended on its own (hung up, timed out, failed).
  void failed(const std::string &host, double now, bool hold, bool by_itself) {
    Address &a = address(host, now);
    if (a.has_standing(now)) return;
    a.decay(now);
    // One such end of an address in good standing only marks it: a datalogger whose line
    // dropped and which calls again at once, or a probe of the port, costs nothing.
    if (by_itself && a.level == 0 && (a.marked < 0 || now - a.marked >= ALTUSCOM_HOLD_DECAY)) {
      a.marked = now;
      return;
    }
    a.last = now;
    if (now >= a.episode) {  // the ends of one step count once
      a.level++;
      a.episode = now + hold_of(a.level);
    }
    if (hold) a.until = std::max(a.until, a.episode);
  }
  // A newcomer of `host` refused while its address is held back: the hold-back goes on.
  bool refuse(const std::string &host, double now) {
    if (!held(host, now)) return false;
    Address &a = addresses[host];
    a.decay(now);
    a.last = now;
    refused++;
    return true;
  }
};

namespace {

// How a caller is placed, the first to close highest.
struct Rank {
  int level;
  int stalled;
  long steps;
  long older;
  bool operator>(const Rank &o) const {
    return std::tie(level, stalled, steps, older) > std::tie(o.level, o.stalled, o.steps, o.older);
  }
};

// The index of the caller to close first among `all` (the newcomer last).
size_t victim_of(AltusCallers *c, const std::vector<const Caller *> &all, double now) {
  auto rank = [&](size_t i) {
    const Caller &k = *all[i];
    const long steps = (long)std::floor(k.silence_at(now) / c->stall);
    return Rank{c->level_of(k.host, now), steps >= 1 ? 1 : 0, steps >= 1 ? steps : 0, -k.order};
  };
  size_t best = 0;
  Rank best_rank = rank(0);
  for (size_t i = 1; i < all.size(); i++) {
    const Rank r = rank(i);
    if (r > best_rank) {
      best = i;
      best_rank = r;
    }
  }
  return best;
}

}  // namespace

AltusCallers *altuscom_callers_new(int bound, double stall, AltusCallerDrop drop) {
  auto *c = new (std::nothrow) AltusCallers();
  if (c == nullptr) OUT_OF_MEMORY(sizeof(AltusCallers), "AltusCallers");
  c->bound = std::max(1, bound);
  c->stall = stall > 0 ? stall : 1;
  c->drop = drop;
  return c;
}

void altuscom_callers_free(AltusCallers *callers) { delete callers; }

bool altuscom_callers_refuse(AltusCallers *c, const char *host) {
  std::lock_guard<std::mutex> g(c->mutex);
  return c->refuse(host != nullptr ? host : "", clock_monotonic());
}

int altuscom_callers_admit(AltusCallers *c, const void *key, const char *host) {
  std::lock_guard<std::mutex> g(c->mutex);
  if (c->find(key) != nullptr) return 1;
  const double now = clock_monotonic();
  Caller fresh;
  fresh.key = key;
  fresh.host = host != nullptr ? host : "";
  if (c->refuse(fresh.host, now)) return 0;
  fresh.order = ++c->accepted;
  fresh.admitted = now;
  // Those kept whose threads have not begun to wait for them yet have not been heard:
  // they are no candidates (callers of one address that arrive together all have their
  // turn). Nor is a caller of the newcomer's own address younger than
  // ALTUSCOM_CALLER_OWN_TURN: an address that calls again at once cannot churn its own
  // callers faster, nor age a caller of another address into the oldest meanwhile.
  std::vector<const Caller *> candidates;
  int kept = 0, closing = 0;
  for (const Caller &k : c->callers) {
    if (k.closing) {
      closing++;
    } else {
      kept++;
      if (k.heard && (k.host != fresh.host || now - k.admitted >= ALTUSCOM_CALLER_OWN_TURN))
        candidates.push_back(&k);
    }
  }
  // A new thread would pass twice the bound: the newcomer goes at once.
  if (kept + closing >= 2 * c->bound) {
    c->count_closed(fresh.host);
    return 0;
  }
  if (kept >= c->bound) {
    const bool any = !candidates.empty();
    candidates.push_back(&fresh);
    const size_t v = victim_of(c, candidates, now);
    if (v + 1 == candidates.size()) {
      c->count_closed(fresh.host);
      // Placed below every candidate: its address is held back more than theirs.
      if (any) c->failed(fresh.host, now, true, false);
      return 0;
    }
    Caller *out = c->find(candidates[v]->key);
    out->closing = true;
    out->wait_began = -1;
    c->count_closed(out->host);
    c->failed(out->host, now, out->host != fresh.host, false);
    if (c->drop != nullptr) c->drop(out->key);
  }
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
  a.episode = a.until = a.marked = -1;
  a.standing = now + ALTUSCOM_STANDING;
  c->remove(key);
}

void altuscom_callers_closing(AltusCallers *c, const void *key) {
  std::lock_guard<std::mutex> g(c->mutex);
  Caller *k = c->find(key);
  if (k == nullptr || k->closing) return;
  k->closing = true;
  k->wait_began = -1;
  c->failed(k->host, clock_monotonic(), true, true);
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

int altuscom_callers_level(AltusCallers *c, const char *host, bool *held) {
  std::lock_guard<std::mutex> g(c->mutex);
  const double now = clock_monotonic();
  const std::string h = host != nullptr ? host : "";
  if (held != nullptr) *held = c->held(h, now);
  return c->level_of(h, now);
}

bool altuscom_callers_report(AltusCallers *c, double now, double minute,
                             AltusCallersReport *report) {
  std::lock_guard<std::mutex> g(c->mutex);
  if ((c->closed == 0 && c->refused == 0) || (c->reported >= 0 && now - c->reported < minute))
    return false;
  std::vector<std::pair<std::string, int>> by(c->closed_from.begin(), c->closed_from.end());
  std::stable_sort(by.begin(), by.end(),
                   [](const auto &a, const auto &b) { return a.second > b.second; });
  std::string text;
  int named = 0;
  for (size_t i = 0; i < by.size() && i < kReportAddresses; i++) {
    text += (i ? ", " : "") + by[i].first + " x" + std::to_string(by[i].second);
    named += by[i].second;
  }
  if (named < c->closed)
    text += " and " + std::to_string(c->closed - named) + " from other addresses";
  std::vector<std::pair<std::string, double>> held;
  for (const auto &[host, a] : c->addresses)
    if (!a.has_standing(now) && now < a.until) held.emplace_back(host, a.until - now);
  std::stable_sort(held.begin(), held.end(),
                   [](const auto &a, const auto &b) { return a.second > b.second; });
  std::string held_text;
  for (size_t i = 0; i < held.size() && i < kReportAddresses; i++)
    held_text += (i ? ", " : "") + held[i].first + " (" +
                 std::to_string((long)std::ceil(held[i].second)) + " s)";
  if (held.size() > kReportAddresses)
    held_text += " and " + std::to_string(held.size() - kReportAddresses) + " more";
  report->closed = c->closed;
  report->from = text;
  report->refused = c->refused;
  report->held = held_text;
  c->closed = 0;
  c->refused = 0;
  c->closed_from.clear();
  c->reported = now;
  return true;
}
