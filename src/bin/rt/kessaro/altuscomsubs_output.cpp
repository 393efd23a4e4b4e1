// altuscomsubs_output.cpp - the output pipeline: routing in the producer's thread, the
// write fifo, and the writers of the write thread.

#include "altuscomsubs_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "altuscom_context.h"
#include "altuscom_hooks.h"
#include "altuscomsubs_log.h"
#include "altuscomsubs_stream.h"
#include "altusevtsubs.h"
#include "base/elog.h"
#include "base/paths.h"
#include "base/pmtfifo.h"
#include "base/random.h"
#include "base/timetext.h"
#include "base/writefile.h"
#include "reldb/pktchannelcalib.h"
#include "support/stdtime.h"

std::atomic<int> pktchannelcalib_check{1};
std::atomic<uint32_t> pktchannelcalib_check_time{0};

void pktchannelcalib_recheck(double now) {
  if (!std::isfinite(now) || now < 0.0) return;
  uint32_t last = pktchannelcalib_check_time.load();
  if (now - (double)last > 60.0) {
    pktchannelcalib_check_time.store((uint32_t)now);
    pktchannelcalib_check.store(1);
  }
}

// Time of a stream packet, seconds since 1970.
double altuscom_strdata_time(const AltusBlockStrdata *blk) {
  double t = 0.0;
  altustime2epoch((int)blk->time_altusepoch, &t);
  return t + blk->time_msec * 0.001;
}

// The stream-mode output channel of a stream packet, or none for a stream number or
// channel map entry outside the tables.
AltusChan *altuscom_stream_chan(AltusDatalogger *dl, const AltusBlockStrdata *blk) {
  if (blk->stream >= ALTUS_MAXSTREAM) return nullptr;
  int pchan = dl->str_stream2pchan[blk->stream];
  if (pchan < 0 || pchan >= ALTUS_MAXCHAN) return nullptr;
  return &dl->data_chan[1][pchan];
}

bool altuscom_rate_ok(double samprate) { return std::isfinite(samprate) && samprate > 0.0; }

int altuscom_strdata_nsamp(const AltusBlockStrdata *blk) {
  if (blk->nsamp < 0) return 0;
  return blk->nsamp > BLOCK_MAX_STRDATA_SAMPLES ? BLOCK_MAX_STRDATA_SAMPLES : blk->nsamp;
}

std::string altuscom_chan_label(const AltusChan *ch) {
  std::string s = std::string(ch->net) + "_" + ch->sta + "_" + ch->chan;
  if (ch->loc[0] != '\0') s += std::string("_") + ch->loc;
  return s;
}

namespace {

// The file name under which an event file is saved, or "" when the datalogger path is
// too short or would leave the event directory.
std::string evt_save_name(AltuscomContext *altus, AltusDatalogger *dl, Modem *modem,
                          const char *pathname) {
  if (altus->evt_file_dir == nullptr || altus->evt_file_dir[0] == '\0') return "";
  size_t drop = altuscom_isrock(modem, dl) ? 3 : 7;
  std::string path = pathname ? pathname : "";
  if (path.size() <= drop) return "";
  std::string rest = path.substr(drop);
  for (char &c : rest) {
    if (c == '\\') c = '/';
  }
  // The separator left behind the dropped prefix is not a root: the name is always
  // joined below the datalogger's directory. No element may climb out of it or name a
  // drive.
  size_t first = rest.find_first_not_of('/');
  if (first == std::string::npos) return "";
  rest = rest.substr(first);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    if (slash == std::string::npos) slash = rest.size();
    std::string element = rest.substr(start, slash - start);
    if (element == ".." || element.find(':') != std::string::npos) return "";
    start = slash + 1;
  }
  if (rest.back() == '/') return "";
  // What the datalogger named never puts control characters into a file name.
  for (char &c : rest) {
    if ((unsigned char)c < 0x20 || c == 0x7f) c = '_';
  }
  std::string target = dl->target_name ? dl->target_name : "";
  std::string name = std::string(altus->evt_file_dir[0] == '/' ? "" : "./") + altus->evt_file_dir +
                     "/" + target + "/" + rest;
  for (char &c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

// Where an event file is written: its folder (made when missing; the folders on the way
// are the operator's, the event directory or a datalogger's folder may be links to another
// disk, and they are followed) and a temporary file made exclusively in it beside the file's
// name, never through a link. 0 with the descriptors and the temporary name, or -1 with the
// failing call in *why and the system error in *err; *registered when the failing call
// registered its own message with the system error.
struct TempBeside {
  std::string folder, file, tmp;
  int dirfd = -1, fd = -1;
  bool made = false;  // the temporary file is there (removed at the end)
  int open(const std::string &name, std::string *why, int *err, bool *registered) {
    *err = 0;
    *registered = false;
    const size_t cut = name.rfind('/');
    folder = name.substr(0, cut);
    file = name.substr(cut + 1);
    errno = 0;
    if (makedir(folder.c_str()) < 0) {
      // Something else where a folder should be leaves errno as it was.
      *err = errno != 0 ? errno : ENOTDIR;
      *registered = true;
      *why = "makedir(" + folder + ")";
      return -1;
    }
    dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
      *err = errno;
      *why = "open(" + folder + ")";
      return -1;
    }
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
      tmp = "." + file + "." + std::to_string(getpid()) + "." +
            std::to_string((unsigned long)(disordered() * 4294967296.0));
      fd = openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      *err = errno;
      *why = "open(" + folder + "/" + tmp + ")";
      return -1;
    }
    made = true;
    return 0;
  }
  // Closes the temporary file; 0, or -1 (errno set).
  int close_file() {
    const int r = close(fd);
    fd = -1;
    return r;
  }
  // Removes the temporary file (unless it was renamed) and closes both.
  ~TempBeside() {
    if (fd >= 0) close(fd);
    if (made) unlinkat(dirfd, tmp.c_str(), 0);
    if (dirfd >= 0) close(dirfd);
  }
};

