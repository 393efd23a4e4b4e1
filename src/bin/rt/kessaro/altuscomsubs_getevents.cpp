// Event download, the datalogger's event-file list and the datalogger file commands.
// See altuscomsubs_getevents.h.
#include "altuscomsubs_getevents.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "altuscom_context.h"
#include "altuscom_hooks.h"
#include "altuscomsubs_blockops.h"
#include "altuscomsubs_connect.h"
#include "altuscomsubs_evtinfo.h"
#include "altuscomsubs_getblock.h"
#include "altuscomsubs_log.h"
#include "altuscomsubs_output.h"
#include "altusevtsubs.h"
#include "base/clock.h"
#include "base/elog.h"
#include "base/pf.h"
#include "base/tbl.h"
#include "base/textutil.h"
#include "base/timetext.h"

namespace {

bool halted() { return kessaro_halt.load() != 0; }

std::string owned(char *p) {
  std::string s = p ? p : "";
  free(p);
  return s;
}

// The pause before files in the ring but not saved are tried again, after the first
// failed try and at most (seconds).
constexpr double kSaveRetryFirst = 60.0;
constexpr double kSaveRetryMost = 3600.0;

// Tag plus parameter header: nothing shorter can hold an event.
int min_evt_size(const AltusDatalogger *dl) {
  return strcmp(dl->model, "MtWhitney") == 0 ? 2752 : 2056;
}

// The most bytes any event file may claim to be read: the bound of a file without an
// event summary, and a ceiling on every bound (a file is held whole in memory).
constexpr int64_t kMaxEventFile = 64 << 20;

// The most bytes a listed file may claim before it is read. From its event summary: the
// tag and header, then frames of a second (at most two more) each with a tag and a header
// of up to 64 bytes, and every sample at the widest four bytes; then a quarter and 64 KiB
// more for what the summary does not tell. Never above kMaxEventFile, which is also the
// bound of a file without a summary (a list restored from the state file has none).
int64_t claim_bound(const AltusDirTree &f, int ismw) {
  const AltusBlockEventsummary &s = f.eventsummary;
  if (s.nchan <= 0 || s.nscans == 0) return kMaxEventFile;
  const int64_t scans = s.nscans;
  const int64_t frames = s.sps > 0 ? scans / s.sps + 2 : scans + 1;
  int64_t bytes = 16 + (ismw ? 2736 : 2040) + frames * (16 + 64) + scans * s.nchan * 4;
  bytes += bytes / 4 + (64 << 10);
  return std::min(bytes, kMaxEventFile);
}

bool is_tmp_path(const char *p) {
  return strncmp(p, "A:\\TMP\\", 7) == 0 || strncmp(p, "B:\\TMP\\", 7) == 0;
}

// Drive not ready: the datalogger cannot list it.
constexpr int ALTUS_DRIVE_NOT_READY = 0x0400;

bool drive_not_ready(AltuscomContext *altus, AltusDatalogger *dl, int drive) {
  std::lock_guard<KessaroMutex> g(altus->status_mutex);
  return (dl->status.driveStatus[drive] & ALTUS_DRIVE_NOT_READY) != 0;
}

// The same file on the datalogger: a name reused for a new event has another time or size.
bool same_file(const AltusDirTree &a, const AltusDirTree &b) {
  return strcmp(a.pathname, b.pathname) == 0 && std::fabs(a.time - b.time) < 0.0005 &&
         a.size == b.size;
}

bool is_directory(const AltusDirTree &e) { return (e.attr & 0x10) != 0 && e.size == 0; }

int compare_qsort(const void *a, const void *b) { return altusdirt_compare(a, b); }

// The end time of the event in a checked file, from its header: an entry restored from
// the state file has no event facts of its own. 0.0 when the header cannot be read.
double file_endtime(unsigned char *fbuf, int nbytes, int ismw) {
  unsigned char *p = fbuf;
  const unsigned char *end = fbuf + nbytes;
  AltusEvtTag tag;
  int be = 0, size = 0, datasize = 0, nframes = 0;
  unsigned short chk = 0, sum = 0;
  AltusEvtFile fhdr;
  AltusEvtInfo info;
  if (evt_readtag(nullptr, &p, end, &tag, &be, &size, &datasize, &chk) < 0 ||
      evt_readaltusfilehdr(nullptr, &p, end, &fhdr, size, be, ismw, &sum, &nframes) < 0) {
    elog_clear_register(0);
    return 0.0;
  }
  evt2info(&fhdr, &info);
  return info.endtime;
}

}  // namespace

int altusdirt_compare(const void *a, const void *b) {
  const AltusDirTree *x = static_cast<const AltusDirTree *>(a);
  const AltusDirTree *y = static_cast<const AltusDirTree *>(b);
  if (x->time > y->time) return 1;
  if (x->time < y->time) return -1;
  return 0;
}

bool altuscom_saving_due(const AltusDatalogger *dl) {
  return clock_monotonic() >= dl->save_retry_at;
}

std::string altuscom_time_of_day(double at) {
  return owned(epoch2str(clock_now() + (at - clock_monotonic()), "%H:%M:%S UTC"));
}

namespace {

// A datalogger that calls in and that no link may call: kessaro tries nothing by itself.
bool calls_only_in(const AltusDatalogger *dl) {
  if (!dl->dialin) return false;
  if (!dl->dialout) return true;
  for (long i = 0; i < maxtbl(dl->dialout_modems); i++) {
    const auto *m = static_cast<const Modem *>(gettbl(dl->dialout_modems, i));
    if (m != nullptr && m->dialout) return false;
  }
  return true;
}

}  // namespace

std::string altuscom_next_try(const AltusDatalogger *dl, double at) {
  return calls_only_in(dl) ? "at its next call" : "at " + altuscom_time_of_day(at);
}

bool altuscom_saving_chance(AltuscomContext *altus, Modem *modem, AltusDatalogger *dl) {
  if (dl == nullptr || !dl->saving_files) return false;
  if (altuscom_saving_due(dl)) return true;
  std::string path;
  int64_t size = 0;
  {
    std::unique_lock<KessaroMutex> g;
    if (altus != nullptr) g = std::unique_lock<KessaroMutex>(altus->statefile_mutex);
    for (int i = 0; i < dl->files_size && path.empty(); i++) {
      const AltusDirTree &f = dl->files[i];
      if (f.processed != ALTUS_FILE_SUMMARISED || !f.in_ring) continue;
      path = f.pathname;
      size = f.size;
    }
  }
  std::string reason;
  return !path.empty() &&
         altuscom_probe_event_folder(altus, modem, dl, path.c_str(), size, &reason) == 0;
}

