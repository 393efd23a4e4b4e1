// kessaro_writers.h - the writers of kessaro's write thread: each takes one element of
// the write fifo (altuscomsubs_output.h) to the rings. Stream and event samples go
// through the repackagers (one RepackageBuf per packet definition, made on first use and
// recorded in Kessaro.repackage_tbl), status texts and event facts as parameter-file
// packets, log lines as log packets. Every put goes through the process's writer record
// (ringsvc/orbwrite.h), each ring with a stall of its own: waveform packets wait out a
// refusing ring until ring_refusal_drop_time, then that ring's are dropped (counted);
// parameter-file and log packets are put once, their refusals told once a minute per ring.
//
// Locking: the writers run only in the write thread; flush_repackage_buffers runs after
// it has ended. A repackager's flush releases its stream packets from their datalogger's
// ring_pending under that datalogger's ring_mutex.
#pragma once

struct Kessaro;
struct AltusPacket;

// Notes, for every stream output channel of every datalogger, the time of the last sample
// that its ring holds (ring_newest_sample_times), so that what the datalogger sends again
// after a restart is not written twice. Called once at start-up, before the links start.
void altuscom_ring_overlap_init(Kessaro *altus);

// Writers of the write thread; they never free the element they are given.
void repackage_stream_pkt(Kessaro *altus, AltusPacket *pkt);
void repackage_event_pkt(Kessaro *altus, AltusPacket *pkt);
void output_pf(Kessaro *altus, AltusPacket *pkt);
void output_log_msg(Kessaro *altus, AltusPacket *pkt);

// Flushes every repackager (the shutdown, once the write thread has ended).
void flush_repackage_buffers(Kessaro *altus);
