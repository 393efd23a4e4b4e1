// kessaro_writers.cpp - the writers of the write thread: the stream and event
// repackagers (one RepackageBuf per packet definition), the parameter-file and log
// packet writers, the final flush of the repackagers, and the start-up reading of what
// the rings hold already.
#include "kessaro_writers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "altuscomsubs_evtinfo.h"
#include "altuscomsubs_log.h"
#include "altuscomsubs_output.h"
#include "altusevtsubs.h"
#include "base/arr.h"
#include "base/elog.h"
#include "base/pf.h"
#include "base/tbl.h"
#include "base/timetext.h"
#include "kessaro.h"
#include "packet/logpkt.h"
#include "packet/pkt.h"
#include "repackage.h"
#include "ring/orb.h"
#include "ringsvc/linkoverlap.h"
#include "ringsvc/orbwrite.h"
#include "support/stdtime.h"

namespace {

// The stream packets whose samples a repackaging buffer holds; the buffer's flush
// callback releases them once they are written. One per buffer, for the program's life.
struct RingHeld {
  std::mutex mutex;  // guards items (the write thread, and a flush after it ended)
  std::vector<std::pair<AltusDatalogger *, unsigned>> items;
};

void ring_flushed(void *user) {
  auto *held = static_cast<RingHeld *>(user);
  std::vector<std::pair<AltusDatalogger *, unsigned>> items;
  {
    std::lock_guard<std::mutex> g(held->mutex);
    items.swap(held->items);
  }
  for (const auto &[dl, seq] : items) altuscom_ring_release(dl, seq);
}

// The packet-definition buffer of an output channel, made on first use (fatal failure).
RepackageBuf *channel_rbuf(Kessaro *altus, AltusChan *ch, const char *fn) {
  PacketDef *pdef = ch->pdef;
  if (pdef->rbuf == nullptr) {
    int orb = pdef->orbtag ? pdef->orbtag->orbw : -1;
    pdef->rbuf =
        repackage_create(pdef->twin, pdef->suffix, pdef->subcode, orb, ring_flushed, new RingHeld);
    if (pdef->rbuf == nullptr) elog_die(0, "%s: repackage_create() error.\n", fn);
    if (altus->repackage_tbl == nullptr) altus->repackage_tbl = newtbl(0);
    pushtbl(altus->repackage_tbl, pdef->rbuf);
  }
  return pdef->rbuf;
}

// Calibration of a channel whose calibration comes from the database. The lookup
// handle is made by the program when a calibration database is named; without one the
// channel cannot be written. -1 (complained) when the channel is to be skipped.
int database_calib(Kessaro *altus, AltusPacket *pkt, AltusChan *ch, double time, const char *fn,
                   const char *nodb_fmt, const char *fail_fmt) {
  if (altus->calibstuff == nullptr) {
    altuscom_log_complain(pkt->modem, pkt->datalogger, 1, 0, nodb_fmt, ch->netstachanloc);
    return -1;
  }
  (void)fn;
  if (altuscom_calib_lookup(altus, ch, time) < 0) {
    altuscom_log_complain(pkt->modem, pkt->datalogger, 1, 0, fail_fmt, ch->netstachanloc);
    return -1;
  }
  return 0;
}

}  // namespace