// Writes an event file `name` through a temporary file made exclusively in its folder and
// then renamed over the name: a link planted at the file's own name is replaced, never
// written through, and a reader never sees half a file. 0, or -1 as TempBeside::open says.
int write_event_file(const std::string &name, const unsigned char *data, int nbytes,
                     std::string *why, int *err, bool *registered) {
  TempBeside t;
  if (t.open(name, why, err, registered) < 0) return -1;
  bool ok = writefile_all(t.fd, data, nbytes > 0 ? (size_t)nbytes : 0) == 0;
  // The file is on the disk before the datalogger's copy may be deleted.
  if (ok && fsync(t.fd) != 0) ok = false;
  *err = errno;
  if (t.close_file() != 0 && ok) {
    ok = false;
    *err = errno;
  }
  if (!ok) {
    *why = "write(" + name + ")";
    return -1;
  }
  if (renameat(t.dirfd, t.tmp.c_str(), t.dirfd, t.file.c_str()) < 0) {
    *err = errno;
    *why = "rename(" + name + ")";
    return -1;
  }
  t.made = false;
  fsync(t.dirfd);
  return 0;
}

}  // namespace

int altuscom_probe_event_folder(AltuscomContext *altus, Modem *modem, AltusDatalogger *dl,
                                const char *pathname, int64_t size, std::string *reason) {
  if (altus == nullptr || dl == nullptr || !dl->save_evt_files) return 0;
  const std::string name = evt_save_name(altus, dl, modem, pathname);
  if (name.empty()) {
    *reason = "its path is not usable below the event directory";
    return -1;
  }
  TempBeside t;
  std::string why;
  int err = 0;
  bool registered = false;
  if (t.open(name, &why, &err, &registered) < 0) {
    if (registered) elog_clear_register(0);  // the reason says it
    *reason = why + ": " + strerror(err);
    return -1;
  }
  struct statvfs st {};
  if (fstatvfs(t.dirfd, &st) == 0) {
    // The superuser may fill the blocks the file system keeps for it too.
    const uint64_t blocks = geteuid() == 0 ? st.f_bfree : st.f_bavail;
    const uint64_t free_bytes = blocks * static_cast<uint64_t>(st.f_frsize);
    if (size > 0 && free_bytes < static_cast<uint64_t>(size)) {
      *reason = t.folder + " has " + std::to_string(free_bytes) + " bytes free for " +
                std::to_string(size);
      return -1;
    }
  }
  static const unsigned char block[512] = {};
  if (writefile_all(t.fd, block, sizeof block) != 0 || fsync(t.fd) != 0)
    err = errno != 0 ? errno : EIO;
  if (t.close_file() != 0 && err == 0) err = errno;
  if (err != 0) {
    *reason = "write(" + t.folder + "/" + t.tmp + "): " + strerror(err);
    return -1;
  }
  return 0;
}

