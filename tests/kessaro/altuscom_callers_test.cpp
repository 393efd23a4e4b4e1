// The record of a TCP-server link's callers on a driven clock: which caller makes room for a
// further one when every place is taken, which addresses are held back and refused at once,
// and how many threads the callers may hold. A caller of an address held back more goes
// first, then a stalled one (the longest silence first), then the oldest: a newcomer never
// goes ahead of older callers equally placed. Silence runs only while kessaro waits for a
// reply (never during its own pauses) and starts again at a reply; a caller not heard yet is
// spared.
#include "altuscom_callers.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "altuscomthread.h"
#include "testkit/testkit.h"

namespace {

constexpr double kStall = 10;  // seconds
constexpr int kBound = 3;

std::vector<std::string> dropped;  // the keys drop was called with, in order

struct Ledger {
  DrivenClock clock{1000};
  AltusCallers *c;
  std::deque<std::string> names;  // the keys: stable addresses

  explicit Ledger(int bound = kBound)
      : c(altuscom_callers_new(bound, kStall, [](const void *key) {
          dropped.push_back(*static_cast<const std::string *>(key));
        })) {
    dropped.clear();
  }
  ~Ledger() { altuscom_callers_free(c); }
  const void *key(const std::string &name) {
    for (const std::string &n : names)
      if (n == name) return &n;
    names.push_back(name);
    return &names.back();
  }
  int arrive(const std::string &name, const char *host) {
    return altuscom_callers_admit(c, key(name), host);
  }
  // Kessaro waits `seconds` for the caller's reply (it wrote its prompt, the read waits).
  void wait(const std::string &name, double seconds) {
    altuscom_callers_waits(c, key(name), 1);
    clock.now += seconds;
    altuscom_callers_waits(c, key(name), 0);
  }
  // Kessaro's own pause or write: the clock goes on, nobody is waited for.
  void pause(double seconds) { clock.now += seconds; }
  void reply(const std::string &name) { altuscom_callers_replied(c, key(name)); }
};

// Two kept callers of `host`, `first` and then `second` (arriving in its place), hang up one
// after the other: the first only marks the address, the second holds it back. The clock
// then goes past the hold-back.
void hang_up_twice(Ledger &l, const char *first, const char *second, const char *host) {
  altuscom_callers_closing(l.c, l.key(first));
  ASSERT_EQ(l.arrive(second, host), 1);
  altuscom_callers_closing(l.c, l.key(second));
  bool held = false;
  EXPECT_EQ(altuscom_callers_level(l.c, host, &held), 1);
  EXPECT_TRUE(held);
  l.pause(ALTUSCOM_HOLD_FIRST);
}

TEST(AltusCallers, AnAddressHeldBackThenAStalledCallerThenTheOldestMakesRoom) {
  const struct {
    const char *why;
    std::function<void(Ledger &)> kept;  // A, B and C arrive first, then this happens
    const char *hosts[3];                // of A, B and C
    const char *newcomer_host;           // of N
    const char *closed;                  // who makes room for N ("N": N itself)
  } cases[] = {
      {"a stalled caller before ones that are not",
       [](Ledger &l) {
         l.wait("A", 1);
         l.wait("B", kStall + 1);
         l.reply("C");
       },
       {"h1", "h2", "h3"},
       "h4",
       "B"},
      {"the longest silence among stalled callers, whatever they replied before",
       [](Ledger &l) {
         l.reply("A");
         l.wait("A", 3 * kStall);
         l.wait("B", kStall);
         l.reply("C");
         l.wait("C", 4 * kStall);
       },
       {"h1", "h2", "h3"},
       "h4",
       "C"},
      {"silence counts from kessaro's prompt, not during its own pauses",
       [](Ledger &l) {
         // A has been there longest, but kessaro talked most of the time.
         l.wait("A", 1);
         l.pause(3 * kStall);
         l.wait("A", 1);
         l.wait("B", kStall + 1);
         l.wait("C", 2);
       },
       {"h1", "h2", "h3"},
       "h4",
       "B"},
      {"silence that the waits of one step add up to",
       [](Ledger &l) {
         l.wait("A", kStall / 2);
         l.pause(5);
         l.wait("A", kStall / 2);
         l.wait("B", kStall - 1);
       },
       {"h1", "h2", "h3"},
       "h4",
       "A"},
      {"a reply starts the silence again",
       [](Ledger &l) {
         for (const char *n : {"A", "B", "C"}) l.reply(n);
         l.wait("A", 3 * kStall);
         l.reply("A");
         l.wait("A", 1);
         l.reply("B");
         l.wait("B", 2 * kStall);
         l.reply("C");
       },
       {"h1", "h2", "h3"},
       "h4",
       "B"},
      {"a read under way counts up to now",
       [](Ledger &l) {
         l.wait("A", 2);
         altuscom_callers_waits(l.c, l.key("B"), 1);
         l.pause(kStall);  // B's read still waits
       },
       {"h1", "h2", "h3"},
       "h4",
       "B"},
      {"the oldest among callers that have given replies, not the newcomer",
       [](Ledger &l) {
         for (const char *n : {"A", "B", "C"}) l.reply(n);
       },
       {"h1", "h2", "h3"},
       "h4",
       "A"},
      {"the oldest among silent callers not stalled yet",
       [](Ledger &l) {
         for (const char *n : {"A", "B", "C"}) l.wait(n, kStall / 2);
       },
       {"h1", "h2", "h3"},
       "h4",
       "A"},
      {"a newcomer of the crowded address itself: its oldest caller, once it had its turn",
       [](Ledger &l) {
         for (const char *n : {"A", "B", "C"}) l.reply(n);
         l.pause(ALTUSCOM_CALLER_OWN_TURN);
       },
       {"h1", "h1", "h1"},
       "h1",
       "A"},
      {"a newcomer of the crowded address while its callers have not had their turn",
       [](Ledger &l) {
         for (const char *n : {"A", "B", "C"}) l.reply(n);
       },
       {"h1", "h1", "h1"},
       "h1",
       "N"},
      {"a newcomer of another address meanwhile: the oldest",
       [](Ledger &l) {
         for (const char *n : {"A", "B", "C"}) l.reply(n);
       },
       {"h1", "h1", "h1"},
       "h2",
       "A"},
      {"a caller of an address held back before a stalled one",
       [](Ledger &l) {
         // C and D of h3 hung up: h3 is held back; E of h3 calls once that is over.
         hang_up_twice(l, "C", "D", "h3");
         ASSERT_EQ(l.arrive("E", "h3"), 1);
         l.wait("E", 1);
         l.wait("A", kStall + 1);
       },
       {"h1", "h2", "h3"},
       "h4",
       "E"},
      {"one call that ended by itself only marks its address",
       [](Ledger &l) {
         altuscom_callers_closing(l.c, l.key("C"));
         ASSERT_EQ(l.arrive("D", "h3"), 1);
         l.wait("D", 1);
         l.wait("A", kStall + 1);
       },
       {"h1", "h2", "h3"},
       "h4",
       "A"},
      {"an address held back no more once its quiet took its level off",
       [](Ledger &l) {
         hang_up_twice(l, "C", "D", "h3");
         l.pause(ALTUSCOM_HOLD_DECAY);
         ASSERT_EQ(l.arrive("E", "h3"), 1);
         l.wait("E", 1);
         l.wait("A", kStall + 1);
       },
       {"h1", "h2", "h3"},
       "h4",
       "A"},
      {"the newcomer of an address held back more than every caller kept",
       [](Ledger &l) {
         l.wait("A", 1);
         hang_up_twice(l, "B", "D", "h4");
         ASSERT_EQ(l.arrive("E", "h5"), 1);
         l.wait("E", 1);
         l.wait("C", kStall + 1);
       },
       {"h1", "h4", "h3"},
       "h4",
       "N"},
      {"callers whose threads have not begun to wait are no candidates",
       [](Ledger &) {},
       {"h2", "h2", "h2"},
       "h1",
       "N"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    Ledger l;
    const char *names[] = {"A", "B", "C"};
    for (int i = 0; i < 3; i++) ASSERT_EQ(l.arrive(names[i], c.hosts[i]), 1) << "a free place";
    EXPECT_TRUE(dropped.empty());
    c.kept(l);
    const bool newcomer_closed = std::string(c.closed) == "N";
    EXPECT_EQ(l.arrive("N", c.newcomer_host), newcomer_closed ? 0 : 1);
    EXPECT_EQ(dropped,
              newcomer_closed ? std::vector<std::string>{} : std::vector<std::string>{c.closed});
    int kept = 0;
    altuscom_callers_count(l.c, &kept, nullptr);
    EXPECT_EQ(kept, kBound);
  }
}

// An address whose callers end without identifying themselves is held back: its newcomers
// are refused at once, for a time that doubles each time it goes on once the hold-back is
// over, and that shortens with quiet. Ends within one hold-back count once; refused
// newcomers keep it from shortening. One call that ended by itself only marks an address. A caller
// closed for a newcomer of another address holds its address back; one closed for a newcomer of its
// own address only raises its level. An address from which a datalogger identified itself has
// standing.
TEST(AltusCallers, AnAddressWhoseCallersEndUnidentifiedIsHeldBack) {
  auto held = [](Ledger &l, const char *host) {
    bool h = false;
    altuscom_callers_level(l.c, host, &h);
    return h;
  };
  auto level = [](Ledger &l, const char *host) { return altuscom_callers_level(l.c, host); };
  int n = 0;
  auto next = [&n] { return "x" + std::to_string(n++); };
  // A caller of `host` arrives and hangs up.
  auto hang_up = [&](Ledger &l, const char *host) {
    const std::string name = next();
    if (l.arrive(name, host) != 1) return false;
    altuscom_callers_closing(l.c, l.key(name));
    altuscom_callers_gone(l.c, l.key(name));
    return true;
  };

  {
    SCOPED_TRACE("a flood of hang-ups: the hold-back doubles while it goes on, up to its most");
    Ledger l;
    ASSERT_TRUE(hang_up(l, "h1"));
    EXPECT_FALSE(held(l, "h1")) << "one call that ended by itself only marks it";
    EXPECT_EQ(level(l, "h1"), 0);
    ASSERT_TRUE(hang_up(l, "h1"));
    EXPECT_TRUE(held(l, "h1"));
    EXPECT_FALSE(held(l, "h2")) << "another address";
    EXPECT_EQ(l.arrive(next(), "h2"), 1);
    EXPECT_EQ(l.arrive(next(), "h1"), 0) << "refused at admission";
    EXPECT_TRUE(altuscom_callers_refuse(l.c, "h1"));
    double hold = ALTUSCOM_HOLD_FIRST;
    for (int k = 1; k < 12; k++) {
      l.pause(hold - 0.01);
      EXPECT_FALSE(hang_up(l, "h1")) << "still held back at level " << k;
      l.pause(0.01);
      EXPECT_FALSE(held(l, "h1"));
      ASSERT_TRUE(hang_up(l, "h1"));
      EXPECT_EQ(level(l, "h1"), k + 1);
      hold = std::min(2 * hold, ALTUSCOM_HOLD_MAX);
    }
    EXPECT_EQ(hold, ALTUSCOM_HOLD_MAX);
    // Refused newcomers all along the hold-back: its level stays when it is over.
    for (double t = 0; t < ALTUSCOM_HOLD_MAX; t += 10) {
      EXPECT_FALSE(hang_up(l, "h1"));
      l.pause(10);
    }
    EXPECT_EQ(level(l, "h1"), 12);
    // Quiet: one level off each ALTUSCOM_HOLD_DECAY.
    l.pause(ALTUSCOM_HOLD_DECAY);
    EXPECT_EQ(level(l, "h1"), 11);
    l.pause(20 * ALTUSCOM_HOLD_DECAY);
    EXPECT_EQ(level(l, "h1"), 0);
    EXPECT_TRUE(hang_up(l, "h1"));
    EXPECT_EQ(level(l, "h1"), 0) << "only marked again";
    EXPECT_TRUE(hang_up(l, "h1"));
    EXPECT_EQ(level(l, "h1"), 1);
  }
  {
    SCOPED_TRACE("callers that end together count once");
    Ledger l;
    for (const char *name : {"A", "B", "C"}) ASSERT_EQ(l.arrive(name, "h1"), 1);
    for (const char *name : {"A", "B", "C"}) altuscom_callers_closing(l.c, l.key(name));
    EXPECT_EQ(level(l, "h1"), 1);
    l.pause(ALTUSCOM_HOLD_FIRST);
    EXPECT_FALSE(held(l, "h1"));
  }
  {
    SCOPED_TRACE("closed to make room: for another address it holds back, for its own it ranks");
    Ledger l;
    for (const char *name : {"A", "B", "C"}) {
      ASSERT_EQ(l.arrive(name, "h1"), 1);
      l.wait(name, 1);
    }
    EXPECT_EQ(l.arrive("D", "h1"), 1);
    EXPECT_EQ(dropped, std::vector<std::string>{"A"});
    EXPECT_EQ(level(l, "h1"), 1);
    EXPECT_FALSE(held(l, "h1"));
    l.wait("D", 1);
    EXPECT_EQ(l.arrive("E", "h2"), 1);
    EXPECT_EQ(dropped, (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(held(l, "h1"));
  }
  {
    SCOPED_TRACE("a datalogger identified from an address gives it standing");
    Ledger l;
    ASSERT_EQ(l.arrive("K", "h1"), 1);
    altuscom_callers_identified(l.c, l.key("K"));
    for (int k = 0; k < 5; k++) EXPECT_TRUE(hang_up(l, "h1"));
    EXPECT_FALSE(held(l, "h1"));
    EXPECT_EQ(level(l, "h1"), 0);
    l.pause(ALTUSCOM_STANDING);
    EXPECT_TRUE(hang_up(l, "h1"));
    EXPECT_TRUE(hang_up(l, "h1"));
    EXPECT_TRUE(held(l, "h1")) << "the standing is over";
  }
}

// Dataloggers beside strangers, with the bound a program with that many dataloggers that
// may call in has.
TEST(AltusCallers, DataloggersBesideStrangersAllHavePlaces) {
  // Callers arrive from `host`; each is heard at once (its thread waits for its words), and
  // the threads of those closed to make room are joined at once.
  auto crowd = [](Ledger &l, const std::string &prefix, int count, const char *host) {
    int kept = 0;
    for (int k = 0; k < count; k++) {
      const std::string name = prefix + std::to_string(k);
      const size_t before = dropped.size();
      if (l.arrive(name, host) == 1) {
        kept++;
        altuscom_callers_waits(l.c, l.key(name), 1);
      }
      for (size_t d = before; d < dropped.size(); d++)
        altuscom_callers_gone(l.c, l.key(dropped[d]));
    }
    return kept;
  };
  {
    SCOPED_TRACE("40 dataloggers behind one address and 5 other callers, all kept");
    Ledger l(altuscom_callers_bound(40));
    EXPECT_EQ(crowd(l, "s", 5, "127.0.0.2"), 5);
    EXPECT_EQ(crowd(l, "d", 40, "127.0.0.1"), 40);
    EXPECT_TRUE(dropped.empty());
  }
  {
    SCOPED_TRACE("40 dataloggers after 16 strangers that call again when closed");
    Ledger l(altuscom_callers_bound(40));
    EXPECT_EQ(crowd(l, "s", 16, "127.0.0.2"), 16);
    l.pause(1);
    EXPECT_EQ(crowd(l, "d", 40, "127.0.0.1"), 40);
    EXPECT_EQ(dropped.size(), 11u);
    for (const std::string &d : dropped) EXPECT_EQ(d[0], 's') << d;
    EXPECT_EQ(crowd(l, "r", 11, "127.0.0.2"), 0) << "their address is held back";
  }
  {
    SCOPED_TRACE("20 dataloggers half a second after 50 idle callers of their own address");
    Ledger l(altuscom_callers_bound(20));
    EXPECT_EQ(crowd(l, "s", 50, "127.0.0.1"), altuscom_callers_bound(20))
        << "the rest arrive before the first had their turn";
    l.pause(0.5);
    EXPECT_EQ(crowd(l, "d", 20, "127.0.0.1"), 20);
    for (const std::string &d : dropped) EXPECT_EQ(d[0], 's') << d;
  }
}

// A caller that ended (or was closed) no longer holds a place; kept and closing callers
// together stay within twice the bound, so that their threads do. One that identifies itself
// leaves the record at once.
TEST(AltusCallers, EndedCallersHoldNoPlaceAndTheThreadsStayWithinTwiceTheBound) {
  Ledger l;
  auto count = [&] {
    int kept = 0, closing = 0;
    altuscom_callers_count(l.c, &kept, &closing);
    return std::make_pair(kept, closing);
  };
  // Each from an address of its own, so that no hold-back comes in.
  for (const char *n : {"A", "B", "C"}) ASSERT_EQ(l.arrive(n, n), 1);
  for (const char *n : {"A", "B"}) altuscom_callers_closing(l.c, l.key(n));
  EXPECT_EQ(count(), std::make_pair(1, 2));
  for (const char *n : {"D", "E"}) {
    ASSERT_EQ(l.arrive(n, n), 1) << "places are free";
    l.wait(n, 1);
  }
  altuscom_callers_closing(l.c, l.key("C"));
  ASSERT_EQ(l.arrive("F", "F"), 1) << "C's place is free though its thread is not joined";
  l.wait("F", 1);
  EXPECT_EQ(count(), std::make_pair(3, 3));
  EXPECT_EQ(l.arrive("G", "G"), 0) << "six threads: twice the bound";
  altuscom_callers_gone(l.c, l.key("A"));
  EXPECT_EQ(l.arrive("G", "G"), 1);
  EXPECT_EQ(dropped, std::vector<std::string>{"D"}) << "the oldest makes room";
  EXPECT_EQ(count(), std::make_pair(3, 3));  // E, F, G; B, C, D
  altuscom_callers_identified(l.c, l.key("E"));
  EXPECT_EQ(count(), std::make_pair(2, 3));
  EXPECT_EQ(l.arrive("H", "H"), 1) << "E's place is free";
  EXPECT_EQ(dropped.size(), 1u);
}

// The line a minute: how many callers were closed, and from which addresses, most first;
// how many were refused while held back, and the addresses held back.
TEST(AltusCallers, ReportsTheClosedCallersAndTheirAddressesOnceAMinute) {
  Ledger l;
  AltusCallersReport r;
  EXPECT_FALSE(altuscom_callers_report(l.c, l.clock.now, 60, &r)) << "none closed";
  for (const char *n : {"A", "B", "C"}) {
    ASSERT_EQ(l.arrive(n, "127.0.0.1"), 1);
    l.reply(n);
  }
  // Each newcomer of another address makes room in turn; the addresses of the callers closed
  // are named.
  for (int k = 0; k < 5; k++)
    l.arrive("x" + std::to_string(k), ("127.0.0." + std::to_string(2 + k % 2)).c_str());
  ASSERT_TRUE(altuscom_callers_report(l.c, l.clock.now, 60, &r));
  EXPECT_EQ(r.closed, 5);
  EXPECT_EQ(r.from, "127.0.0.1 x3, 127.0.0.2 x1, 127.0.0.3 x1");
  EXPECT_EQ(r.refused, 0);
  EXPECT_EQ(r.held, "127.0.0.1 (1 s)") << "the address whose callers made room, for 0.5 s";
  l.arrive("z", "127.0.0.9");  // no caller heard: the newcomer goes
  EXPECT_FALSE(altuscom_callers_report(l.c, l.clock.now + 59, 60, &r)) << "within the minute";
  ASSERT_TRUE(altuscom_callers_report(l.c, l.clock.now + 60, 60, &r));
  EXPECT_EQ(r.closed, 1);
  EXPECT_EQ(r.from, "127.0.0.9 x1");
  // A hang-up, then newcomers of its address refused while it is held back.
  Ledger h;
  for (const char *y : {"y1", "y2"}) {
    ASSERT_EQ(h.arrive(y, "127.0.0.4"), 1);
    altuscom_callers_closing(h.c, h.key(y));
  }
  for (int k = 0; k < 7; k++) EXPECT_TRUE(altuscom_callers_refuse(h.c, "127.0.0.4"));
  ASSERT_TRUE(altuscom_callers_report(h.c, h.clock.now, 60, &r));
  EXPECT_EQ(r.closed, 0);
  EXPECT_EQ(r.refused, 7);
  EXPECT_EQ(r.held, "127.0.0.4 (1 s)");
  // Beyond ten addresses the rest are counted together.
  Ledger m;
  // Each heard at once; the threads of those closed are joined at once.
  auto heard = [&m](const std::string &name, const std::string &host) {
    const size_t before = dropped.size();
    m.arrive(name, host.c_str());
    altuscom_callers_waits(m.c, m.key(name), 1);
    for (size_t d = before; d < dropped.size(); d++) altuscom_callers_gone(m.c, m.key(dropped[d]));
  };
  for (const char *n : {"A", "B", "C"}) heard(n, n);
  for (int k = 0; k < 12; k++) heard("w" + std::to_string(k), "10.0.0." + std::to_string(k));
  ASSERT_TRUE(altuscom_callers_report(m.c, m.clock.now, 60, &r));
  EXPECT_EQ(r.closed, 12);
  EXPECT_NE(r.from.find(" and 2 from other addresses"), std::string::npos) << r.from;
  EXPECT_NE(r.held.find(" and 2 more"), std::string::npos) << r.held;
}

}  // namespace