int altuscom_unprocessed_events(AltuscomContext *altus, AltusDatalogger *dl) {
  const bool saving_due = altuscom_saving_due(dl);
  std::unique_lock<KessaroMutex> g;
  if (altus != nullptr) g = std::unique_lock<KessaroMutex>(altus->statefile_mutex);
  int n = 0;
  for (int i = 0; i < dl->files_size; i++) {
    if (dl->files[i].processed < ALTUS_FILE_OUTPUT && (!dl->files[i].in_ring || saving_due)) n++;
  }
  return n;
}

void altuscom_name_waiting_files(AltusDatalogger *dl) {
  int n = 0;
  std::string names;
  for (int i = 0; i < dl->files_size; i++) {
    const AltusDirTree &f = dl->files[i];
    if (f.processed != ALTUS_FILE_SUMMARISED || !f.in_ring) continue;
    n++;
    names += " " + elog_escape(f.pathname, true);
  }
  if (n == 0) return;
  // The line may be cut at its end: the count and what follows come first.
  altuscom_log_file_record(nullptr, dl, 0,
                           "altuscom_name_waiting_files: %d event files in the ring but not "
                           "saved, a download is asked for to save them:%s",
                           n, names.c_str());
  dl->save_retry_at = 0.0;
  dl->save_wait = 1;
  dl->saving_files = 1;
  dl->getevents_status = GETEVENTS_INCOMPLETE;
  dl->request_getevents = 1;
}

namespace {

// The walk to the caller when it asked for one, else freed.
void give_walk(AltusDirTree *walk, int n, AltusDirTree **dirtree, int *dirtree_n) {
  if (dirtree && dirtree_n) {
    *dirtree = walk;
    *dirtree_n = n;
  } else {
    free(walk);
  }
}

// The walk of both drives (a drive not ready is left out) into *walk; *stopped when the
// program halts on the way. 0, or a result of block_readdirtree (the walk freed).
int walk_drives(AltuscomContext *altus, AltusDatalogger *dl, Modem *modem, SerialBuf *buf,
                int dirents, unsigned char *seqno, AltusDirTree **walk, int *n, bool *stopped) {
  int cap = 0;
  for (int drive = 0; drive < 2; drive++) {
    if (drive_not_ready(altus, dl, drive)) continue;
    if (halted()) {
      *stopped = true;
      return 0;
    }
    char root[8];
    snprintf(root, sizeof root, "%c:\\", drive == 0 ? 'A' : 'B');
    altuscom_log_message(modem, dl, 0, "get_dirtree: read directory tree for %s\n", root);
    int r = block_readdirtree(buf, root, seqno, dirents, walk, n, &cap, modem, dl, 1);
    if (r != 0) {
      free(*walk);
      *walk = nullptr;
      altuscom_log_complain(modem, dl, 1, 0, "get_dirtree: block_readdirtree() error.");
      return r;
    }
  }
  return 0;
}

// The datalogger's event-file list from a walk: event files outside the recording area,
// oldest first. An old entry's state carries over only for the very same file. The
// number of files, or -1 when out of memory (the list unchanged).
int update_event_files(AltuscomContext *altus, AltusDatalogger *dl, Modem *modem,
                       const AltusDirTree *walk, int n) {
  std::vector<AltusDirTree> kept;
  for (int i = 0; i < n; i++) {
    if (!walk[i].event || is_tmp_path(walk[i].pathname)) continue;
    kept.push_back(walk[i]);
    for (int j = 0; j < dl->files_size; j++) {
      if (same_file(dl->files[j], walk[i])) {
        kept.back() = dl->files[j];
        break;
      }
    }
  }
  AltusDirTree *files = nullptr;
  if (!kept.empty()) {
    size_t bytes = kept.size() * sizeof(AltusDirTree);
    files = static_cast<AltusDirTree *>(malloc(bytes));
    if (files == nullptr) {
      altuscom_log_complain(modem, dl, 1, 0, "get_dirtree: malloc(files,%ld) error.",
                            static_cast<long>(bytes));
      return -1;
    }
    memcpy(files, kept.data(), bytes);
    qsort(files, kept.size(), sizeof(AltusDirTree), compare_qsort);
  }
  std::lock_guard<KessaroMutex> g(altus->statefile_mutex);
  free(dl->files);
  dl->files = files;
  dl->files_size = static_cast<int>(kept.size());
  return static_cast<int>(kept.size());
}

// Marks how far an event file is worked (and, with an end time, the end of the last event
// output) under the state file's lock, which the state-file writer reads them under.
void mark_processed(AltuscomContext *altus, AltusDatalogger *dl, AltusDirTree &f, int stage,
                    const double *lasttime = nullptr) {
  std::unique_lock<KessaroMutex> g;
  if (altus != nullptr) g = std::unique_lock<KessaroMutex>(altus->statefile_mutex);
  f.processed = stage;
  if (stage != ALTUS_FILE_SUMMARISED) f.in_ring = 0;
  if (lasttime != nullptr) dl->lasttime = *lasttime;
}

// Stores the datalogger's event count of the last full listing under the state file's
// lock, which the state-file writer (on any link's thread) reads it under.
void set_events_count(AltuscomContext *altus, AltusDatalogger *dl, int count) {
  std::unique_lock<KessaroMutex> g;
  if (altus != nullptr) g = std::unique_lock<KessaroMutex>(altus->statefile_mutex);
  dl->last_events_count = count;
}

// Marks a summarised file whose waveforms went to the ring (its saving may still be due),
// with the end of its event as the end of the last event output.
void mark_in_ring(AltuscomContext *altus, AltusDatalogger *dl, AltusDirTree &f, double lasttime) {
  std::unique_lock<KessaroMutex> g;
  if (altus != nullptr) g = std::unique_lock<KessaroMutex>(altus->statefile_mutex);
  f.in_ring = 1;
  dl->lasttime = lasttime;
}

}  // namespace