int altuscom_save_event_file(AltuscomContext *altus, Modem *modem, AltusDatalogger *dl,
                             const char *pathname, const unsigned char *data, int nbytes,
                             std::string *reason) {
  if (altus == nullptr || dl == nullptr || !dl->save_evt_files) return ALTUS_EVT_SAVE_OFF;
  const std::string shown = elog_escape(pathname ? pathname : "", true);
  std::string name = evt_save_name(altus, dl, modem, pathname);
  if (name.empty()) {
    altuscom_log_complain(modem, dl, 1, 0,
                          "output_event_file: Not saving file %s: its path is not usable below "
                          "the event directory.\n",
                          shown.c_str());
    if (reason) *reason = "its path is not usable below the event directory";
    return ALTUS_EVT_NOT_SAVED;
  }
  if (check_evt_file(const_cast<unsigned char *>(data), nbytes, altuscom_ismw(modem, dl)) < 0) {
    elog_clear_register(0);
    altuscom_log_complain(modem, dl, 1, 0,
                          "output_event_file: Not saving file %s: it fails the file check.\n",
                          shown.c_str());
    if (reason) *reason = "it fails the file check";
    return ALTUS_EVT_NOT_SAVED;
  }
  std::string why;
  int err = 0;
  bool registered = false;
  if (write_event_file(name, data, nbytes, &why, &err, &registered) < 0) {
    errno = err;
    altuscom_log_complain(modem, dl, 1, !registered && err != 0, "output_event_file: %s error.\n",
                          why.c_str());
    if (reason) *reason = why + ": " + strerror(err);
    return ALTUS_EVT_NOT_SAVED;
  }
  altuscom_log_file_record(modem, dl, 0, "Successfully wrote EVT file %s", name.c_str());
  return ALTUS_EVT_SAVED;
}

void altuscom_ring_release(AltusDatalogger *dl, unsigned seq) {
  std::lock_guard<KessaroMutex> g(dl->ring_mutex);
  auto it = dl->ring_pending.find(seq);
  if (it != dl->ring_pending.end()) dl->ring_pending.erase(it);
}

int altuscom_calib_lookup(AltuscomContext *altus, AltusChan *ch, double time) {
  if (altus == nullptr || altus->calibstuff == nullptr || ch == nullptr) return -1;
  pktchannelcalib_recheck(std_now());
  char css_sta[CSS_NAME_SIZE] = "", css_chan[CSS_NAME_SIZE] = "", segtype[8] = "";
  double calib = ch->calib, calper = ch->calper;
  int bits = pktchannelcalib_get(altus->calibstuff, ch->net, ch->sta, ch->chan, ch->loc, time,
                                 pktchannelcalib_check.load(), css_sta, css_chan, nullptr, nullptr,
                                 nullptr, &calib, &calper, segtype, nullptr);
  if (bits < 0) {
    pktchannelcalib_check.store(1);
    return -1;
  }
  pktchannelcalib_check.store(0);
  elog_clear_register(0);
  if (bits & PKTCALIB_CALIB) ch->calib = calib;
  if (bits & PKTCALIB_CALPER) ch->calper = calper;
  if (bits & PKTCALIB_RSPTYPE) {
    // The channel's segment type is shorter than the lookup's field: keep what fits.
    snprintf(ch->segtype, sizeof ch->segtype, "%.*s", static_cast<int>(sizeof ch->segtype - 1),
             segtype);
  }
  return bits;
}

