// What a second caller giving a datalogger's banner makes of the link that holds it, and
// how the callers that wait for a datalogger take it.
#include "altuscom_claim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "altuscom_records.h"
#include "altuscomthread.h"
#include "base/clock.h"
#include "testkit/testkit.h"

namespace {

TEST(AltusClaim, VerdictOnTheHolder) {
  using V = AltusClaimVerdict;
  struct Case {
    const char *name;
    AltusClaimHolder holder;
    V verdict;
  } cases[] = {
      // claimed, confirmed, hung_up, owed, timeout
      {"unconfirmed holder asked just now", {true, false, false, 3.0, 10.0}, V::WAIT},
      {"unconfirmed holder at its time-out", {true, false, false, 10.0, 10.0}, V::WAIT},
      {"unconfirmed holder owing beyond its time-out", {true, false, false, 10.5, 10.0}, V::YIELD},
      {"unconfirmed holder whose line hung up", {true, false, true, 0.0, 10.0}, V::YIELD},
      {"holder in block mode, still there", {true, true, false, 0.0, 10.0}, V::REFUSE},
      {"holder in block mode owing long is still the datalogger",
       {true, true, false, 99.0, 10.0},
       V::REFUSE},
      {"holder in block mode whose line hung up", {true, true, true, 0.0, 10.0}, V::YIELD},
      {"a link without a time-out never owes too long", {true, false, false, 1e6, 0.0}, V::WAIT},
      {"no claim, another link connected (a dial-out)", {false, true, false, 0.0, 0.0}, V::REFUSE},
      {"no claim, nobody connected: the lock may be taken for a moment",
       {false, false, false, 0.0, 0.0},
       V::WAIT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(altuscom_claim_verdict(c.holder), c.verdict);
  }
}

}  // namespace

namespace {

// A datalogger's connection lock held by a thread of its own, as a holder's link thread
// holds it, until release().
class HeldLock {
 public:
  explicit HeldLock(AltusDatalogger *dl) : dl_(dl) {
    thread_ = std::thread([this] {
      lock_datalogger_connection(dl_, "test: holder", 0);
      std::unique_lock<std::mutex> g(mutex_);
      locked_ = true;
      cond_.notify_all();
      cond_.wait(g, [this] { return go_; });
      unlock_datalogger_connection(dl_, "test: holder");
    });
    std::unique_lock<std::mutex> g(mutex_);
    cond_.wait(g, [this] { return locked_; });
  }
  ~HeldLock() { release(); }
  void release() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      go_ = true;
    }
    cond_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  AltusDatalogger *dl_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool locked_ = false, go_ = false;
  std::thread thread_;
};

Modem *link_named(const char *name) {
  Modem *m = modem_new();
  m->name = strdup(name);
  m->timeout = 10;
  return m;
}

// What the holder owes runs from kessaro's first wait after its last reply: a reply the
// opening expects clears it, so that a holder that answers as it goes never has to yield.
TEST(AltusClaim, AReplyClearsWhatTheHolderOwes) {
  const struct {
    const char *name;
    bool replied;  // between two waits 5 s and 6 s long
    bool yielded;
  } cases[] = {
      {"a reply between them: it owes 6 s", true, false},
      {"no reply: it owes 11 s, beyond its time-out", false, true},
  };
  DrivenClock clock(1000);
  AltusDatalogger *dl = altusdatalogger_new();
  dl->target_name = strdup("XX_5678");
  HeldLock held(dl);
  Modem *holder = link_named("holder"), *caller = link_named("caller");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    altuscom_claim_hold(holder, dl);
    altuscom_claim_waits(holder, 1);
    clock.now += 5;
    if (c.replied) altuscom_claim_replied(holder);
    altuscom_claim_waits(holder, 1);
    clock.now += 6;
    EXPECT_EQ(altuscom_claim_wait(caller, dl, 0.5), ALTUSCOM_CLAIM_REFUSED)
        << "the holder's lock stays held";
    EXPECT_EQ(altuscom_claim_yielded(holder), c.yielded);
    altuscom_claim_release(holder);
  }
  held.release();
  modem_free(holder);
  modem_free(caller);
  altusdatalogger_free(dl);
}

// Callers waiting for a datalogger take it in the order they came: once the holder gives it
// up, the first takes it, and the second, finding it held without a claim, is refused.
TEST(AltusClaim, WaitersTakeTheDataloggerInTheirOrder) {
  AltusDatalogger *dl = altusdatalogger_new();
  dl->target_name = strdup("XX_5678");
  Modem *holder = link_named("holder"), *first = link_named("first"),
        *second = link_named("second");
  HeldLock held(dl);
  altuscom_claim_hold(holder, dl);  // never owes: the waiters wait
  std::atomic<int> results[2] = {{-1}, {-1}};
  // Each waits; one that took the datalogger keeps it until the other has its answer.
  auto waiter = [&](Modem *m, int me) {
    return std::thread([&, m, me] {
      results[me] = altuscom_claim_wait(m, dl, 30);
      if (results[me] != ALTUSCOM_CLAIM_TAKEN) return;
      while (results[1 - me] < 0) clock_sleep(0.01);
      unlock_datalogger_connection(dl, "test: waiter");
    });
  };
  std::thread a = waiter(first, 0);
  ASSERT_TRUE(wait_until([&] { return altuscom_claim_waiters(dl); }));
  std::thread b = waiter(second, 1);
  clock_sleep(0.5);  // the second waits too (were it later, the verdict would be the same)
  altuscom_claim_release(holder);
  held.release();
  a.join();
  b.join();
  EXPECT_EQ(results[0], ALTUSCOM_CLAIM_TAKEN);
  EXPECT_EQ(results[1], ALTUSCOM_CLAIM_REFUSED);
  modem_free(holder);
  modem_free(first);
  modem_free(second);
  altusdatalogger_free(dl);
}

}  // namespace