int get_dirtree(AltusDatalogger *dl, Modem *modem, Pf *cmd, char *path, int dirents,
                unsigned char *seqno, AltusDirTree **dirtree, int *dirtree_n) {
  if (dirtree) *dirtree = nullptr;
  if (dirtree_n) *dirtree_n = 0;
  AltuscomContext *altus = static_cast<AltuscomContext *>(dl->userdata);
  SerialBuf *buf = modem ? modem->buf_handle : nullptr;
  if (buf == nullptr) {
    altuscom_log_complain(modem, dl, 1, 0, "get_dirtree: datalogger not connected.\n");
    return 6;
  }
  AltusDirTree *walk = nullptr;
  int n = 0, cap = 0;
  if (path) {
    altuscom_log_message(modem, dl, 0, "get_dirtree: read directory tree for %s\n", path);
    int r = block_readdirtree(buf, path, seqno, dirents, &walk, &n, &cap, modem, dl, 1);
    if (r != 0) {
      free(walk);
      altuscom_log_complain(modem, dl, 1, 0, "get_dirtree: block_readdirtree() error.");
      return r;
    }
    give_walk(walk, n, dirtree, dirtree_n);
    return 0;
  }
  bool stopped = false;
  int r = walk_drives(altus, dl, modem, buf, dirents, seqno, &walk, &n, &stopped);
  if (r != 0) return r;
  if (stopped) {
    free(walk);
    return 0;
  }
  {
    // The status report and the state file read it under the status lock.
    std::unique_lock<KessaroMutex> g;
    if (altus != nullptr) g = std::unique_lock<KessaroMutex>(altus->status_mutex);
    dl->last_listing_time = clock_now();
  }
  const int nfiles = update_event_files(altus, dl, modem, walk, n);
  if (nfiles < 0) {
    free(walk);
    return -1;
  }
  if (nfiles == 0) {
    altuscom_log_message(modem, dl, 0, "get_dirtree: No events found");
    altuscom_progress(dl, cmd, "No events found");
  }
  altuscom_write_state(altus);
  give_walk(walk, n, dirtree, dirtree_n);
  return 0;
}

namespace {

// A datalogger's file name as log lines and replies show it: control characters escaped.
std::string shown(const char *pathname) { return elog_escape(pathname, true); }

// One call of the event download.
struct Download {
  AltuscomContext *altus;
  AltusDatalogger *dl;
  Modem *modem;
  Pf *cmd;
  SerialBuf *buf;
  // An operator asked for this download: files that wait for their saving are tried now,
  // whatever their pause, and the answer tells what became of each.
  bool asked = false;
  unsigned char seqno = 0;
  int minsize = 0;
  int ismw = 0;
  int nft = 0;
  bool first_wait = true;
  double wait_start = 0.0;
  int old_count = 0;
  int reopen_rebuilds = 0;
  bool incomplete = false;
  // Files in the ring but not saved whose saving failed in this call: not read again in it.
  std::vector<std::string> unsaved{};
  // A saving failed in this call (the pause before the next try grows), and the pause and
  // clock_monotonic() of that next try, fixed at the first failure of the call.
  bool save_failed = false;
  double next_pause = 0.0;
  double next_try = 0.0;

  __attribute__((format(printf, 2, 3))) void msg(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = string_vprintf(fmt, ap);
    va_end(ap);
    altuscom_log_message(modem, dl, 0, "%s", text.c_str());
  }
  __attribute__((format(printf, 2, 3))) void complain(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = string_vprintf(fmt, ap);
    va_end(ap);
    altuscom_log_complain(modem, dl, 1, 0, "%s", text.c_str());
  }

  int stored_events() {
    std::lock_guard<KessaroMutex> g(altus->status_mutex);
    return dl->status.events;
  }
  bool event_in_progress() {
    std::lock_guard<KessaroMutex> g(altus->status_mutex);
    return (dl->status.triggerStatus & 0x02) != 0;
  }

  // Files a later call still has to summarise or hand out (those in the ring that wait
  // only for their saving aside).
  int outstanding() const {
    int k = 0;
    for (int i = 0; i < dl->files_size; i++) {
      const AltusDirTree &f = dl->files[i];
      if ((f.processed == ALTUS_FILE_SUMMARISED && !f.in_ring) ||
          (f.processed == ALTUS_FILE_LISTED && f.size >= minsize))
        k++;
    }
    return k;
  }
  // Whether a file in the ring still waits for its saving.
  bool files_wait_saving() const {
    for (int i = 0; i < dl->files_size; i++)
      if (dl->files[i].processed == ALTUS_FILE_SUMMARISED && dl->files[i].in_ring) return true;
    return false;
  }
  bool save_failed_now(const AltusDirTree &f) const {
    return std::find(unsaved.begin(), unsaved.end(), f.pathname) != unsaved.end();
  }
  int unprocessed() const {
    int k = 0;
    for (int i = 0; i < dl->files_size; i++)
      if (dl->files[i].processed < ALTUS_FILE_OUTPUT) k++;
    return k;
  }

  int transact(int command, void *data, void **out, int *outsize) {
    int r = get_block(buf, command, data, &seqno, out, outsize, 0, modem, dl);
    seqno++;
    return r;
  }

  int getstatus(AltusBlockStatus *st) {
    void *out = nullptr;
    int outsize = 0;
    int r = transact(PKC_GETSTATUS, nullptr, &out, &outsize);
    if (r == 0 && (out == nullptr || outsize != static_cast<int>(sizeof *st))) r = -1;
    if (r == 0) memcpy(st, out, sizeof *st);
    free(out);
    return r;
  }

  // Listens 5 s for whatever the datalogger sends (stream packets go to their handler).
  void listen5() {
    int saved = buf->timeout;
    buf->timeout = 5000;
    void *out = nullptr;
    int outsize = 0;
    get_block(buf, 255, nullptr, &seqno, &out, &outsize, 0, modem, dl);
    free(out);
    elog_clear_register(0);
    seqno++;
    buf->timeout = saved;
  }