namespace {

// The pipeline's record of a datum (types ALTUSPKT_*), taking fbuf over as
// altuscom_push_data tells; none (registered) for an unknown type or no memory.
AltusPacket *new_packet(int type, Modem *modem, AltusDatalogger *dl, double time, char *pathname,
                        unsigned char *fbuf, int nbytes) {
  if (type < ALTUSPKT_EVTFILE || type > ALTUSPKT_STATUS) {
    altuscom_log_register_error(modem, dl, 0, "altuscom_push_data: Unrecognized data type %d.\n",
                                type);
    return nullptr;
  }
  auto *pkt = static_cast<AltusPacket *>(calloc(1, sizeof(AltusPacket)));
  if (pkt == nullptr) {
    altuscom_log_register_error(modem, dl, 1, "altuscom_push_data: malloc() error.\n");
    return nullptr;
  }
  pkt->time = time;
  pkt->datalogger = dl;
  pkt->modem = modem;
  pkt->type = type;
  if (type == ALTUSPKT_EVTFILE || type == ALTUSPKT_EVTINFO || type == ALTUSPKT_STATUS) {
    pkt->pathname = strdup(pathname ? pathname : "");
    if (pkt->pathname == nullptr) {
      free(pkt);
      altuscom_log_register_error(modem, dl, 1, "altuscom_push_data: strdup() error.\n");
      return nullptr;
    }
  }
  switch (type) {
    case ALTUSPKT_EVTFILE:
      pkt->time = 0.0;
      pkt->data = fbuf;
      pkt->nbytes = nbytes;
      break;
    case ALTUSPKT_STREAM:
      pkt->data = fbuf;
      pkt->nbytes = nbytes;
      break;
    case ALTUSPKT_LOG:
    case ALTUSPKT_STOP: {
      size_t len = strlen(reinterpret_cast<char *>(fbuf));
      pkt->data = static_cast<unsigned char *>(malloc(len + 1));
      if (pkt->data == nullptr) {
        free(pkt->pathname);
        free(pkt);
        altuscom_log_register_error(modem, dl, 1, "altuscom_push_data: malloc() error.\n");
        return nullptr;
      }
      memcpy(pkt->data, fbuf, len + 1);
      pkt->nbytes = (int)(len + 1);
      break;
    }
    default:  // parameter-file texts
      pkt->data = fbuf;
      pkt->nbytes = (int)strlen(reinterpret_cast<char *>(fbuf)) + 1;
      break;
  }
  return pkt;
}

void event_file_failed(AltusPacket *pkt) {
  altuscom_log_complain(pkt->modem, pkt->datalogger, 1, 0,
                        "altuscom_dataout: output_event_file() error for file %s.\n",
                        elog_escape(pkt->pathname ? pkt->pathname : "", true).c_str());
}

// Routes one packet by type in the caller's thread; its failures are complained about.
void route(AltuscomContext *altus, AltusPacket *pkt) {
  switch (pkt->type) {
    case ALTUSPKT_EVTFILE:
      if (output_event_file(altus, pkt) < 0) event_file_failed(pkt);
      break;
    case ALTUSPKT_STREAM:
      if (output_stream_pkt(altus, pkt) < 0) {
        auto *blk = reinterpret_cast<AltusBlockStrdata *>(pkt->data);
        altuscom_log_complain(pkt->modem, pkt->datalogger, 1, 0,
                              "altuscom_dataout: output_stream_pkt() error for seq %d, str %d.\n",
                              blk ? (int)blk->dataSeq : -1, blk ? (int)blk->stream : -1);
      }
      break;
    case ALTUSPKT_LOG:
    case ALTUSPKT_STOP:
    case ALTUSPKT_EVTINFO:
    case ALTUSPKT_STATUS:
      if (output_pkt2fifo(altus, pkt) < 0) {
        // A log line that cannot be queued must not be logged through the pipeline again.
        altuscom_log_complain_nopush(pkt->modem, pkt->datalogger, 1, 0,
                                     "altuscom_dataout: output_pkt2fifo() error\n");
      }
      break;
    default:
      altuscom_log_complain(pkt->modem, pkt->datalogger, 1, 0,
                            "altuscom_dataout: Unknown packet type %d.\n", pkt->type);
      break;
  }
}

}  // namespace

int altuscom_push_data(int type, Modem *modem, AltusDatalogger *dl, double time, char *pathname,
                       unsigned char *fbuf, int nbytes) {
  if (fbuf == nullptr) return 0;
  AltusPacket *pkt = new_packet(type, modem, dl, time, pathname, fbuf, nbytes);
  if (pkt == nullptr) return -1;
  altuscom_dataout(altuscom_program(nullptr), pkt);
  return 0;
}