namespace {

// Samples of a stream packet that the ring held already when the program started (sent
// again by the datalogger from the saved position) are dropped: the count to drop.
int ring_overlap(Modem *modem, AltusDatalogger *dl, AltusChan *ch, double t, int nsamp) {
  if (ch->ring_last_time == 0.0) return 0;
  int n = link_overlap_samples(ch->ring_last_time, t, 1.0 / dl->samprate, nsamp);
  if (n > 0) ch->ring_overlap_dropped += n;
  if (n < nsamp) {  // past what the ring held: nothing more to compare with
    if (ch->ring_overlap_dropped > 0) {
      char *s = strtime(ch->ring_last_time);
      altuscom_log_message(modem, dl, 0,
                           "%s: %ld samples up to %s were in the ring already - dropped",
                           altuscom_chan_label(ch).c_str(), ch->ring_overlap_dropped, s);
      free(s);
    }
    ch->ring_last_time = 0.0;
    ch->ring_overlap_dropped = 0;
  }
  return n;
}

// Writes what it can of a stream packet into its channel's buffer. The buffer that took
// it, or none.
RepackageBuf *put_stream_pkt(Kessaro *altus, AltusPacket *pkt) {
  AltusDatalogger *dl = pkt->datalogger;
  auto *blk = reinterpret_cast<AltusBlockStrdata *>(pkt->data);
  if (dl == nullptr || blk == nullptr || pkt->nbytes < (int)sizeof(AltusBlockStrdata))
    return nullptr;
  AltusChan *ch = altuscom_stream_chan(dl, blk);
  if (ch == nullptr || !ch->outputthischan || ch->pdef == nullptr) return nullptr;
  RepackageBuf *rbuf = channel_rbuf(altus, ch, "repackage_stream_pkt");
  double t = altuscom_strdata_time(blk);
  if (ch->getcalib == 0 &&
      database_calib(altus, pkt, ch, t, "repackage_stream_pkt",
                     "repackage_stream_pkt: Cannot process channel '%s' since no calib db "
                     "specified in command line.\n",
                     "repackage_stream_pkt: pktchannelcalib_get() error for channel %s.\n") < 0) {
    return nullptr;
  }
  if (!altuscom_rate_ok(dl->samprate)) {
    altuscom_log_complain(pkt->modem, dl, 1, 0,
                          "repackage_stream_pkt: No usable sample rate for channel %s.\n",
                          ch->netstachanloc);
    return nullptr;
  }
  const int nsamp = altuscom_strdata_nsamp(blk);
  const int skip = ring_overlap(pkt->modem, dl, ch, t, nsamp);
  if (skip >= nsamp) return nullptr;
  if (repackage_put(rbuf, ch->net, ch->sta, ch->chan, ch->loc, t + skip / dl->samprate,
                    1.0 / dl->samprate, ch->calib, ch->calper, ch->segtype, nsamp - skip,
                    blk->data + skip) < 0) {
    altuscom_log_complain(pkt->modem, dl, 1, 0,
                          "repackage_stream_pkt: repackage_put() error for channel %s.\n",
                          ch->netstachanloc);
    return nullptr;
  }
  return rbuf;
}

}  // namespace

void repackage_stream_pkt(Kessaro *altus, AltusPacket *pkt) {
  RepackageBuf *rbuf = put_stream_pkt(altus, pkt);
  if (!pkt->ring_tracked || pkt->datalogger == nullptr) return;
  if (rbuf == nullptr || rbuf->flush_callback != ring_flushed) {
    altuscom_ring_release(pkt->datalogger, pkt->ring_seq);
    return;
  }
  // Held by the buffer until its next flush (a put that flushed first has already
  // released what it held before).
  auto *held = static_cast<RingHeld *>(rbuf->flush_callback_user_data);
  std::lock_guard<std::mutex> g(held->mutex);
  held->items.emplace_back(pkt->datalogger, pkt->ring_seq);
}

void altuscom_ring_overlap_init(Kessaro *altus) {
  std::map<std::string, std::map<std::string, double>> rings;  // ring name -> channel times
  Tbl *dls = altus->dltargets_array ? valsarr(altus->dltargets_array) : nullptr;
  for (long i = 0; i < maxtbl(dls); i++) {
    auto *dl = static_cast<AltusDatalogger *>(gettbl(dls, i));
    for (AltusChan &ch : dl->data_chan[1]) {
      ch.ring_last_time = 0.0;
      ch.ring_overlap_dropped = 0;
      if (!ch.outputthischan || ch.pdef == nullptr || ch.pdef->orbtag == nullptr ||
          ch.pdef->orbtag->orbname == nullptr)
        continue;
      const std::string ring = ch.pdef->orbtag->orbname;
      auto it = rings.find(ring);
      if (it == rings.end()) {
        it = rings.emplace(ring, std::map<std::string, double>()).first;
        if (ring_newest_sample_times(ring.c_str(), &it->second) < 0) {
          elog_complain(0,
                        "altuscom_ring_overlap_init: cannot read ring %s: what a datalogger "
                        "sends again may be written twice.\n",
                        ring.c_str());
        }
      }
      auto t = it->second.find(altuscom_chan_label(&ch));
      if (t != it->second.end()) ch.ring_last_time = t->second;
    }
  }
  freetbl(dls, nullptr);
}

