// The record of a TCP-server link's callers on a driven clock: which caller makes room for a
// further one when every place is taken, and how many threads the callers may hold. While a
// place is free nobody is refused. A caller whose line ended goes first, then a stalled one
// (the longest silence first), then one of the address holding most places, then the longer
// silence, then the oldest;
// a newcomer never goes ahead of older callers equally placed. Silence runs only while
// kessaro waits for a reply (never during its own pauses) and starts again at a reply; a
// caller not heard yet is spared unless its line ended.
#include "altuscom_callers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "altuscomthread.h"
#include "testkit/testkit.h"

namespace {

constexpr double kStall = 10;  // seconds
constexpr int kBound = 3;

std::vector<std::string> dropped;  // the keys drop was called with, in order
std::set<std::string> ended;       // the callers whose lines have ended

struct Ledger {
  DrivenClock clock{1000};
  AltusCallers *c;
  std::deque<std::string> names;  // the keys: stable addresses

  explicit Ledger(int bound = kBound)
      : c(altuscom_callers_new(
            bound, kStall,
            [](const void *key) { dropped.push_back(*static_cast<const std::string *>(key)); },
            [](const void *key) {
              return ended.count(*static_cast<const std::string *>(key)) != 0;
            })) {
    dropped.clear();
    ended.clear();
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

TEST(AltusCallers,
     AnEndedLineThenAStalledCallerThenTheCrowdedAddressThenTheLongerSilenceMakesRoom) {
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
      {"among callers equally placed and not stalled, the longer silence",
       [](Ledger &l) {
         l.wait("A", 1);
         l.reply("A");
         l.wait("B", 3);
         l.wait("C", 1);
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
      {"a caller whose line ended before a stalled one",
       [](Ledger &l) {
         l.wait("A", kStall + 1);
         l.wait("B", 1);
         l.wait("C", 1);
         ended.insert("C");
       },
       {"h1", "h2", "h3"},
       "h4",
       "C"},
      {"a caller whose line ended though kessaro has not waited for it yet",
       [](Ledger &) { ended.insert("B"); },
       {"h2", "h2", "h2"},
       "h2",
       "B"},
      {"among callers equally placed, the address holding most places",
       [](Ledger &l) {
         for (const char *n : {"A", "B", "C"}) l.reply(n);
       },
       {"h1", "h2", "h2"},
       "h3",
       "B"},
      {"a stalled caller before the address holding most places",
       [](Ledger &l) {
         l.wait("A", kStall + 1);
         l.reply("B");
         l.reply("C");
       },
       {"h1", "h2", "h2"},
       "h3",
       "A"},
      {"a newcomer of the address holding most places, once its callers had their turn",
       [](Ledger &l) {
         for (const char *n : {"A", "B", "C"}) l.reply(n);
         l.pause(ALTUSCOM_CALLER_OWN_TURN);
       },
       {"h2", "h1", "h1"},
       "h1",
       "B"},
      {"a newcomer of an address whose callers arrived with it counts alone: the oldest",
       [](Ledger &l) {
         l.reply("A");
         l.reply("B");
         l.reply("C");
       },
       {"h1", "h2", "h2"},
       "h2",
       "A"},
      {"a newcomer of an address with a past counts all its callers: itself",
       [](Ledger &l) {
         // B's and then E's calls of h2 end unidentified: h2 has a past. F and G of h2
         // call again a moment later, and N with them.
         for (const char *n : {"B", "C"}) {
           altuscom_callers_closing(l.c, l.key(n));
           altuscom_callers_gone(l.c, l.key(n));
         }
         ASSERT_EQ(l.arrive("E", "h2"), 1);
         altuscom_callers_closing(l.c, l.key("E"));
         altuscom_callers_gone(l.c, l.key("E"));
         l.pause(ALTUSCOM_CALLER_BRAKE);
         for (const char *n : {"F", "G"}) ASSERT_EQ(l.arrive(n, "h2"), 1);
         for (const char *n : {"A", "F", "G"}) l.reply(n);
       },
       {"h1", "h2", "h3"},
       "h2",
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

// While a place is free nobody is refused, whatever the address's callers did before: a
// datalogger behind a carrier address beside a neighbour whose calls keep dropping, a
// terminal server that reconnects when closed, a port check. While every place is taken, a
// newcomer of an address whose connection ended less than ALTUSCOM_CALLER_BRAKE before is
// refused; later it makes room as any other.
TEST(AltusCallers, NoCallerIsRefusedWhileAPlaceIsFreeAndTheBrakeHoldsOnlyWhileFull) {
  int n = 0;
  auto next = [&n] { return "x" + std::to_string(n++); };
  {
    SCOPED_TRACE("calls that end unidentified a fifth of a second apart, then a good call");
    Ledger l;
    for (int k = 0; k < 30; k++) {
      const std::string name = next();
      ASSERT_EQ(l.arrive(name, "127.0.0.5"), 1) << "call " << k;
      l.wait(name, 0.1);
      altuscom_callers_closing(l.c, l.key(name));
      altuscom_callers_gone(l.c, l.key(name));
      l.pause(0.1);
    }
    EXPECT_EQ(l.arrive("K1002", "127.0.0.5"), 1);
    EXPECT_TRUE(dropped.empty());
  }
  {
    SCOPED_TRACE("the brake: while the link is full, for an address with a past");
    Ledger l;
    for (const char *k : {"A", "B", "C"}) {
      ASSERT_EQ(l.arrive(k, k[0] == 'A' ? "h1" : k), 1);
      l.reply(k);
    }
    // Each that ends is joined at once: the threads' bound stays out of it.
    auto end = [&l](const std::string &k) {
      altuscom_callers_closing(l.c, l.key(k));
      altuscom_callers_gone(l.c, l.key(k));
    };
    auto arrive = [&l](const std::string &k, const char *host) {
      const int kept = l.arrive(k, host);
      if (kept) l.reply(k);
      for (const std::string &d : dropped) altuscom_callers_gone(l.c, l.key(d));
      dropped.clear();
      return kept;
    };
    end("A");  // a probe from h1
    ASSERT_EQ(arrive("D", "D"), 1) << "a place is free";
    EXPECT_EQ(arrive("E", "h1"), 1) << "full, but one call that ended only marks h1";
    end("E");  // h1 has a past now
    ASSERT_EQ(arrive("F", "F"), 1) << "a place is free";
    EXPECT_EQ(arrive("G", "h1"), 0) << "full, and h1 hung up just now";
    EXPECT_EQ(arrive("H", "h2"), 1) << "another address makes room";
    l.pause(ALTUSCOM_CALLER_BRAKE);
    EXPECT_EQ(arrive("G", "h1"), 0) << "not braked, but ranked by its past";
    const std::vector<AltusCallersCount> due = altuscom_callers_report(l.c, l.clock.now, 60);
    const auto h1 = std::find_if(due.begin(), due.end(),
                                 [](const AltusCallersCount &n) { return n.host == "h1"; });
    ASSERT_NE(h1, due.end());
    EXPECT_EQ(h1->refused, 1);
    EXPECT_EQ(h1->closed, 1);
  }
  {
    SCOPED_TRACE("hang-ups whose threads are still closing fill the link too");
    Ledger l;
    for (int k = 0; k < 4; k++) {
      const std::string name = next();
      ASSERT_EQ(l.arrive(name, "h1"), 1);
      altuscom_callers_closing(l.c, l.key(name));
    }
    EXPECT_EQ(l.arrive("H", "h1"), 1) << "four threads of three places: not full yet";
    altuscom_callers_closing(l.c, l.key("H"));
    EXPECT_EQ(l.arrive("I", "h1"), 0) << "five: full, and h1 just hung up";
    EXPECT_EQ(l.arrive("K", "h2"), 1) << "another address";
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
    SCOPED_TRACE("40 dataloggers a second after 16 strangers");
    Ledger l(altuscom_callers_bound(40));
    EXPECT_EQ(crowd(l, "s", 16, "127.0.0.2"), 16);
    l.pause(1);
    EXPECT_EQ(crowd(l, "d", 40, "127.0.0.1"), 40);
    EXPECT_EQ(dropped.size(), 11u);
    for (const std::string &d : dropped) EXPECT_EQ(d[0], 's') << d;
  }
  {
    SCOPED_TRACE("40 behind one address, 10 of whose lines drop and who call again at once");
    Ledger l(altuscom_callers_bound(40));
    EXPECT_EQ(crowd(l, "d", 40, "127.0.0.5"), 40);
    std::set<std::string> dead;
    for (int k = 0; k < 10; k++) dead.insert("d" + std::to_string(3 * k));
    ended = dead;  // their threads have not seen it yet
    l.pause(2);
    EXPECT_EQ(crowd(l, "r", 10, "127.0.0.5"), 10);
    EXPECT_EQ(dropped.size(), 5u);
    for (const std::string &d : dropped) EXPECT_EQ(dead.count(d), 1u) << d << " was alive";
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
  {
    // The idle callers closed for callers of their own address give it no past, so the
    // probe's end a moment before brakes none of the dataloggers.
    SCOPED_TRACE("the same just after a probe of the port from their address");
    Ledger l(altuscom_callers_bound(20));
    ASSERT_EQ(l.arrive("probe", "127.0.0.1"), 1);
    altuscom_callers_closing(l.c, l.key("probe"));
    altuscom_callers_gone(l.c, l.key("probe"));
    EXPECT_EQ(crowd(l, "s", 50, "127.0.0.1"), altuscom_callers_bound(20));
    l.pause(0.5);
    EXPECT_EQ(crowd(l, "d", 20, "127.0.0.1"), 20);
    EXPECT_EQ(altuscom_callers_level(l.c, "127.0.0.1"), 0);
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

// One line per address and minute: how many of its callers were closed and refused, the
// addresses with most first; beyond the addresses counted one by one, the rest together.
TEST(AltusCallers, ReportsEachAddressOnceAMinute) {
  using Lines = std::vector<std::string>;
  auto lines = [](Ledger &l, double at) {
    Lines out;
    for (const AltusCallersCount &n : altuscom_callers_report(l.c, at, 60))
      out.push_back(n.host + " " + std::to_string(n.closed) + "/" + std::to_string(n.refused));
    return out;
  };
  Ledger l;
  EXPECT_EQ(lines(l, l.clock.now), Lines{}) << "none closed";
  for (const char *n : {"A", "B", "C"}) {
    ASSERT_EQ(l.arrive(n, "127.0.0.1"), 1);
    l.reply(n);
  }
  // Newcomers of other addresses make room in turn, until no caller kept has been heard:
  // then the newcomers go.
  for (int k = 0; k < 5; k++)
    l.arrive("x" + std::to_string(k), ("127.0.0." + std::to_string(2 + k % 2)).c_str());
  EXPECT_EQ(lines(l, l.clock.now), (Lines{"127.0.0.1 3/0", "127.0.0.2 1/0", "127.0.0.3 1/0"}));
  l.arrive("z", "127.0.0.9");
  l.arrive("y", "127.0.0.1");
  EXPECT_EQ(lines(l, l.clock.now + 59), Lines{"127.0.0.9 1/0"})
      << "an address without a line yet at once; 127.0.0.1 within its minute";
  EXPECT_EQ(lines(l, l.clock.now + 60), Lines{"127.0.0.1 1/0"});
  EXPECT_EQ(lines(l, l.clock.now + 200), Lines{});
  // Refused while full: a caller of 127.0.0.4 hangs up, its next comes at once.
  Ledger h;
  for (const char *n : {"A", "B", "C"}) {
    ASSERT_EQ(h.arrive(n, n), 1);
    h.reply(n);
  }
  altuscom_callers_closing(h.c, h.key("C"));
  for (const char *y : {"y0", "y1"}) {  // two hang-ups: the second gives it a past
    ASSERT_EQ(h.arrive(y, "127.0.0.4"), 1);
    altuscom_callers_closing(h.c, h.key(y));
    altuscom_callers_gone(h.c, h.key(y));
  }
  ASSERT_EQ(h.arrive("D", "D"), 1);
  for (int k = 0; k < 7; k++) EXPECT_EQ(h.arrive("y" + std::to_string(k + 2), "127.0.0.4"), 0);
  EXPECT_EQ(lines(h, h.clock.now), Lines{"127.0.0.4 0/7"});
  // Beyond the addresses counted one by one, the rest together.
  Ledger m(1);
  int closed = 0;
  for (int k = 0; k < 300; k++) {
    const std::string name = "w" + std::to_string(k);
    if (m.arrive(name, ("10.0." + std::to_string(k / 250) + "." + std::to_string(k % 250)).c_str()))
      altuscom_callers_waits(m.c, m.key(name), 1);
    for (const std::string &d : dropped) altuscom_callers_gone(m.c, m.key(d));
    closed += (int)dropped.size();
    dropped.clear();
  }
  ASSERT_EQ(closed, 299);
  const std::vector<AltusCallersCount> due = altuscom_callers_report(m.c, m.clock.now, 60);
  ASSERT_FALSE(due.empty());
  EXPECT_EQ(due.front().host, "other addresses");
  EXPECT_EQ(due.front().closed, 299 - 256);
  EXPECT_EQ(due.size(), 257u);
}

}  // namespace