  // Summaries. 0, or -1 when one could not be fetched.
  int summaries() {
    int result = 0;
    for (int i = 0; i < dl->files_size && !halted(); i++) {
      AltusDirTree &f = dl->files[i];
      if (f.processed != ALTUS_FILE_LISTED) continue;
      if (f.size < minsize) {
        msg("getevents: short event file %s (%lld bytes)..skipping", shown(f.pathname).c_str(),
            (long long)f.size);
        continue;
      }
      void *out = nullptr;
      int outsize = 0;
      int r = transact(PKC_GETEVENTSUMMARY, f.pathname, &out, &outsize);
      if (r == 0 && (out == nullptr || outsize != static_cast<int>(sizeof f.eventsummary))) r = -1;
      if (r != 0) {
        free(out);
        complain("getevents: get_block(GETEVENTSUMMARY) error for file %s",
                 shown(f.pathname).c_str());
        result = -1;
        break;
      }
      memcpy(&f.eventsummary, out, sizeof f.eventsummary);
      free(out);
      eventsummary2info(&f.eventsummary, &f.eventinfo);
      push_event_summary(altus, dl, i);
      mark_processed(altus, dl, f, ALTUS_FILE_SUMMARISED);
      // Each summary is marked in the state file as soon as it went out: a program ended
      // before the next one (a summary over a slow line takes seconds) must not send it
      // again after its restart.
      altuscom_write_state(altus);
      const AltusEvtInfo &ev = f.eventinfo;
      msg("%-24.24s %s %6.2f %6d %s", shown(f.pathname).c_str(), owned(eustrtime(ev.time)).c_str(),
          ev.samprate, ev.nsamp, owned(strtdelta(ev.endtime - ev.time)).c_str());
      if (ev.ft)
        msg("            trigger time %s - functional test",
            owned(eustrtime(ev.triggertime)).c_str());
      else
        msg("            trigger time %s", owned(eustrtime(ev.triggertime)).c_str());
      for (int j = 0; j < ev.nchan && j < ALTUS_MAXCHAN; j++) {
        const AltusEvtInfoChan &c = ev.chans[j];
        // The peaks are fractions of full scale; the lines print per cent.
        msg("         channel[%2.2d] max %s %10d %8.3f%% %8.4fg", j,
            owned(eustrtime(c.time_maxpeak)).c_str(), c.maxpeak, c.percent_maxpeak * 100.0,
            c.g_maxpeak);
        msg("                     min %s %10d %8.3f%% %8.4fg",
            owned(eustrtime(c.time_minpeak)).c_str(), c.minpeak, c.percent_minpeak * 100.0,
            c.g_minpeak);
      }
    }
    return result;
  }

  enum FileLoop { FILES_DONE, FILES_NEXT_PASS, FILES_REBUILD, FILES_FAILED, FILES_HALT };

  void functional_tests() {
    while (nft < dl->test && !halted()) {
      void *out = nullptr;
      int outsize = 0;
      if (transact(PKC_FT, nullptr, &out, &outsize) != 0)
        complain("getevents: get_block() error.\n");
      free(out);
      nft++;
      clock_sleep(10.0);
    }
  }

  // A read that failed: an open the datalogger refuses rebuilds the listing (three times
  // in one call; then the file is left for the next call), anything else ends the call.
  FileLoop read_failed(const AltusDirTree &f, int r, int nbytes) {
    if (r == ALTUS_OPENFILE_REFUSED) {
      if (reopen_rebuilds < 3) {
        reopen_rebuilds++;
        msg("getevents: Unable to open %s...Regenerating the directory listing",
            shown(f.pathname).c_str());
        return FILES_REBUILD;
      }
      // The listing keeps naming a file the datalogger cannot open: leave it for the
      // next call instead of rebuilding without end.
      complain("getevents: Unable to open %s...leaving it for the next download",
               shown(f.pathname).c_str());
      incomplete = true;
      return FILES_DONE;
    }
    complain("getevents: block_readfile(%s) error...read %d bytes", shown(f.pathname).c_str(),
             nbytes);
    return FILES_FAILED;
  }

  // A checked file to the output pipeline (fbuf taken over, freed here when it is refused),
  // which saves it when the datalogger asks for it (*saved) and queues it for the ring;
  // the end of its event and the transfer statistics are kept. 0, or -1 when refused.
  int to_ring(AltusDirTree &f, unsigned char *fbuf, int nbytes, int *saved, std::string *reason) {
    double endtime = f.eventinfo.nsamp > 0 ? f.eventinfo.endtime : file_endtime(fbuf, nbytes, ismw);
    if (altuscom_push_event_file(modem, dl, f.pathname, fbuf, nbytes, saved, reason) != 0) {
      free(fbuf);
      complain("getevents: altuscom_push_data() error for file %s", shown(f.pathname).c_str());
      return -1;
    }
    mark_in_ring(altus, dl, f, endtime);
    double now = clock_now();
    std::lock_guard<KessaroMutex> g(dl->stat.status_mutex);
    dl->stat.lastgetevents_time = now;
    dl->lastgetevents_time = now;
    dl->stat.lastcom_error_rate =
        buf->packets > 0 ? static_cast<double>(buf->errors) / buf->packets : 0.0;
    dl->stat.nevents_transfered++;
    return 0;
  }

  // A checked file goes out: to the ring (and saved, when the datalogger asks for it), or,
  // when its waveforms went to the ring at an earlier download, only saved. fbuf is taken
  // over. A file is done, and its copy on the datalogger deleted (auto_delete), only once
  // it is in the ring and saved as asked: a file not saved stays on the datalogger, in the
  // ring and marked so in the state file, for a later download to save.
  FileLoop hand_out(AltusDirTree &f, unsigned char *fbuf, int nbytes) {
    int saved = ALTUS_EVT_SAVE_OFF;
    std::string reason;
    if (f.in_ring) {
      saved = altuscom_save_event_file(altus, modem, dl, f.pathname, fbuf, nbytes, &reason);
      free(fbuf);
    } else if (to_ring(f, fbuf, nbytes, &saved, &reason) != 0) {
      return FILES_FAILED;
    }
    if (saved == ALTUS_EVT_NOT_SAVED) {
      altuscom_write_state(altus);
      not_saved(f, reason, "its waveforms in the ring, for a later download to save");
      functional_tests();
      return FILES_DONE;
    }
    if (saved == ALTUS_EVT_SAVED) {
      // The folder takes files again: those that wait are tried at once.
      dl->save_pause = 0.0;
      dl->save_retry_at = 0.0;
      altuscom_progress(dl, cmd, "File %s saved\n", shown(f.pathname).c_str());
    }
    mark_processed(altus, dl, f, ALTUS_FILE_OUTPUT);
    altuscom_write_state(altus);
    if (dl->auto_delete) {
      altuscom_log_file_record(modem, dl, 0, "Deleting file %s", shown(f.pathname).c_str());
      altuscom_progress(dl, cmd, "Deleting file %s...\n", shown(f.pathname).c_str());
      char path[256];
      snprintf(path, sizeof path, "%s", f.pathname);
      if (block_delfile(buf, path, &seqno, modem, dl) != 0) {
        elog_clear_register(0);
        altuscom_log_file_record(modem, dl, 1, "getevents: file %s not deleted on the datalogger",
                                 shown(f.pathname).c_str());
      }
    }
    functional_tests();
    return FILES_DONE;
  }

  // The line of the record that a file was not saved (why, and what becomes of it); the
  // file waits for a later download.
  void not_saved(const AltusDirTree &f, const std::string &reason, const char *then) {
    unsaved.push_back(f.pathname);
    if (!save_failed) {
      next_pause =
          dl->save_pause > 0.0 ? std::min(dl->save_pause * 2.0, kSaveRetryMost) : kSaveRetryFirst;
      next_try = clock_monotonic() + next_pause;
    }
    save_failed = true;
    altuscom_log_file_record(modem, dl, 1,
                             "getevents: file %s not saved (%s): kept on the datalogger, %s",
                             shown(f.pathname).c_str(), reason.c_str(), then);
    altuscom_progress(dl, cmd, "File %s not saved (%s): kept on the datalogger, next try %s\n",
                      shown(f.pathname).c_str(), reason.c_str(),
                      altuscom_next_try(dl, next_try).c_str());
  }