namespace {

// An event file's samples, demultiplexed channel after channel, and its facts.
struct DecodedEvent {
  AltusEvtInfo info;
  int nsamps = 0, nchans = 0, samples_size = 0;
  int *samples = nullptr;
  DecodedEvent() = default;
  DecodedEvent(const DecodedEvent &) = delete;
  DecodedEvent &operator=(const DecodedEvent &) = delete;
  ~DecodedEvent() { free(samples); }
};

// Decodes the element's event file: tag, header (its checksum checked) and samples.
// False (complained) when any part fails.
bool decode_event_file(AltusPacket *pkt, DecodedEvent *ev) {
  AltusDatalogger *dl = pkt->datalogger;
  const char *file = pkt->pathname ? pkt->pathname : "";
  const char *target = dl->target_name ? dl->target_name : "";
  int ismw = altuscom_ismw(pkt->modem, dl);
  unsigned char *p = pkt->data;
  const unsigned char *end = pkt->data + (pkt->nbytes > 0 ? pkt->nbytes : 0);
  AltusEvtTag tag;
  int be = 0, size = 0, datasize = 0, nframes = 0;
  unsigned short chk = 0, sum = 0;
  AltusEvtFile fhdr;
  if (evt_readtag(nullptr, &p, end, &tag, &be, &size, &datasize, &chk) < 0) {
    altuscom_log_complain(pkt->modem, dl, 1, 0,
                          "repackage_event_pkt: evt_readtag() error for file %s from datalogger "
                          "%s.\n",
                          file, target);
    return false;
  }
  if (evt_readaltusfilehdr(nullptr, &p, end, &fhdr, size, be, ismw, &sum, &nframes) < 0) {
    altuscom_log_complain(pkt->modem, dl, 1, 0,
                          "repackage_event_pkt: evt_readaltusfilehdr() error for file %s from "
                          "datalogger %s.\n",
                          file, target);
    return false;
  }
  if (sum != chk) {
    altuscom_log_complain(pkt->modem, dl, 1, 0,
                          "repackage_event_pkt: Checksum error on Altus file header for file %s "
                          "from datalogger %s.\n",
                          file, target);
    return false;
  }
  if (evt_demuxdata(nullptr, &p, end, &fhdr, &ev->nsamps, &ev->nchans, &ev->samples,
                    &ev->samples_size) < 0) {
    altuscom_log_complain(pkt->modem, dl, 1, 0,
                          "repackage_event_pkt: evt_demuxdata() error for file %s from "
                          "datalogger %s.\n",
                          file, target);
    return false;
  }
  evt2info(&fhdr, &ev->info);
  return true;
}

// Hands the event's samples of every output channel to the repackager, a packet's time
// window at a time, and flushes the channels' buffers.
void put_event_samples(Kessaro *altus, AltusPacket *pkt, const DecodedEvent &ev) {
  AltusDatalogger *dl = pkt->datalogger;
  const AltusEvtInfo &info = ev.info;
  const int nsamps = ev.nsamps;
  double per = dl->output_packet_twin * info.samprate + 0.5;
  int nper = per >= 1.0 && per < 2147483647.0 ? (int)per : 1;
  double dt = 1.0 / info.samprate;
  for (int i = 0; i < nsamps; i += (nsamps - i > nper ? nper : nsamps - i)) {
    double time = info.time + i * dt;
    {
      std::lock_guard<KessaroMutex> g(dl->output_time_mutex);
      dl->last_data_time = time;
    }
    int n = nsamps - i < nper ? nsamps - i : nper;
    for (int c = 0; c < ALTUS_MAXCHAN; c++) {
      AltusChan *ch = &dl->data_chan[0][c];
      int k = mapchanindex(info.channel_bitmap, c);
      if (!ch->outputthischan || k < 0 || k >= ev.nchans || ch->pdef == nullptr) continue;
      RepackageBuf *rbuf = channel_rbuf(altus, ch, "repackage_event_pkt");
      if (ch->getcalib == 0) {
        if (database_calib(altus, pkt, ch, time, "repackage_event_pkt",
                           "repackage_event_pkt: Cannot process channel '%s' since no calib db "
                           "specified in command line.\n",
                           "repackage_event_pkt: pktchannelcalib_get() error for channel "
                           "'%s'.\n") < 0) {
          continue;
        }
      } else if (ch->getcalib == 1) {
        ch->calib = info.chans[k].calib;
      }
      if (repackage_put(rbuf, ch->net, ch->sta, ch->chan, ch->loc, time, dt, ch->calib, ch->calper,
                        ch->segtype, n, ev.samples + (size_t)k * (size_t)nsamps + i) < 0) {
        altuscom_log_complain(pkt->modem, dl, 1, 0,
                              "repackage_event_pkt: repackage_put() error for channel %s.\n",
                              ch->netstachanloc);
      }
      elog_clear_register(1);
    }
  }
  for (int c = 0; c < ALTUS_MAXCHAN; c++) {
    AltusChan *ch = &dl->data_chan[0][c];
    if (ch->outputthischan && ch->pdef != nullptr && ch->pdef->rbuf != nullptr) {
      repackage_flush(ch->pdef->rbuf);
    }
  }
}

}  // namespace

