// kessaro_stop.cpp - the orderly shutdown of kessaro and the end of the process.
#include "kessaro_stop.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "altuscom_hooks.h"
#include "altuscomsubs_log.h"
#include "altuscomsubs_output.h"
#include "base/arr.h"
#include "base/clock.h"
#include "base/clockwait.h"
#include "base/tbl.h"
#include "base/threadstart.h"
#include "kessaro.h"
#include "kessaro_writers.h"
#include "ringsvc/cmdthread.h"

namespace {
std::atomic<int> shutdown_claimed{0};

// Joins a thread that ends once the halt is raised, waiting up to `deadline`
// (clock_monotonic); one still busy then is detached, so that it leaves nothing behind when
// it ends. The calling thread (a shutdown may run on a service thread) is left alone.
void join_or_detach(pthread_t *tid, double deadline) {
  if (pthread_equal(*tid, pthread_t()) || pthread_equal(*tid, pthread_self())) return;
  while (pthread_tryjoin_np(*tid, nullptr) == EBUSY) {
    if (clock_monotonic() >= deadline) {
      pthread_detach(*tid);
      break;
    }
    clock_sleep(0.05);
  }
  *tid = pthread_t();
}
}  // namespace

int kessaro_shutdown_claim(void) { return shutdown_claimed.exchange(1) == 0 ? 1 : 0; }

void kessaro_shutdown_reset(void) { shutdown_claimed = 0; }

void kessaro_exit(int status) {
  // The command service writes the answers still queued (the answer to "quit" among
  // them) and its threads end, each within its bound, before the process does.
  Kessaro *altus = kessaro_of(altuscom_program(nullptr));
  if (altus != nullptr && altus->cmdthr != nullptr) cmdthread_destroy(altus->cmdthr);
  // Other threads still run: leave without running the static destructors under them.
  threadstart_report();
  fflush(nullptr);
  _exit(status);
}

void kessaro_stop(Kessaro *altus, int exitflag) {
  altus->stopping = 1;
  altuscom_log_message(nullptr, nullptr, 1, "kessaro_stop: Killing kessaro...\n");
  altuscom_log_message(nullptr, nullptr, 1, "kessaro_stop: clearing command queue...\n");
  Tbl *dls = valsarr(altus->dltargets_array);
  for (long i = 0; i < maxtbl(dls); i++) {
    altuscom_clear_requests(static_cast<AltusDatalogger *>(gettbl(dls, i)), 1, 1);
  }
  freetbl(dls, nullptr);
  altuscom_log_message(nullptr, nullptr, 1, "kessaro_stop: waiting for modem threads to exit...\n");
  // Halt first, then take the snapshot under the list lock: the main loop checks the flag
  // under the same lock, so no link of the snapshot is reaped by it.
  kessaro_halt = 1;
  // The links' threads are read under the lock too: the main thread may still be
  // starting links (it writes run_thread under the same lock). A link started after the
  // snapshot sees the halt and ends on its own.
  std::vector<std::pair<Modem *, pthread_t>> links;
  {
    std::lock_guard<KessaroMutex> list(altus->modems_mutex);
    Tbl *vals = valsarr(altus->modems_array);
    for (long i = 0; i < maxtbl(vals); i++) {
      auto *m = static_cast<Modem *>(gettbl(vals, i));
      links.emplace_back(m, m->run_thread);
    }
    freetbl(vals, nullptr);
  }
  for (auto &[m, thread] : links) {
    if (!pthread_equal(thread, pthread_t())) pthread_join(thread, nullptr);
    altuscom_log_message(m, nullptr, 1, "Modem thread finished.");
  }
  altuscom_log_message(nullptr, nullptr, 1, "kessaro_stop: modem threads finished\n");
  // The scheduling threads end at their next pass once the halt is raised (a pass only
  // posts requests and wakes links, it never waits on a datalogger).
  dls = valsarr(altus->dltargets_array);
  for (long i = 0; i < maxtbl(dls); i++)
    join_or_detach(&static_cast<AltusDatalogger *>(gettbl(dls, i))->run_thread,
                   clock_monotonic() + 5.0);
  freetbl(dls, nullptr);
  altus->status_report_now = 1;
  altus->status_report_shutdown = 1;
  // Up to 11 s for the last report; the status thread's clearing of the flag signals.
  kessaro_wait_for([altus] { return altus->status_report_now != 1; }, clock_monotonic() + 11.0);
  altuscom_write_state(altus);
  altuscom_log_message(nullptr, nullptr, 1, "kessaro_stop: shutting down write threads\n");
  clock_sleep(0.1);
  const bool writer_ended = altus->mtfifo_write == nullptr || altuscom_stop_writer(altus) == 0;
  if (altus->mtfifo_write != nullptr && writer_ended) {
    altuscom_log_message(nullptr, nullptr, 1, "kessaro_stop: Write thread done.\n");
  }
  altuscom_log_stop(nullptr, nullptr,
                    exitflag ? "kessaro_stop: Data write thread exited, program exiting.\n"
                             : "kessaro_stop: Data write thread exited.\n");
  if (writer_ended) {
    altuscom_log_stop(nullptr, nullptr, "kessaro_stop: Flushing output buffers.\n");
    flush_repackage_buffers(altus);
  } else {
    // A write thread that is still busy owns the buffers. Their stream packets are still
    // pending in the state file just written, so the next start fetches them again.
    altuscom_log_stop(nullptr, nullptr,
                      "kessaro_stop: the write thread did not end: output buffers left unflushed "
                      "(their stream packets are fetched again at the next start).\n");
  }
  altus->stopping = 0;
  // The status thread ends once the stop is over, the data-rate and point-of-contact
  // threads at their next look at the halt (a failing reader pauses 10 s between tries).
  clock_event_signal(&kessaro_wake);
  const double deadline = clock_monotonic() + 3.0;
  join_or_detach(&altus->status_thread, deadline);
  join_or_detach(&altus->datarate_thread, deadline);
  for (long i = 0; i < maxtbl(altus->pocds_tbl); i++)
    join_or_detach(&static_cast<POCDaemon *>(gettbl(altus->pocds_tbl, i))->thread, deadline);
  if (exitflag) kessaro_exit(0);
}
