// altuscomsubs_console.cpp - the Altus console dialogue and the console exchanges of
// remote commands.
#include "altuscomsubs_console.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "altuscom_context.h"
#include "altuscom_hooks.h"
#include "altuscomsubs_getblock.h"
#include "altuscomsubs_log.h"
#include "altuscomsubs_stream.h"
#include "altuscomthread.h"
#include "base/elog.h"
#include "support/stdtime.h"

namespace {

// The prompt every monitor-mode wait and every console command waits for: carriage return, line
// feed, star, blank. Both the recognition wait and the version and command reads end on it.
const char kPrompt[] = "\r\n* ";
// The line the console prints once "blockmode" was accepted; the C++ escapes put three backslashes
// into the text.
const char kBlockLine[] = "Type '\\\\\\' <CR> to enter monitor mode\r\n";

// Plain casts of the untyped link and datalogger pointers the public operations take; nothing is
// checked, so a null stays null.
Modem *M(void *p) { return static_cast<Modem *>(p); }
AltusDatalogger *D(void *p) { return static_cast<AltusDatalogger *>(p); }

// Restores fields of the SerialBuf when the scope ends.
struct KeepRverbose {
  SerialBuf *b;
  int rverbose;
  // The value is taken at construction and written back by the destructor, so every early return
  // restores the verbosity as well.
  explicit KeepRverbose(SerialBuf *buf) : b(buf), rverbose(buf->rverbose) {}
  ~KeepRverbose() { b->rverbose = rverbose; }
};
struct KeepTimeout {
  SerialBuf *b;
  int timeout, tries;
  // restore() lets open_block put timeout and tries back between its recycles, while the
  // destructor still restores them at its return.
  explicit KeepTimeout(SerialBuf *buf) : b(buf), timeout(buf->timeout), tries(buf->tries) {}
  void restore() {
    b->timeout = timeout;
    b->tries = tries;
  }
  ~KeepTimeout() { restore(); }
};

// The dialogue's own lines go to the link's log callback unchanged (kind 6).
void ctrl_line(SerialBuf *b, const std::string &text) {
  // Without a log callback the line is dropped.
  if (b->log_callback != nullptr)
    b->log_callback(b->userdata2, b->userdata3, text.c_str(), ALTUSLOG_KIND_LINE);
}

// Runs f holding the program record's status_mutex (the status thread reads the
// datalogger's connection mode and times under it); without a program record, bare.
template <class F>
void under_status_lock(F f) {
  AltuscomContext *k = altuscom_program(nullptr);
  if (k == nullptr) {
    f();
    return;
  }
  std::lock_guard<KessaroMutex> g(k->status_mutex);
  f();
}

void request_status_report() {
  // Without a program record no report is requested.
  if (AltuscomContext *k = altuscom_program(nullptr)) altuscom_report_status_now(k);
}

bool write_text(SerialBuf *b, std::string_view s) {
  // A short write counts as failure: writing 4 bytes and getting 3 back gives false.
  return serialbuf_write(b, s.data(), (int)s.size()) == (int)s.size();
}

// Null and "" both become none, so callers test a single pointer.
const char *text_or_none(const char *s) { return s != nullptr && s[0] != '\0' ? s : nullptr; }

// A pause of the dialogue; false when the link's idle callback ended it.
bool paused(SerialBuf *b, double seconds) {
  // Only the idle callback's stop counts here; other pause results, such as end of input, let the
  // dialogue go on.
  return serialbuf_pause(b, seconds) != SERIALBUF_STOPPED;
}

// What a pause or a clear of the opening tells it: 0 to go on, CONSOLE_STOPPED when the
// link's idle callback ended it, CONSOLE_NOTCONNECTED when the line was seen to have gone
// meanwhile (the caller hung up, or the modem lost the carrier), so that the opening ends
// at once rather than at its next write or after its tries.
int opening_result(int rc) {
  if (rc == SERIALBUF_STOPPED) return CONSOLE_STOPPED;
  if (rc == SERIALBUF_EOF || rc == SERIALBUF_NOCARRIER) return CONSOLE_NOTCONNECTED;
  return 0;
}
int opening_pause(SerialBuf *b, double seconds) {
  return opening_result(serialbuf_pause(b, seconds));
}
int opening_clear(SerialBuf *b) { return opening_result(serialbuf_clear(b)); }

// ---- version report ----

bool walk_char(char c) {
  // Characters the walk back from a software marker accepts as part of the model name; blanks and
  // dots are included so that "Mt. Whitney" stays whole.
  unsigned char u = (unsigned char)c;
  return isalpha(u) || isdigit(u) || c == ' ' || c == '.';
}
// Version numbers are digits and dots, such as "3.02".
bool digit_run_char(char c) { return isdigit((unsigned char)c) || c == '.'; }
// Dates also take commas, for a comma between day and year.
bool date_char(char c) {
  unsigned char u = (unsigned char)c;
  return isalpha(u) || isdigit(u) || c == ' ' || c == ',' || c == '.';
}

template <class P>
std::string_view run_from(std::string_view t, size_t pos, P ok) {
  // Longest run from pos whose characters all pass ok; empty when the first character fails or pos
  // is at the end.
  size_t end = pos;
  while (end < t.size() && ok(t[end])) end++;
  return t.substr(pos, end - pos);
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

template <size_t N>
void put_field(char (&field)[N], std::string_view v) {
  // Copies at most N-1 characters and always terminates: with a 32-byte field, a 40-character
  // value keeps its first 31.
  size_t n = v.size() < N - 1 ? v.size() : N - 1;
  memcpy(field, v.data(), n);
  field[n] = '\0';
}

// The model name and version run around a software marker at `pos`; returns the
// position just behind the version.
size_t model_and_version(std::string_view t, size_t pos, size_t marker_len, VerParams *vp) {
  // The walk stops at the first character that is neither letter, digit, blank nor dot, usually
  // the line break before the model name.
  size_t start = pos;
  while (start > 0 && walk_char(t[start - 1])) start--;
  std::string_view model = trim_blanks(t.substr(start, pos - start));
  // Cutting to the field size can leave a trailing blank, so the cut is trimmed again.
  put_field(vp->model, trim_blanks(model.substr(0, sizeof vp->model - 1)));
  // The marker ends in a blank, so the version run starts right after it: in "K2 Strong Motion
  // Software 3.02 ..." the model is "K2" and the version "3.02".
  std::string_view ver = run_from(t, pos + marker_len, digit_run_char);
  put_field(vp->codever, ver);
  return pos + marker_len + ver.size();
}

// "Last Revised: " at or behind `from`: the date, and the position behind it (npos when
// there is none).
size_t revised_date(std::string_view t, size_t from, VerParams *vp) {
  static constexpr std::string_view kRevised = "Last Revised: ";
  // Searching from `from` keeps the date behind the version; an earlier "Last Revised: " is not
  // taken.
  size_t d = t.find(kRevised, from);
  if (d == std::string_view::npos) return d;
  std::string_view date = run_from(t, d + kRevised.size(), date_char);
  put_field(vp->codedate, date);
  return d + kRevised.size() + date.size();
}

}  // namespace

int verparams_parse(const char *text, VerParams *vp) {
  // Everything is cleared first, so a text without a marker leaves all fields empty and both flags
  // at -1.
  memset(vp, 0, sizeof *vp);
  vp->isbeta = -1;
  vp->isrock = -1;
  if (text == nullptr) return -1;
  std::string_view t(text);
  static constexpr std::string_view kStrong = " Strong Motion Software ";
  static constexpr std::string_view kRock = " Digitizer Software ";
  // Strong motion is tried first; a text with both markers is read as a strong-motion report.
  size_t pos = t.find(kStrong);
  if (pos != std::string_view::npos) {
    vp->isrock = 0;
    size_t cur = model_and_version(t, pos, kStrong.size(), vp);
    size_t after_date = revised_date(t, cur, vp);
    // Without a date, the later searches start right behind the version.
    if (after_date != std::string_view::npos) cur = after_date;
    // Only the text behind the version and date is searched, and the flag becomes 1 or 0.
    vp->isbeta = t.find("THIS VERSION IS FOR BETA TESTING ONLY", cur) != std::string_view::npos;
    static constexpr std::string_view kSys = "System Block Version ";
    static constexpr std::string_view kBoot = "Boot Block Version ";
    size_t s = t.find(kSys, cur);
    if (s != std::string_view::npos) {
      std::string_view v = run_from(t, s + kSys.size(), digit_run_char);
      put_field(vp->sysblockver, v);
      // The boot-block search then starts behind the system-block version.
      cur = s + kSys.size() + v.size();
    }
    size_t b = t.find(kBoot, cur);
    if (b != std::string_view::npos)
      put_field(vp->bootblockver, run_from(t, b + kBoot.size(), digit_run_char));
    return 0;
  }
  pos = t.find(kRock);
  if (pos != std::string_view::npos) {
    vp->isrock = 1;
    size_t cur = model_and_version(t, pos, kRock.size(), vp);
    // A Rock report is beta on any "BETA" behind its version; its date is read, but the position
    // is not moved on past it.
    vp->isbeta = t.find("BETA", cur) != std::string_view::npos;
    revised_date(t, cur, vp);
    return 0;
  }
  return -1;
}

// The returned names are string literals with static lifetime; the caller must not free them.
const char *verparams_model(const char *name) {
  static const struct {
    const char *reported, *canonical;
  } kNames[] = {{"K2", "K2"},         {"Etna", "Etna"}, {"Everest", "Everest"},
                {"Makalu", "Makalu"}, {"ROCK", "ROCK"}, {"Mt. Whitney", "MtWhitney"}};
  if (name == nullptr) return nullptr;
  for (const auto &n : kNames)
    if (strcmp(name, n.reported) == 0) return n.canonical;
  return nullptr;
}

// ---- monitor mode ----

namespace {

// A pause or clear of the monitor-mode tries that did not end well: a line that has gone
// is told once, and ends the tries.
int line_gone(void *modem, AltusDatalogger *d, int r) {
  // Only a line that has gone is logged; CONSOLE_STOPPED passes up silently.
  if (r == CONSOLE_NOTCONNECTED)
    altuscom_log_complain(M(modem), d, 1, 0, "initiate_monitormode: line hung up.\n");
  return r;
}

}  // namespace

int initiate_monitormode(SerialBuf *handle, void *modem, void *dl, AltusComMode *mode,
                         const char *connect_listen_string, int *gotintomonitormode) {
  int got_local = 0;
  // A local flag lets the rest of the function write through the pointer without checking it.
  if (gotintomonitormode == nullptr) gotintomonitormode = &got_local;
  const char *cls = text_or_none(connect_listen_string);
  KeepRverbose keep(handle);
  AltusDatalogger *d = D(dl);

  ctrl_line(handle, "Altus CTRL: initiate monitormode...");
  // The caller's mode reads disconnected for the whole dialogue and becomes monitor only on
  // success, both under the status lock.
  if (mode != nullptr) under_status_lock([&] { *mode = ALTUS_COM_DISCONNECTED; });
  *gotintomonitormode = 0;

  // The code of the most recent prompt wait; it is returned when both passes fail.
  int last = 0;
  for (int pass = 1; pass <= 2; pass++) {
    bool first_attempt_prompt = false;
    for (int attempt = 1; attempt <= 3; attempt++) {
      // Each attempt starts by discarding pending input, so a prompt left over from earlier cannot
      // satisfy the wait.
      if (int r = opening_clear(handle); r != 0) return line_gone(modem, d, r);
      handle->rverbose = 4;
      // Five writes, each after a 1 s pause: i from 0 to 3 sends a backslash, i equal to 4 the
      // carriage return, so an attempt spends about 5 s before its wait.
      for (int i = 0; i <= 4; i++) {
        if (int r = opening_pause(handle, 1.0); r != 0) return line_gone(modem, d, r);
        const unsigned char c = i < 4 ? '\\' : '\r';
        if (serialbuf_write(handle, &c, 1) != 1) {
          altuscom_log_complain(M(modem), d, 1, 0,
                                "initiate_monitormode: serialbuf_write() error.\n");
          return -1;
        }
      }
      handle->rverbose = 3;
      int rc;
      if (cls != nullptr) {
        ctrl_line(handle, std::string("Altus CTRL: Looking for recognition strings '* ' and '") +
                              cls + "'");
        rc = serialbuf_read_until2(handle, kPrompt, cls);
      } else {
        ctrl_line(handle, "Altus CTRL: Looking for recognition string '* '");
        rc = serialbuf_read_until(handle, kPrompt);
      }
      last = rc;
      // Any prompt ends this pass's attempts, but the pass counts only when attempt 1 saw it: a
      // prompt first seen on attempt 2 breaks out with the pass failed, and the second pass
      // begins.
      if (rc == 0) {
        altuscom_caller_replied(M(modem));
        first_attempt_prompt = attempt == 1;
        break;
      }
      if (rc == SERIALBUF_STOPPED) return CONSOLE_STOPPED;
      if (rc == SERIALBUF_SECOND) return CONSOLE_DIALIN;
      if (rc == SERIALBUF_NOCARRIER) {
        altuscom_log_complain(M(modem), d, 1, 0, "initiate_monitormode: input offhook.\n");
        return CONSOLE_NOTCONNECTED;
      }
      // A time-out or end of input clears the error register and starts the next attempt.
      elog_clear_register(0);
    }
    if (first_attempt_prompt) {
      *gotintomonitormode = 1;
      ctrl_line(handle, "Altus CTRL: initiate monitormode successful");
      under_status_lock([&] {
        if (d != nullptr) {
          // lcom becomes monitor unless it already shows block mode or the hung mark; com_mode
          // always does.
          if (d->com_mode != ALTUS_COM_BLOCKMODE && d->lcom != ALTUS_COM_MONHANG)
            d->lcom = ALTUS_COM_MONITOR;
          d->com_mode = ALTUS_COM_MONITOR;
          // open_time and last_monitormode_time share one clock reading; a zero close_time marks
          // the connection as open.
          d->open_time = std_now();
          d->last_monitormode_time = d->open_time;
          d->close_time = 0.0;
        }
        if (mode != nullptr) *mode = ALTUS_COM_MONITOR;
      });
      // The final clear can still turn success into CONSOLE_NOTCONNECTED, with *gotintomonitormode
      // already 1.
      if (int r = opening_clear(handle); r != 0) return line_gone(modem, d, r);
      return 0;
    }
    if (pass == 1) {
      altuscom_log_complain(M(modem), d, 1, 0, "initiate_monitormode: Trying again...\n");
    } else {
      altuscom_log_complain(
          M(modem), d, 1, 0,
          "initiate_monitormode: Unable to read monitor mode recognition string.\n");
    }
  }
  // For example, when both passes saw the prompt only on attempt 2, this is 0 with the flag still
  // 0.
  return last;
}

// ---- block-mode entry ----

namespace {

// Writes a console command and waits for its answer (steps after the version report).
int command_and_wait(SerialBuf *buf, void *modem, void *dl, std::string_view cmd, const char *until,
                     double pause) {
  if (!write_text(buf, cmd)) {
    altuscom_log_complain(M(modem), D(dl), 1, 0, "initiate_blockmode: serialbuf_write() error.\n");
    return -1;
  }
  // A pause that is stopped, or that finds the line gone, ends the step before its wait.
  if (int r = opening_pause(buf, pause); r != 0) return r;
  int rc = serialbuf_read_until(buf, until);
  if (rc == 0) {
    altuscom_caller_replied(M(modem));
  } else if (rc != SERIALBUF_STOPPED) {
    altuscom_log_complain(M(modem), D(dl), 1, 0,
                          "initiate_blockmode: serialbuf_read_until() error.\n");
  }
  return rc;
}

}  // namespace

int initiate_blockmode(SerialBuf *buf, VerParams *verparams, void *modem, void *dl, int acqoff,
                       int acqon, int reboot, const char *connect_listen_string,
                       int *gotintomonitormode) {
  KeepRverbose keep(buf);
  AltusDatalogger *d = D(dl);
  int rc = initiate_monitormode(buf, modem, dl, nullptr, connect_listen_string, gotintomonitormode);
  if (rc == CONSOLE_STOPPED) return CONSOLE_STOPPED;
  // The pause runs even after a failed monitor mode; its code wins only when it was stopped or
  // monitor mode had succeeded. With rc 1 and a line found gone, the result is still judged as rc
  // below and gives -1.
  if (int r = opening_pause(buf, 1.0); r == CONSOLE_STOPPED || (r != 0 && rc == 0)) return r;
  if (rc == CONSOLE_DIALIN) {
    altuscom_log_complain(
        M(modem), d, 1, 0,
        "initiate_blockmode: initiate_monitormode() interrupted by attempt to dialin.\n");
    return CONSOLE_DIALIN;
  }
  if (rc != 0) {
    altuscom_log_complain(M(modem), d, 1, 0, "initiate_blockmode: initiate_monitormode() error.\n");
    return -1;
  }
  buf->rverbose = 3;

  // A restart needs a datalogger; without one the reboot argument is ignored.
  if (reboot && d != nullptr) {
    if (!write_text(buf, "sys res\r")) {
      altuscom_log_complain(M(modem), d, 1, 0, "initiate_blockmode: serialbuf_write() error.\n");
      return -1;
    }
    under_status_lock([&] { d->lcom = ALTUS_COM_REBOOTING; });
    {
      // Scoped, so the 30000 ms time-out holds only for this wait and is restored before the 10 s
      // pause. The wait's result is not checked.
      KeepTimeout keep_timeout(buf);
      buf->timeout = 30000;
      serialbuf_read_until(buf, "\r\nEntering ");
    }
    elog_clear_register(0);
    if (!paused(buf, 10.0)) return CONSOLE_STOPPED;
    // After a restart the line is treated as gone, which makes open_block return
    // CONSOLE_NOTCONNECTED.
    return CONSOLE_NOTCONNECTED;
  }

  if (!write_text(buf, "ver\r")) {
    altuscom_log_complain(M(modem), d, 1, 0, "initiate_blockmode: serialbuf_write() error.\n");
    return -1;
  }
  // The report is kept in 512 bytes, at most 511 characters and a terminator.
  char text[512];
  rc = serialbuf_read_until_parse(buf, kPrompt, text, (int)sizeof text);
  if (rc == SERIALBUF_STOPPED) return CONSOLE_STOPPED;
  if (rc == SERIALBUF_NOCARRIER) {
    altuscom_log_complain(M(modem), d, 1, 0, "initiate_blockmode: input offhook.\n");
    return CONSOLE_NOTCONNECTED;
  }
  if (rc != 0) {
    altuscom_log_complain(M(modem), d, 1, 0,
                          "initiate_blockmode: serialbuf_read_until_parse() error.\n");
    return rc;
  }
  altuscom_caller_replied(M(modem));
  VerParams parsed;
  // The parse result is not checked; a failed parse leaves the model empty, which verparams_model
  // rejects when verparams is given.
  verparams_parse(text, &parsed);
  if (verparams != nullptr) {
    const char *model = verparams_model(parsed.model);
    if (model == nullptr) {
      altuscom_log_complain(M(modem), d, 1, 0,
                            "initiate_blockmode: Unable to determine model %s.\n", parsed.model);
      return -1;
    }
    *verparams = parsed;
    // The reported name is replaced by the canonical one; the other parsed fields stay as read.
    kessaro_copytext(verparams->model, model);
  }

  // Acquisition commands need a datalogger; "aq on" is given 20 s before its answer is read.
  if (acqoff && d != nullptr) {
    rc = command_and_wait(buf, modem, dl, "aq off\r", kPrompt, 2.0);
    if (rc != 0) return rc;
  }
  if (acqon && d != nullptr) {
    rc = command_and_wait(buf, modem, dl, "aq on\r", kPrompt, 20.0);
    if (rc != 0) return rc;
  }
  // The C++ text is "cd A:\" followed by a carriage return.
  rc = command_and_wait(buf, modem, dl, "cd A:\\\r", kPrompt, 0.0);
  if (rc != 0) return rc;
  rc = command_and_wait(buf, modem, dl, "blockmode\r", kBlockLine, 0.0);
  if (rc != 0) return rc;
  return opening_pause(buf, 1.0);
}

// ---- opening block mode ----

namespace {

// One block-mode check transaction; the decoded reply is dropped.
int check_transaction(SerialBuf *buf, int command, const char *cmdname, const char *arg,
                      unsigned char *seq, const char *path, void *vmodem, void *vdl) {
  void *out = nullptr;
  int outsize = 0;
  // The sequence number goes up before every transaction and stays in the caller across recycles;
  // as an unsigned char it wraps from 255 to 0.
  ++*seq;
  int r = get_block(buf, command, const_cast<char *>(arg), seq, &out, &outsize, 0, vmodem, vdl);
  // get_block's reply buffer is always freed, including when none was allocated.
  free(out);
  const char *p = path ? path : "";
  if (r < 0) {
    altuscom_log_complain(M(vmodem), D(vdl), 1, 0, "open_block: get_block(%s,%s) error.\n", cmdname,
                          p);
  } else if (r == BLOCK_EOF) {
    altuscom_log_complain(M(vmodem), D(vdl), 1, 0, "open_block: get_block(%s,%s) EOF on input.\n",
                          cmdname, p);
  } else if (r == BLOCK_OFFHOOK) {
    altuscom_log_complain(M(vmodem), D(vdl), 1, 0, "open_block: get_block(%s,%s) input offhook.\n",
                          cmdname, p);
  } else if (r == BLOCK_TIMEOUT) {
    altuscom_log_complain(M(vmodem), D(vdl), 1, 0,
                          "open_block: get_block(%s,%s) timeout on input.\n", cmdname, p);
  }
  return r;
}

// What the block-mode check makes of a transaction's status: kCheckAgain after a time-out,
// else open_block's result (block mode answered: CONSOLE_OK, a reply of the caller).
constexpr int kCheckAgain = -100;
int judge_check(int r, void *vmodem) {
  // Negative statuses become -1; end of input and on-hook pass up as they are; a time-out asks for
  // another try; any other non-negative status counts as an answer.
  if (r < 0) return -1;
  if (r == BLOCK_EOF || r == BLOCK_OFFHOOK) return r;
  if (r == BLOCK_STOPPED) return CONSOLE_STOPPED;
  if (r == BLOCK_TIMEOUT) return kCheckAgain;
  altuscom_caller_replied(M(vmodem));
  return CONSOLE_OK;
}

}  // namespace

int open_block(SerialBuf *buf, const char *path, VerParams *verparams, void *vmodem, void *vdl,
               const char *connect_listen_string, int *gotintomonitormode, int reboot, int acqoff,
               int acqon) {
  KeepTimeout keep(buf);
  Modem *m = M(vmodem);
  AltusDatalogger *d = D(vdl);
  int got_local = 0;
  if (gotintomonitormode == nullptr) gotintomonitormode = &got_local;
  // A local record lets initiate_blockmode store the version even when the caller gives none.
  VerParams vp_local;
  if (verparams == nullptr) verparams = &vp_local;

  ctrl_line(buf, "Altus CTRL: Setting to blockmode...");
  // recycle counts block-mode checks that only timed out.
  int recycle = 0;
  unsigned char seq = 0;
  for (;;) {
    int rc = initiate_blockmode(buf, verparams, vmodem, vdl, acqoff, acqon, reboot,
                                connect_listen_string, gotintomonitormode);
    if (rc == CONSOLE_STOPPED) return CONSOLE_STOPPED;
    if (rc == CONSOLE_DIALIN) {
      altuscom_log_complain(m, d, 1, 0,
                            "open_block: initiate_blockmode() interrupted by attempt to dialin.\n");
      return CONSOLE_DIALIN;
    }
    if (rc == CONSOLE_NOTCONNECTED) {
      *gotintomonitormode = 0;
      altuscom_log_complain(m, d, 1, 0, "open_block: initiate_blockmode(NOTCONNECTED) error.\n");
      return CONSOLE_NOTCONNECTED;
    }
    if (rc != 0) {
      altuscom_log_complain(m, d, 1, 0, "open_block: initiate_blockmode() error.\n");
      altuscom_log_complain(m, d, 1, 0, "open_block: Cannot get into block mode.\n");
      return -1;
    }
    // A halt noticed once block mode was entered leaves through the final -1.
    if (kessaro_halt) break;
    altuscom_log_message(
        vmodem, vdl, 0,
        "VERSION: model=%s fwver=%s fwdate=%s isbeta=%d sysver=%s bootver=%s isrock=%d",
        verparams->model, verparams->codever, verparams->codedate, verparams->isbeta,
        verparams->sysblockver, verparams->bootblockver, verparams->isrock);

    // Checks run with a 5 s time-out; clearing first discards what the console printed after
    // "blockmode".
    buf->timeout = 5000;
    if (int r = opening_clear(buf); r != 0) return r;
    bool halted = false;
    // Up to three passes, each a PKC_GETSTATUS with 3 tries, then after a time-out a PKC_CHDIR
    // with 1 try; any verdict other than a time-out ends open_block at once, with 0 when block
    // mode answered.
    for (int pass = 0; pass < 3; pass++) {
      if (kessaro_halt) {
        halted = true;
        break;
      }
      buf->tries = 3;
      int r = judge_check(
          check_transaction(buf, PKC_GETSTATUS, "PKC_GETSTATUS", nullptr, &seq, path, vmodem, vdl),
          vmodem);
      if (r != kCheckAgain) return r;
      if (kessaro_halt) {
        halted = true;
        break;
      }
      buf->tries = 1;
      r = judge_check(check_transaction(buf, PKC_CHDIR, "PKC_CHDIR", "A:", &seq, path, vmodem, vdl),
                      vmodem);
      if (r != kCheckAgain) return r;
    }
    // The caller's timeout and tries are back before the next console dialogue.
    keep.restore();
    if (halted) break;

    recycle++;
    // A Rock retries once, with acquisition-off dropped; its second failure gives -1.
    if (altuscom_isrock(vmodem, vdl)) {
      if (recycle > 1) break;
      altuscom_log_complain(m, d, 1, 0, "open_block: Recycling to monitormode-blockmode\n");
      acqoff = 0;
      continue;
    }
    // Other models: failures 1 and 2 recycle as they are. At failure 3 lcom is marked hung and
    // blockmode_unhang decides; failure 4 gives -1.
    if (recycle <= 2) {
      altuscom_log_complain(m, d, 1, 0, "open_block: Recycling to monitormode-blockmode\n");
      continue;
    }
    if (recycle > 3 || d == nullptr) break;
    under_status_lock([&] { d->lcom = ALTUS_COM_MONHANG; });
    if (d->blockmode_unhang == 1) {
      altuscom_log_complain(m, d, 1, 0, "open_block: Restart datalogger...\n");
      // With reboot set, the next initiate_blockmode restarts the datalogger and returns
      // CONSOLE_NOTCONNECTED, so open_block ends there rather than checking a fourth time.
      reboot = 1;
    } else if (d->blockmode_unhang == 2) {
      altuscom_log_complain(m, d, 1, 0, "open_block: Recycling acquisition...\n");
      acqoff = 1;
      acqon = 1;
    } else {
      break;
    }
  }
  altuscom_log_complain(m, d, 1, 0, "open_block: Cannot get into block mode.\n");
  return -1;
}

// ---- call mode ----

int initiate_callmode(SerialBuf *buf, void *modem, void *dl, const char *connect_listen_string) {
  KeepRverbose keep(buf);
  Modem *m = M(modem);
  AltusDatalogger *d = D(dl);
  const char *cls = text_or_none(connect_listen_string);
  ctrl_line(buf, "Altus CTRL: Setting to callmode...");
  buf->rverbose = 3;
  int rc = 0;
  for (int attempt = 1; attempt <= 3; attempt++) {
    int got = 0;
    // The flag is needed here because monitor mode can return 0 without the prompt.
    rc = initiate_monitormode(buf, modem, dl, nullptr, connect_listen_string, &got);
    if (rc == CONSOLE_DIALIN) {
      altuscom_log_complain(
          m, d, 1, 0,
          "initiate_callmode: initiate_monitormode() interrupted by attempt to dialin.\n");
      return CONSOLE_DIALIN;
    }
    if (rc == CONSOLE_STOPPED) return rc;
    if (rc != 0) {
      altuscom_log_complain(m, d, 1, 0, "initiate_callmode: initiate_monitormode() error.\n");
      return -1;
    }
    // The pause comes before the flag is judged, so a stop is seen even on an attempt that is
    // retried.
    if (!paused(buf, 1.0)) return CONSOLE_STOPPED;
    if (!got) {
      if (attempt < 3) {
        altuscom_log_complain(m, d, 1, 0,
                              "initiate_callmode: Unable to get into monitor mode...retrying.\n");
        continue;
      }
      altuscom_log_complain(m, d, 1, 0, "initiate_callmode: Unable to get into monitor mode.\n");
      // rc is 0 here, so three attempts without the prompt return 0.
      return rc;
    }
    if (!write_text(buf, "callmode\r")) {
      altuscom_log_complain(m, d, 1, 0, "initiate_callmode: serialbuf_write() error.\n");
      return -1;
    }
    if (!paused(buf, 1.0)) return CONSOLE_STOPPED;
    rc = cls != nullptr ? serialbuf_read_until2(buf, "\r\nEntering auto-", cls)
                        : serialbuf_read_until(buf, "\r\nEntering auto-");
    if (rc == SERIALBUF_STOPPED) return CONSOLE_STOPPED;
    if (rc == 0) {
      if (!paused(buf, 1.0)) return CONSOLE_STOPPED;
      // The wait for the link's off-hook text is not checked; success does not depend on it.
      serialbuf_read_until(buf, buf->offhook_rec_string);
      elog_clear_register(0);
      ctrl_line(buf, "MODEM RSP: Telephone offhook...");
      return 0;
    }
    if (rc == SERIALBUF_SECOND) {
      altuscom_log_complain(
          m, d, 1, 0,
          "initiate_callmode: serialbuf_read_until() interrupted by attempt to dialin.\n");
      return CONSOLE_DIALIN;
    }
    if (rc == SERIALBUF_NOCARRIER) {
      altuscom_log_complain(m, d, 1, 0, "initiate_callmode: input offhook.\n");
      return CONSOLE_NOTCONNECTED;
    }
    // Other wait codes, such as a time-out, repeat the whole attempt from monitor mode onward.
    if (attempt < 3) {
      altuscom_log_complain(m, d, 1, 0,
                            "initiate_callmode: serialbuf_read_until() error ... trying again.\n");
    } else {
      altuscom_log_complain(m, d, 1, 0, "initiate_callmode: serialbuf_read_until() error.\n");
    }
  }
  // After three failed waits, the last wait's code.
  return rc;
}

// ---- console exchanges of remote commands ----

namespace {

// What every exchange does first and undoes at its end.
struct Exchange {
  KeepRverbose keep_rverbose;
  KeepTimeout keep_timeout;
  // Members are built in declaration order, so rverbose and timeout are saved before the
  // constructor changes them and are restored when the exchange ends.
  explicit Exchange(SerialBuf *buf, bool raise_rverbose) : keep_rverbose(buf), keep_timeout(buf) {
    request_status_report();
    myusleep(1.0);
    if (raise_rverbose) buf->rverbose = 3;
    // The exchanges' waits get this time-out instead of the link's own.
    buf->timeout = 90000;
  }
};

// Holds the request in the link's cmd while it lives.
struct LinkCommand {
  Modem *m;
  LinkCommand(Modem *modem, Pf *request) : m(modem) {
    // Without a link nothing is recorded, and the destructor then does nothing either.
    if (m) m->cmd = request;
  }
  ~LinkCommand() {
    if (m) m->cmd = nullptr;
  }
};

void progress_text(AltusConsoleProgress progress, void *user, const std::string &text) {
  if (progress != nullptr) progress(user, text.c_str());
}

// Logs `log` and answers `reply`; returns rc.
int fail(Modem *modem, AltusDatalogger *dl, std::string *answer, int rc, const char *log,
         const char *reply) {
  // The text goes through "%s", so a percent sign in it is not read as a format.
  altuscom_log_complain(modem, dl, 1, 0, "%s", log);
  *answer = reply;
  return rc;
}

// The log and reply texts differ only in the trailing period.
const char kWriteLog[] = "process_command: serialbuf_write() error.\n";
const char kWriteReply[] = "process_command: serialbuf_write() error\n";

}  // namespace

int altuscom_console_reboot(SerialBuf *buf, Modem *modem, AltusDatalogger *dl, Pf *request,
                            AltusConsoleProgress progress, void *user, std::string *answer) {
  Exchange ex(buf, true);
  // The stream buffers are flushed before the restart command is written; only after that does the
  // link's cmd hold the request.
  altuscom_flush_stream_packet(modem, dl, 1, 1);
  LinkCommand cmd(modem, request);
  progress_text(progress, user, "system reset...\n");
  if (!write_text(buf, "sys res\r")) return fail(modem, dl, answer, -1, kWriteLog, kWriteReply);
  if (dl != nullptr) {
    // Only a stream that is starting, running, stopping or flushed is set to pausing; other states
    // stay.
    int s = dl->stream_status;
    if (s == STRSTATUS_STARTING || s == STRSTATUS_RUNNING || s == STRSTATUS_STOPPING ||
        s == STRSTATUS_FLUSHED)
      dl->stream_status = STRSTATUS_PAUSING;
    under_status_lock([&] { dl->com_mode = dl->lcom = ALTUS_COM_REBOOTING; });
  }
  // Reports are asked for before and after the wait, so the status thread sees the rebooting state
  // and what follows it.
  request_status_report();
  // The wait's result is not checked; with the 90000 ms time-out it lasts at most 90 s.
  serialbuf_read_until(buf, "\r\nEntering ");
  request_status_report();
  elog_clear_register(0);
  *answer = "reboot successfully processed\n";
  return 0;
}

int altuscom_console_mcmd(SerialBuf *buf, Modem *modem, AltusDatalogger *dl, const char *string,
                          AltusConsoleProgress progress, void *user, std::string *answer) {
  Exchange ex(buf, true);
  // A null command sends only the carriage return.
  std::string line = string ? string : "";
  progress_text(progress, user, "Processing command: " + line + "...");
  // The carriage return is appended after the progress text, so the progress shows the command
  // without it.
  line += '\r';
  if (!write_text(buf, line)) return fail(modem, dl, answer, -1, kWriteLog, kWriteReply);
  char text[512];
  int rc = serialbuf_read_until_parse(buf, kPrompt, text, (int)sizeof text);
  // On-hook and other wait failures pass the wait's code up, with the same text logged and
  // answered.
  if (rc == SERIALBUF_NOCARRIER) {
    return fail(modem, dl, answer, rc, "process_command: input offhook.\n",
                "process_command: input offhook.\n");
  }
  if (rc != 0) {
    return fail(modem, dl, answer, rc, "process_command: serialbuf_read_until_parse() error.\n",
                "process_command: serialbuf_read_until_parse() error.\n");
  }
  *answer = text;
  return 0;
}

int altuscom_console_erase(SerialBuf *buf, Modem *modem, AltusDatalogger *dl, Pf *request,
                           const char *drive, AltusConsoleProgress progress, void *user,
                           std::string *answer) {
  (void)progress;
  (void)user;
  static const char kWaitError[] = "process_command: serialbuf_read_until() error\n";
  // Verbosity stays as it was for the command and its first prompt wait; it is raised only when
  // the confirmation steps begin.
  Exchange ex(buf, false);
  // A null drive sends "wipedisk " followed by the carriage return.
  std::string cmd = std::string("wipedisk ") + (drive ? drive : "") + "\r";
  if (!write_text(buf, cmd)) return fail(modem, dl, answer, -1, kWriteLog, kWriteReply);
  int rc = serialbuf_read_until(buf, kPrompt);
  if (rc != 0) return fail(modem, dl, answer, rc, kWaitError, kWaitError);
  buf->rverbose = 3;
  // The link's cmd holds the request only during the confirmation steps.
  LinkCommand link_cmd(modem, request);
  static const struct {
    const char *until;
    const char *then_write;  // after a pause of 1 s; none: nothing
  } kSteps[] = {
      {":? ", "y"}, {"to exit: ", "destroy\r"}, {"destroy\r", nullptr}, {kPrompt, nullptr}};
  for (const auto &step : kSteps) {
    rc = serialbuf_read_until(buf, step.until);
    if (rc != 0) return fail(modem, dl, answer, rc, kWaitError, kWaitError);
    if (step.then_write != nullptr) {
      // Each answer is written after a 1 s pause.
      myusleep(1.0);
      if (!write_text(buf, step.then_write))
        return fail(modem, dl, answer, -1, kWriteLog, kWriteReply);
    }
  }
  // Success answers with an empty text.
  answer->clear();
  return 0;
}