  // Whether the folder of a file in the ring would take it now, said by a probe that
  // reads nothing: a call within the pause of the files that wait for their saving is a
  // chance for them, and costs nothing when the folder still refuses.
  bool folder_would_take(const AltusDirTree &f) {
    std::string reason;
    return altuscom_probe_event_folder(altus, modem, dl, f.pathname, f.size, &reason) == 0;
  }

  // Whether a file in the ring is read again for its saving: only when its folder would
  // take it now (a probe that reads nothing), else it is left for a later download.
  bool folder_takes(const AltusDirTree &f) {
    std::string reason;
    if (altuscom_probe_event_folder(altus, modem, dl, f.pathname, f.size, &reason) == 0)
      return true;
    not_saved(f, reason, "not read again until its folder takes it");
    return false;
  }

  // Reads, checks and hands out one file. FILES_DONE to go on with the next.
  FileLoop one_file(int i) {
    int wrong_size = 0, corrupt = 0;
    for (;;) {
      AltusDirTree &f = dl->files[i];
      msg("Reading file %s (%lld bytes)", shown(f.pathname).c_str(), (long long)f.size);
      altuscom_progress(dl, cmd, "Reading file %s (%lld bytes)...\n", shown(f.pathname).c_str(),
                        (long long)f.size);
      char path[256];
      snprintf(path, sizeof path, "%s", f.pathname);
      unsigned char *fbuf = nullptr;
      int nbytes = 0, bufsize = 0;
      double start = clock_now();
      // Within claim_bound: the size fits an int.
      int r = block_readfile(buf, path, &seqno, &fbuf, &nbytes, &bufsize, static_cast<int>(f.size),
                             modem, dl);
      if (r != 0) {
        free(fbuf);
        return read_failed(f, r, nbytes);
      }
      double secs = clock_now() - start;
      double rate = secs > 0.0 ? nbytes / secs : 0.0;
      msg("File %s read (%d bytes at %.1f bytes/sec)", shown(f.pathname).c_str(), nbytes, rate);
      altuscom_progress(dl, cmd, "File %s read (%d bytes at %.1f bytes/sec)\n",
                        shown(f.pathname).c_str(), nbytes, rate);
      bool whole = true;
      if (nbytes != f.size) {
        complain("getevents: Wrong size for file %s", shown(f.pathname).c_str());
        if (++wrong_size < 3) {
          free(fbuf);
          continue;
        }
        whole = false;
      }
      {
        std::lock_guard<KessaroMutex> g(dl->stat.status_mutex);
        dl->stat.lastgetevents_baud = rate * 10.0;
      }
      if (check_evt_file(fbuf, nbytes, ismw) != 0) {
        free(fbuf);
        if (++corrupt < 2) {
          complain("getevents: corrupt file %s...retrying read", shown(f.pathname).c_str());
          continue;
        }
        complain("getevents: corrupt file %s...giving up", shown(f.pathname).c_str());
        mark_processed(altus, dl, f, ALTUS_FILE_CORRUPT);
        altuscom_write_state(altus);
        functional_tests();
        return FILES_DONE;
      }
      if (!whole) {
        free(fbuf);
        incomplete = true;
        functional_tests();
        return FILES_DONE;
      }
      return hand_out(f, fbuf, nbytes);
    }
  }

  // A file that claims more bytes than its bound is given up before it is read, with one
  // line: reading it could take the memory, and the link for hours.
  bool claims_too_much(AltusDirTree &f) {
    const int64_t bound = claim_bound(f, ismw);
    if (f.size <= bound) return false;
    complain("getevents: file %s claims %lld bytes, over its bound of %lld bytes...skipping",
             shown(f.pathname).c_str(), (long long)f.size, (long long)bound);
    mark_processed(altus, dl, f, ALTUS_FILE_CORRUPT);
    altuscom_write_state(altus);
    return true;
  }

  FileLoop files(int *attempted) {
    for (int i = 0; i < dl->files_size && !halted(); i++) {
      AltusDirTree &f = dl->files[i];
      if (f.processed == ALTUS_FILE_LISTED) {
        msg("%-24.24s No event info...skipping", shown(f.pathname).c_str());
        continue;
      }
      if (f.processed == ALTUS_FILE_OUTPUT) {
        msg("%-24.24s already processed", shown(f.pathname).c_str());
        continue;
      }
      if (f.processed == ALTUS_FILE_CORRUPT) {
        msg("%-24.24s corrupt file...skipping", shown(f.pathname).c_str());
        continue;
      }
      if (save_failed_now(f)) {
        msg("%-24.24s not saved...left for a later download", shown(f.pathname).c_str());
        continue;
      }
      if (f.in_ring && !asked && !altuscom_saving_due(dl) && !folder_would_take(f)) {
        msg("%-24.24s not saved...next try %s", shown(f.pathname).c_str(),
            altuscom_next_try(dl, dl->save_retry_at).c_str());
        continue;
      }
      if (altuscom_run_commands(altus, dl) > 0) return FILES_NEXT_PASS;
      if (halted()) return FILES_HALT;
      if (dl->files[i].processed >= ALTUS_FILE_OUTPUT) continue;
      if (claims_too_much(dl->files[i])) continue;
      if (dl->files[i].in_ring && !folder_takes(dl->files[i])) continue;
      (*attempted)++;
      FileLoop r = one_file(i);
      if (r != FILES_DONE) return r;
    }
    return halted() ? FILES_HALT : FILES_DONE;
  }

  // The status, tried three times: 0, or -1.
  int status_with_retries(AltusBlockStatus *st) {
    for (int tries = 0;; tries++) {
      if (getstatus(st) == 0) return 0;
      if (tries < 2) {
        complain("getevents: get_block(ALTUS_PKC_STATUS,%s) error...retrying\n", modem->devname);
        continue;
      }
      complain("getevents: get_block(ALTUS_PKC_STATUS,%s) error\n", modem->devname);
      return -1;
    }
  }

