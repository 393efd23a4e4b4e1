// The remote-command callback called directly (no command service: answers go nowhere),
// checked by what it changes: program and datalogger fields, queued requests and the
// pending sequences.
#include "kessaro_cmd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "altuscomthread.h"
#include "base/arr.h"
#include "base/pf.h"
#include "base/tbl.h"
#include "kessaro_cmdqueue.h"
#include "kessaro_cmdresp.h"
#include "kessaro_pipeline.h"
#include "kessaro_program.h"
#include "kessaro_stop.h"

namespace {

// Fixture on top of KessaroPipeline that registers two dataloggers in the program's target array,
// dl under "dlA" and a second one under "dlB", both pointing back at altus, so a command matched
// against targets reaches both; TearDown undoes each step so no queued request or pending sequence
// outlives a test.
class AltusCallback : public KessaroPipeline {
 protected:
  void SetUp() override {
    KessaroPipeline::SetUp();
    // The pending-sequence array is made only when absent; TearDown frees it and sets it to
    // nullptr, so each test starts with an empty one.
    if (altus->pending_cmd_arr == nullptr) altus->pending_cmd_arr = newarr(nullptr);
    dl->connected_modem = nullptr;
    dl->userdata = altus;
    // TearDown removes entries by target_name, so each key given here must equal that datalogger's
    // target_name; second's is set to "dlB" just below.
    setarr(altus->dltargets_array, "dlA", dl);
    second = altusdatalogger_new();
    second->target_name = strdup("dlB");
    second->userdata = altus;
    setarr(altus->dltargets_array, "dlB", second);
  }
  // Queues are cleared while both dataloggers are still registered, second is freed only after its
  // entry is gone, and the base TearDown runs last.
  void TearDown() override {
    for (AltusDatalogger *d : {dl, second}) {
      clear_command_queue(d, 1, 1);
      delarr(altus->dltargets_array, d->target_name);
    }
    altusdatalogger_free(second);
    // Every pending entry is a Tbl and is freed with freetbl before the array itself goes.
    freearr(altus->pending_cmd_arr, [](void *t) { freetbl(static_cast<Tbl *>(t), nullptr); });
    altus->pending_cmd_arr = nullptr;
    KessaroPipeline::TearDown();
  }
  // Builds one request as parameter-file text with the command, a fixed user and host and the
  // given sequence, hands it to the callback with the text as the command line, and frees it
  // afterwards; a compile failure ends only this helper, not the test.
  void command(const std::string &text, const std::string &seq = "s1") {
    Pf *req = nullptr;
    std::string pf = "command " + text + "\nusername op\nhostname h\nsequence " + seq + "\n";
    ASSERT_EQ(pfcompile(pf.c_str(), &req), 0);
    kessaro::cmdthread_callback(nullptr, altus, 2, text.c_str(), req);
    pffree(req);
  }
  // Returns the value of key from each request on d's queue, in queue order; "string" reads the
  // payload that ping and mcmd carry.
  std::vector<std::string> queued(AltusDatalogger *d, const char *key = "command") {
    return altuscom_test_queued(d, key);
  }
  AltusDatalogger *second = nullptr;
};

// Every text is missing arguments, has too many, names an unknown key or is an unknown word; each
// gets its own sequence r0, r1 and so on, so no refusal could come from a sequence still pending
// from the case before.
TEST_F(AltusCallback, RefusalsTouchNoDatalogger) {
  const char *refused[] = {
      "set",           "set debug_data",  "set nokey 1", "ping",          "mcmd",      "setparams",
      "setparams a b", "delfile",         "delfile a b", "deltree a b c", "dir",       "dir a b",
      "dirtree a b",   "evtinfotree a b", "erase",       "erase a b",     "frobnicate"};
  int n = 0;
  for (const char *text : refused) {
    command(text, "r" + std::to_string(n++));
    // maxtbl counts the texts on dl's queue, which must stay at zero for every case.
    EXPECT_EQ(maxtbl(dl->commands), 0) << text;
    EXPECT_EQ(cntarr(altus->pending_cmd_arr), 0) << text;
  }
}

// Worked table: 0.5 is raised to 1.0, -3 and "abc" both end at 0, 30 is kept; for log_poc, -2 is
// raised to 0 and 4 is kept.
TEST_F(AltusCallback, ProgramKeysOfSet) {
  struct Case {
    const char *text;
    double interval;
  } cases[] = {{"set status_interval 0.5", 1.0},
               {"set status_interval -3", 0.0},
               {"set status_interval 30", 30.0},
               {"set status_interval abc", 0.0}};
  for (const Case &c : cases) {
    // Cleared before each case, so the check of 1 below proves this very command asked for a
    // status report.
    altus->status_report_now = 0;
    command(c.text);
    EXPECT_EQ(altus->status_interval.load(), c.interval) << c.text;
    EXPECT_EQ((int)altus->status_report_now, 1);
  }
  command("set log_poc -2");
  EXPECT_EQ((int)altus->log_poc, 0);
  command("set log_poc 4");
  EXPECT_EQ((int)altus->log_poc, 4);
  // Program keys leave no sequence pending for any datalogger.
  EXPECT_EQ(cntarr(altus->pending_cmd_arr), 0);
}

// Every number "set" takes refuses NaN, infinities, numbers too large for it and values
// outside its range: nothing changes, no datalogger is touched, and the refusal says why.
TEST_F(AltusCallback, SetNumbersRefuseNanInfinityAndOutOfRange) {
  // Each key with a text outside its range and a getter reading the field it sets, on altus or on
  // dl.
  struct Key {
    const char *key;
    const char *out_of_range;
    std::function<double()> value;
  } keys[] = {
      {"status_interval", "1e9", [&] { return altus->status_interval.load(); }},
      {"log_poc", "2147483648", [&] { return (double)altus->log_poc; }},
      {"debug_data", "2147483648", [&] { return (double)dl->debug_data; }},
      {"debug_serial", "-2147483649", [&] { return (double)dl->debug_serial; }},
      {"debug_data_timeout", "-1", [&] { return dl->debug_data_timeout.load(); }},
      {"debug_serial_timeout", "1e9", [&] { return dl->debug_serial_timeout.load(); }},
      {"log_data_errors", "2147483648", [&] { return (double)dl->log_data_errors; }},
      {"v_strseq_timeout", "-0.5", [&] { return dl->v_strseq_timeout.load(); }},
      {"request_params_interval", "-1e9", [&] { return dl->request_params_interval.load(); }},
  };
  int n = 0;
  for (const Key &k : keys) {
    // Five texts per key: NaN, both infinities, 1e999 which overflows a double, and the key's own
    // out-of-range text; nine keys give 45 commands.
    for (const char *bad : {"nan", "inf", "-inf", "1e999", k.out_of_range}) {
      SCOPED_TRACE(std::string(k.key) + " " + bad);
      const double before = k.value();
      texts();  // what came before
      // Sequences n0, n1 and so on differ for each command, so none is refused for a sequence in
      // use.
      command(std::string("set ") + k.key + " " + bad, "n" + std::to_string(n++));
      EXPECT_EQ(k.value(), before);
      EXPECT_EQ(cntarr(altus->pending_cmd_arr), 0);
      bool said = false;
      for (const auto &l : texts()) {
        // The refusal names the key twice and quotes the text exactly as sent.
        said |= l.find(std::string("Refusing set ") + k.key + ": key '" + k.key + "': '" + bad +
                       "'") != std::string::npos;
      }
      EXPECT_TRUE(said);
    }
  }
  // A value in range still applies.
  command("set debug_serial_timeout 30", "ok");
  EXPECT_EQ(dl->debug_serial_timeout.load(), 30.0);
}

// "set" applies the number it checked, however it was written; an integer key refuses a
// fraction; the clamps work on the checked number.
TEST_F(AltusCallback, SetAppliesTheNumberItChecked) {
  // applied is what the field must hold after the case; for a refused case it is the value an
  // earlier case left.
  struct Case {
    const char *key;
    const char *text;
    std::function<double()> value;
    double applied;       // what the key holds afterwards
    const char *refusal;  // the reason given, none when it applies
  } cases[] = {
      {"log_poc", "0x10", [&] { return (double)altus->log_poc; }, 16, nullptr},
      {"log_poc", "-0x3", [&] { return (double)altus->log_poc; }, 0, nullptr},  // below 0: 0
      {"debug_data", "0x2", [&] { return (double)second->debug_data; }, 2, nullptr},
      {"debug_serial", "-0x1", [&] { return (double)dl->debug_serial; }, -1, nullptr},
      {"log_data_errors", "0x1", [&] { return (double)dl->log_data_errors; }, 1, nullptr},
      {"debug_data", "8.5", [&] { return (double)dl->debug_data; }, 2, "is not an integer"},
      {"debug_data", "8.64e4", [&] { return (double)dl->debug_data; }, 2, "is not an integer"},
      {"status_interval", "1.5e1", [&] { return altus->status_interval.load(); }, 15, nullptr},
      {"debug_data_timeout", "6e2", [&] { return dl->debug_data_timeout.load(); }, 600, nullptr},
      {"request_params_interval", "2.5e-1", [&] { return dl->request_params_interval.load(); }, 1.0,
       nullptr},  // below a second: one second
      {"log_data_errors", "words", [&] { return (double)dl->log_data_errors; }, 0, nullptr},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.text);
    texts();  // what came before
    command(std::string("set ") + c.key + " " + c.text, "v" + std::to_string(n++));
    // Worked case: "set debug_data 0x2" gives 2 to both dlA and dlB, so the refused "8.5" and
    // "8.64e4" leave dl->debug_data at 2; "words" for log_data_errors applies as 0 with no
    // refusal, after "0x1" had made it 1.
    EXPECT_EQ(c.value(), c.applied);
    bool refused = false;
    // For an applied case the reason is empty, so the search for the quoted text followed by a
    // space must find nothing.
    for (const auto &l : texts())
      refused |= l.find(std::string("Refusing set ") + c.key + ": key '" + c.key + "': '" + c.text +
                        "' " + (c.refusal ? c.refusal : "")) != std::string::npos;
    EXPECT_EQ(refused, c.refusal != nullptr);
  }
}

