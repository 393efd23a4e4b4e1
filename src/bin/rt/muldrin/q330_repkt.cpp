// q330_repkt.cpp - the repackager (see q330_repkt.h).
#include "q330_repkt.h"

#include "base/elog.h"
#include "packet/pkt.h"

namespace {

// Rules handed to the shared repacker at creation: window edges are not inclusive, and the
// tolerance follows the sampling rate.
const RepackerRules kRules = {.inclusive_edges = false, .tolerance_by_rate = true};

// Flush callback registered in q330_repkt_create; its context pointer is the repackager itself, so
// it can bump that repackager's flushes count.
void count_flush(void *buf) {
  static_cast<Q330RepktBuf *>(buf)->flushes.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

Q330RepktBuf *q330_repkt_create(const char *suffix, const char *subcode, int orb) {
  // A null suffix is looked up and reported as the empty string.
  const PktType *type = suffix2pkttype(suffix ? suffix : "");
  if (!type) {
    elog_complain(0, "q330_repkt_create: suffix2pkttype(%s) error.\n", suffix ? suffix : "");
    return nullptr;
  }
  auto *buf = new Q330RepktBuf;
  // The buffer is passed as the callback context, which count_flush casts back.
  repacker_init(buf, "q330_repkt", kRules, type, subcode, orb, count_flush, buf);
  return buf;
}

int q330_repkt_put(Q330RepktBuf *buf, double ch98_time, double twin, const char *net,
                   const char *sta, const char *chan, const char *loc, double time, double dt,
                   double calib, double calper, const char *segtype, int nsamp,
                   const int32_t *data) {
  // Zero samples may come with null data; a negative count, or samples without data, are refused
  // before the repacker sees them.
  if (nsamp < 0 || (nsamp > 0 && !data)) {
    elog_complain(0, "q330_repkt_put: bad sample count %d.\n", nsamp);
    return -1;
  }
  return repacker_put(buf, ch98_time, twin, net, sta, chan, loc, time, dt, calib, calper, segtype,
                      nsamp, data);
}

int q330_repkt_flush(Q330RepktBuf *buf) { return repacker_flush(buf); }

int q330_repkt_flush_pvt(Q330RepktBuf *buf) { return repacker_flush_locked(buf); }

void q330_repkt_free(Q330RepktBuf *buf) {
  if (!buf) return;
  // Repacker teardown runs before delete releases the derived object.
  repacker_fini(buf);
  delete buf;
}
