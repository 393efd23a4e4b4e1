// altuscom_claim.cpp - dial-in claims of dataloggers made from a caller's banner.
#include "altuscom_claim.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "altuscom_context.h"
#include "altuscomsubs_log.h"
#include "altuscomthread.h"
#include "base/clock.h"
#include "bytestream/serialbuf.h"

namespace {

constexpr double kStep = 0.1;  // seconds between looks of a waiting caller
// Seconds a caller waits for a lock taken without a claim (a dial-out, or a link that looks
// at the datalogger for a moment) before it is refused.
constexpr double kUnclaimedWait = 1.0;

struct Claim {
  Modem *holder;
  AltusDatalogger *dl;
  SerialBuf *buf;        // the holder's device while it is in the table
  double asked_at = 0;   // clock_monotonic() of the first wait since the last reply; 0 none
  bool yielded = false;  // told to give the datalogger up
};

// A caller waiting for a datalogger: the oldest one of each datalogger takes it first.
struct Waiter {
  Modem *modem;
  AltusDatalogger *dl;
};

std::mutex g_mutex;
std::vector<Claim> g_claims;          // guarded by g_mutex
std::vector<Waiter> g_waiters;        // guarded by g_mutex, oldest first
std::atomic<int> g_yielded_count{0};  // claims in the table told to yield

Claim *find(const Modem *modem) {
  for (Claim &c : g_claims)
    if (c.holder == modem) return &c;
  return nullptr;
}

// The claim on `dl` that has not yielded yet, else none.
Claim *find_holder(const AltusDatalogger *dl) {
  for (Claim &c : g_claims)
    if (c.dl == dl && !c.yielded) return &c;
  return nullptr;
}

// Tells the holder to yield, under g_mutex: its waits end at their next look at the idle
// callback, and a connection it reads is shut so that the read ends at once.
void yield(Claim *c) {
  if (c->yielded) return;
  c->yielded = true;
  g_yielded_count++;
  if (c->buf != nullptr && c->buf->fd >= 0) shutdown(c->buf->fd, SHUT_RDWR);
}

enum class Look { REFUSED, WAIT, WAIT_UNCLAIMED };

// One look of the caller `modem` at the holder of `dl`, whose lock it does not hold.
Look look_at_holder(Modem *modem, AltusDatalogger *dl) {
  AltusClaimVerdict verdict;
  AltusClaimHolder h{};
  std::string holder;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    Claim *c = find_holder(dl);
    Modem *connected = dl->connected_modem;
    h.claimed = c != nullptr;
    if (c != nullptr) {
      h.confirmed = connected == c->holder;
      h.hung_up = serialbuf_hung_up(c->buf) != 0;
      h.owed = c->asked_at > 0 ? clock_monotonic() - c->asked_at : 0;
      h.timeout = c->holder->timeout;
      holder = c->holder->name != nullptr ? c->holder->name : "";
    } else {
      h.confirmed = connected != nullptr && connected != modem;
    }
    verdict = altuscom_claim_verdict(h);
    if (verdict == AltusClaimVerdict::YIELD) yield(c);
  }
  if (verdict == AltusClaimVerdict::REFUSE) return Look::REFUSED;
  if (!h.claimed) return Look::WAIT_UNCLAIMED;
  if (verdict == AltusClaimVerdict::YIELD) {
    altuscom_log_message(
        modem, nullptr, 0,
        "modem_listen: Datalogger '%s' held by %s, %s: it yields to this call.\n", dl->target_name,
        holder.c_str(),
        h.hung_up ? "whose line has hung up" : "which owes its reply beyond its time-out");
  }
  return Look::WAIT;
}

}  // namespace

AltusClaimVerdict altuscom_claim_verdict(const AltusClaimHolder &h) {
  if (!h.claimed) return h.confirmed ? AltusClaimVerdict::REFUSE : AltusClaimVerdict::WAIT;
  if (h.hung_up) return AltusClaimVerdict::YIELD;
  if (h.confirmed) return AltusClaimVerdict::REFUSE;
  if (h.timeout > 0 && h.owed > h.timeout) return AltusClaimVerdict::YIELD;
  return AltusClaimVerdict::WAIT;
}

