// altuscom_hooks.cpp - the installed hook record and the calls through it.
#include "altuscom_hooks.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "altuscom_context.h"
#include "base/textutil.h"

namespace {

// The installed hook record, value-initialized until altuscom_install_hooks copies one in; each
// wrapper below checks its hook before calling.
AltuscomHooks g_hooks{};

}  // namespace

void altuscom_install_hooks(const AltuscomHooks *hooks) {
  // The record is copied, so the caller's struct need not outlive the call; a null pointer resets
  // it to a value-initialized record.
  g_hooks = hooks != nullptr ? *hooks : AltuscomHooks{};
}

const AltuscomHooks &altuscom_hooks(void) { return g_hooks; }

AltuscomContext *altuscom_program(void *userdata) {
  // A non-null userdata is taken as the context; otherwise the context comes from the installed
  // record's program field.
  return userdata != nullptr ? static_cast<AltuscomContext *>(userdata) : g_hooks.program;
}

int altuscom_run_commands(AltuscomContext *altus, AltusDatalogger *dl) {
  // With no run_commands hook this returns 0, the same value a hook could return for success.
  return g_hooks.run_commands != nullptr ? g_hooks.run_commands(altus, dl) : 0;
}

int altuscom_write_state(AltuscomContext *altus) {
  return g_hooks.write_state != nullptr ? g_hooks.write_state(altus) : 0;
}

void altuscom_report_status_now(AltuscomContext *altus) {
  if (g_hooks.report_status_now != nullptr) g_hooks.report_status_now(altus);
}

int altuscom_report_pending(AltuscomContext *altus) {
  return g_hooks.report_pending != nullptr ? g_hooks.report_pending(altus) : 0;
}

int altuscom_stop_writer(AltuscomContext *altus) {
  return g_hooks.stop_writer != nullptr ? g_hooks.stop_writer(altus) : 0;
}

int altuscom_post_request(AltusDatalogger *dl, Pf *request, int internal) {
  return g_hooks.post_request != nullptr ? g_hooks.post_request(dl, request, internal) : 0;
}

int altuscom_pop_request(AltusDatalogger *dl, Pf **request) {
  if (g_hooks.pop_request != nullptr) return g_hooks.pop_request(dl, request);
  *request = nullptr;
  return 0;
}

int altuscom_peek_request(AltusDatalogger *dl, Pf **request) {
  if (g_hooks.peek_request != nullptr) return g_hooks.peek_request(dl, request);
  *request = nullptr;
  return 0;
}

int altuscom_clear_requests(AltusDatalogger *dl, int external, int internal) {
  return g_hooks.clear_requests != nullptr ? g_hooks.clear_requests(dl, external, internal) : 0;
}

int altuscom_count_requests(AltusDatalogger *dl, int try_) {
  return g_hooks.count_requests != nullptr ? g_hooks.count_requests(dl, try_) : 0;
}

void altuscom_answer(AltuscomContext *altus, AltusDatalogger *dl, Pf *request, AltuscomAnswer what,
                     int done, const char *fmt, ...) {
  if (g_hooks.answer == nullptr) return;
  // A null format passes a null text to the hook instead of formatting anything.
  if (fmt == nullptr) {
    g_hooks.answer(altus, dl, request, what, done, nullptr);
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  std::string text = string_vprintf(fmt, ap);
  va_end(ap);
  g_hooks.answer(altus, dl, request, what, done, text.c_str());
}

void altuscom_progress(AltusDatalogger *dl, Pf *request, const char *fmt, ...) {
  // Progress is dropped silently when there is no datalogger, no request or no answer hook.
  if (dl == nullptr || request == nullptr || g_hooks.answer == nullptr) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf cuts longer text to 1023 characters plus the terminator.
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // The context comes from the datalogger's userdata, and the message goes out as pending with
  // done 0.
  g_hooks.answer(static_cast<AltuscomContext *>(dl->userdata), dl, request, ALTUSCOM_ANSWER_PENDING,
                 0, text);
}
