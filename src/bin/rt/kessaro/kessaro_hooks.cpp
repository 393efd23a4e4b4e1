// kessaro_hooks.cpp - the program's hook record for the Altus interface.
#include "kessaro_hooks.h"

#include "altuscom_hooks.h"
#include "kessaro.h"
#include "kessaro_cmdqueue.h"
#include "kessaro_cmdresp.h"
#include "kessaro_state.h"
#include "kessaro_threads.h"

namespace {

// Each adapter below turns the interface's context into the program record with kessaro_of, passes
// the call on and returns the callee's result.
int run_commands(AltuscomContext *ctx, AltusDatalogger *dl) {
  return process_commands(kessaro_of(ctx), dl);
}

int write_state(AltuscomContext *ctx) { return mybury(kessaro_of(ctx)); }

int stop_writer(AltuscomContext *ctx) { return altus_write_thread_stop(kessaro_of(ctx)); }

// A null context is ignored here and reads as not pending below, so both status hooks can be
// called before a context exists.
void report_status_now(AltuscomContext *ctx) {
  if (ctx != nullptr) kessaro_of(ctx)->status_report_now = 1;
}

int report_pending(AltuscomContext *ctx) {
  return ctx != nullptr && kessaro_of(ctx)->status_report_now != 0;
}

void answer(AltuscomContext *ctx, AltusDatalogger *dl, Pf *request, AltuscomAnswer what, int done,
            const char *text) {
  Kessaro *altus = kessaro_of(ctx);
  // The text goes in as the argument of a fixed "%s" format, so percent signs in it are printed as
  // they are; with no text, both format and text are null.
  const char *fmt = text != nullptr ? "%s" : nullptr;
  // A value of what outside these four cases sends no answer.
  switch (what) {
    case ALTUSCOM_ANSWER_PENDING:
      altus_cmd_pending(altus, dl, request, nullptr, fmt, text);
      break;
    case ALTUSCOM_ANSWER_DONE:
      altus_cmd_done(altus, dl, request, done, nullptr, fmt, text);
      break;
    case ALTUSCOM_ANSWER_DONE_RESPONSE:
      altus_cmd_done_response_string(altus, dl, request, done, fmt, text);
      break;
    case ALTUSCOM_ANSWER_ERROR:
      altus_cmd_error(altus, dl, request, done, fmt, text);
      break;
  }
}

}  // namespace

// The global record is set first, even when it is null, and a null record installs no hooks. The
// hooks record starts value-initialized, so any member not assigned below stays null.
void kessaro_install(Kessaro *altus) {
  kessaro_glbl = altus;
  if (altus == nullptr) {
    altuscom_install_hooks(nullptr);
    return;
  }
  AltuscomHooks hooks{};
  hooks.program = altus;
  hooks.run_commands = run_commands;
  hooks.write_state = write_state;
  hooks.report_status_now = report_status_now;
  hooks.report_pending = report_pending;
  hooks.stop_writer = stop_writer;
  hooks.post_request = post_command_queue;
  hooks.pop_request = pop_command_queue;
  hooks.peek_request = peek_command_queue;
  hooks.clear_requests = clear_command_queue;
  hooks.count_requests = number_command_queue;
  hooks.answer = answer;
  altuscom_install_hooks(&hooks);
}