  // One pass's work on the event files (the listing rebuilt first when `rebuild`): the
  // call's result, or nothing when another pass follows.
  std::optional<int> work_files(bool rebuild, bool in_progress) {
    int attempted = 0;
    for (;;) {
      if (rebuild) {
        int r = get_dirtree(dl, modem, cmd, nullptr, 0, &seqno, nullptr, nullptr);
        if (r != 0) return r;
        if (halted()) return 0;
        set_events_count(altus, dl, stored_events());
        altuscom_write_state(altus);
        rebuild = false;
      }
      if (dl->files_size == 0) {
        msg("getevents: no events to process");
        if (!in_progress) {
          msg("No events found");
          altuscom_progress(dl, cmd, "No events found");
          return 0;
        }
        if (!wait_more()) return 0;
        return std::nullopt;
      }
      if (summaries() != 0) return -1;
      if (halted()) return 0;
      FileLoop fl = files(&attempted);
      if (fl == FILES_HALT) return 0;
      if (fl == FILES_REBUILD) {
        rebuild = true;
        continue;
      }
      if (fl == FILES_FAILED) return -1;
      if (fl == FILES_NEXT_PASS) return std::nullopt;
      old_count = stored_events();
      double now = clock_now();
      dl->lastgetevents_time = now;
      dl->time_nextcontinue = 0.0;
      if (in_progress) {
        msg("event in progress...");
        if (attempted == 0) listen5();
        return std::nullopt;
      }
      if (attempted > 0) {
        msg("getevents: looking for new events...");
        return std::nullopt;
      }
      return 0;
    }
  }

  // The passes. The result of the call before the end bookkeeping.
  int run() {
    for (int pass = 0;; pass++) {
      if (pass >= 2) {
        msg("getevents: breaking out\n");
        if (outstanding() > 0) incomplete = true;
        return 0;
      }
      altuscom_run_commands(altus, dl);
      if (halted()) return 0;
      msg("getevents...getting status\n");
      int nunprocessed = unprocessed();
      AltusBlockStatus st{};
      if (status_with_retries(&st) != 0) return -1;
      altuscom_set_dlclock(dl, &st);
      msg("old event count %d, new event count %d", old_count, st.events);
      bool rebuild = false;
      if (st.events == old_count) {
        if (nunprocessed == 0) {
          msg("no new events found...");
          return 0;
        }
        msg("found unprocessed events...");
      } else {
        {
          std::lock_guard<KessaroMutex> g(altus->status_mutex);
          dl->status = st;
          dl->status_time = clock_now();
        }
        msg("event count changed from %d to %d: processing new events", old_count, st.events);
        rebuild = true;
      }
      std::optional<int> r = work_files(rebuild, event_in_progress());
      if (r) return *r;
    }
  }

  // After a failed saving: the next try of the files that wait, after a pause that
  // doubles with each failed try from kSaveRetryFirst and stops doubling at kSaveRetryMost.
  void pause_saving() {
    dl->save_pause = next_pause;
    dl->save_retry_at = next_try;
    int n = 0;
    for (int i = 0; i < dl->files_size; i++)
      if (dl->files[i].processed == ALTUS_FILE_SUMMARISED && dl->files[i].in_ring) n++;
    if (calls_only_in(dl))
      msg("getevents: %d files in the ring wait for their saving, next try at its next call", n);
    else
      msg("getevents: %d files in the ring wait for their saving, next try at %s (in %.0f s)", n,
          altuscom_time_of_day(next_try).c_str(), dl->save_pause);
  }

  // The wait for an event still recording. False when the wait is over.
  bool wait_more() {
    double now = clock_now();
    if (first_wait) {
      first_wait = false;
      wait_start = now;
    }
    msg("event in progress...will wait %.1f seconds", dl->tmpfile_maxwaittime - (now - wait_start));
    listen5();
    if (halted()) return false;
    if (clock_now() - wait_start > dl->tmpfile_maxwaittime) {
      msg("event in progress...giving up\n");
      return false;
    }
    return true;
  }
};

}  // namespace

int getevents(Modem *modem, int, Pf *cmd) {
  AltusDatalogger *dl = modem ? modem->connected_dl : nullptr;
  if (dl == nullptr || modem->buf_handle == nullptr) {
    altuscom_log_complain(modem, dl, 1, 0, "getevents: no datalogger connected.\n");
    return -1;
  }
  if (dl->getevents_status == GETEVENTS_RUNNING) {
    altuscom_log_message(modem, dl, 0, "getevents: getevents already running");
    return GETEVENTS_ALREADY;
  }
  AltuscomContext *altus = static_cast<AltuscomContext *>(dl->userdata);
  int entry_alarm = dl->alarm;
  dl->alarm = 0;
  dl->request_getevents = 0;
  dl->getevents_status = GETEVENTS_RUNNING;
  Download d{altus, dl, modem, cmd, modem->buf_handle};
  d.asked = cmd != nullptr && pfget_int(cmd, "internal_only") == 0;
  d.minsize = min_evt_size(dl);
  d.ismw = altuscom_ismw(modem, dl);
  d.old_count = dl->last_events_count;
  int result = d.run();
  // Files that wait for their saving: after a failed try, the next waits a pause that
  // grows; only when they are all that is left does the next download wait for it too.
  const bool saving_waits = d.files_wait_saving();
  if (d.save_failed && saving_waits) d.pause_saving();
  dl->save_wait = saving_waits && result == 0 && !d.incomplete;
  dl->saving_files = saving_waits;
  if (result == 0) {
    set_events_count(altus, dl, d.stored_events());
    double now = clock_now();
    dl->lastgetevents_time = now;
    dl->time_nextcontinue = 0.0;
  }
  if (halted()) {
    dl->getevents_status = GETEVENTS_INCOMPLETE;
    return GETEVENTS_HALTING;
  }
  if (result == 0 && d.incomplete) {
    // Files are left over: the download is asked for again.
    if (entry_alarm) dl->alarm = 1;
    dl->getevents_status = GETEVENTS_INCOMPLETE;
    altuscom_write_state(altus);
    return 0;
  }
  if (result == 0 && saving_waits) {
    // Files wait on the datalogger for their saving (a folder that cannot be written, a
    // full disk): they are tried again once their pause is over, or once a new file of a
    // download for an event is saved, and read again only when their folder takes them.
    dl->alarm = 0;
    dl->request_getevents = 0;
    dl->getevents_status = GETEVENTS_INCOMPLETE;
    altuscom_write_state(altus);
    return 0;
  }
  if (result == 0) {
    dl->alarm = 0;
    dl->request_getevents = 0;
    dl->getevents_status = GETEVENTS_IDLE;
    altuscom_write_state(altus);
    return 0;
  }
  dl->getevents_status = GETEVENTS_INCOMPLETE;
  return result;
}

