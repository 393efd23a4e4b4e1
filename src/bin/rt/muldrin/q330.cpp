// q330.cpp - the Q330 session record, its queued commands, the acquisition-state setters
// and typed output (see q330.h).
#include "q330.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/arr.h"
#include "base/clock.h"
#include "base/elog.h"
#include "base/pf.h"
#include "base/pmtfifo.h"
#include "base/tbl.h"
#include "base/timetext.h"
#include "q330_opcmds.h"
#include "support/stdtime.h"

namespace {

const char *nz(const char *s) { return s ? s : ""; }

// Drops one trailing newline.
void chomp(std::string *s) {
  if (!s->empty() && s->back() == '\n') s->pop_back();
}

// vsnprintf into a text of at most `limit` characters.
std::string vformat(size_t limit, const char *fmt, va_list ap) {
  // The buffer holds `limit` characters plus the terminator. vsnprintf returns the untruncated
  // length, so the size is clamped to `limit`, and a negative result (an encoding error) leaves an
  // empty text. For example, limit 5 with "hello world" gives n = 11, which becomes "hello".
  std::string out(limit + 1, '\0');
  int n = vsnprintf(out.data(), out.size(), fmt ? fmt : "", ap);
  out.resize(n < 0 ? 0 : std::min(static_cast<size_t>(n), limit));
  return out;
}

// The format attribute lets the compiler check each call's arguments against its printf-style
// format.
std::string format(size_t limit, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
std::string format(size_t limit, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(limit, fmt, ap);
  va_end(ap);
  return s;
}

// Returns a malloc'd copy, terminator included, that the receiver releases with free; it returns
// null when the allocation fails.
char *heap_copy(const std::string &s) {
  char *p = static_cast<char *>(malloc(s.size() + 1));
  if (!p) return nullptr;
  memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// q330_strtime hands back heap memory, so it is freed here once copied; a null result becomes an
// empty text.
std::string strtime_now() {
  char *t = q330_strtime(std_now());
  std::string s = t ? t : "";
  free(t);
  return s;
}

// The UDP verbose lines of a session that wait on this thread for the verdict on their
// datagram (q330_udp_hold_lines); none waits while `q330` is none.
struct HeldUdpLines {
  Q330 *q330 = nullptr;
  std::vector<std::string> lines;  // "DEBUGU: ..." log lines, in order
};
// The held lines are per thread, and one thread holds lines for at most one session at a time.
thread_local HeldUdpLines t_udp_lines;

void send_udp_lines(bool refused);

// Hands a log line, one trailing newline dropped, to the callback as a heap copy; `kind`
// (Q330LogKind) as its size. The session's UDP lines waiting on this thread go first, of
// the same kind: the dump of a datagram comes before the line that says what became of it.
void deliver_line(Q330 *q330, int type, std::string line, int kind = Q330_LOG_LINE) {
  // The held list is swapped out before its lines are delivered, so the recursive deliver_line
  // calls made by send_udp_lines find it empty and do not recurse again. A refused line marks the
  // held lines as refused too.
  if (t_udp_lines.q330 == q330 && !t_udp_lines.lines.empty())
    send_udp_lines(kind == Q330_LOG_REFUSED);
  chomp(&line);
  char *copy = heap_copy(line);
  // When the copy cannot be allocated the line is dropped. Otherwise the heap copy is not freed
  // here and passes to the callback.
  if (copy) q330->out_callback(q330, type, copy, kind);
}

void send_udp_lines(bool refused) {
  std::vector<std::string> lines;
  // Swapping first empties the shared list before any delivery, so lines held during the callbacks
  // start a fresh list instead of being walked twice.
  lines.swap(t_udp_lines.lines);
  for (std::string &line : lines)
    deliver_line(t_udp_lines.q330, Q330_OUT_LOG, std::move(line),
                 refused ? Q330_LOG_REFUSED : Q330_LOG_LINE);
}

void raise_status_flags(Q330 *q330) {
  // Sets the session's own flag and, when one is attached, the shared flag behind
  // `pendingstatusrequests`, then wakes the session's waiters.
  q330->pendingstatusrequest = 1;
  if (q330->pendingstatusrequests) *q330->pendingstatusrequests = 1;
  q330_wake(q330);
}

// Waits until `done` holds for the acquisition state; every state change wakes it.
template <class Done>
void wait_for_state(Q330 *q330, Done done) {
  for (;;) {
    // The event count is taken before the state is tested, so a change that lands between the test
    // and the wait is not slept through. HUGE_VAL sets no time limit on the wait.
    unsigned long seen = clock_event_seen(&q330->wake);
    if (done(q330->state_acquisition.load())) return;
    clock_event_wait(&q330->wake, seen, HUGE_VAL);
  }
}

void wake_cmd_waiters(Q330 *q330) {
  { std::lock_guard<std::mutex> lock(q330->cmd_mutex); }
  q330->cmd_cv.notify_all();
}

void copy_error(char *error, int err_sz, const std::string &text) {
  // The text is cut to err_sz - 1 characters; nothing is written without a buffer.
  if (error && err_sz > 0) snprintf(error, static_cast<size_t>(err_sz), "%s", text.c_str());
}

void destroy_averages(Q330Status *st) {
  // All nine averages are covered, including the throughput and comm-efficiency ones that
  // q330_create does not make. Each pointer is reset to null after its destroy.
  TAverage **all[] = {&st->ta_datagap_24h,  &st->ta_datagap_1h,   &st->ta_nlinks_24h,
                      &st->ta_nreboots_24h, &st->ta_npocs_24h,    &st->ta_nipchs_24h,
                      &st->ta_tput,         &st->ta_commeff_sent, &st->ta_commeff_resent};
  for (TAverage **ta : all) {
    taverage_destroy(*ta);
    *ta = nullptr;
  }
}

}  // namespace

// ---- Construction and start ---------------------------------------------------------------

int q330_params_initialize(Q330DLParams *qp) {
  *qp = Q330DLParams{};
  // After every field is value-initialised to zero, the numeric settings are set to -1 (timeouts
  // to -1.0), which keeps them apart from a real zero.
  qp->local_port_control = qp->local_port_data = -1;
  qp->timeout_control = qp->timeout_data = -1.0;
  qp->maxretries_control = qp->maxretries_data = -1;
  qp->q330_port_base = qp->q330_port_logical = -1;
  qp->throttle = qp->throttle_q330 = -1;
  qp->log_flags = qp->log_mtu = qp->log_group_count = -1;
  qp->log_maximum_resend_timeout_dbl = -1.0;
  qp->log_maximum_resend_timeout = -1;
  qp->log_group_timeout_dbl = -1.0;
  qp->log_group_timeout = -1;
  qp->log_minimum_resend_timeout_dbl = -1.0;
  qp->log_minimum_resend_timeout = -1;
  qp->log_window_size = qp->log_acknowledge_count = -1;
  qp->log_acknowledge_timeout_dbl = -1.0;
  qp->log_acknowledge_timeout = -1;
  return 0;
}

Q330 *q330_create(Q330OutCallback out_callback, const Q330StateStore *statepf) {
  // Packet definitions and data blocks are set up before the session is allocated. On any failure
  // everything made so far is released and null is returned.
  if (q330_pktdefs_init() != 0) {
    elog_complain(0, "q330_create: q330_pktdefs_init() error.\n");
    return nullptr;
  }
  q330_dblk_init();
  Q330 *q330 = new (std::nothrow) Q330;
  if (!q330) {
    elog_complain(0, "q330_create: malloc() error.\n");
    return nullptr;
  }
  q330->out_callback = out_callback;
  q330->epoch_2000 = str2epoch("1/1/2000 00:00:00");
  q330->sequence = 0;
  // The output buffer holds 2000 zeroed bytes, and writing begins 20 bytes in.
  q330->data_out_size = 2000;
  q330->data_out = static_cast<unsigned char *>(calloc(q330->data_out_size, 1));
  if (!q330->data_out) {
    elog_complain(0, "q330_create: malloc() error.\n");
    delete q330;
    return nullptr;
  }
  q330->data_out_offset = 20;
  q330->state_thread = 0;
  q330->statepf = statepf;
  q330->need_config = 1;
  q330_params_initialize(&q330->params);
  q330_null_status(q330);

  struct Average {
    TAverage **member;
    double tbin, window;
    int nbin;
    const char *name;
  };
  Q330Status *st = &q330->status;
  // The two data-gap averages use bin mode: 25 bins of 3600 s span 90000 s, one bin more than a
  // day, and 61 bins of 60 s span just over an hour. The event counters instead take tbin -1 with
  // an 86400 s window and 100 entries.
  const Average averages[] = {
      {&st->ta_datagap_24h, 3600, 0, 25, "datagap_24h"},
      {&st->ta_datagap_1h, 60, 0, 61, "datagap_1h"},
      {&st->ta_nlinks_24h, -1, 86400, 100, "nlinks_24h"},
      {&st->ta_nreboots_24h, -1, 86400, 100, "nreboots_24h"},
      {&st->ta_npocs_24h, -1, 86400, 100, "npocs_24h"},
      {&st->ta_nipchs_24h, -1, 86400, 100, "nipchs_24h"},
  };
  const double now = std_now();
  for (const Average &a : averages) {
    // Bin mode starts at the current time; event mode takes its retention window there.
    *a.member = taverage_create(a.tbin > 0 ? now : a.window, a.tbin, a.nbin);
    if (!*a.member) {
      elog_complain(0, "q330_create: taverage_create(%s) error.\n", a.name);
      // A failure part way through frees the averages, the output buffer and the session together.
      destroy_averages(st);
      free(q330->data_out);
      delete q330;
      return nullptr;
    }
  }
  // The state is set last, so a returned session is always stopped.
  q330->state_acquisition = Q330_ACQ_STOPPED;
  return q330;
}

int q330_thread_start(Q330 *q330) {
  // A second start on a started session is a no-op; any state other than 0 or 1 is refused.
  if (q330->state_thread == 1) return 0;
  if (q330->state_thread != 0) {
    q330_output(q330, Q330_OUT_LOG, "q330_thread_start: Unknown thread state.\n");
    return -1;
  }
  q330->control_mtfifo_in = pmtfifo_create(10, 1, 0);
  if (!q330->control_mtfifo_in) {
    q330_output(q330, Q330_OUT_LOG,
                "q330_thread_start: pmtfifo_create(control_mtfifo_in) error.\n");
    return -1;
  }
  q330->state_thread = 1;

  // A stash packet is due unless a channel's station name has to come from the
  // datalogger's property tag first, or the serial number is unknown.
  int stash = q330->nowritestash ? 0 : 1;
  const Q330DLParams &p = q330->params;
  // The 8×6 grid of data channels and all 256 ep channels are searched, and the loops stop at the
  // first channel that must take its station from the property tag.
  for (int i = 0; stash && i < 8; i++)
    for (int j = 0; stash && j < 6; j++) {
      const Q330Chan &c = p.data_chan[i][j];
      if (c.outputthischan && c.user_data && c.stafromproptag) stash = 0;
    }
  for (int i = 0; stash && i < 256; i++) {
    const Q330Chan *c = p.ep_channels[i];
    if (c && c->user_data && c->stafromproptag) stash = 0;
  }
  // A serial number given as "-" also cancels the stash; a missing one does not.
  if (stash && p.q330_serial_number && strcmp(p.q330_serial_number, "-") == 0) stash = 0;
  q330->pendingstashrequest = stash;
  if (stash)
    q330_output(q330, Q330_OUT_LOG, "--------q330 %s sending stash--------\n", nz(p.dlname));
  return 0;
}

int q330_throttle(int throttle) {
  // Non-positive values pass through unchanged, 1 to 9 give -1, and anything else gives 1024000
  // divided by throttle/10 in integer arithmetic. For example, 100 gives 102400, while 10 through
  // 19 all give 1024000.
  if (throttle <= 0) return throttle;
  if (throttle < 10) return -1;
  return 1024000 / (throttle / 10);
}

int q330_set_throttle(Q330 *q330, int throttle) {
  // The value as given and its converted form are kept side by side.
  q330->params.throttle = throttle;
  q330->params.throttle_q330 = q330_throttle(throttle);
  return 0;
}

// ---- Queued commands --------------------------------------------------------------------------

namespace {

// Queues `cmd` with `pf` (consumed) for the control thread, with `reply` to fill (none: no
// answer is wanted). 0, or -1 with the reason logged and in `error`.
int push_cmd(Q330 *q330, const char *cmd, Pf *pf, const std::shared_ptr<Q330CmdReply> &reply,
             char *error, int err_sz) {
  // The error buffer is cleared first, so a caller that succeeds finds it empty.
  if (error && err_sz > 0) error[0] = '\0';
  auto fail = [&](const std::string &why) {
    copy_error(error, err_sz, why);
    q330_output(q330, Q330_OUT_LOG, "%s", why.c_str());
    return -1;
  };
  q330_output_debugc(q330, 0, "q330_cmd: creating output mtfifo for '%s'.\n", nz(cmd));
  // The pf is consumed on every path: it is made when none is given, freed when the item cannot be
  // allocated, and owned by the item afterwards, which q330_cmd_free releases.
  if (!pf && (pfcompile("", &pf) != 0 || !pf)) return fail("q330_cmd: pfcompile() error.\n");
  pfput_string(pf, "cmd", nz(cmd));

  Q330Cmd *item = new (std::nothrow) Q330Cmd;
  if (item) {
    item->pf = pf;
    item->reply = reply;
  } else {
    pffree(pf);
    return fail("q330_cmd: Unable to create mtfifo for response.\n");
  }
  {
    std::lock_guard<std::mutex> lock(q330->cmd_mutex);
    // The closed and kill tests share cmd_mutex with q330_control_close and the waiters in
    // q330_cmd.
    if (!q330->control_mtfifo_in || q330->control_closed ||
        q330->state_acquisition == Q330_ACQ_KILL) {
      q330_cmd_free(item);
      item = nullptr;
    }
  }
  if (!item) return fail("q330_cmd: control thread not running");
  q330_output_debugc(q330, 0, "q330_cmd: pushing '%s'.\n", nz(cmd));
  // A failed push frees the item and its pf, so the caller never keeps them.
  if (pmtfifo_push(q330->control_mtfifo_in, item) != 0) {
    q330_cmd_free(item);
    return fail("q330_cmd: pmtfifo_push() error.\n");
  }
  return 0;
}

}  // namespace

int q330_cmd(Q330 *q330, const char *cmd, Pf *pf, char *error, int err_sz) {
  // The reply is shared, so it outlives the item that the control thread frees after answering.
  auto reply = std::make_shared<Q330CmdReply>();
  if (push_cmd(q330, cmd, pf, reply, error, err_sz) != 0) return -1;
  // From here the control thread owns the item; only the reply is shared.
  std::string text;
  bool answered = false;
  {
    std::unique_lock<std::mutex> lock(q330->cmd_mutex);
    // The predicate is woken by q330_cmd_answer, q330_control_close and a kill through
    // wake_cmd_waiters; only a done reply counts as an answer.
    q330->cmd_cv.wait(lock, [&] {
      return reply->done || q330->control_closed || q330->state_acquisition == Q330_ACQ_KILL;
    });
    answered = reply->done;
    text = reply->text;
  }
  if (!answered) {
    copy_error(error, err_sz, "q330_cmd: control thread not running");
    q330_output(q330, Q330_OUT_LOG, "%s", "q330_cmd: control thread not running");
    return -1;
  }
  // Only the exact text "OK" means success. Any other answer, for example "bad channel", is copied
  // into `error` and the call returns -1.
  if (text == "OK") return 0;
  copy_error(error, err_sz, text);
  return -1;
}

int q330_cmd_post(Q330 *q330, const char *cmd, Pf *pf, char *error, int err_sz) {
  // Nothing waits for an answer: the call returns once the command is queued, and q330_cmd_answer
  // ignores it later.
  return push_cmd(q330, cmd, pf, nullptr, error, err_sz);
}

int q330_cmd_answer(Q330 *q330, Q330Cmd *item, const char *text) {
  // Posted commands have no reply, so answering them does nothing. A null text is stored as an
  // empty one.
  if (!item || !item->reply) return 0;
  {
    std::lock_guard<std::mutex> lock(q330->cmd_mutex);
    item->reply->text = nz(text);
    item->reply->done = true;
  }
  q330->cmd_cv.notify_all();
  return 0;
}

void q330_cmd_free(void *item) {
  Q330Cmd *c = static_cast<Q330Cmd *>(item);
  // A null item is ignored, and the item's pf is freed with it.
  if (!c) return;
  pffree(c->pf);
  delete c;
}

int q330_control_close(Q330 *q330) {
  {
    std::lock_guard<std::mutex> lock(q330->cmd_mutex);
    // Once closed, push_cmd refuses new commands, the blocked fifo is released, and every waiting
    // q330_cmd returns -1.
    q330->control_closed = true;
  }
  if (q330->control_mtfifo_in) pmtfifo_release_block(q330->control_mtfifo_in);
  q330->cmd_cv.notify_all();
  return 0;
}

int q330_register(Q330 *q330, char *error, int err_sz) {
  return q330_cmd(q330, "register", nullptr, error, err_sz);
}

int q330_deregister(Q330 *q330, char *error, int err_sz) {
  return q330_cmd(q330, "deregister", nullptr, error, err_sz);
}

int q330_cfg_channels(Q330 *q330, Pf *pf, char *error, int err_sz) {
  return q330_cmd(q330, "cfg_channels", pf, error, err_sz);
}

int q330_cfg_channels_auto(Q330 *q330, char *error, int err_sz) {
  return q330_cmd(q330, "cfg_channels_auto", nullptr, error, err_sz);
}

int q330_get_status(Q330 *q330, Pf *pf, unsigned int status_bitmap, char *error, int err_sz) {
  // A caller's pf is sent as given, with no status_bitmap added. Without one, a new pf carries the
  // bitmap, and failing to compile it is fatal through elog_die.
  if (!pf) {
    if (pfcompile("", &pf) != 0 || !pf) elog_die(0, "q330_get_status: pfcompile() error.\n");
    pfput_int(pf, "status_bitmap", static_cast<int>(status_bitmap));
  }
  return q330_cmd(q330, "status", pf, error, err_sz);
}

int q330_get_config(Q330 *q330, char *error, int err_sz) {
  return q330_cmd(q330, "config", nullptr, error, err_sz);
}

// The error text is discarded; only the return code tells whether the stop succeeded.
int q330_stop_calibration(Q330 *q330) { return q330_cmd(q330, "cal_stop", nullptr, nullptr, 0); }

// ---- Direct acquisition control -----------------------------------------------------------

int q330_set_acquisition_mode(Q330 *q330, Q330AcqState mode) {
  Q330AcqState cur = q330->state_acquisition.load();
  // compare_exchange_weak reloads `cur` when it fails, so every retry re-tests both exits. Asking
  // for the current mode returns 0 without waking anyone, and a kill can never be replaced.
  do {
    if (cur == mode) return 0;
    if (cur == Q330_ACQ_KILL) return -1;
  } while (!q330->state_acquisition.compare_exchange_weak(cur, mode));
  raise_status_flags(q330);
  if (mode == Q330_ACQ_KILL) {
    clock_event_signal(&q330->killed);
    // A none item wakes the control thread waiting for a command.
    if (q330->control_mtfifo_in) pmtfifo_unpop(q330->control_mtfifo_in, nullptr);
    wake_cmd_waiters(q330);
  }
  return 0;
}

// Succeeds only when the state is exactly `from` at the moment of the swap; it returns -1
// otherwise, leaving the state untouched.
int q330_move_acquisition_mode(Q330 *q330, Q330AcqState from, Q330AcqState mode) {
  // A kill stays for good, and a move to it goes through the setter, which wakes every waiter.
  if (from == Q330_ACQ_KILL || mode == Q330_ACQ_KILL || from == mode) return -1;
  // The strong form has no spurious failures, so -1 here always means the state differed from
  // `from`.
  if (!q330->state_acquisition.compare_exchange_strong(from, mode)) return -1;
  raise_status_flags(q330);
  return 0;
}

const char *q330_breakout(Q330AcqState state, const char *restart_link) {
  // The four states listed yield a text, with the link restart using the caller's `restart_link`;
  // every other state gives null.
  switch (state) {
    case Q330_ACQ_KILL:
      return "thread kill";
    case Q330_ACQ_SHUTDOWN:
      return "shutdown";
    case Q330_ACQ_RESTART_DATA:
      return "data restart";
    case Q330_ACQ_RESTART_LINK:
      return restart_link;
    default:
      return nullptr;
  }
}

int q330_start_acquisition(Q330 *q330) {
  Q330AcqState cur = q330->state_acquisition.load();
  do {
    // Outside an idle state this is a no-op that still returns 0. The retry count is reset only by
    // the call that wins the swap.
    if (!q330_acq_idle(cur)) return 0;
  } while (!q330->state_acquisition.compare_exchange_weak(cur, Q330_ACQ_REGISTER));
  q330->register_retries = 0;
  raise_status_flags(q330);
  return 0;
}

int q330_stop_acquisition(Q330 *q330, int wait) {
  // The state is read once, so the checks below see one consistent value.
  const Q330AcqState state = q330->state_acquisition;
  if (state == Q330_ACQ_STOPPED) return 0;
  // After a kill the shutdown is timed from the kill's own request.
  if (state != Q330_ACQ_KILL) {
    // The request time is stored before the mode changes, so whoever acts on the shutdown sees the
    // new time.
    q330->request_shutdown_time = std_now();
    q330_set_acquisition_mode(q330, Q330_ACQ_SHUTDOWN);
  }
  if (!wait) return 0;
  // A kill ends the threads that would bring the state down: stop waiting then.
  wait_for_state(q330, [](Q330AcqState s) { return q330_acq_idle(s) || s == Q330_ACQ_KILL; });
  return 0;
}

int q330_kill_thread(Q330 *q330) {
  q330_set_acquisition_mode(q330, Q330_ACQ_KILL);
  return 0;
}

void q330_wake(Q330 *q330) { clock_event_signal(&q330->wake); }

namespace {

int restart(Q330 *q330, int wait, const char *what, Q330AcqState to) {
  // The message is logged even when no restart follows. The state must be exactly acquiring, both
  // in the quick check and in the swap, and the request time is stamped between them.
  q330_output(q330, Q330_OUT_LOG, "%s", what);
  Q330AcqState cur = Q330_ACQ_ACQUIRING;
  if (q330->state_acquisition != Q330_ACQ_ACQUIRING) return 0;
  q330->request_shutdown_time = std_now();
  if (!q330->state_acquisition.compare_exchange_strong(cur, to)) return 0;
  // Records the ch98 time at which this restart began.
  q330->ch98_time_restart = q330->ch98_time;
  q330_wake(q330);
  if (!wait) return 0;
  // Waits until acquisition resumes or the session is killed.
  wait_for_state(q330,
                 [](Q330AcqState s) { return s == Q330_ACQ_ACQUIRING || s == Q330_ACQ_KILL; });
  return 0;
}

}  // namespace

int q330_restart_link(Q330 *q330, int wait) {
  return restart(q330, wait, "Restart link.\n", Q330_ACQ_RESTART_LINK);
}

int q330_restart_data(Q330 *q330, int wait) {
  return restart(q330, wait, "Restart data.\n", Q330_ACQ_RESTART_DATA);
}

// ---- Output and text services ---------------------------------------------------------------

void q330_set_error(char *error, int err_sz, const char *fmt, ...) {
  // vsnprintf truncates to err_sz - 1 characters and always terminates the buffer.
  if (!error || err_sz <= 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(error, static_cast<size_t>(err_sz), fmt, ap);
  va_end(ap);
}

void q330_control_heartbeat(Q330 *q330) {
  std::lock_guard<std::mutex> lock(q330->last_control_thread_time_mutex);
  // With the freeze flag set, last_control_thread_time keeps its old value, yet time2 is still
  // copied from it under the same mutex.
  if (!q330->params.freeze_controlthread_time) q330->last_control_thread_time = clock_now();
  q330->last_control_thread_time2 = q330->last_control_thread_time;
}

int q330_output(Q330 *q330, int type, ...) {
  if (!q330 || !q330->out_callback) return 0;
  va_list ap;
  va_start(ap, type);
  // For the text kinds the next argument is a printf format. The message is clipped to
  // Q330_OUTPUT_MSG_MAX, then the full line "time: target: dlname: message" to
  // Q330_OUTPUT_LINE_MAX, with "vtl: " in front for user messages. Other kinds are ignored.
  switch (type) {
    case Q330_OUT_STDOUT:
    case Q330_OUT_LOG:
    case Q330_OUT_UMSG: {
      const char *fmt = va_arg(ap, const char *);
      std::string msg = vformat(Q330_OUTPUT_MSG_MAX, fmt, ap);
      std::string line = format(
          Q330_OUTPUT_LINE_MAX, type == Q330_OUT_UMSG ? "vtl: %s: %s: %s: %s" : "%s: %s: %s: %s",
          strtime_now().c_str(), nz(q330->target_name), nz(q330->params.dlname), msg.c_str());
      // User messages go to the datalogger through the control thread, never to the
      // callback; a session without a control queue has nobody to send them, and the
      // control thread itself cannot wait for its own queue.
      if (type != Q330_OUT_UMSG)
        deliver_line(q330, type, line);
      else if (q330->control_mtfifo_in && !pthread_equal(pthread_self(), q330->control_thread))
        q330_umsg(q330, line.c_str());
      break;
    }
    case Q330_OUT_TIME: {
      // The callback receives a malloc'd copy of the time, with size 0.
      const double *t = va_arg(ap, const double *);
      if (!t) break;
      double *copy = static_cast<double *>(malloc(sizeof(double)));
      if (!copy) break;
      *copy = *t;
      q330->out_callback(q330, type, copy, 0);
      break;
    }
    default:
      break;
  }
  va_end(ap);
  return 0;
}

int q330_output_refused(Q330 *q330, const char *fmt, ...) {
  if (!q330 || !q330->out_callback) return 0;
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(Q330_OUTPUT_MSG_MAX, fmt, ap);
  va_end(ap);
  // Uses the same line layout as q330_output, but with the refused kind, which also marks any held
  // UDP lines of the session as refused.
  deliver_line(q330, Q330_OUT_LOG,
               format(Q330_OUTPUT_LINE_MAX, "%s: %s: %s: %s", strtime_now().c_str(),
                      nz(q330->target_name), nz(q330->params.dlname), msg.c_str()),
               Q330_LOG_REFUSED);
  return 0;
}

void q330_udp_hold_lines(Q330 *q330) {
  // Taking over for another session first hands out the previous session's held lines as not
  // refused, because send_udp_lines still sees the old owner.
  if (t_udp_lines.q330 != q330) send_udp_lines(false);
  t_udp_lines.q330 = q330;
}

void q330_udp_release_lines(Q330 *q330, bool refused, bool done) {
  // Only the holding session can release. With `done` the hold ends, so later UDP lines from
  // q330_print_udp are logged at once.
  if (t_udp_lines.q330 != q330) return;
  send_udp_lines(refused);
  if (done) t_udp_lines.q330 = nullptr;
}

char *q330_strtime(double epoch) {
  int year, doy, hour, minute;
  double second;
  char buf[64];
  // When e2h fails, the raw epoch is printed with three decimals.
  if (e2h(epoch, &year, &doy, &hour, &minute, &second) != 0) {
    snprintf(buf, sizeof buf, "%.3f", epoch);
    return heap_copy(buf);
  }
  double whole = std::floor(second);
  int sec = static_cast<int>(whole);
  int msec = static_cast<int>((second - whole) * 1000.0 + 0.5);
  // The rounded milliseconds can reach 1000, so the carry runs through seconds, minutes, hours and
  // the day of year. For example, 23:59:59.9996 on day 365 of a common year becomes day 1 of the
  // next year at 00:00:00.000.
  if (msec >= 1000) {
    msec -= 1000;
    sec++;
  }
  if (sec >= 60) {
    sec -= 60;
    minute++;
  }
  if (minute >= 60) {
    minute -= 60;
    hour++;
  }
  if (hour >= 24) {
    hour -= 24;
    doy++;
  }
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (doy > (leap ? 366 : 365)) {
    doy = 1;
    year++;
  }
  // Produces text such as "2024001 00:00:00.000": year, three-digit day of year, then the time of
  // day with milliseconds.
  snprintf(buf, sizeof buf, "%4.4d%3.3d %2.2d:%2.2d:%2.2d.%3.3d", year, doy, hour, minute, sec,
           msec);
  return heap_copy(buf);
}

int q330_null_status(Q330 *q330) {
  Q330Status *st = &q330->status;
  // Everything is reset under status_mutex, including the per-channel times of the status array.
  // The GPS position reads -999 and the comm efficiency and buffer percentage read -1 until a
  // status packet arrives.
  std::lock_guard<std::mutex> lock(st->status_mutex);
  st->status_pkt = Q330STATPkt{};
  st->status_pkt_null = 1;
  st->time_last_status_pkt = 0;
  st->lat = st->lon = st->elev = 0;
  st->commeff = -1.0;
  st->bufpcnt = -1.0;
  st->status_pkt.gps.lat = st->status_pkt.gps.lon = st->status_pkt.gps.elev = -999.0;
  if (Arr *arr = q330->params.status_chan_arr) {
    Tbl *keys = keysarr(arr);
    for (long i = 0; i < maxtbl(keys); i++) {
      auto *chan =
          static_cast<Q330StatusChan *>(getarr(arr, static_cast<const char *>(gettbl(keys, i))));
      if (chan) chan->time = 0;
    }
    freetbl(keys, nullptr);
  }
  return 0;
}

int set_q330_str(char **q330_str, const char *str) {
  // The old text is always freed. A null `str`, or a failed copy, leaves the field null.
  free(*q330_str);
  *q330_str = str ? heap_copy(str) : nullptr;
  return 0;
}

// ---- Diagnostic output ----------------------------------------------------------------------

namespace {

// Pushes the text form of the configuration block named by `structure`; false when the
// code names none.
bool push_block(Q330 *q330, int structure, void **stack) {
  Q330DLConfig &c = q330->config;
  const int nr = q330->noipresolv;
  struct Block {
    int code;
    void *block;
  };
  // Each code selects one configuration block. Code 0xB1 pushes four blocks in the order fix,
  // glob, sc, log.
  const Block blocks[] = {
      {0xA4, &c.phy},
      {0xA5, &c.config_pkt.log},
      {0xA6, &c.config_pkt.glob},
      {0xA7, &c.config_pkt.fix},
      {0xA8, &c.man},
      {0xAA, &c.rt},
      {0xAC, &c.gid},
      {0xAE, &c.spp},
      {0xAF, &c.config_pkt.sc},
      {0xB2, &c.dcp},
      {0xB3, &c.dev},
      {0xC1, &c.c2_gps},
      {0xC4, &c.c2_amass},
      {0xD0, &c.c2_epd},
      {0xD1, &c.c2_epcfg},
  };
  for (const Block &b : blocks)
    if (b.code == structure) {
      q330_pfstuff_qpkt(b.code, stack, b.block, 1, nr);
      return true;
    }
  if (structure == 0xB1) {
    q330_pfstuff_qpkt(0xA7, stack, &c.config_pkt.fix, 1, nr);
    q330_pfstuff_qpkt(0xA6, stack, &c.config_pkt.glob, 1, nr);
    q330_pfstuff_qpkt(0xAF, stack, &c.config_pkt.sc, 1, nr);
    q330_pfstuff_qpkt(0xA5, stack, &c.config_pkt.log, 1, nr);
    return true;
  }
  if (structure >= 241 && structure <= 243) {
    // Codes 241 to 243 select c2_phy 0, 1 and 3, so 243 gives "phyc2_3".
    static const int phy_number[] = {0, 1, 3};
    Q330C2PHYPkt *phy[] = {&c.c2_phy_0, &c.c2_phy_1, &c.c2_phy_3};
    mypushstr(stack, "phyc2_%d &Arr{\n", phy_number[structure - 241]);
    q330_pfstuff_qpkt(0xC0, stack, phy[structure - 241], 0, nr);
    mypushstr(stack, "}\n");
    return true;
  }
  if (structure >= 244 && structure <= 247) {
    // Codes 244 to 247 give ports 1 to 4, so 246 gives port 3 and dptokens[2]. A port without
    // tokens still gets an empty Arr.
    int port = structure - 243;
    mypushstr(stack, "dptokens_%d &Arr{\n", port);
    if (const Qtpb14Tokens *t = c.dptokens[port - 1]) q330_pfstuff_qtpb14_tokens(port, stack, t);
    mypushstr(stack, "}\n");
    return true;
  }
  return false;
}

void output_logline(Q330 *q330, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void output_logline(Q330 *q330, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // No prefix is added here: callers build the whole line, which is clipped to
  // Q330_OUTPUT_LINE_MAX.
  std::string line = vformat(Q330_OUTPUT_LINE_MAX, fmt, ap);
  va_end(ap);
  deliver_line(q330, Q330_OUT_LOG, line);
}

}  // namespace

int q330_output_debugc(Q330 *q330, int structure, const char *fmt, ...) {
  // The output is off at debug level 0 or below. At level 1, or with structure 0, only the message
  // line is written; higher levels also dump the named block.
  if (!q330 || !q330->out_callback || q330->params.debug_control <= 0) return 0;
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(Q330_OUTPUT_MSG_MAX, fmt, ap);
  va_end(ap);
  const std::string now = strtime_now();
  const char *target = nz(q330->target_name);
  const char *dlname = nz(q330->params.dlname);
  if (structure == 0 || q330->params.debug_control == 1) {
    output_logline(q330, "%s: %s: %s: DEBUGC: %s", now.c_str(), target, dlname, msg.c_str());
    return 0;
  }
  // The message heads every dump line, so it loses its newline first.
  chomp(&msg);
  void *stack = nullptr;
  if (!push_block(q330, structure, &stack)) {
    // The stack is emptied and discarded, since nothing was pushed for an unknown code.
    popstr(&stack, 0);
    output_logline(q330, "%s: %s: %s: DEBUGC: %s Unknown structure %d", now.c_str(), target, dlname,
                   msg.c_str(), structure);
    return 0;
  }
  char *text = popstr(&stack, 1);
  const char *p = text ? text : "";
  // Each line of the dump is written on its own, and a last line without a newline is kept. For
  // example, "a\n\nb" writes "a", an empty line, and "b".
  while (*p) {
    const char *end = strchr(p, '\n');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    std::string line(p, len);
    output_logline(q330, "%s: %s: %s: DEBUGC: %s %s", now.c_str(), target, dlname, msg.c_str(),
                   line.c_str());
    p += len + (end ? 1 : 0);
  }
  free(text);
  return 0;
}

int q330_print_udp(Q330 *q330, const char *msg) {
  HeldUdpLines &h = t_udp_lines;
  // Without a hold for this session the line is logged at once; with a null session q330_output
  // writes nothing.
  if (q330 == nullptr || h.q330 != q330) {
    q330_output(q330, Q330_OUT_LOG, "DEBUGU: %s\n", nz(msg));
    return 0;
  }
  // "udpr: N bytes from ...:" begins the dump of a datagram; one still waiting before it
  // was not handed over by the read.
  const char *m = nz(msg);
  if (strncmp(m, "udpr: ", 6) == 0 && isdigit(static_cast<unsigned char>(m[6])) && !h.lines.empty())
    send_udp_lines(true);
  // As in q330_output, the message is clipped to Q330_OUTPUT_MSG_MAX and the full line to
  // Q330_OUTPUT_LINE_MAX.
  std::string text = format(Q330_OUTPUT_MSG_MAX, "DEBUGU: %s\n", m);
  h.lines.push_back(format(Q330_OUTPUT_LINE_MAX, "%s: %s: %s: %s", strtime_now().c_str(),
                           nz(q330->target_name), nz(q330->params.dlname), text.c_str()));
  return 0;
}

int q330_output_pf(Q330 *q330, Pf *pf, const char *pre) {
  // Without a pf, or when pf2string fails, one error line is logged instead of the dump.
  char *text = pf ? pf2string(pf) : nullptr;
  if (!text) {
    q330_output(q330, Q330_OUT_LOG, "ERROR: %spf2string() error on parameter file.\n", nz(pre));
    return 0;
  }
  const char *p = text;
  // Each line of the parameter text becomes its own log line, led by `pre`.
  while (*p) {
    const char *end = strchr(p, '\n');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    std::string line(p, len);
    q330_output(q330, Q330_OUT_LOG, "%s%s\n", nz(pre), line.c_str());
    p += len + (end ? 1 : 0);
  }
  free(text);
  return 0;
}

int dump_array(Arr *arr, const char *title) {
  // Writes to stdout rather than the callback, and treats every value as a string.
  printf("\n%s:\n", nz(title));
  if (!arr) return 0;
  Tbl *keys = keysarr(arr);
  for (long i = 0; i < maxtbl(keys); i++) {
    const char *key = static_cast<const char *>(gettbl(keys, i));
    printf("  %s    :  %s\n", key, nz(static_cast<const char *>(getarr(arr, key))));
  }
  freetbl(keys, nullptr);
  return 0;
}

namespace {

void log_cache(Q330 *q330, UDP *udp, const char *prefix, int size) {
  if (!udp) {
    q330_output(q330, Q330_OUT_LOG, "%s: Port not open.\n", prefix);
    return;
  }
  q330_output(q330, Q330_OUT_LOG, "%s: open=%d, wait=%d, sendto=%d, recvfrom=%d\n", prefix,
              udp->open_call.load(), udp->wait_call.load(), udp->sendto_call.load(),
              udp->recvfrom_call.load());
  // With size 0 or less only the call counters are logged.
  if (size <= 0) return;
  Tbl *copy = nullptr;
  if (udp_get_packet_cache(udp, &copy) != 0) {
    q330_output(q330, Q330_OUT_LOG, "%s: udp_get_packet_cache() error.\n", prefix);
    return;
  }
  // At most `size` cached packets are shown, and each packet's bytes are bounded by both its
  // recorded size and its buffer.
  long n = std::min<long>(maxtbl(copy), size);
  for (long i = 0; i < n; i++) {
    const auto *pc = static_cast<const UDPPacketCache *>(gettbl(copy, i));
    char *t = q330_strtime(pc->time);
    q330_output(q330, Q330_OUT_LOG, "%s: time=%s, type=%d, hostport=%s, size=%d\n", prefix, nz(t),
                pc->type, pc->hostport, pc->size);
    free(t);
    const int nbytes = std::min<int>(pc->size, static_cast<int>(pc->packet.size()));
    std::string hex;
    for (int j = 0; j < nbytes; j++) {
      char b[8];
      snprintf(b, sizeof b, " %2.2X", pc->packet[j]);
      hex += b;
      // Writes 32 bytes per hex line and flushes the remainder at the end, so 70 bytes give lines
      // of 32, 32 and 6.
      if (j % 32 == 31 || j == nbytes - 1) {
        while (!hex.empty() && hex.back() == ' ') hex.pop_back();
        q330_output(q330, Q330_OUT_LOG, "%s: %s\n", prefix, hex.c_str());
        hex.clear();
      }
    }
  }
  udp_free_packet_cache_tbl(copy);
}

}  // namespace

int q330_log_packet_cache(Q330 *q330, int size) {
  // The control port is reported first, then the data port, each under its own prefix.
  log_cache(q330, q330->udp_control, "DEBUGPCTRL", size);
  log_cache(q330, q330->udp_data, "DEBUGPDATA", size);
  return 0;
}
