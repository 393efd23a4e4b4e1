// kessaro.h - the records of the kessaro program: the program record, its ring-buffer
// connections, packet definitions and point-of-contact sources. The program record is
// the Altus interface's context (altuscom_context.h) with the program's own fields
// added; the links, dataloggers and the records they embed are the interface's
// (altuscom_records.h).
//
// Ownership. The program record is allocated zeroed by kessaro_new and owns its texts; the
// program keeps it to the end (tests free it with parse_pf_release, parse_pf.h). An
// Orbtag's command-line words are not copied.
//
// Locking (taken in this order, never the reverse without try-lock): the connection
// locks of a datalogger and a link, then Kessaro.status_mutex, then
// Kessaro.statefile_mutex (the interface's order, altuscom_records.h); Kessaro.modems_mutex
// (the link list) is held briefly. Each RepackageBuf has its own mutex, taken alone.
// Fields that one thread writes while others read them are KessaroFlag or KessaroShared;
// the rest is written by the main thread during start-up, before the threads that read
// it start.
#pragma once

#include <pthread.h>

#include <atomic>

#include "altuscom_context.h"
#include "altuscom_records.h"

struct Arr;
struct Tbl;
struct Pf;
struct Pmtfifo;
struct RepackageBuf;
typedef struct cmdthread_ CmdThread;
typedef struct orbreapthr_ OrbreapThr;

struct Kessaro;

// The write thread's stop protocol (Kessaro.kill).
enum KessaroKill : int {
  KESSARO_KILL_RUN = 0,
  KESSARO_KILL_REQUESTED = 1,  // write what is queued, then end
  KESSARO_KILL_WRITER_ENDED = 2,
};

// ---- program records ----

// One command-line ring-buffer connection.
struct Orbtag {
  char *orbtag;            // the command-line word (not copied)
  char *orbname;           // the command-line word (not copied)
  char *orbname_resolved;  // owned, or none
  int orbr;                // -1 when not open
  int orbw;
  int orbw2;
};

// One waveform packet definition.
struct PacketDef {
  Orbtag *orbtag;  // or none
  char name[32];
  char suffix[32];   // "GENC" or "MGENC"
  char subcode[32];  // empty when absent
  int twin;          // seconds
  int multiplexed;
  int output;
  RepackageBuf *rbuf;  // created on first use
};

// One point-of-contact source.
struct POCDaemon {
  pthread_t thread;
  OrbreapThr *orb;
  char *label;  // "POC-%s" of the orbname, owned
  Kessaro *altus;
};

// The program record. The fields fall into blocks by owner and lock. Most are written by
// the main thread during start-up (kessaro_main: the command line, the parameter and
// state files, the rings, then the threads in order) before the threads that read them
// start, and are read-only afterwards.
struct Kessaro : AltuscomContext {
  // ---- Command line (make_program), read-only afterwards.
  char *commandline;   // the whole command line (the stash packet), owned
  const char *dbname;  // the -db argument (not copied), or none

  // ---- Parameter file (parse_pf) and state file (parse_state), read-only afterwards.
  Pf *pf;                               // the whole parameter file (the stash packet)
  Modem modem_defaults;                 // the parameter file's link defaults
  AltusDatalogger datalogger_defaults;  // and datalogger defaults
  Arr *modem_templates_arr;             // Modem * by template name
  Arr *datalogger_templates_arr;        // AltusDatalogger * by template name
  Arr *orbtags_arr;                     // Orbtag * by command-line tag
  Arr *data_orbtags_arr;                // the Orbtags a packet definition writes waveforms to
  Arr *packet_defs_arr;                 // PacketDef * by name
  Tbl *pocds_tbl;                       // POCDaemon *, one per point-of-contact source
  Orbtag *cmd;                          // the command ring, or none (no remote commands)
  Orbtag *log;                          // the log ring, or none
  Orbtag *status;                       // the status ring, or none
  Orbtag *evtinfo;                      // the event-facts ring, or none
  char *cmd_srcname;                    // the source name selected on the command ring
  char *log_srcname;                    // not read: each log line names its own source
  char *status_srcname;                 // the status packets' and the stash's source name
  double datarate_interval;             // seconds between data-rate passes
  double ring_refusal_drop_time;        // refusals after which waveform packets are dropped
  char *statefile_name;                 // the -S file, owned, or none

  // ---- Start-up (kessaro_main), before the threads that use them; read-only afterwards.
  int ciorb;               // the command ring's read connection, -1 none
  int coorb;               // and its write connection
  char *hostname;          // this host's name, owned
  Pmtfifo *mtfifo_cmdout;  // made at start-up, not used since
  // Thread handles: written by the main thread as it starts each thread, joined by the
  // shutdown.
  pthread_t write_thread;     // the write thread (detached)
  pthread_t status_thread;    // the status thread
  pthread_t datarate_thread;  // the data-rate thread
  // Made by the main thread after the link threads started; read by the command service
  // and by link threads that answer requests, which may come before the store.
  std::atomic<CmdThread *> cmdthr{nullptr};  // the command service, or none without a ring

  // ---- Settings the remote "set" command (command thread) changes while running.
  KessaroShared status_interval;  // seconds between status reports, 0 off
  KessaroFlag log_poc;            // point-of-contact lines: 0 none, 1 matches, 2 every packet

  // ---- The state file (the locks over the datalogger records are the context's).
  int statefile;  // mybury's open temporary file, -1 none (statefile_mutex)

  // ---- Remote requests owed answers: pending_cmd_arr is changed by the command thread
  // and the link threads under pending_cmd_mutex() (kessaro_cmdresp.h).
  Arr *pending_cmd_arr;  // sequence -> Tbl of AltusDatalogger * still to answer

  // ---- Status report and shutdown flags, any thread.
  KessaroFlag status_report_now;       // a report is asked; the status thread clears it
  KessaroFlag status_report_shutdown;  // the next report is the last (the shutdown)
  KessaroFlag stopping;  // the orderly shutdown runs: the status thread waits for its report
  KessaroFlag kill;      // KessaroKill: set by the shutdown and by the write thread as it ends

  // ---- Write thread: the repackagers, one per packet definition in use, added as they
  // are made; the shutdown flushes them once the write thread has ended.
  Tbl *repackage_tbl;  // RepackageBuf *
};

// The program record of this process.
extern Kessaro *kessaro_glbl;

// The program record whose context the interface hands back (a hook's argument, a link's
// or datalogger's userdata); none for none.
inline Kessaro *kessaro_of(AltuscomContext *ctx) { return static_cast<Kessaro *>(ctx); }
inline Kessaro *kessaro_of(void *userdata) {
  return kessaro_of(static_cast<AltuscomContext *>(userdata));
}

// A new zeroed program record (state-file slot -1) with its lists and arrays made empty.
// Never none: out of memory is fatal.
Kessaro *kessaro_new(void);
