// linkoverlap.cpp - the overlap window and the newest samples a ring holds.
#include "ringsvc/linkoverlap.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/elog.h"
#include "base/tbl.h"
#include "packet/pkt.h"
#include "ring/orb.h"

bool link_overlap(double last, double t) {
  return last != 0 && last - LINK_OVERLAP_WINDOW < t && t < last + 0.0001;
}

int link_overlap_samples(double last, double t, double dt, int nsamp) {
  if (nsamp <= 0 || !link_overlap(last, t)) return 0;
  if (!(dt > 0) || !std::isfinite(dt)) return nsamp;
  // Samples up to and including the one at `last` (to a tenth of an interval).
  double n = std::floor((last - t) / dt + 0.1) + 1;
  if (n < 0) return 0;
  return n >= nsamp ? nsamp : static_cast<int>(n);
}

namespace {

// Notes the channels of one packet of the ring in *last (the later end per channel); true
// when it is a waveform packet of more than one channel.
bool note_packet(const char *src, double time, const char *buf, int nbytes,
                 std::map<std::string, RingChannelEnd> *last) {
  Packet *pkt = nullptr;
  bool several = false;
  if (unstuffPkt(src, time, buf, nbytes, &pkt) == Pkt_wf && pkt) {
    const int body_end = pktBodyEnd(buf, nbytes);
    several = maxtbl(pkt->channels) > 1;
    for (long c = 0; c < maxtbl(pkt->channels); c++) {
      auto *pc = static_cast<PktChannel *>(gettbl(pkt->channels, c));
      if (pc->nsamp <= 0 || !(pc->samprate > 0)) continue;
      std::string key = std::string(pc->net) + "_" + pc->sta + "_" + pc->chan;
      if (pc->loc[0] != '\0') key += std::string("_") + pc->loc;
      double end = pc->time + (pc->nsamp - 1) / pc->samprate;
      auto it = last->find(key);
      if (it != last->end() && it->second.last >= end) continue;
      RingChannelEnd &e = (*last)[key];
      e.last = end;
      e.end = pc->time + pc->nsamp / pc->samprate;
      e.time = time;
      e.trailer.assign(body_end >= 0 ? buf + body_end : buf + nbytes, buf + nbytes);
    }
  }
  elog_clear_register(0);
  freePkt(pkt);
  return several;
}

// The source name as a regular expression that matches it alone.
std::string exact(const char *src) {
  std::string r = "^";
  for (const char *p = src; *p; p++) {
    if (strchr("\\^$.|?*+()[]{}", *p)) r += '\\';
    r += *p;
  }
  return r + "$";
}

}  // namespace

int ring_newest_channel_ends(const char *ringname, std::map<std::string, RingChannelEnd> *last) {
  int orb = orbopen(ringname, "r");
  if (orb < 0) {
    elog_log(0, "ring_newest_sample_times: orbopen(%s) error.\n", ringname);
    return -1;
  }
  Orbsrc *sources = nullptr;
  int nsources = 0;
  if (orbsources(orb, &sources, &nsources) < 0) {
    orbclose(orb);
    elog_log(0, "ring_newest_sample_times: orbsources(%s) error.\n", ringname);
    return -1;
  }
  char *buf = nullptr;
  int bufsize = 0;
  for (int i = 0; i < nsources; i++) {
    int id = 0, nbytes = 0;
    char src[ORBSRCNAME_SIZE];
    double time = 0;
    if (orbget(orb, sources[i].newest, &id, src, &time, &buf, &nbytes, &bufsize) < 0) {
      elog_clear_register(0);  // gone since the listing
      continue;
    }
    if (!note_packet(src, time, buf, nbytes, last)) continue;
    // A packet of several channels (a multiplexed window) need not hold every channel of
    // its source: the source's packets of the overlap window before it are read too.
    if (orbselect(orb, exact(src).c_str()) < 0 ||
        orbafter(orb, sources[i].newest_time - LINK_OVERLAP_WINDOW) < 0) {
      elog_clear_register(0);
      continue;
    }
    const double from = sources[i].newest_time - LINK_OVERLAP_WINDOW;
    int got = 0;
    while (orbreap_nd(orb, &got, src, &time, &buf, &nbytes, &bufsize) == 0 &&
           got != sources[i].newest)
      if (time > from) note_packet(src, time, buf, nbytes, last);
    elog_clear_register(0);
  }
  free(buf);
  free(sources);
  orbclose(orb);
  return 0;
}

int ring_newest_sample_times(const char *ringname, std::map<std::string, double> *last) {
  std::map<std::string, RingChannelEnd> ends;
  if (ring_newest_channel_ends(ringname, &ends) < 0) return -1;
  for (const auto &[key, e] : ends) {
    auto it = last->find(key);
    if (it == last->end() || it->second < e.last) (*last)[key] = e.last;
  }
  return 0;
}
