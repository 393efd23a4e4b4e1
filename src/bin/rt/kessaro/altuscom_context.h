// altuscom_context.h - what the Altus interface uses of the program around it: the locks
// over the datalogger records, the link list, the dataloggers by serial tag and by name,
// the output (the write fifo, the calibration lookup, the event facts' source name, the
// event-file directory), the modem dialogue's texts and the program's name. The program record
// (Kessaro, kessaro.h) is one; the interface reaches it through a link's or datalogger's userdata
// (altuscom_program, altuscom_hooks.h) and never sees the rest of the program record.
//
// Locking: taken after the connection locks, status_mutex before statefile_mutex
// (altuscom_records.h); modems_mutex is held briefly, inside the connection locks. The
// other fields are written by the main thread during start-up, before the threads that
// read them start, and are read-only afterwards unless their block says otherwise.
#pragma once

#include "altuscom_records.h"  // KessaroMutex

struct Arr;
struct Pmtfifo;
struct PktChannelCalib;

struct AltuscomContext {
  // ---- Command line (make_program), read-only afterwards.
  char *targetname;  // the program's name in its reports and answers, owned

  // ---- Parameter file (parse_pf), read-only afterwards.
  Arr *dlserials_array;           // AltusDatalogger * by serial tag ("K1234")
  Arr *dltargets_array;           // the same dataloggers by target name
  char *evtinfo_srcname;          // the event facts' source name
  char *evt_file_dir;             // where event files are kept, or none
  char *connect_listen_string;    // a caller's dial string ("RING"), awaited without a modem
  char *connect_response_string;  // the answer sent to it ("CONNECT")

  // ---- Start-up (kessaro_main), before the threads that use them; read-only afterwards.
  PktChannelCalib *calibstuff;  // the calibration lookup, or none without -db
  Pmtfifo *mtfifo_write;        // the write thread's fifo (it has its own lock)
  int ntcpservers;              // TCP-server links started (not read)

  // ---- The link list: modems_mutex guards modems_array (the configured links and the
  // TCP-server connections, added by the server threads and removed by the main loop).
  // Held briefly, inside the connection locks.
  KessaroMutex modems_mutex;  // guards modems_array
  Arr *modems_array;          // Modem * by name

  // ---- Locks over the datalogger records (their blocks in AltusDatalogger say what each
  // guards); status_mutex is taken before statefile_mutex.
  KessaroMutex status_mutex;     // connection codes, contact times and the last status
  KessaroMutex statefile_mutex;  // event-file lists, last_connected_modem, the state file
};
