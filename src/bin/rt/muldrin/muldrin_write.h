// muldrin_write.h - muldrin's output queue and its write thread.
//
// Every datalogger session (through myout_callback) and the program itself (through
// muldrin_output) hand their output to the queue of the program record; one write thread
// (run_write_thread) pops each item and turns it into ring-buffer packets (q330_write).
// Urgent items (types 3 and 15, and the lines of the record of commands) go into a second
// queue that the writer drains before the data queue, so they overtake data but keep their
// order among themselves.
//
// Ring refusals (ringsvc/orbwrite.h), each ring with a stall of its own: log and time
// packets are retried until their ring takes them, in place until it has refused
// everything for `ring_refusal_drop_time`, then kept in order and tried again once a
// second by the write loop, while the other rings get their packets; status and database
// rows are put once; waveform packets are retried, and dropped (counted) once their ring
// has refused everything for `ring_refusal_drop_time`. The same log text from one source
// goes to the ring at most ELOG_FLOOD_BURST times a minute, then once a minute with its
// count (the lines of the record of commands are not held back). Lines about refused datagrams (a
// foreign sender, a bad CRC, ...: Q330_LOG_REFUSED) have a budget of their own per datalogger log
// source instead (MULDRIN_REFUSED_LINES a window, then one "(N more)" line): debug lines pass the
// gate, and whoever can send to a datalogger's ports causes these at will, from any sender address.
//
// Back-pressure: producers that ask first (Q330_OUT_QUERY) wait while the data queue is
// longer than `mtfifo_write_queue` (above 0); once a stop is asked for (myshutdown), none
// waits any more, so that every wait of the shutdown ends.
//
// Locking: the queues carry their own locks; the writer's packets and buffer are used by
// the write thread only (q330_write is called from that thread alone, or before it
// starts). The program record is set once with muldrin_write_setup before any producer
// runs.
#pragma once

#include "muldrin.h"
#include "packet/logpkt.h"     // log2orbpkt
#include "support/pfstring.h"  // my_pf2string

struct Pf;

// One queue item; owns its payload from the moment it is queued.
struct Q330Output {
  Q330 *q330 = nullptr;  // the producing session; none for the program's own items
  int type = 0;
  void *q330data = nullptr;
  int q330data_size = 0;
};

// Makes `muldrin` the program record that the producers and the writer use, and creates
// its two queues (no limit, blocking pops). 0, or -1 when a queue cannot be made.
int muldrin_write_setup(Muldrin *muldrin);
// Frees the queues and any items left in them; the writer must have stopped.
void muldrin_write_teardown(Muldrin *muldrin);

// The program record given to muldrin_write_setup (none before).
Muldrin *muldrin_write_program(void);

// The program's own output type for a line of the record of remote commands (their
// receipt and their answers): printed and logged as a type 3 line, urgent, and never
// held back by the log's flood gate nor folded with another line. Commands run one at a
// time, which bounds these lines.
enum { MULDRIN_OUT_RECORD = 18 };

int myout_callback(Q330 *q330, int type, void *q330data, int q330data_size);
// Types 3, 4 and MULDRIN_OUT_RECORD: fmt and its arguments as for printf; type 5: fmt is
// parameter-file text.
int muldrin_output(int type, const char *fmt, ...);
void *run_write_thread(void *arg);
int q330_write(Q330 *q330, int type, void *q330data, int q330data_size);
int q330_outtype(int type, char *string);

// How long the writer waits for an item before looking at `kill` again, and how long
// after the stop request it still retries log and time packets that the ring refuses
// (as long as shutdown waits for it; at once no longer when the ring file was cut).
inline constexpr double MULDRIN_WRITE_POLL = 1.0;
inline constexpr double MULDRIN_WRITE_DRAIN = 100.0;
// Lines about refused datagrams (Q330_LOG_REFUSED) written per datalogger log source in
// ELOG_FLOOD_WINDOW seconds, whatever their senders; the rest are counted in one line.
inline constexpr int MULDRIN_REFUSED_LINES = 600;