TEST_F(AltusCallback, DataloggerKeysOfSetApplyToEveryMatch) {
  // The "Setting" line reports dl's timeout in %f form, so 600.0 appears as 600.000000.
  dl->debug_data_timeout = 600.0;
  command("set debug_data 1", "a");
  EXPECT_EQ((int)dl->debug_data, 1);
  EXPECT_EQ((int)second->debug_data, 1);
  bool seen = false;
  for (const auto &l : texts())
    seen |= l.find("Setting debug_data to 1 for 600.000000 seconds") != std::string::npos;
  EXPECT_TRUE(seen);
  command("set request_params_interval 0.2", "b");
  // 0.2 s is raised to the one-second floor.
  EXPECT_EQ(dl->request_params_interval.load(), 1.0);
  command("set v_strseq yes", "c");
  EXPECT_EQ((int)second->v_strseq, 1);

  // clear_command_queue false keeps the internal requests.
  Pf *internal = nullptr;
  // An internal request for dlA; the "status" posted next comes through the callback as an
  // external one, so the queue holds two.
  pfcompile("command strstart\ndatalogger_target dlA\n", &internal);
  post_command_queue(dl, internal, 1);
  pffree(internal);
  command("status", "d");
  EXPECT_EQ(queued(dl).size(), 2u);
  command("set clear_command_queue no", "e");
  // Only the external "status" is dropped.
  EXPECT_EQ(queued(dl), std::vector<std::string>{"strstart"});
}