namespace {

bool is_drive_root(const std::string &p) {
  return p == "A:" || p == "A:\\" || p == "B:" || p == "B:\\";
}

// One file command of the dispatcher.
struct FileWord {
  AltuscomContext *altus;
  AltusDatalogger *dl;
  Modem *modem;
  Pf *cmd;
  unsigned char *seqno;

  SerialBuf *buf() const { return modem->buf_handle; }
  const char *dev() const { return modem->devname; }

  template <typename... A>
  static std::string text(const char *fmt, A... args) {
    char t[512];
    snprintf(t, sizeof t, fmt, args...);
    return t;
  }
  int fail(const std::string &t) {
    altuscom_log_complain(modem, dl, 1, 0, "%s", t.c_str());
    altuscom_answer(altus, dl, cmd, ALTUSCOM_ANSWER_ERROR, 0, "%s", t.c_str());
    return -1;
  }
  int fail_op(int r, const std::string &own) {
    if (r == BLOCK_OFFHOOK || r == BLOCK_EOF)
      return fail("process_command: datalogger not connected.\n");
    return fail(own);
  }
  void pending(const std::string &t) {
    altuscom_answer(altus, dl, cmd, ALTUSCOM_ANSWER_PENDING, 0, "%s", t.c_str());
  }

  int transact(int command, void *data, void **out, int *outsize) {
    *out = nullptr;
    *outsize = 0;
    int r = get_block(buf(), command, data, seqno, out, outsize, 0, modem, dl);
    (*seqno)++;
    return r;
  }

  // The status read that precedes a whole-datalogger walk; it refreshes the drive states.
  int status() {
    void *out = nullptr;
    int outsize = 0;
    int r = transact(PKC_GETSTATUS, nullptr, &out, &outsize);
    if (r == 0 && (out == nullptr || outsize != static_cast<int>(sizeof(AltusBlockStatus)))) r = -1;
    if (r == 0) {
      AltusBlockStatus st;
      memcpy(&st, out, sizeof st);
      altuscom_set_dlclock(dl, &st);
      std::lock_guard<KessaroMutex> g(altus->status_mutex);
      dl->status = st;
      dl->status_time = clock_now();
    }
    free(out);
    if (r != 0)
      fail_op(r, text("process_command: process_command(ALTUS_PKC_STATUS,%s) error.\n", dev()));
    return r;
  }

  static std::string listing_line(const char *name, int64_t size, double epoch, int attr) {
    std::string t = owned(epoch2str(epoch, "%Y%j:%H:%M:%S"));
    return text("%-24.24s %8lld %s 0x%2.2X\n", name, static_cast<long long>(size), t.c_str(), attr);
  }

  int delfile(const std::string &path) {
    std::vector<char> p(path.begin(), path.end());
    p.push_back('\0');
    int r = block_delfile(buf(), p.data(), seqno, modem, dl);
    if (r != 0)
      return fail_op(
          r, text("process_command: block_delfile(%s) error for %s.\n", dev(), path.c_str()));
    std::string t = text("file %s deleted\n", path.c_str());
    altuscom_log_message(modem, dl, 0, "%s", t.c_str());
    altuscom_answer(altus, dl, cmd, ALTUSCOM_ANSWER_DONE_RESPONSE, 0, "%s", t.c_str());
    return 0;
  }

  // The tree of `path` (none: both drives, also rebuilding the event-file list).
  int tree(const std::string *path, AltusDirTree **t, int *n) {
    std::vector<char> p;
    if (path) {
      p.assign(path->begin(), path->end());
      p.push_back('\0');
    }
    return get_dirtree(dl, modem, cmd, path ? p.data() : nullptr, 1, seqno, t, n);
  }

  // The walk a file word works on: `path` when given, else both drives after a status
  // read. 0, or -1 with the word already answered; `nopath_text` is the failure text
  // (with the device) when no path was given.
  int word_tree(const std::string *path, const char *nopath_text, AltusDirTree **t, int *n) {
    if (path == nullptr && status() != 0) return -1;
    int r = tree(path, t, n);
    if (r == 0) return 0;
    free(*t);
    *t = nullptr;
    if (path)
      return fail_op(
          r, text("process_command: block_readdirtree(%s) error for %s.\n", dev(), path->c_str()));
    return fail_op(r, text(nopath_text, dev()));
  }

  int deltree(const std::vector<std::string> &words) {
    double limit = 1e30;
    if (words.size() > 2 && zstr2epoch(words[2].c_str(), &limit) != 0) {
      elog_clear_register(0);
      return fail(text("process_command: Cannot recognize time argument '%s'\n", words[2].c_str()));
    }
    const std::string *path = words.size() > 1 ? &words[1] : nullptr;
    AltusDirTree *t = nullptr;
    int n = 0;
    if (word_tree(path, "process_command: block_readdirtree(%s) error.\n", &t, &n) != 0) return -1;
    bool too_young = false;
    int deleted = 0;
    for (int i = n - 1; i >= 0; i--) {
      AltusDirTree &e = t[i];
      bool dir = is_directory(e);
      std::string line;
      if (dir && is_drive_root(e.pathname)) {
        line = text("process_command: Cannot delete drive %s\n", e.pathname);
        altuscom_log_complain(modem, dl, 1, 0, "%s", line.c_str());
      } else if (e.time > limit) {
        too_young = true;
        line = text("process_command: Not deleting %s because too young\n", e.pathname);
        altuscom_log_complain(modem, dl, 1, 0, "%s", line.c_str());
      } else if (dir) {
        if (block_deldir(buf(), e.pathname, seqno, modem, dl) != 0) {
          line = text("process_command: block_deldir(%s) error\n", e.pathname);
          altuscom_log_complain(modem, dl, 1, 0, "%s", line.c_str());
        } else {
          line = text("directory %s deleted\n", e.pathname);
          altuscom_log_message(modem, dl, 0, "%s", line.c_str());
        }
      } else {
        if (block_delfile(buf(), e.pathname, seqno, modem, dl) != 0) {
          line = text("process_command: block_delfile(%s) error\n", e.pathname);
          altuscom_log_complain(modem, dl, 1, 0, "%s", line.c_str());
        } else {
          line = text("file %s deleted\n", e.pathname);
          altuscom_log_message(modem, dl, 0, "%s", line.c_str());
          deleted++;
        }
      }
      pending(line);
    }
    free(t);
    if (path && !too_young) {
      if (is_drive_root(*path)) {
        fail(text("process_command: Cannot delete drive %s\n", path->c_str()));
      } else {
        std::vector<char> p(path->begin(), path->end());
        p.push_back('\0');
        if (block_deldir(buf(), p.data(), seqno, modem, dl) != 0) {
          fail(text("process_command: block_deldir(%s) error\n", path->c_str()));
        } else {
          std::string line = text("directory %s deleted\n", path->c_str());
          altuscom_log_message(modem, dl, 0, "%s", line.c_str());
          altuscom_answer(altus, dl, cmd, ALTUSCOM_ANSWER_DONE_RESPONSE, 0, "%s", line.c_str());
        }
      }
    } else {
      altuscom_answer(altus, dl, cmd, ALTUSCOM_ANSWER_DONE, 0, nullptr);
    }
    if (deleted > 0) get_dirtree(dl, modem, nullptr, nullptr, 0, seqno, nullptr, nullptr);
    return 0;
  }

