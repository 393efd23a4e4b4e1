// altuscom_callers.cpp - the places of a TCP-server link's callers and the order in which
// they are closed.
#include "altuscom_callers.h"

#include <algorithm>
#include <cmath>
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

struct Caller {
  const void *key = nullptr;
  std::string host;
  long order = 0;          // the order of the accept
  int progress = 0;        // replies given
  double silence = 0;      // seconds waited for a reply since the last, before the current wait
  double wait_began = -1;  // clock_monotonic() when the current wait began; below 0 none
  bool heard = false;      // kessaro has begun to wait for it (its thread runs)
  bool closing = false;    // closed or ended; holds no place

  double silence_at(double now) const {
    return silence + (wait_began >= 0 ? std::max(0.0, now - wait_began) : 0.0);
  }
};

}  // namespace

struct AltusCallers {
  std::mutex mutex;  // guards everything below
  int bound = 1;
  double stall = 1;
  AltusCallerDrop drop = nullptr;
  long accepted = 0;
  std::vector<Caller> callers;  // kept and closing
  // Callers closed since the last report, by address; when that report was made.
  int closed = 0;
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
};

namespace {

// How stalled a caller is, most stalled highest: stalled or not, then less progress, then
// longer silence in steps of `stall`.
struct Stall {
  int stalled;
  int less_progress;
  long steps;
  bool operator==(const Stall &o) const {
    return stalled == o.stalled && less_progress == o.less_progress && steps == o.steps;
  }
};

Stall stall_of(const Caller &c, double now, double stall) {
  const double silence = c.silence_at(now);
  const long steps = (long)std::floor(silence / stall);
  return {steps >= 1 ? 1 : 0, -c.progress, steps};
}

// The index of the caller to close first among `all` (the newcomer last).
size_t victim_of(const std::vector<const Caller *> &all, double now, double stall) {
  std::vector<Stall> st;
  st.reserve(all.size());
  for (const Caller *c : all) st.push_back(stall_of(*c, now, stall));
  // The places each caller's address holds among callers equally stalled.
  std::vector<int> places(all.size(), 0);
  for (size_t i = 0; i < all.size(); i++)
    for (size_t j = 0; j < all.size(); j++)
      places[i] += st[j] == st[i] && all[j]->host == all[i]->host;
  auto rank = [&](size_t i) {
    return std::make_tuple(st[i].stalled, st[i].less_progress, st[i].steps, places[i],
                           all[i]->order);
  };
  size_t best = 0;
  for (size_t i = 1; i < all.size(); i++)
    if (rank(i) > rank(best)) best = i;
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

int altuscom_callers_admit(AltusCallers *c, const void *key, const char *host) {
  std::lock_guard<std::mutex> g(c->mutex);
  if (c->find(key) != nullptr) return 1;
  Caller fresh;
  fresh.key = key;
  fresh.host = host != nullptr ? host : "";
  fresh.order = ++c->accepted;
  // Those kept whose threads have not begun to wait for them yet have not been heard:
  // they are no candidates (callers of one address that arrive together all have their
  // turn).
  std::vector<const Caller *> candidates;
  int kept = 0, closing = 0;
  for (const Caller &k : c->callers) {
    if (k.closing) {
      closing++;
    } else {
      kept++;
      if (k.heard) candidates.push_back(&k);
    }
  }
  // A new thread would pass the bound of closing callers: the newcomer goes at once.
  if (closing >= c->bound) {
    c->count_closed(fresh.host);
    return 0;
  }
  if (kept >= c->bound) {
    candidates.push_back(&fresh);
    const size_t v = victim_of(candidates, clock_monotonic(), c->stall);
    if (v + 1 == candidates.size()) {
      c->count_closed(fresh.host);
      return 0;
    }
    Caller *out = c->find(candidates[v]->key);
    out->closing = true;
    out->wait_began = -1;
    c->count_closed(out->host);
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
  k->progress++;
  k->silence = 0;
  if (k->wait_began >= 0) k->wait_began = clock_monotonic();
}

void altuscom_callers_identified(AltusCallers *c, const void *key) {
  std::lock_guard<std::mutex> g(c->mutex);
  c->remove(key);
}

void altuscom_callers_closing(AltusCallers *c, const void *key) {
  std::lock_guard<std::mutex> g(c->mutex);
  Caller *k = c->find(key);
  if (k != nullptr) {
    k->closing = true;
    k->wait_began = -1;
  }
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

bool altuscom_callers_report(AltusCallers *c, double now, double minute, int *closed,
                             std::string *from) {
  std::lock_guard<std::mutex> g(c->mutex);
  if (c->closed == 0 || (c->reported >= 0 && now - c->reported < minute)) return false;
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
  *closed = c->closed;
  *from = text;
  c->closed = 0;
  c->closed_from.clear();
  c->reported = now;
  return true;
}
