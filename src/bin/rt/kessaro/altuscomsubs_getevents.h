// altuscomsubs_getevents.h - event download and the datalogger's file listings, and the
// datalogger file commands of the dispatcher ("delfile", "deltree", "dir", "dirtree",
// "evtinfotree").
//
// Everything runs on the link thread that holds the datalogger's connection. The
// datalogger's `files` list is replaced under AltuscomContext.statefile_mutex (the state-file
// writer reads it); it is changed only on that thread otherwise.
#pragma once

#include <string>
#include <vector>

#include "altuscom_records.h"

struct AltuscomContext;

// What getevents returns besides -1 and a transaction status.
enum AltusGeteventsResult : int {
  GETEVENTS_DONE = 0,
  GETEVENTS_HALTING = 4,   // the program halts (the download is left incomplete)
  GETEVENTS_ALREADY = 15,  // a download is running already
};

// Downloads the events of the datalogger connected to `modem`, answering progress on
// `cmd` (none when internal): an AltusGeteventsResult, else -1 or a status.
int getevents(Modem *modem, int callmode, Pf *cmd);

// With `path`, lists that directory tree into a new array (*dirtree, *dirtree_n);
// without, rebuilds the datalogger's event-file list (an old entry's state is kept only
// for the same path, time and size) and, when asked, also hands out the whole walk.
// 0, -1 or a transaction status.
int get_dirtree(AltusDatalogger *dl, Modem *modem, Pf *cmd, char *path, int dirents,
                unsigned char *seqno, AltusDirTree **dirtree, int *dirtree_n);

// The entries of the datalogger's file list that a download still has to summarise or
// hand out, and those in the ring that wait for their saving once their pause is over,
// counted under AltuscomContext.statefile_mutex: files an earlier download left, such as
// one cut short by the end of the program, which the event count no longer tells of.
int altuscom_unprocessed_events(AltuscomContext *altus, AltusDatalogger *dl);

// Whether the pause of the files in the ring that wait for their saving is over
// (AltusDatalogger.save_retry_at).
bool altuscom_saving_due(const AltusDatalogger *dl);

// Whether a call of the datalogger is a chance for the files in the ring that wait for
// their saving: there are such files, and their pause is over or their folder takes a file
// now (a probe that reads nothing from the datalogger). The pause holds back only the tries
// kessaro makes by itself.
bool altuscom_saving_chance(AltuscomContext *altus, Modem *modem, AltusDatalogger *dl);

// When files that wait for their saving are tried next: "at HH:MM:SS UTC" for the moment
// `at` (clock_monotonic()), or "at its next call" for a datalogger that calls in and that
// no link of kessaro may call.
std::string altuscom_next_try(const AltusDatalogger *dl, double at);

// A clock_monotonic() moment as the time of day it falls on, "HH:MM:SS UTC".
std::string altuscom_time_of_day(double at);

// At start, before the datalogger's threads run: names in one line of the record of event
// files the files that its list (as the state file left it) holds in the ring but not
// saved, and asks for a download to save them (the download is left incomplete, with its
// retry due, and requested). Nothing when there are none.
void altuscom_name_waiting_files(AltusDatalogger *dl);

// Sort order of AltusDirTree entries, oldest first: 1 when a's time is later, -1 when
// earlier, 0 when equal.
int altusdirt_compare(const void *a, const void *b);

// Carries out one file command (`words[0]` is the command word, the rest its arguments)
// for the dispatcher on the datalogger's connected link, with the dispatcher's block
// sequence number, and answers the request itself. 0 when done, else a failure code.
int altus_file_command(AltuscomContext *altus, AltusDatalogger *dl, Modem *modem, Pf *cmd,
                       const std::vector<std::string> &words, unsigned char *seqno);
