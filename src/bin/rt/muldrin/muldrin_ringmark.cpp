// muldrin_ringmark.cpp - the record marks behind waveform packets (see muldrin_ringmark.h).
#include "muldrin_ringmark.h"

#include <map>
#include <string>

#include "base/bigendian.h"
#include "base/elog.h"
#include "base/tbl.h"
#include "parse_pf.h"
#include "ringsvc/linkoverlap.h"

namespace {

constexpr uint32_t MAGIC = 0x514D4B31u;  // "QMK1"

using Ends = std::map<std::string, RingChannelEnd>;

// Seeds one channel from the ends of its definition's ring (read once per ring).
bool seed_channel(Q330Chan *c, std::map<std::string, Ends> *rings) {
  const PacketDef *d = c->user_data;
  if (!d || !d->orbtag || !d->orbtag->orbname) return false;
  const std::string ring = d->orbtag->orbname;
  auto at = rings->find(ring);
  if (at == rings->end()) {
    at = rings->emplace(ring, Ends{}).first;
    if (ring_newest_channel_ends(ring.c_str(), &at->second) < 0) {
      elog_complain(0, "muldrin_ringmark_seed: cannot read %s - what it holds is not known.\n",
                    ring.c_str());
      elog_clear_register(0);
    }
  }
  std::string key = std::string(c->net) + "_" + c->sta + "_" + c->chan;
  if (c->loc[0] != '\0') key += std::string("_") + c->loc;
  auto e = at->second.find(key);
  if (e == at->second.end()) return false;
  MuldrinRingMark mark;
  const bool marked =
      muldrin_ringmark_get(reinterpret_cast<const unsigned char *>(e->second.trailer.data()),
                           e->second.trailer.size(), &mark);
  // The newest record written is the ring's, not the state file's (a program killed
  // outright wrote on after it): later records of its boot are new data whatever their
  // time.
  if (marked) c->output_mark = {true, mark.boot, mark.record};
  c->written[0] = Q330WrittenSpan{e->second.end - LINK_OVERLAP_WINDOW,
                                  e->second.end,
                                  0,
                                  marked,
                                  mark.boot,
                                  mark.line,
                                  mark.record};
  return true;
}

}  // namespace

void muldrin_ringmark_put(unsigned char *p, const MuldrinRingMark &m) {
  be_put32(p, MAGIC);
  be_put32(p + 4, m.boot);
  be_put32(p + 8, m.line);
  be_put32(p + 12, m.record);
}

bool muldrin_ringmark_get(const unsigned char *p, size_t n, MuldrinRingMark *m) {
  if (n != MULDRIN_RINGMARK_SIZE || be_get32(p) != MAGIC) return false;
  m->boot = be_get32(p + 4);
  m->line = be_get32(p + 8);
  m->record = be_get32(p + 12);
  return true;
}

int muldrin_ringmark_seed(Tbl *sessions) {
  std::map<std::string, Ends> rings;
  int seeded = 0;
  for (long i = 0; i < maxtbl(sessions); i++) {
    auto *q = static_cast<Q330 *>(gettbl(sessions, i));
    if (!q) continue;
    Q330DLParams &p = q->params;
    for (int s = 0; s < 8; s++)
      for (int ch = 0; ch < 6; ch++)
        if (p.data_chan[s][ch].outputthischan) seeded += seed_channel(&p.data_chan[s][ch], &rings);
    for (int n = 0; n < 256; n++)
      if (p.ep_channels[n]) seeded += seed_channel(p.ep_channels[n], &rings);
  }
  return seeded;
}