int altuscom_push_event_file(Modem *modem, AltusDatalogger *dl, char *pathname, unsigned char *fbuf,
                             int nbytes, int *saved, std::string *reason) {
  *saved = ALTUS_EVT_SAVE_OFF;
  if (fbuf == nullptr) return 0;
  AltusPacket *pkt = new_packet(ALTUSPKT_EVTFILE, modem, dl, 0.0, pathname, fbuf, nbytes);
  if (pkt == nullptr) return -1;
  AltuscomContext *altus = altuscom_program(nullptr);
  *saved =
      altuscom_save_event_file(altus, modem, dl, pkt->pathname, pkt->data, pkt->nbytes, reason);
  if (queue_event_file(altus, pkt) < 0) event_file_failed(pkt);
  altuspacket_free(pkt);
  return 0;
}

void altuspacket_free(AltusPacket *pkt) {
  if (pkt == nullptr) return;
  free(pkt->pathname);
  free(pkt->data);
  free(pkt);
}

int altuscom_dataout(AltuscomContext *altus, AltusPacket *pkt) {
  if (pkt == nullptr) return 0;
  route(altus, pkt);
  altuspacket_free(pkt);
  return 0;
}

int output_pkt2fifo(AltuscomContext *altus, AltusPacket *pkt) {
  auto *cp = static_cast<AltusPacket *>(calloc(1, sizeof(AltusPacket)));
  if (cp == nullptr) {
    altuscom_log_register_error(pkt->modem, pkt->datalogger, 1,
                                "output_pkt2fifo: malloc(AltusPacket) error\n");
    return -1;
  }
  cp->time = pkt->time;
  cp->datalogger = pkt->datalogger;
  cp->modem = pkt->modem;
  cp->type = pkt->type;
  cp->ring_tracked = pkt->ring_tracked;
  cp->ring_seq = pkt->ring_seq;
  if (pkt->pathname != nullptr) {
    cp->pathname = strdup(pkt->pathname);
    if (cp->pathname == nullptr) {
      free(cp);
      altuscom_log_register_error(pkt->modem, pkt->datalogger, 1,
                                  "output_pkt2fifo: malloc(pktcp->data) error\n");
      return -1;
    }
  }
  if (pkt->data != nullptr && pkt->nbytes >= 1) {
    cp->data = static_cast<unsigned char *>(malloc((size_t)pkt->nbytes));
    if (cp->data == nullptr) {
      altuspacket_free(cp);
      altuscom_log_register_error(pkt->modem, pkt->datalogger, 1,
                                  "output_pkt2fifo: malloc(pktcp->data) error\n");
      return -1;
    }
    memcpy(cp->data, pkt->data, (size_t)pkt->nbytes);
    cp->nbytes = pkt->nbytes;
  }
  if (altus == nullptr || pmtfifo_push(altus->mtfifo_write, cp) != 0) {
    altuspacket_free(cp);
    altuscom_log_register_error(pkt->modem, pkt->datalogger, 0,
                                "output_pkt2fifo: pmtfifo_push (write_thread) error.\n");
    return -1;
  }
  return 0;
}

