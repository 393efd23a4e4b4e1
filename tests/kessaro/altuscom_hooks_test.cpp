// Tests of the interface's hook record: which program record a link or datalogger
// reaches, what the interface hands to the installed hooks, and that missing hooks do
// nothing.
#include "altuscom_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "altuscom_context.h"

namespace {

// What the test hooks saw.
struct Seen {
  std::vector<std::string> calls;
  AltuscomContext *altus = nullptr;
  AltuscomAnswer what = ALTUSCOM_ANSWER_PENDING;
  int done = -1;
  bool has_text = false;
  std::string text;
};
// Captureless lambdas cannot hold state, so the hooks record into this global; each Installed
// resets it.
Seen g_seen;

// Each hook answers with its own value (2, -1, 7), so a caller returning it shows the hook's
// result was passed through unchanged.
AltuscomHooks test_hooks(AltuscomContext *program) {
  AltuscomHooks h{};
  h.program = program;
  h.run_commands = [](AltuscomContext *, AltusDatalogger *) {
    // The comma operator records the call, then yields 2 as the hook's result.
    return g_seen.calls.push_back("run"), 2;
  };
  h.write_state = [](AltuscomContext *) { return g_seen.calls.push_back("state"), -1; };
  h.report_status_now = [](AltuscomContext *) { g_seen.calls.push_back("report"); };
  // A nonzero try flag is recorded as "count try", so the test can check the flag arrives
  // unchanged.
  h.count_requests = [](AltusDatalogger *, int try_) {
    return g_seen.calls.push_back(try_ ? "count try" : "count"), 7;
  };
  h.answer = [](AltuscomContext *altus, AltusDatalogger *, Pf *, AltuscomAnswer what, int done,
                const char *text) {
    g_seen.calls.push_back("answer");
    g_seen.altus = altus;
    g_seen.what = what;
    g_seen.done = done;
    // Kept apart from text so that a null text can be told from an empty string.
    g_seen.has_text = text != nullptr;
    g_seen.text = text != nullptr ? text : "";
  };
  return h;
}

// Clears what earlier hooks saw before installing, and installs nothing on destruction, so no
// hooks outlive the test that set them.
struct Installed {
  explicit Installed(const AltuscomHooks *h) {
    g_seen = Seen{};
    altuscom_install_hooks(h);
  }
  ~Installed() { altuscom_install_hooks(nullptr); }
};

TEST(AltuscomHooks, ProgramRecordIsTheUserdataElseTheInstalledOne) {
  AltuscomContext own{}, installed{};
  // The userdata record wins over the installed one; with neither, the result is null.
  struct Case {
    bool userdata, install;
    AltuscomContext *want;
  } cases[] = {
      {true, true, &own},
      {true, false, &own},
      {false, true, &installed},
      {false, false, nullptr},
  };
  for (const Case &c : cases) {
    // Labels each case by its two flags, e.g. "10" for userdata without installed hooks.
    SCOPED_TRACE(std::to_string(c.userdata) + std::to_string(c.install));
    AltuscomHooks h = test_hooks(&installed);
    // A null record installs no hooks at all.
    Installed in(c.install ? &h : nullptr);
    EXPECT_EQ(altuscom_program(c.userdata ? &own : nullptr), c.want);
  }
}

TEST(AltuscomHooks, CallsReachTheInstalledHooksWithTheirResults) {
  AltuscomContext program{};
  AltuscomHooks h = test_hooks(&program);
  Installed in(&h);
  EXPECT_EQ(altuscom_run_commands(&program, nullptr), 2);
  EXPECT_EQ(altuscom_write_state(&program), -1);
  altuscom_report_status_now(&program);
  EXPECT_EQ(altuscom_count_requests(nullptr, 1), 7);
  // Only the count carries a flag, so the last entry shows the try value of 1 came through.
  EXPECT_EQ(g_seen.calls, (std::vector<std::string>{"run", "state", "report", "count try"}));
}

TEST(AltuscomHooks, AnswersAreFormattedOrCarryNoText) {
  AltuscomContext program{};
  AltuscomHooks h = test_hooks(&program);
  Installed in(&h);
  // Only a non-null token is needed; the hooks never dereference it.
  Pf *request = reinterpret_cast<Pf *>(&program);  // never read by the hooks
  altuscom_answer(&program, nullptr, request, ALTUSCOM_ANSWER_DONE_RESPONSE, 1, "%d files in %s", 3,
                  "A:\\");
  EXPECT_EQ(g_seen.what, ALTUSCOM_ANSWER_DONE_RESPONSE);
  EXPECT_EQ(g_seen.done, 1);
  EXPECT_TRUE(g_seen.has_text);
  EXPECT_EQ(g_seen.text, "3 files in A:\\");
  // A text longer than any buffer arrives whole: the program cuts it to its answer's size.
  std::string big(5000, 'x');
  // 5000 characters reach the hook uncut.
  altuscom_answer(&program, nullptr, request, ALTUSCOM_ANSWER_ERROR, 0, "%s", big.c_str());
  EXPECT_EQ(g_seen.text, big);
  // A null format reaches the hook as a null text.
  altuscom_answer(&program, nullptr, request, ALTUSCOM_ANSWER_DONE, 0, nullptr);
  EXPECT_EQ(g_seen.what, ALTUSCOM_ANSWER_DONE);
  EXPECT_FALSE(g_seen.has_text);
}

TEST(AltuscomHooks, ProgressGoesToTheDataloggersProgramCutTo1023Characters) {
  AltuscomContext installed{}, own{};
  AltuscomHooks h = test_hooks(&installed);
  Installed in(&h);
  AltusDatalogger *dl = altusdatalogger_new();
  // The datalogger's own program, not the installed one, must receive the progress answer.
  dl->userdata = &own;
  Pf *request = reinterpret_cast<Pf *>(&own);
  std::string big(3000, 'y');
  altuscom_progress(dl, request, "%s!", big.c_str());
  EXPECT_EQ(g_seen.altus, &own);
  EXPECT_EQ(g_seen.what, ALTUSCOM_ANSWER_PENDING);
  // The 3001-character text of 3000 'y' and '!' is cut to 1023, so the '!' never arrives.
  EXPECT_EQ(g_seen.text, std::string(1023, 'y'));
  // Without a datalogger or a request nothing is answered.
  g_seen.calls.clear();
  altuscom_progress(nullptr, request, "x");
  altuscom_progress(dl, nullptr, "x");
  EXPECT_TRUE(g_seen.calls.empty());
  altusdatalogger_free(dl);
}

// With no hooks, every call that returns a value returns 0, and every request out-parameter comes
// back null.
TEST(AltuscomHooks, MissingHooksDoNothing) {
  Installed in(nullptr);
  AltuscomContext program{};
  Pf *request = reinterpret_cast<Pf *>(&program);
  EXPECT_EQ(altuscom_run_commands(&program, nullptr), 0);
  EXPECT_EQ(altuscom_write_state(&program), 0);
  EXPECT_EQ(altuscom_stop_writer(&program), 0);
  EXPECT_EQ(altuscom_report_pending(&program), 0);
  EXPECT_EQ(altuscom_post_request(nullptr, request, 1), 0);
  EXPECT_EQ(altuscom_pop_request(nullptr, &request), 0);
  EXPECT_EQ(request, nullptr);
  // Made non-null again so that peek's clearing of it is visible.
  request = reinterpret_cast<Pf *>(&program);
  EXPECT_EQ(altuscom_peek_request(nullptr, &request), 0);
  EXPECT_EQ(request, nullptr);
  EXPECT_EQ(altuscom_clear_requests(nullptr, 1, 1), 0);
  EXPECT_EQ(altuscom_count_requests(nullptr, 0), 0);
  altuscom_report_status_now(&program);
  // Calls without a result must simply return when no hook is installed.
  altuscom_answer(&program, nullptr, nullptr, ALTUSCOM_ANSWER_ERROR, 0, "x");
}

}  // namespace
