// altuscomsubs_output.h - the output pipeline: everything kessaro produces for the
// outside world (event files, stream packets, log lines, event summaries, status texts)
// enters altuscom_push_data, is routed in the producer's thread (event files saved, the
// stream data-gap check) and queued as a private AltusPacket copy on
// AltuscomContext.mtfifo_write; the program's write thread hands each copy to one of its
// writers (kessaro_writers.h) and frees it. The writers use the stream-packet helpers
// and the ring bookkeeping here.
//
// Locking: the routing functions run in any producer thread and share only the write
// fifo (thread-safe); the gap bookkeeping touches datalogger fields without a lock (one
// link thread streams from a datalogger). The ring bookkeeping takes the datalogger's
// ring_mutex (a leaf lock). The calibration re-check flag and its time are atomics,
// shared by the write thread with the event-information writer on link threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "packet/logpkt.h"  // log2orbpkt

struct Modem;
struct AltusDatalogger;
struct AltuscomContext;
struct AltusChan;
struct AltusBlockStrdata;

// ---- the write queue element ----

// Types of AltusPacket.
enum {
  ALTUSPKT_EVTFILE = 0,
  ALTUSPKT_STREAM = 1,
  ALTUSPKT_LOG = 2,
  ALTUSPKT_STOP = 3,
  ALTUSPKT_EVTINFO = 4,
  ALTUSPKT_STATUS = 5
};

struct AltusPacket {
  double time;
  AltusDatalogger *datalogger;  // or none
  Modem *modem;                 // or none
  char *pathname;               // owned, or none
  int type;
  unsigned char *data;  // owned, or none
  int nbytes;
  // A stream packet counted in its datalogger's ring_pending: its coded number.
  int ring_tracked;
  unsigned ring_seq;
};

// What became of an event file's saving under the event directory.
enum AltusEvtSave : int {
  ALTUS_EVT_SAVE_OFF = 0,   // not asked for: the datalogger's save_evt_files is off
  ALTUS_EVT_SAVED = 1,      // saved whole
  ALTUS_EVT_NOT_SAVED = 2,  // asked for and not saved (the reason logged)
};

// The coded stream number from which a restart must fetch again: the lowest one handed
// to the output and not yet in the ring, else nextSeq (0: counters start afresh, unless
// *from_zero is set: the stream counts from a counter reset and needs its packet 0).
unsigned altuscom_ring_nextseq(AltusDatalogger *dl, int *from_zero = nullptr);
// Removes one stream packet from its datalogger's ring_pending: it is in the ring now, or
// never will be.
void altuscom_ring_release(AltusDatalogger *dl, unsigned seq);

// ---- stream packets and output channels ----

// Time of a stream packet, seconds since 1970.
double altuscom_strdata_time(const AltusBlockStrdata *blk);
// The stream-mode output channel of a stream packet, or none for a stream number or
// channel map entry outside the tables.
AltusChan *altuscom_stream_chan(AltusDatalogger *dl, const AltusBlockStrdata *blk);
// A sample rate that times can be computed with (finite, above 0).
bool altuscom_rate_ok(double samprate);
// The samples a stream packet holds, within 0 and its array's size.
int altuscom_strdata_nsamp(const AltusBlockStrdata *blk);
// "NET_STA_CHAN" with "_LOC" when the channel has a location code.
std::string altuscom_chan_label(const AltusChan *ch);

// Frees a write-queue element with its pathname and data; none: nothing.
void altuspacket_free(AltusPacket *pkt);

// Calibration re-check state: the flag (initially raised) asks the next calibration
// lookup to re-read its tables; it is raised again at most once a minute.
extern std::atomic<int> pktchannelcalib_check;
extern std::atomic<uint32_t> pktchannelcalib_check_time;  // whole seconds since 1970
// Applies the once-a-minute rule at `now`.
void pktchannelcalib_recheck(double now);
// The calibration of an output channel whose calib comes from the database: applies the
// re-check rule, asks the program's lookup (AltuscomContext.calibstuff) for the channel at `time`
// and writes calib, calper and the segment type it gives into the channel. Returns the
// lookup's bits; -1 without a lookup or when it fails (the next lookup then re-reads the
// tables). Only the write thread calls it.
int altuscom_calib_lookup(AltuscomContext *altus, AltusChan *ch, double time);

// Hands `fbuf` to the pipeline (types ALTUSPKT_* above). Types 0, 1, 4 and 5 take
// the buffer over on success; 2 and 3 copy the text. A null fbuf: 0, nothing done.
// -1 (registered, nothing taken over) for an unknown type or no memory.
int altuscom_push_data(int type, Modem *modem, AltusDatalogger *dl, double time, char *pathname,
                       unsigned char *fbuf, int nbytes);
// As altuscom_push_data type ALTUSPKT_EVTFILE (the file saved when the datalogger asks
// for it, and queued for the ring), telling in *saved what became of the saving
// (AltusEvtSave) and in *reason why a file was not saved.
int altuscom_push_event_file(Modem *modem, AltusDatalogger *dl, char *pathname, unsigned char *fbuf,
                             int nbytes, int *saved, std::string *reason);
// Saves an event file of the datalogger under the event directory as
// "<evt_file_dir>/<target_name>/<the datalogger path less its drive part>" when its
// save_evt_files is on; the file must pass the file check. The folders on the way are
// followed (the operator may link them to another disk) and made when missing; the file
// is written to a temporary file made exclusively beside it, flushed to the disk and
// renamed over its name, so no link at that name is written through. An AltusEvtSave;
// a file saved is logged in the record of event files (altuscom_log_file_record), a file
// not saved is complained about, and *reason (when given) says why in a few words.
int altuscom_save_event_file(AltuscomContext *altus, Modem *modem, AltusDatalogger *dl,
                             const char *pathname, const unsigned char *data, int nbytes,
                             std::string *reason = nullptr);
// Whether the event directory would take the datalogger's event file `pathname` of `size`
// bytes now, asked before the file is read again only to be saved: its folder is made when
// missing, the folder's free space must hold the size, and a small temporary file made
// there exclusively must be written, flushed and removed (a look at the permissions tells
// nothing for the superuser; a read-only or full disk refuses only a write). 0, also when
// the datalogger saves no files; -1 with *reason saying why in a few words. Logs nothing.
int altuscom_probe_event_folder(AltuscomContext *altus, Modem *modem, AltusDatalogger *dl,
                                const char *pathname, int64_t size, std::string *reason);
// Routes one packet by type, then frees it.
int altuscom_dataout(AltuscomContext *altus, AltusPacket *pkt);
// Queues a private copy of the packet on the write fifo.
int output_pkt2fifo(AltuscomContext *altus, AltusPacket *pkt);
int output_stream_pkt(AltuscomContext *altus, AltusPacket *pkt);
// Saves the file under evt_file_dir when the datalogger asks for it and the path is
// safe, and queues it for the ring whatever the outcome of the saving.
int output_event_file(AltuscomContext *altus, AltusPacket *pkt);
// The queueing half of output_event_file: a copy on the write fifo and the line that says
// so. 0, or -1 (registered) when it cannot be queued.
int queue_event_file(AltuscomContext *altus, AltusPacket *pkt);

// Status pushes are not sent; 0.
int altuscom_push_status(AltusDatalogger *dl);

// The position of `physical` among the set bits of channel_bitmap, -1 when its bit is
// clear (or it is outside 0..31).
int mapchanindex(int channel_bitmap, int physical);
// 1 when both are given and the datalogger's model is "MtWhitney" (resp. "ROCK").
int altuscom_ismw(void *modem, void *dl);
int altuscom_isrock(void *modem, void *dl);
