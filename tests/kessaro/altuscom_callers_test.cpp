// The record of a TCP-server link's callers on a driven clock: which caller makes room for a
// further one when every place is taken. A stalled caller goes before one that is not, then
// the least progress, then the longest silence; silence runs only while kessaro waits for a
// reply (never during its own pauses) and starts again at a reply; the address only breaks
// ties among callers equally stalled, then the newest goes; a caller not heard yet is spared.
#include "altuscom_callers.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testkit/testkit.h"

namespace {

constexpr double kStall = 10;  // seconds
constexpr int kBound = 3;

std::vector<std::string> dropped;  // the keys drop was called with, in order

struct Ledger {
  DrivenClock clock{1000};
  AltusCallers *c = altuscom_callers_new(kBound, kStall, [](const void *key) {
    dropped.push_back(*static_cast<const std::string *>(key));
  });
  std::deque<std::string> names;  // the keys: stable addresses

  Ledger() { dropped.clear(); }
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

TEST(AltusCallers, TheCallerThatHasShownTheLeastProgressMakesRoom) {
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
      {"the least progress first among stalled callers, before a longer silence",
       [](Ledger &l) {
         l.reply("A");
         l.wait("A", 3 * kStall);
         l.wait("B", kStall);
         l.reply("C");
         l.wait("C", 4 * kStall);
       },
       {"h1", "h2", "h3"},
       "h4",
       "B"},
      {"the longest silence among equal progress",
       [](Ledger &l) {
         for (const char *n : {"A", "B", "C"}) l.reply(n);
         l.wait("A", kStall);
         l.wait("B", 3 * kStall);
         l.wait("C", 2 * kStall);
       },
       {"h1", "h2", "h3"},
       "h4",
       "B"},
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
      {"among callers equally stalled, the address holding most of their places",
       [](Ledger &l) {
         l.wait("A", kStall + 1);
         l.wait("B", kStall + 2);
         l.wait("C", kStall + 3);
       },
       {"h1", "h1", "h2"},
       "h1",
       "B"},
      {"a fleet behind one address that has shown more keeps its places",
       [](Ledger &l) {
         for (const char *n : {"A", "B", "C"}) l.reply(n);
       },
       {"h1", "h1", "h1"},
       "h2",
       "N"},
      {"a newcomer beside callers equally fresh from a crowded address",
       [](Ledger &l) {
         for (const char *n : {"A", "B", "C"}) l.wait(n, 1);
       },
       {"h2", "h2", "h2"},
       "h1",
       "C"},
      {"callers whose threads have not begun to wait are no candidates",
       [](Ledger &) {},
       {"h2", "h2", "h2"},
       "h1",
       "N"},
      {"the newcomer itself when none of them is more stalled",
       [](Ledger &l) {
         for (const char *n : {"A", "B", "C"}) l.wait(n, 1);
       },
       {"h1", "h2", "h3"},
       "h4",
       "N"},
      {"a read under way counts up to now",
       [](Ledger &l) {
         l.wait("A", 2);
         altuscom_callers_waits(l.c, l.key("B"), 1);
         l.pause(kStall);  // B's read still waits
       },
       {"h1", "h2", "h3"},
       "h4",
       "B"},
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
    int kept = 0, closing = 0;
    altuscom_callers_count(l.c, &kept, &closing);
    EXPECT_EQ(kept, kBound);
    EXPECT_EQ(closing, newcomer_closed ? 0 : 1);
  }
}

// A caller closed, or one whose connection ended before it identified itself, holds no
// place but counts until its thread is joined: while `bound` of them are unjoined a further
// caller is closed at once, even when a place is free, so that the callers' threads stay
// within twice the bound. One that identifies itself leaves the record at once.
TEST(AltusCallers, ClosingCallersBoundTheThreadsAndIdentifiedOnesLeave) {
  Ledger l;
  auto count = [&] {
    int kept = 0, closing = 0;
    altuscom_callers_count(l.c, &kept, &closing);
    return std::make_pair(kept, closing);
  };
  for (const char *n : {"A", "B", "C"}) ASSERT_EQ(l.arrive(n, "h1"), 1);
  for (const char *n : {"A", "B"}) altuscom_callers_closing(l.c, l.key(n));
  EXPECT_EQ(count(), std::make_pair(1, 2));
  for (const char *n : {"D", "E"}) ASSERT_EQ(l.arrive(n, "h1"), 1) << "places are free";
  altuscom_callers_closing(l.c, l.key("C"));
  EXPECT_EQ(l.arrive("F", "h1"), 0) << "a place is free, but three threads are still to be joined";
  altuscom_callers_gone(l.c, l.key("A"));
  EXPECT_EQ(l.arrive("F", "h1"), 1);
  l.wait("D", kStall + 1);
  EXPECT_EQ(l.arrive("G", "h2"), 1);
  EXPECT_EQ(dropped, std::vector<std::string>{"D"}) << "D makes room";
  EXPECT_EQ(count(), std::make_pair(3, 3));  // E, F, G; B, C, D
  EXPECT_EQ(l.arrive("H", "h2"), 0);
  altuscom_callers_identified(l.c, l.key("E"));
  altuscom_callers_gone(l.c, l.key("B"));
  EXPECT_EQ(l.arrive("H", "h2"), 1) << "E's place is free";
  EXPECT_EQ(count(), std::make_pair(3, 2));  // F, G, H; C, D
  EXPECT_EQ(dropped.size(), 1u);
}

// The line a minute: how many callers were closed, and from which addresses, most first.
TEST(AltusCallers, ReportsTheClosedCallersAndTheirAddressesOnceAMinute) {
  Ledger l;
  int closed = 0;
  std::string from;
  EXPECT_FALSE(altuscom_callers_report(l.c, l.clock.now, 60, &closed, &from)) << "none closed";
  for (const char *n : {"A", "B", "C"}) {
    ASSERT_EQ(l.arrive(n, "127.0.0.1"), 1);
    l.reply(n);  // each newcomer after them is the one to close
  }
  for (int k = 0; k < 5; k++) l.arrive("x" + std::to_string(k), "127.0.0.2");
  l.arrive("y", "127.0.0.3");
  ASSERT_TRUE(altuscom_callers_report(l.c, l.clock.now, 60, &closed, &from));
  EXPECT_EQ(closed, 6);
  EXPECT_EQ(from, "127.0.0.2 x5, 127.0.0.3 x1");
  l.arrive("z", "127.0.0.4");
  EXPECT_FALSE(altuscom_callers_report(l.c, l.clock.now + 59, 60, &closed, &from));
  ASSERT_TRUE(altuscom_callers_report(l.c, l.clock.now + 60, 60, &closed, &from));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(from, "127.0.0.4 x1");
  // Beyond ten addresses the rest are counted together.
  for (int k = 0; k < 12; k++)
    l.arrive("w" + std::to_string(k), ("10.0.0." + std::to_string(k)).c_str());
  ASSERT_TRUE(altuscom_callers_report(l.c, l.clock.now + 120, 60, &closed, &from));
  EXPECT_EQ(closed, 12);
  EXPECT_NE(from.find(" and 2 from other addresses"), std::string::npos) << from;
}

}  // namespace
