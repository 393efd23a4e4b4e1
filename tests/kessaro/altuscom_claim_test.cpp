// The callers that give a datalogger's banner side by side until block mode names one: which
// of them a newcomer closes, and who keeps the datalogger once one is identified.
#include "altuscom_claim.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "altuscom_records.h"
#include "altuscomthread.h"
#include "base/clock.h"
#include "bytestream/serialbuf.h"
#include "testkit/testkit.h"

namespace {

TEST(AltusClaim, ANewcomerBeyondTheCandidatesClosesOne) {
  const std::string s = "127.0.0.3", e = "127.0.0.1";  // strangers' address, the datalogger's
  struct Case {
    const char *name;
    std::vector<AltusClaimCandidate> kept;  // oldest first: hung_up, host, silence, replies
    std::string newcomer;
    int closed;
  } cases[] = {
      {"room for a fourth", {{false, s, 0, 0}, {false, s, 0, 0}, {false, s, 0, 0}}, s, -1},
      {"the datalogger after strangers of one address: the newest stranger goes",
       {{false, s, 0, 0}, {false, s, 0, 0}, {false, s, 0, 0}, {false, s, 0, 0}},
       e,
       3},
      {"a stranger calling again beside the datalogger: the newcomer goes",
       {{false, s, 0, 0}, {false, s, 0, 0}, {false, s, 0, 0}, {false, e, 0, 0}},
       s,
       ALTUSCOM_CLAIM_NEWCOMER},
      {"one address, none silent for a second: the newcomer goes",
       {{false, s, 3, 0}, {false, s, 0.9, 0}, {false, s, 0.5, 0}, {false, s, 0, 0}},
       s,
       ALTUSCOM_CLAIM_NEWCOMER},
      {"one address, all silent a second or more: the newest goes",
       {{false, s, 1.5, 0}, {false, s, 1.5, 0}, {false, s, 1.5, 0}, {false, s, 1.5, 0}},
       s,
       3},
      {"the oldest stays however long it has been silent",
       {{false, s, 90, 0}, {false, s, 0, 0}, {false, s, 0, 0}, {false, s, 0, 0}},
       e,
       3},
      {"a hung-up line goes first, even the oldest",
       {{true, s, 0, 9}, {false, s, 9, 0}, {false, s, 0, 0}, {false, s, 0, 0}},
       s,
       0},
      {"a hung-up line goes before a silent one",
       {{false, s, 0, 0}, {false, s, 9, 0}, {false, e, 0, 3}, {true, s, 0, 0}},
       s,
       3},
      {"the address holding the most places goes before a longer silence",
       {{false, s, 0, 0}, {false, e, 5, 0}, {false, s, 0, 0}, {false, s, 0, 0}},
       "127.0.0.9",
       3},
      {"one address: the longer silence in whole seconds",
       {{false, s, 0, 0}, {false, s, 5.2, 4}, {false, s, 1.5, 0}, {false, s, 0, 0}},
       s,
       1},
      {"equal whole seconds: the fewer replies",
       {{false, s, 0, 0}, {false, s, 4.9, 0}, {false, s, 4.1, 2}, {false, s, 4.5, 1}},
       s,
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(altuscom_claim_choose(c.kept, c.newcomer), c.closed);
  }
}

Modem *link_named(const char *name) {
  Modem *m = modem_new();
  m->name = strdup(name);
  m->timeout = 10;
  return m;
}

struct Candidates {
  AltusDatalogger *dl = altusdatalogger_new();
  std::vector<Modem *> links;
  Candidates() { dl->target_name = strdup("XX_5678"); }
  ~Candidates() {
    for (Modem *m : links) {
      altuscom_claim_release(m);
      modem_free(m);
    }
    altusdatalogger_free(dl);
  }
  Modem *enter(int expect = ALTUSCOM_CLAIM_CANDIDATE) {
    Modem *m = link_named(("srv_V" + std::to_string(links.size() + 1)).c_str());
    links.push_back(m);
    EXPECT_EQ(altuscom_claim_enter(m, dl, 1.0), expect) << m->name;
    return m;
  }
  // The names of those told to give up.
  std::string closed() const {
    std::string out;
    for (Modem *m : links)
      if (altuscom_claim_yielded(m)) out += std::string(out.empty() ? "" : " ") + m->name;
    return out;
  }
};

// What a candidate owes runs from kessaro's first wait after its last reply: a reply the
// opening expects clears it, so that one that answers as it goes is not the one closed.
TEST(AltusClaim, AReplyClearsWhatACandidateOwes) {
  const struct {
    const char *name;
    bool replied;  // the second, 6 s after its wait began, then waiting 0.5 s more
    const char *closed;
  } cases[] = {
      {"it replied: it owes 0.5 s, the third (3.5 s) goes", true, "srv_V3"},
      {"no reply: it owes 6.5 s and goes", false, "srv_V2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DrivenClock clock(1000);
    Candidates k;
    for (int i = 0; i < ALTUSCOM_CLAIM_CANDIDATES; i++) k.enter();
    altuscom_claim_waits(k.links[1], 1);
    clock.now += 3;
    altuscom_claim_waits(k.links[2], 1);
    clock.now += 3;
    if (c.replied) altuscom_claim_replied(k.links[1]);
    altuscom_claim_waits(k.links[1], 1);
    clock.now += 0.5;
    k.enter();
    EXPECT_EQ(k.closed(), c.closed);
  }
}

// Candidates keep the order they came in: newcomers beyond the bound close the silent ones,
// the newest first, never the oldest; a newcomer of their address finding none silent is
// closed itself. The first identified in block mode keeps the datalogger and closes the
// others; from then on a newcomer is refused as long as it holds it.
TEST(AltusClaim, TheOldestStaysAndTheIdentifiedOneTakesTheDatalogger) {
  DrivenClock clock(1000);
  Candidates k;
  for (int i = 0; i < ALTUSCOM_CLAIM_CANDIDATES; i++) altuscom_claim_waits(k.enter(), 1);
  clock.now += 2;
  k.enter();
  EXPECT_EQ(k.closed(), "srv_V4");
  k.enter();
  EXPECT_EQ(k.closed(), "srv_V3 srv_V4");
  k.enter();
  EXPECT_EQ(k.closed(), "srv_V2 srv_V3 srv_V4");
  k.enter(ALTUSCOM_CLAIM_CROWDED);  // beside the oldest, three not silent yet
  EXPECT_EQ(k.closed(), "srv_V2 srv_V3 srv_V4");
  EXPECT_EQ(altuscom_claim_candidates(k.dl), ALTUSCOM_CLAIM_CANDIDATES);
  // The fifth reaches block mode first: the oldest, the sixth and the seventh are closed.
  EXPECT_EQ(altuscom_claim_won(k.links[4], k.dl), 3);
  EXPECT_EQ(k.closed(), "srv_V1 srv_V2 srv_V3 srv_V4 srv_V6 srv_V7");
  EXPECT_EQ(altuscom_claim_candidates(k.dl), 0);
  k.enter(ALTUSCOM_CLAIM_REFUSED);
  altuscom_claim_release(k.links[4]);
  k.enter();
  EXPECT_EQ(altuscom_claim_candidates(k.dl), 1);
}

// A datalogger connected to a link that holds no claim (a dial-out) refuses a caller giving
// its banner at once.
TEST(AltusClaim, ADialoutKeepsItsDatalogger) {
  Candidates k;
  Modem *dialout = link_named("dialout");
  k.dl->connected_modem = dialout;
  k.enter(ALTUSCOM_CLAIM_REFUSED);
  k.dl->connected_modem = nullptr;
  k.enter();
  modem_free(dialout);
}

// A link that holds the datalogger since block mode refuses a newcomer while its line is
// up; once its line has hung up it is told to give up, and the newcomer, having waited for
// it to leave, becomes a candidate.
TEST(AltusClaim, AHolderWhoseLineHungUpGivesWay) {
  Candidates k;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Modem *holder = link_named("holder");
  k.links.push_back(holder);
  holder->buf_handle = serialbuf_create(64, 1000, 1000, 1000, 0, 1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(holder->buf_handle, nullptr);
  holder->buf_handle->fd = sv[0];
  EXPECT_EQ(altuscom_claim_won(holder, k.dl), 0);
  k.dl->connected_modem = holder;
  k.enter(ALTUSCOM_CLAIM_REFUSED);
  EXPECT_FALSE(altuscom_claim_yielded(holder));
  close(sv[1]);  // the holder's caller hangs up
  Modem *newcomer = link_named("newcomer");
  k.links.push_back(newcomer);
  auto entered =
      std::async(std::launch::async, [&] { return altuscom_claim_enter(newcomer, k.dl, 30); });
  ASSERT_TRUE(wait_until([&] { return altuscom_claim_yielded(holder); }));
  EXPECT_EQ(entered.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the newcomer waits for the holder to leave";
  k.dl->connected_modem = nullptr;  // the holder's connection ends
  altuscom_claim_release(holder);
  EXPECT_EQ(entered.get(), ALTUSCOM_CLAIM_CANDIDATE);
  close(sv[0]);
  holder->buf_handle->fd = -1;
  serialbuf_free(holder->buf_handle);
  holder->buf_handle = nullptr;
}

}  // namespace
