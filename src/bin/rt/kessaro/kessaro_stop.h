// kessaro_stop.h - the orderly shutdown of kessaro: the link threads are joined, the
// last status report made, the state file written, the write thread stopped and the
// repackagers flushed; and the end of the process after it.
//
// Locking: the shutdown takes Kessaro.modems_mutex only to copy the link list (the main
// loop reaps under it), then joins the link threads without it; it runs in the thread
// that asks for it, once per process (kessaro_shutdown_claim).
#pragma once

struct Kessaro;

// Orderly shutdown: clears the queues, raises kessaro_halt, joins the link threads, asks
// for the last status report, writes the state file, stops the write thread and flushes
// the repackagers. Ends the process (status 0) when exitflag is set.
void kessaro_stop(Kessaro *altus, int exitflag);
// The one shutdown of the process. Its starters (a termination signal, the "quit"
// command, the point-of-contact thread's automatic shutdown) claim it first: the first
// claim gets 1 and runs kessaro_stop and ends the process; a later one gets 0 and neither
// stops nor ends anything, so no two shutdowns join the same threads.
int kessaro_shutdown_claim(void);
// Tests: the next claim wins again.
void kessaro_shutdown_reset(void);
// Ends the process after the shutdown: standard streams flushed, static destructors not
// run (link, reader and service threads may still be running).
void kessaro_exit(int status);