  int dir(const std::string &path) {
    std::vector<char> p(path.begin(), path.end());
    p.push_back('\0');
    fixpaths(p.data());
    const std::string dirpath = p.data();  // listed names use the datalogger's separator
    AltusBlockDirentry *ents = nullptr;
    int n = 0, size = 0;
    int r = block_readdir(buf(), p.data(), seqno, &ents, &n, &size, modem, dl);
    if (r != 0) {
      free(ents);
      return fail_op(
          r, text("process_command: block_readdir(%s) error for %s.\n", dev(), path.c_str()));
    }
    std::string out;
    for (int i = 0; i < n; i++) {
      const AltusBlockDirentry &e = ents[i];
      std::string name = dirpath;
      if (name.empty() || name.back() != '\\') name += '\\';
      name += e.name;
      if (!((e.attr & 0x10) != 0 && e.size == 0)) {
        name += '.';
        name += e.ext;
      }
      double epoch = 0.0;
      altustime2epoch(static_cast<int>(e.time), &epoch);
      std::string line = listing_line(name.c_str(), e.size, epoch, e.attr);
      altuscom_log_message(modem, dl, 0, "%s", line.c_str());
      out += line;
    }
    free(ents);
    altuscom_answer(altus, dl, cmd, ALTUSCOM_ANSWER_DONE_RESPONSE, 0, "%s",
                    out.empty() ? "no files" : out.c_str());
    return 0;
  }

  int dirtree(const std::vector<std::string> &words) {
    const std::string *path = words.size() > 1 ? &words[1] : nullptr;
    AltusDirTree *t = nullptr;
    int n = 0;
    if (word_tree(path, "process_command: block_readdirtree(%s).\n", &t, &n) != 0) return -1;
    std::string out;
    for (int i = 0; i < n; i++) out += listing_line(t[i].pathname, t[i].size, t[i].time, t[i].attr);
    free(t);
    altuscom_answer(altus, dl, cmd, ALTUSCOM_ANSWER_DONE_RESPONSE, 0, "%s",
                    out.empty() ? "no files" : out.c_str());
    return 0;
  }

  int evtinfotree(const std::vector<std::string> &words) {
    const std::string *path = words.size() > 1 ? &words[1] : nullptr;
    AltusDirTree *t = nullptr;
    int n = 0, cap = 0;
    std::vector<std::string> roots;
    if (path) {
      roots.push_back(*path);
    } else {
      if (status() != 0) return -1;
      if (!drive_not_ready(altus, dl, 0)) roots.push_back("A:\\");
      if (!drive_not_ready(altus, dl, 1)) roots.push_back("B:\\");
    }
    for (const std::string &root : roots) {
      std::vector<char> p(root.begin(), root.end());
      p.push_back('\0');
      int r = block_readdirtree(buf(), p.data(), seqno, 1, &t, &n, &cap, modem, dl, 1);
      if (r != 0) {
        free(t);
        return fail_op(
            r, text("process_command: block_readdirtree(%s) error for %s.\n", dev(), root.c_str()));
      }
    }
    int minsize = min_evt_size(dl);
    for (int i = 0; i < n && !halted(); i++) {
      AltusDirTree &e = t[i];
      if (!e.event || e.size < minsize) continue;
      int r = -1;
      for (int attempt = 0; attempt < 2 && r != 0; attempt++) {
        void *out = nullptr;
        int outsize = 0;
        r = transact(PKC_GETEVENTSUMMARY, e.pathname, &out, &outsize);
        if (r == 0 && (out == nullptr || outsize != static_cast<int>(sizeof e.eventsummary)))
          r = -1;
        if (r == 0) memcpy(&e.eventsummary, out, sizeof e.eventsummary);
        free(out);
        if (r != 0) {
          std::string line = text(
              "process_command: process_command(ALTUS_PKC_GETEVENTSUMMARY,%s) error...retrying\n",
              dev());
          altuscom_log_complain(modem, dl, 1, 0, "%s", line.c_str());
          pending(line);
        }
      }
      if (r != 0) {
        std::string slashed = e.pathname;
        for (char &c : slashed)
          if (c == '\\') c = '/';
        pending(text("%s_%s &Arr{\n\terrors\tget_block(ALTUS_PKC_GETEVENTSUMMARY) error\n}\n",
                     dl->target_name, slashed.c_str()));
        continue;
      }
      eventsummary2info(&e.eventsummary, &e.eventinfo);
      char *info = eventinfo2pf(dl, &e, &e.eventinfo);
      if (info) pending(info);
      free(info);
    }
    free(t);
    altuscom_answer(altus, dl, cmd, ALTUSCOM_ANSWER_DONE, 0, nullptr);
    return 0;
  }
};

}  // namespace

int altus_file_command(AltuscomContext *altus, AltusDatalogger *dl, Modem *modem, Pf *cmd,
                       const std::vector<std::string> &words, unsigned char *seqno) {
  FileWord w{altus, dl, modem, cmd, seqno};
  const std::string word = words.empty() ? "" : words[0];
  // Paths in the datalogger's own form ("a:/d" is "A:\\d"), so drive roots are known.
  std::vector<std::string> words_fixed = words;
  if (words_fixed.size() > 1) {
    std::vector<char> p(words_fixed[1].begin(), words_fixed[1].end());
    p.push_back('\0');
    fixpaths(p.data());
    words_fixed[1] = p.data();
  }
  const std::vector<std::string> &args = words_fixed;
  if (word == "delfile" && args.size() > 1) return w.delfile(args[1]);
  if (word == "deltree") return w.deltree(args);
  if (word == "dir" && args.size() > 1) return w.dir(args[1]);
  if (word == "dirtree") return w.dirtree(args);
  if (word == "evtinfotree") return w.evtinfotree(args);
  return w.fail(FileWord::text("process_command: Unrecognized command '%s'.\n", word.c_str()));
}