int output_stream_pkt(AltuscomContext *altus, AltusPacket *pkt) {
  AltusDatalogger *dl = pkt->datalogger;
  auto *blk = reinterpret_cast<AltusBlockStrdata *>(pkt->data);
  if (dl == nullptr || blk == nullptr || pkt->nbytes < (int)sizeof(AltusBlockStrdata)) {
    altuscom_log_register_error(pkt->modem, dl, 0,
                                "output_stream_pkt: Missing datalogger or stream record.\n");
    return -1;
  }
  AltusChan *ch = altuscom_stream_chan(dl, blk);
  if (ch == nullptr) {
    altuscom_log_register_error(pkt->modem, dl, 0, "output_stream_pkt: Illegal stream %d.\n",
                                (int)blk->stream);
    return -1;
  }
  if (!ch->outputthischan) return 0;
  // Counted as not yet in the ring from now until the write thread has written it.
  pkt->ring_tracked = 1;
  pkt->ring_seq = blk->dataSeq * dl->numStream + blk->stream;
  {
    std::lock_guard<KessaroMutex> g(dl->ring_mutex);
    dl->ring_pending.insert(pkt->ring_seq);
  }
  if (output_pkt2fifo(altus, pkt) < 0) {
    altuscom_ring_release(dl, pkt->ring_seq);
    altuscom_log_register_error(pkt->modem, dl, 0, "output_stream_pkt: output_pkt2fifo() error\n");
    return -1;
  }
  double t = altuscom_strdata_time(blk);
  int nsamp = altuscom_strdata_nsamp(blk);
  bool rate = altuscom_rate_ok(dl->samprate);
  if (dl->last_stream_data_time == 0.0) {
    if (altus) altuscom_report_status_now(altus);
  } else if (rate && t >= dl->last_stream_data_time) {
    double dt = 1.0 / dl->samprate;
    double del = t - dl->last_stream_data_time;
    if (std::fabs(del) > 0.5 * dt && dl->order_output_data) {
      dl->data_gap_time = dl->data_gap_time + del;
      if (dl->stream_status == STRSTATUS_RUNNING) {
        char *from = strtime(dl->last_stream_data_time);
        char *to = strtime(t);
        altuscom_log_message(pkt->modem, dl, 0, "Data gap = %.5f seconds from %s to %s", del, from,
                             to);
        free(from);
        free(to);
        if (altus) altuscom_report_status_now(altus);
      }
      if (dl->data_gap_time > 31536000.0) {
        altuscom_log_message(pkt->modem, dl, 0, "resetting data gap...");
        dl->data_gap_time = 0.0;
        if (altus) altuscom_report_status_now(altus);
      }
    }
    if (!dl->order_output_data) dl->data_gap_time = 0.0;
  }
  // Without a usable sample rate the next packet is expected at this one's time: the
  // gap check is skipped rather than fed infinities.
  {
    std::lock_guard<KessaroMutex> g(dl->output_time_mutex);
    dl->last_stream_data_time = rate ? t + nsamp / dl->samprate : t;
  }
  if (altuscom_data_verbose(dl) > 0) {
    AltusDebugLines debug(true);
    char *s = strtime(t);
    altuscom_log_message(pkt->modem, dl, 0, "Output %s, samprate = %.1f, nsamp = %d, %s", s,
                         dl->samprate, nsamp, altuscom_chan_label(ch).c_str());
    free(s);
  }
  return 0;
}

int output_event_file(AltuscomContext *altus, AltusPacket *pkt) {
  altuscom_save_event_file(altus, pkt->modem, pkt->datalogger, pkt->pathname, pkt->data,
                           pkt->nbytes);
  return queue_event_file(altus, pkt);
}

int queue_event_file(AltuscomContext *altus, AltusPacket *pkt) {
  AltusDatalogger *dl = pkt->datalogger;
  if (output_pkt2fifo(altus, pkt) < 0) {
    altuscom_log_register_error(pkt->modem, dl, 0, "output_event_file: output_pkt2fifo() error\n");
    return -1;
  }
  altuscom_log_message(pkt->modem, dl, 0, "Successfully processed file %s",
                       elog_escape(pkt->pathname ? pkt->pathname : "", true).c_str());
  return 0;
}

unsigned altuscom_ring_nextseq(AltusDatalogger *dl, int *from_zero) {
  std::lock_guard<KessaroMutex> s(dl->stream_mutex);
  unsigned next = dl->nextSeq;
  // Counting from a counter reset: nothing passed yet, or the reset's packets on their way.
  bool counting = next != 0 || dl->strseq_from_zero || dl->strseq_kept || dl->strseq_backfill ||
                  dl->n_strbuf > 0 || dl->n_strretranbuf > 0;
  if (next != 0) {
    std::lock_guard<KessaroMutex> g(dl->ring_mutex);
    for (unsigned seq : dl->ring_pending) {
      if (static_cast<int32_t>(seq - next) < 0) next = seq;
    }
  }
  if (from_zero) *from_zero = next == 0 && counting;
  return next;
}

int altuscom_push_status(AltusDatalogger *dl) {
  (void)dl;
  return 0;
}

int mapchanindex(int channel_bitmap, int physical) {
  if (physical < 0 || physical > 31) return -1;
  uint32_t bits = (uint32_t)channel_bitmap;
  if (!(bits & (1u << physical))) return -1;
  int k = 0;
  for (int b = 0; b < physical; b++) {
    if (bits & (1u << b)) k++;
  }
  return k;
}

int altuscom_ismw(void *modem, void *dl) {
  if (modem == nullptr || dl == nullptr) return 0;
  return strcmp(static_cast<AltusDatalogger *>(dl)->model, "MtWhitney") == 0 ? 1 : 0;
}

int altuscom_isrock(void *modem, void *dl) {
  if (modem == nullptr || dl == nullptr) return 0;
  return strcmp(static_cast<AltusDatalogger *>(dl)->model, "ROCK") == 0 ? 1 : 0;
}