void repackage_event_pkt(Kessaro *altus, AltusPacket *pkt) {
  AltusDatalogger *dl = pkt->datalogger;
  if (dl == nullptr || pkt->data == nullptr) return;
  DecodedEvent ev;
  if (!decode_event_file(pkt, &ev)) return;
  const AltusEvtInfo &info = ev.info;
  if (dl->starttime > 0.0 && info.time < dl->starttime) {
    char *s = epoch2str(info.time, "%Y%j:%H:%M:%S");
    altuscom_log_message(pkt->modem, dl, 0, "Skipping ORB output of event at %s because too old",
                         s);
    free(s);
    return;
  }
  if (!altuscom_rate_ok(info.samprate)) {
    altuscom_log_complain(pkt->modem, dl, 1, 0,
                          "repackage_event_pkt: Illegal sample rate %.5f in file %s from "
                          "datalogger %s.\n",
                          info.samprate, pkt->pathname ? pkt->pathname : "",
                          dl->target_name ? dl->target_name : "");
    return;
  }
  put_event_samples(altus, pkt, ev);
}

void output_pf(Kessaro *altus, AltusPacket *pkt) {
  const char *srcname = pkt->pathname ? pkt->pathname : "";
  Orbtag *tag = pkt->type == ALTUSPKT_STATUS ? altus->status : altus->evtinfo;
  Packet *p = newPkt();
  p->pkttype = suffix2pkttype("pf");
  Pf *pf = nullptr;
  char *buf = nullptr;
  int nbytes = 0, bufsize = 0;
  const char *text = pkt->data ? reinterpret_cast<const char *>(pkt->data) : "";
  if (pkt->data != nullptr &&
      memchr(pkt->data, '\0', (size_t)(pkt->nbytes > 0 ? pkt->nbytes : 0)) == nullptr) {
    text = nullptr;  // unterminated: never read past the buffer
  }
  if (text == nullptr || pfcompile(text, &pf) < 0) {
    elog_complain(0, "output_pf: pfcompile() error for srcname %s.\n", srcname);
  } else {
    p->pf = pf;
    if (stuffPkt(p, nullptr, nullptr, &buf, &nbytes, &bufsize) < 0) {
      elog_complain(0, "output_pf: stuffPkt() error for srcname %s.\n", srcname);
    } else {
      if (tag != nullptr)
        orbwrite_put(orbwrite_default(), tag->orbw, srcname, pkt->time, buf, nbytes, ORBWRITE_ONCE);
      elog_clear_register(1);
    }
  }
  free(buf);
  freePkt(p);  // frees the tree with it
}

void output_log_msg(Kessaro *altus, AltusPacket *pkt) {
  const char *target = (pkt->modem != nullptr && pkt->datalogger != nullptr)
                           ? pkt->datalogger->target_name
                           : altus->targetname;
  std::string srcname = std::string(target ? target : "") + "/log";
  if (srcname.size() > 63) srcname.resize(63);
  std::string text;
  if (pkt->data != nullptr && pkt->nbytes > 0) {
    const char *d = reinterpret_cast<const char *>(pkt->data);
    text.assign(d, strnlen(d, (size_t)pkt->nbytes));
  }
  char *buf = nullptr;
  int nbytes = 0, bufsize = 0;
  if (log2orbpkt(text.c_str(), &buf, &nbytes, &bufsize) < 0) {
    elog_complain(0, "output_log_msg: log2orbpkt() error, srcname %s.\n", srcname.c_str());
  } else if (altus->log != nullptr) {
    orbwrite_put(orbwrite_default(), altus->log->orbw, srcname.c_str(), pkt->time, buf, nbytes,
                 ORBWRITE_ONCE);
  }
  free(buf);
}

void flush_repackage_buffers(Kessaro *altus) {
  if (altus == nullptr || altus->repackage_tbl == nullptr) return;
  for (long i = 0; i < maxtbl(altus->repackage_tbl); i++) {
    auto *rbuf = static_cast<RepackageBuf *>(gettbl(altus->repackage_tbl, i));
    if (rbuf != nullptr && repackage_flush(rbuf) < 0) {
      elog_complain(0, "flush_repackage_buffers: repackage_flush() error.\n");
    }
  }
}