TEST_F(AltusCallback, PostsMatchedDataloggersAndRefusesASequenceInUse) {
  // ping's text after the word is queued as its string on both dataloggers, and sequence p1 then
  // waits on both.
  command("ping hello there", "p1");
  EXPECT_EQ(queued(dl, "string"), std::vector<std::string>{"hello there"});
  EXPECT_EQ(queued(second, "string"), std::vector<std::string>{"hello there"});
  EXPECT_EQ(pending_cmd_list(altus, "p1").size(), 2u);
  // p1 is still pending, so this second request with the same sequence is refused and dl's queue
  // keeps only the ping.
  command("status", "p1");  // still pending
  EXPECT_EQ(queued(dl).size(), 1u);

  std::string words;
  // i + 10 runs from 10 to 89, always two digits, so the 80 words make 560 characters in all.
  for (int i = 0; i < 80; i++) words += " word" + std::to_string(i + 10);  // 7 characters each
  command("mcmd" + words, "p2");
  std::string joined = queued(dl, "string").back();
  EXPECT_LE(joined.size(), 511u);
  // Joined with single spaces, k words take 7k - 1 characters, so 73 words give 510 and a 74th
  // would pass 511; the bounds accept any cut within one word of the limit.
  EXPECT_GT(joined.size(), 511u - 7u);
  // The leading space before the first word is not kept.
  EXPECT_EQ(joined.substr(0, 6), "word10");

  // reboot sets dl's reboot field and is queued after the earlier requests.
  command("reboot", "p3");
  EXPECT_EQ(dl->reboot, 1);
  EXPECT_EQ(queued(dl).back(), "reboot");
}

// A termination signal's shutdown is simulated by claiming first; quit must then neither halt nor
// log, and the claim stays taken.
TEST_F(AltusCallback, QuitDuringAnotherShutdownStartsNoSecond) {
  // Reset on entry and again on exit, so no other test sees a held claim.
  kessaro_shutdown_reset();
  ASSERT_EQ(kessaro_shutdown_claim(), 1);  // a termination signal came first
  command("quit", "q1");
  EXPECT_EQ(kessaro_halt.load(), 0);
  for (const auto &l : texts())
    EXPECT_EQ(l.find("Shutting down due to command."), std::string::npos);
  // A further claim still fails, so the first one is held after quit.
  EXPECT_EQ(kessaro_shutdown_claim(), 0);
  kessaro_shutdown_reset();
}

}  // namespace