void altuscom_claim_hold(Modem *modem, AltusDatalogger *dl) {
  if (modem == nullptr || dl == nullptr) return;
  SerialBuf *buf = modem->buf_handle;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    if (Claim *old = find(modem)) {
      if (old->yielded) g_yielded_count--;
      *old = Claim{modem, dl, buf};
    } else {
      g_claims.push_back(Claim{modem, dl, buf});
    }
  }
  if (buf == nullptr) return;
  buf->wait_callback = altuscom_claim_waits;
  // A caller of a TCP server has the time of a whole opening to reach block mode, as one
  // that came with "EVENT DETECTED" has.
  if (modem->com_mode == SERIALBUF_TCPSERVER && modem->timeout > 0) {
    buf->deadline = clock_monotonic() + std::max(ALTUSCOM_EVENT_OPENING_MIN,
                                                 ALTUSCOM_EVENT_OPENING_WAITS * modem->timeout);
  }
}

void altuscom_claim_replied(Modem *modem) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (Claim *c = find(modem)) c->asked_at = 0;
}

void altuscom_claim_waits(void *link, int waiting) {
  if (!waiting) return;
  std::lock_guard<std::mutex> g(g_mutex);
  Claim *c = find(static_cast<Modem *>(link));
  if (c != nullptr && c->asked_at == 0) c->asked_at = clock_monotonic();
}

void altuscom_claim_confirmed(Modem *modem) {
  if (modem == nullptr || modem->buf_handle == nullptr) return;
  std::lock_guard<std::mutex> g(g_mutex);
  if (find(modem) != nullptr) modem->buf_handle->deadline = 0;
}

void altuscom_claim_release(Modem *modem) {
  std::lock_guard<std::mutex> g(g_mutex);
  auto it = std::find_if(g_claims.begin(), g_claims.end(),
                         [modem](const Claim &c) { return c.holder == modem; });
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

bool altuscom_claim_waiters(const AltusDatalogger *dl) {
  std::lock_guard<std::mutex> g(g_mutex);
  return std::any_of(g_waiters.begin(), g_waiters.end(),
                     [dl](const Waiter &w) { return w.dl == dl; });
}

namespace {

// The caller's place among the waiters of a datalogger, while it waits.
struct WaiterPlace {
  Modem *modem;
  AltusDatalogger *dl;
  WaiterPlace(Modem *m, AltusDatalogger *d) : modem(m), dl(d) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_waiters.push_back(Waiter{m, d});
  }
  ~WaiterPlace() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_waiters.erase(std::find_if(g_waiters.begin(), g_waiters.end(),
                                 [this](const Waiter &w) { return w.modem == modem; }));
  }
  WaiterPlace(const WaiterPlace &) = delete;
  WaiterPlace &operator=(const WaiterPlace &) = delete;
  // Whether it has waited longest of the datalogger's waiters.
  bool first() const {
    std::lock_guard<std::mutex> g(g_mutex);
    for (const Waiter &w : g_waiters)
      if (w.dl == dl) return w.modem == modem;
    return false;
  }
};

}  // namespace

int altuscom_claim_wait(Modem *modem, AltusDatalogger *dl, double limit) {
  const char *label = "modem_listen: waiting for the holder";
  const double end = clock_monotonic() + limit;
  double unclaimed_since = 0;  // clock_monotonic() since the lock has been held unclaimed
  WaiterPlace place(modem, dl);
  for (;;) {
    if (kessaro_halt) return ALTUSCOM_CLAIM_ENDED;
    // Only the caller that has waited longest takes the lock, so that a holder that yields
    // does not hand the datalogger to a newcomer of the moment.
    const bool first = place.first();
    if (first && lock_datalogger_connection(dl, label, 1) == 0) {
      if (dl->connected_modem == nullptr || dl->connected_modem == modem)
        return ALTUSCOM_CLAIM_TAKEN;
      unlock_datalogger_connection(dl, label);
    }
    const Look look = look_at_holder(modem, dl);
    if (look == Look::REFUSED) return ALTUSCOM_CLAIM_REFUSED;
    if (look != Look::WAIT_UNCLAIMED || !first) {
      unclaimed_since = 0;
    } else if (unclaimed_since == 0) {
      unclaimed_since = clock_monotonic();
    } else if (clock_monotonic() - unclaimed_since >= kUnclaimedWait) {
      return ALTUSCOM_CLAIM_REFUSED;
    }
    if (clock_monotonic() >= end) return ALTUSCOM_CLAIM_REFUSED;
    if (serialbuf_hung_up(modem->buf_handle)) return ALTUSCOM_CLAIM_ENDED;
    kessaro_wait_for([] { return kessaro_halt != 0; }, clock_monotonic() + kStep);
  }
}
