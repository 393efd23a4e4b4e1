// Link-thread pieces that run on the caller's thread: the datalogger scheduling pass,
// serial tags, the byte-stream callbacks and the connection locks.
#include "altuscomthread.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "altuscom_fixture.h"
#include "altuscom_queue.h"
#include "altuscomsubs_log.h"
#include "base/arr.h"
#include "base/elog.h"
#include "base/pf.h"
#include "base/tbl.h"
#include "testkit/testkit.h"

namespace {

// Tests the link thread's caller-side pieces on top of the AltusPipeline fixture, with hooks
// installed so that requests the datalogger pass posts can be read back through queued(). SetUp
// starts the datalogger unconnected, allowed to dial out, with an empty dialout_modems table, so
// each test adds only the links it needs. link() registers an extra modem by name in modems_array
// and remembers it, so TearDown can unregister and free it before the base fixture tears down.
// count() and texts() check the log lines each step produced.
class AltusLinks : public AltusPipeline {
 protected:
  // The hooks point request posting and clearing at the test functions, with the record as the
  // program; each altuscom_clear_requests call in the tests goes through clear_requests.
  void install(AltuscomContext *record) override {
    AltuscomHooks hooks{};
    hooks.program = record;
    hooks.post_request = altuscom_test_post_request;
    hooks.clear_requests = altuscom_test_clear_requests;
    altuscom_install_hooks(&hooks);
  }
  // The base SetUp must run first, since dl and altus come from it.
  void SetUp() override {
    AltusPipeline::SetUp();
    dl->connected_modem = nullptr;
    dl->userdata = altus;
    dl->dialout = 1;
    dl->dialout_modems = newtbl(0);
  }
  // Each extra modem is removed from modems_array before it is freed, so the array never holds a
  // freed modem when the base teardown runs.
  void TearDown() override {
    for (Modem *m : extra) {
      delarr(altus->modems_array, m->name);
      modem_free(m);
    }
    AltusPipeline::TearDown();
  }
  Modem *link(const char *name, int dialout) {
    Modem *m = modem_new();
    m->name = strdup(name);
    m->dialout = dialout;
    setarr(altus->modems_array, name, m);
    extra.push_back(m);
    return m;
  }
  // The queued requests' "command" words, in order.
  std::vector<std::string> queued() { return altuscom_test_queued(dl); }
  // Counts lines that contain the text, not occurrences: one line holding it twice adds 1.
  int count(const std::vector<std::string> &lines, const char *what) {
    int n = 0;
    for (const auto &l : lines) n += l.find(what) != std::string::npos;
    return n;
  }
  std::vector<Modem *> extra;
};

// The second pass posts nothing because the first set stream_status to 1, so the log also shows a
// single posting.
TEST_F(AltusLinks, StreamingPostsOneStrstartAndMarksItPosted) {
  dl->auto_stream = 1;
  int busy = 0;
  altuscom_datalogger_pass(altus, dl, &busy);
  altuscom_datalogger_pass(altus, dl, &busy);
  EXPECT_EQ(queued(), std::vector<std::string>{"strstart"});
  EXPECT_EQ(dl->stream_status, 1);
  EXPECT_EQ(count(texts(), "posting strstart command"), 1);
}

// Each row is one pass after clearing requests. By the table, status 3 blocks posting, an alarm or
// request posts only with auto_getevents on, and status 2 with the incomplete flag posts even with
// auto_getevents off. A posted row leaves status 1; any other row leaves status unchanged.
TEST_F(AltusLinks, GeteventsPostingRules) {
  struct Case {
    int auto_getevents, alarm, request, incomplete_flag, status;
    bool posts;
  } cases[] = {
      {1, 1, 0, 0, 0, true},  {1, 1, 0, 0, 3, false}, {1, 0, 1, 0, 0, true},
      {1, 0, 1, 0, 3, false}, {0, 1, 1, 0, 0, false}, {0, 0, 0, 1, 2, true},
      {0, 0, 0, 0, 2, false}, {1, 1, 1, 1, 1, false}, {1, 0, 0, 0, 0, false},
  };
  for (const Case &c : cases) {
    // Clearing first gives each row an empty queue, so the size check counts only this row's post.
    altuscom_clear_requests(dl, 1, 1);
    dl->auto_getevents = c.auto_getevents;
    dl->alarm = c.alarm;
    dl->request_getevents = c.request;
    dl->dialout_if_getevents_incomplete = c.incomplete_flag;
    dl->getevents_status = static_cast<AltusGeteventsState>(c.status);
    int busy = 0;
    altuscom_datalogger_pass(altus, dl, &busy);
    // The four flags print without separators, for example "1100 status 0".
    SCOPED_TRACE(testing::Message() << c.auto_getevents << c.alarm << c.request << c.incomplete_flag
                                    << " status " << c.status);
    EXPECT_EQ(queued().size(), c.posts ? 1u : 0u);
    EXPECT_EQ(dl->getevents_status, c.posts ? 1 : c.status);
  }
}

// An incomplete download is asked for again at once when dialout_if_getevents_incomplete
// is on, unless all it left are files in the ring that wait for their saving: then not
// before their pause is over. Files that wait for their saving are asked for once their
// pause is over whatever the key says.
TEST_F(AltusLinks, AnIncompleteDownloadOfFilesWaitingForTheirSavingWaitsForTheirPause) {
  struct Case {
    const char *what;
    int key;        // dialout_if_getevents_incomplete
    int save_wait;  // nothing but files waiting for their saving left
    double due_in;  // seconds until the files' pause is over
    bool posts;
  } cases[] = {
      {"cut by the line, files waiting", 1, 0, 60.0, true},
      {"cut by the line, files waiting, key off", 0, 0, 60.0, false},
      {"cut by the line, files waiting, key off, their pause over", 0, 0, 0.0, true},
      {"only files waiting, their pause not over", 1, 1, 60.0, false},
      {"only files waiting, their pause not over, key off", 0, 1, 60.0, false},
      {"only files waiting, their pause just over", 1, 1, 0.0, true},
      {"only files waiting, their pause just over, key off", 0, 1, 0.0, true},
      {"only files waiting, their pause long over", 1, 1, -3600.0, true},
      {"only files waiting, their pause long over, key off", 0, 1, -3600.0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    altuscom_clear_requests(dl, 1, 1);
    dl->dialout_if_getevents_incomplete = c.key;
    dl->getevents_status = GETEVENTS_INCOMPLETE;
    dl->save_wait = c.save_wait;
    // saving_files is on in every row. save_retry_at is relative to the fixture clock, so due_in 0
    // already counts as the pause being over.
    dl->saving_files = 1;
    dl->save_retry_at = clock.t + c.due_in;
    int busy = 0;
    altuscom_datalogger_pass(altus, dl, &busy);
    EXPECT_EQ(queued().size(), c.posts ? 1u : 0u);
  }
}

// Because busy is carried across passes, the message repeats every 301 passes. Over 603 passes
// that gives passes 0, 301 and 602, three in all.
TEST_F(AltusLinks, AllModemsBusyIsLoggedOnceEvery301Passes) {
  dl->auto_getevents = 1;
  dl->alarm = 1;  // a getevents request is queued on the first pass
  // Drains earlier log lines so the first pass's count starts clean.
  texts();
  int busy = 0;
  int logged = 0;
  for (int pass = 0; pass < 603; pass++) {
    altuscom_datalogger_pass(altus, dl, &busy);
    int n = count(texts(), "all modems busy");
    if (n) {
      EXPECT_TRUE(pass == 0 || pass == 301 || pass == 602) << pass;
      logged += n;
    }
  }
  EXPECT_EQ(logged, 3);
}

// c comes first in the table but has dialout 0. Of a and b, only a is woken, and busy drops from 7
// to 0.
TEST_F(AltusLinks, OnlyTheFirstFreeLinkIsWokenAndNoneWhileALinkServesIt) {
  Modem *a = link("a", 1), *b = link("b", 1), *c = link("c", 0);
  pushtbl(dl->dialout_modems, c);  // may not dial out: skipped
  pushtbl(dl->dialout_modems, a);
  pushtbl(dl->dialout_modems, b);
  dl->auto_stream = 1;
  int busy = 7;
  altuscom_datalogger_pass(altus, dl, &busy);
  EXPECT_EQ((int)a->interrupt, 1);
  EXPECT_EQ((int)b->interrupt, 0);
  EXPECT_EQ((int)c->interrupt, 0);
  EXPECT_EQ(busy, 0);

  a->interrupt = 0;
  // With b already serving dl, neither link is woken, not even a.
  b->connected_dl = dl;  // b already dials this datalogger
  altuscom_datalogger_pass(altus, dl, &busy);
  EXPECT_EQ((int)a->interrupt, 0);
  EXPECT_EQ((int)b->interrupt, 0);
  b->connected_dl = nullptr;

  // A connected datalogger wakes no link.
  dl->connected_modem = a;  // connected: nothing to wake
  altuscom_datalogger_pass(altus, dl, &busy);
  EXPECT_EQ((int)a->interrupt, 0);
}

// Each known model maps to a letter plus the serial. Matching is case-sensitive: "makalu" fails,
// and a failed call leaves the tag empty.
TEST_F(AltusLinks, SerialTags) {
  struct Case {
    const char *model;
    int serial;
    int rc;
    const char *tag;
  } cases[] = {{"Makalu", 77, 0, "L77"}, {"Etna", 1234, 0, "E1234"}, {"ROCK", 5, 0, "R5"},
               {"K2", 9, 0, "K9"},       {"MtWhitney", 1, 0, "W1"},  {"Everest", 2, 0, "V2"},
               {"makalu", 77, -1, ""},   {"Nanga", 1, -1, ""}};
  for (const Case &c : cases) {
    char tag[32] = "";
    EXPECT_EQ(make_dlserial(modem, c.model, c.serial, tag), c.rc) << c.model;
    EXPECT_STREQ(tag, c.tag) << c.model;
  }
  // The unknown-model complaint is held back: it reaches the log only at the next
  // altuscom_log_complain call.
  EXPECT_EQ(count(texts(), "make_dlserial: Unrecognized model 'Nanga'."), 0);  // registered
  altuscom_log_complain(nullptr, nullptr, 1, 0, "next\n");
  EXPECT_EQ(count(texts(), "make_dlserial: Unrecognized model 'Nanga'."), 1);
}

// The byte counters carry at 1000000000: 999999990 + 20 leaves 10 with gig 4→5. Kind 1 counts
// writes: 2000000000 leaves 0 and carries twice, so gig becomes 2. Kind 3 changes neither counter.
TEST_F(AltusLinks, DataRateCarriesIntoTheGigCounter) {
  modem->nbread = 999999990;
  modem->nbread_gig = 4;
  datarate_callback(modem, 2, 20);
  EXPECT_EQ(modem->nbread, 10u);
  EXPECT_EQ(modem->nbread_gig, 5u);
  datarate_callback(modem, 1, 2000000000);  // more than one carry at once
  EXPECT_EQ(modem->nbwrite, 0u);
  EXPECT_EQ(modem->nbwrite_gig, 2u);
  datarate_callback(modem, 3, 50);
  EXPECT_EQ(modem->nbread, 10u);
  EXPECT_EQ(modem->nbwrite, 0u);
}

// Kind 3 hides acquisition CAUTION lines, and an EVENT line also raises the alarm. Kind 6 gets the
// "kes: tty1dlA:" prefix with the trailing newline dropped. Kinds 7 and 8 count size and checksum
// errors silently. Kinds 5 and 9 do nothing.
TEST_F(AltusLinks, LogCallbackKinds) {
  struct Case {
    int kind;
    const char *text;
    const char *logged;  // none: nothing logged
    int alarm, size_err, sum_err;
  } cases[] = {
      {1, "AT", "MODEM ECHO: AT", 0, 0, 0},
      {2, "ATZ", "MODEM WRITE: ATZ", 0, 0, 0},
      {3, "CAUTION: Acquisition is ON now", nullptr, 0, 0, 0},
      {3, "battery low", "Altus LOG: battery low", 0, 0, 0},
      {3, "EVENT 12 recorded", "Altus LOG: EVENT 12 recorded", 1, 0, 0},
      {4, "trigger", "Altus ALARM: trigger", 1, 0, 0},
      // Console lines and packet dumps reach the ring's log unchanged, with the prefix.
      {6, "Altus CTRL: Setting to blockmode...",
       "kes: tty1dlA: Altus CTRL: Setting to blockmode...", 0, 0, 0},
      {6, "DEBUGD:       seqNo: 0x05\n", "kes: tty1dlA: DEBUGD:       seqNo: 0x05", 0, 0, 0},
      {7, "x", nullptr, 0, 1, 0},
      {8, "x", nullptr, 0, 0, 1},
      {5, "x", nullptr, 0, 0, 0},
      {9, "x", nullptr, 0, 0, 0},
  };
  for (const Case &c : cases) {
    dl->alarm = 0;
    dl->dataerrors_size = dl->dataerrors_chksum = 0;
    texts();
    // Captures the error log, so the test can show that no kind writes there.
    ElogCapture stderr_lines;
    EXPECT_EQ(log_callback(modem, dl, c.text, c.kind), 0);
    std::vector<std::string> lines = texts();
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stderr_lines.text(), "") << "nothing of it on the error log";
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
    EXPECT_EQ((int)dl->alarm, c.alarm);
    EXPECT_EQ(dl->dataerrors_size, c.size_err);
    EXPECT_EQ(dl->dataerrors_chksum, c.sum_err);
  }
  // Without a datalogger the datalogger actions do nothing.
  EXPECT_EQ(log_callback(modem, nullptr, "EVENT 1", 3), 0);
  EXPECT_EQ(log_callback(modem, nullptr, "x", 7), 0);
}

// Halt returns 3 before anything else and leaves interrupt set. An interrupt returns 3 only in
// phase 1, but it is cleared in either phase.
TEST_F(AltusLinks, IdleCallbackPhases) {
  struct Case {
    int halt, interrupt, phase, rc, left;
  } cases[] = {
      {0, 1, 1, 3, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 0, 0},
      {1, 0, 0, 3, 0}, {1, 1, 0, 3, 1},  // halt answers first and leaves the flag alone
  };
  for (const Case &c : cases) {
    kessaro_halt = c.halt;
    modem->interrupt = c.interrupt;
    EXPECT_EQ(idle_callback(modem, c.phase), c.rc);
    EXPECT_EQ((int)modem->interrupt, c.left);
  }
  // kessaro_halt is global, so it is reset to keep it from leaking into later tests.
  kessaro_halt = 0;
}

TEST_F(AltusLinks, ConnectionLocksAreReleasedOnlyByTheirHolder) {
  EXPECT_EQ(lock_datalogger_connection(dl, "t", 1), 0);
  EXPECT_TRUE(datalogger_connection_held(dl));
  int busy = -1;
  // The other thread fails to take the held lock. Its unlock with a different label leaves the
  // lock with "t".
  std::thread other([&] {
    busy = lock_datalogger_connection(dl, "other", 1);
    unlock_datalogger_connection(dl, "other");  // not its lock: nothing happens
  });
  other.join();
  EXPECT_EQ(busy, 16);
  EXPECT_TRUE(datalogger_connection_held(dl));
  EXPECT_EQ(unlock_datalogger_connection(dl, "t"), 0);
  EXPECT_EQ(unlock_datalogger_connection(dl, "t"), 0);  // a second release does nothing
  EXPECT_FALSE(datalogger_connection_held(dl));
  // A null modem is accepted and returns 0.
  EXPECT_EQ(lock_modem_connection(modem, nullptr, 0), 0);
  EXPECT_EQ(lock_modem_connection(nullptr, nullptr, 0), 0);
  EXPECT_TRUE(modem_connection_held(modem));
  unlock_modem_connection(modem, nullptr);
  // try_lock succeeding shows the unlock really released the mutex.
  EXPECT_TRUE(modem->connection_mutex.try_lock());
  modem->connection_mutex.unlock();

  // The debug flags make lock and unlock log DEBUGCON lines. An unlock with a null label logs
  // without a label.
  debug_lock_datalogger = debug_unlock_datalogger = 1;
  texts();
  lock_datalogger_connection(dl, "lbl", 1);
  unlock_datalogger_connection(dl, nullptr);
  debug_lock_datalogger = debug_unlock_datalogger = 0;
  std::vector<std::string> lines = texts();
  EXPECT_EQ(count(lines, "DEBUGCON: lbl: Trying datalogger lock..."), 1);
  EXPECT_EQ(count(lines, "DEBUGCON: lbl: Got datalogger lock"), 1);
  EXPECT_EQ(count(lines, "DEBUGCON: Unlocking datalogger lock"), 1);
}

}  // namespace
