// altuscom_claim.cpp - dial-in callers that named a datalogger by their banner, and the link
// that holds a datalogger since block mode identified it.
#include "altuscom_claim.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "altuscom_context.h"
#include "altuscomsubs_log.h"
#include "altuscomthread.h"
#include "base/clock.h"
#include "bytestream/serialbuf.h"

namespace {

constexpr double kStep = 0.1;  // seconds between looks of a waiting newcomer
// Seconds a newcomer waits for a lock taken without a claim (a dial-out, or a link that
// looks at the datalogger for a moment) before it is refused.
constexpr double kUnclaimedWait = 1.0;

struct Claim {
  Modem *link;
  AltusDatalogger *dl;
  SerialBuf *buf;        // the link's device while it is in the table
  std::string host;      // the caller's address
  bool holder = false;   // identified in block mode: the link holds the datalogger
  double asked_at = 0;   // clock_monotonic() of the first wait since the last reply; 0 none
  int replies = 0;       // replies given since the banner
  bool yielded = false;  // told to give up
};

std::mutex g_mutex;
std::vector<Claim> g_claims;          // guarded by g_mutex, in the order they came
std::atomic<int> g_yielded_count{0};  // entries in the table told to give up

Claim *find(const Modem *modem) {
  for (Claim &c : g_claims)
    if (c.link == modem) return &c;
  return nullptr;
}

// The link holding `dl` since block mode that has not been told to give up, else none.
Claim *find_holder(const AltusDatalogger *dl) {
  for (Claim &c : g_claims)
    if (c.dl == dl && c.holder && !c.yielded) return &c;
  return nullptr;
}

// Tells the entry to give up, under g_mutex: its waits end at their next look at the idle
// callback, and a connection it reads is shut so that the read ends at once.
void yield(Claim *c) {
  if (c->yielded) return;
  c->yielded = true;
  g_yielded_count++;
  if (c->buf != nullptr && c->buf->fd >= 0) shutdown(c->buf->fd, SHUT_RDWR);
}

std::string host_of(const SerialBuf *buf) {
  if (buf == nullptr) return "";
  std::string hostport = buf->recv_hostport;
  return hostport.substr(0, hostport.find(':'));
}

// The candidate of `dl` that a newcomer from `host` closes, under g_mutex: none while there
// is room, or when the newcomer is the one to close (*newcomer).
Claim *to_close(const AltusDatalogger *dl, const std::string &host, bool *newcomer) {
  std::vector<Claim *> kept;
  std::vector<AltusClaimCandidate> seen;
  const double now = clock_monotonic();
  for (Claim &c : g_claims) {
    if (c.dl != dl || c.holder || c.yielded) continue;
    kept.push_back(&c);
    seen.push_back(
        {serialbuf_hung_up(c.buf) != 0, c.host, c.asked_at > 0 ? now - c.asked_at : 0, c.replies});
  }
  *newcomer = false;
  const int k = altuscom_claim_choose(seen, host);
  if (k == ALTUSCOM_CLAIM_NEWCOMER) *newcomer = true;
  return k < 0 ? nullptr : kept[static_cast<size_t>(k)];
}

enum class Look { REFUSED, WAIT, FREE };

// One look of the newcomer `modem` at whoever holds `dl`, under g_mutex; *told names a
// holder told to give up by this look.
Look look_at_holder(Modem *modem, AltusDatalogger *dl, std::string *told) {
  if (Claim *c = find_holder(dl)) {
    if (serialbuf_hung_up(c->buf) == 0) return Look::REFUSED;
    yield(c);
    *told = c->link->name != nullptr ? c->link->name : "";
    return Look::WAIT;
  }
  Modem *connected = dl->connected_modem;
  if (connected == nullptr || connected == modem) return Look::FREE;
  // A holder told to give up is still leaving; any other link connected is a dial-out.
  const Claim *c = find(connected);
  return c != nullptr && c->yielded ? Look::WAIT : Look::REFUSED;
}

}  // namespace

int altuscom_claim_choose(const std::vector<AltusClaimCandidate> &kept, const std::string &host) {
  if (static_cast<int>(kept.size()) < ALTUSCOM_CLAIM_CANDIDATES) return -1;
  for (size_t k = 0; k < kept.size(); k++)
    if (kept[k].hung_up) return static_cast<int>(k);
  auto places = [&](const std::string &h) {
    int n = h == host ? 1 : 0;  // the newcomer counts for its address
    for (const auto &c : kept) n += c.host == h;
    return n;
  };
  size_t best = 1;
  for (size_t k = 2; k < kept.size(); k++) {
    const AltusClaimCandidate &a = kept[k], &b = kept[best];
    const int pa = places(a.host), pb = places(b.host);
    if (pa != pb) {
      if (pa > pb) best = k;
      continue;
    }
    const double sa = std::floor(a.silence), sb = std::floor(b.silence);
    if (sa != sb) {
      if (sa > sb) best = k;
      continue;
    }
    if (a.replies <= b.replies) best = k;  // fewer replies, else the newer
  }
  // One of the newcomer's own address that is not silent yet: the newcomer is no better.
  const AltusClaimCandidate &chosen = kept[best];
  if (chosen.host == host && std::floor(chosen.silence) < 1) return ALTUSCOM_CLAIM_NEWCOMER;
  return static_cast<int>(best);
}

int altuscom_claim_enter(Modem *modem, AltusDatalogger *dl, double limit) {
  const char *label = "modem_listen: checking for connection";
  const double end = clock_monotonic() + limit;
  double unclaimed_since = 0;  // clock_monotonic() since the lock has been seen held unclaimed
  for (;;) {
    if (kessaro_halt) return ALTUSCOM_CLAIM_ENDED;
    std::string told;
    Look look;
    {
      std::lock_guard<std::mutex> g(g_mutex);
      look = look_at_holder(modem, dl, &told);
    }
    if (!told.empty()) {
      altuscom_log_message(modem, nullptr, 0,
                           "modem_listen: Datalogger '%s' held by %s, whose line has hung up: "
                           "it gives the datalogger up.\n",
                           dl->target_name, told.c_str());
    }
    if (look == Look::REFUSED) return ALTUSCOM_CLAIM_REFUSED;
    if (look == Look::FREE) {
      // Only looked at: a lock held without a claim is a dial-out, or a link that looks at
      // the datalogger for a moment.
      if (lock_datalogger_connection(dl, label, 1) == 0) {
        unlock_datalogger_connection(dl, label);
        break;
      }
      if (unclaimed_since == 0) {
        unclaimed_since = clock_monotonic();
      } else if (clock_monotonic() - unclaimed_since >= kUnclaimedWait) {
        return ALTUSCOM_CLAIM_REFUSED;
      }
    } else {
      unclaimed_since = 0;
    }
    if (clock_monotonic() >= end) return ALTUSCOM_CLAIM_REFUSED;
    if (serialbuf_hung_up(modem->buf_handle)) return ALTUSCOM_CLAIM_ENDED;
    kessaro_wait_for([] { return kessaro_halt != 0; }, clock_monotonic() + kStep);
  }
  SerialBuf *buf = modem->buf_handle;
  std::string closed;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    const std::string host = host_of(buf);
    bool newcomer = false;
    if (Claim *c = to_close(dl, host, &newcomer)) {
      yield(c);
      closed = c->link->name != nullptr ? c->link->name : "";
    }
    if (newcomer) return ALTUSCOM_CLAIM_CROWDED;
    if (Claim *old = find(modem)) {
      if (old->yielded) g_yielded_count--;
      *old = Claim{modem, dl, buf, host};
    } else {
      g_claims.push_back(Claim{modem, dl, buf, host});
    }
  }
  if (buf != nullptr) buf->wait_callback = altuscom_claim_waits;
  if (!closed.empty()) {
    altuscom_log_message(modem, nullptr, 0,
                         "modem_listen: Datalogger '%s' has %d callers giving its banner: %s "
                         "is closed.\n",
                         dl->target_name, ALTUSCOM_CLAIM_CANDIDATES, closed.c_str());
  }
  return ALTUSCOM_CLAIM_CANDIDATE;
}

void altuscom_claim_replied(Modem *modem) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (Claim *c = find(modem)) {
    c->asked_at = 0;
    c->replies++;
  }
}

void altuscom_claim_waits(void *link, int waiting) {
  if (waiting) {
    std::lock_guard<std::mutex> g(g_mutex);
    Claim *c = find(static_cast<Modem *>(link));
    if (c != nullptr && c->asked_at == 0) c->asked_at = clock_monotonic();
  }
  altuscom_caller_waits(link, waiting);
}

int altuscom_claim_won(Modem *modem, AltusDatalogger *dl) {
  if (modem == nullptr || dl == nullptr) return 0;
  int closed = 0;
  std::lock_guard<std::mutex> g(g_mutex);
  Claim *me = find(modem);
  if (me == nullptr) {
    g_claims.push_back(Claim{modem, dl, modem->buf_handle, host_of(modem->buf_handle)});
    me = &g_claims.back();
  }
  me->dl = dl;
  me->holder = true;
  me->buf = modem->buf_handle;
  if (me->buf != nullptr && me->buf->wait_callback == altuscom_claim_waits)
    me->buf->wait_callback = nullptr;
  for (Claim &c : g_claims) {
    if (&c == me || c.dl != dl || c.holder || c.yielded) continue;
    yield(&c);
    closed++;
  }
  return closed;
}

void altuscom_claim_release(Modem *modem) {
  std::lock_guard<std::mutex> g(g_mutex);
  auto it = std::find_if(g_claims.begin(), g_claims.end(),
                         [modem](const Claim &c) { return c.link == modem; });
  if (it == g_claims.end()) return;
  if (it->buf != nullptr && it->buf->wait_callback == altuscom_claim_waits)
    it->buf->wait_callback = nullptr;
  if (it->yielded) g_yielded_count--;
  g_claims.erase(it);
}

bool altuscom_claim_yielded(const Modem *modem) {
  if (g_yielded_count.load() == 0) return false;
  std::lock_guard<std::mutex> g(g_mutex);
  const Claim *c = find(modem);
  return c != nullptr && c->yielded;
}

int altuscom_claim_candidates(const AltusDatalogger *dl) {
  std::lock_guard<std::mutex> g(g_mutex);
  return static_cast<int>(std::count_if(g_claims.begin(), g_claims.end(), [dl](const Claim &c) {
    return c.dl == dl && !c.holder && !c.yielded;
  }));
}
