// A program record writing into a ring file, one datalogger session with status channels,
// and a recording stand-in for the repackager; shared by the status-channel, status-report,
// stash and point-of-contact tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/arr.h"
#include "base/pmtfifo.h"
#include "base/tbl.h"
#include "muldrin_datastatus.h"
#include "muldrin_write.h"
#include "packet/pkt.h"
#include "parse_pf.h"
#include "q330_dblk.h"
#include "q330_fixture.h"
#include "q330_repkt.h"
#include "ring/orb.h"
#include "testkit/testkit.h"

// One recorded call to fake_put. The code joins net, sta, chan and loc with underscores, so an
// empty loc leaves a trailing underscore, as in "TA_SIM1_VEP_". Sample holds only the first value
// of the call's data.
struct RepktPut {
  double time, twin, samptime, dt, calib, calper;
  std::string code, segtype;
  int sample;
};
// Every sample put since SetUp last cleared it. It is inline, so all test files that include the
// header share one vector.
inline std::vector<RepktPut> g_puts;
// Counted by fake_flush and reset to zero in SetUp.
inline int g_flushes = 0;

// A repackager record that only counts its flushes (the writer reads the count).
inline Q330RepktBuf *fake_create(const char *, const char *, int) {
  // Every create returns this same address. fake_put and fake_flush never look at it.
  static Q330RepktBuf token;
  return &token;
}
// Appends one RepktPut and returns 0. It reads data[0] only, so a call carrying several samples is
// kept as its first.
inline int fake_put(Q330RepktBuf *, double t, double twin, const char *net, const char *sta,
                    const char *chan, const char *loc, double st, double dt, double calib,
                    double calper, const char *seg, int, const int32_t *data) {
  g_puts.push_back({t, twin, st, dt, calib, calper,
                    std::string(net) + "_" + sta + "_" + chan + "_" + loc, seg, data[0]});
  return 0;
}
// The comma expression counts the flush and then returns 0.
inline int fake_flush(Q330RepktBuf *) { return ++g_flushes, 0; }

// A linear search of q330_data_status_defs by name, with nullptr for an unknown name. Tests pass
// the result straight into an entry, so a misspelt name gives an entry with no definition.
inline const Q330DataStatusDef *data_def(const char *name) {
  for (const auto &d : q330_data_status_defs)
    if (strcmp(d.name, name) == 0) return &d;
  return nullptr;
}
// The same search over the program definitions in q330_status_defs.
inline const Q330StatusDef *prog_def(const char *name) {
  for (const auto &d : q330_status_defs)
    if (strcmp(d.name, name) == 0) return &d;
  return nullptr;
}

struct RingPacket {
  std::string srcname;
  double time;
  std::string bytes;
};

class StatusFixture : public ::testing::Test {
 protected:
  MuldrinRepkt saved_repkt_;
  // The ring is created before the writer and reader open it, and both tables and the array exist
  // before add_session pushes into them. muldrin_write_setup runs before the first session is
  // added.
  void SetUp() override {
    q330_dblk_init();
    path_ = dir_.file("r.ring");
    ASSERT_EQ(orbcreate(path_.c_str(), 1 << 20), 0);
    tag_.orbw = orbopen(path_.c_str(), "w");
    tag_.orbname = const_cast<char *>("ring1");
    reader_ = orbopen(path_.c_str(), "r");
    m_.target_name = const_cast<char *>("TA");
    m_.log_srcname = const_cast<char *>("TA/log");
    m_.status_srcname = const_cast<char *>("TA/pf/st");
    // Log and status share one orbtag, so both kinds of packet go to the one ring that reader_
    // reads.
    m_.log = m_.status = &tag_;
    m_.pendingstashrequest = 0;
    m_.dlnames_tbl = newtbl(0);
    m_.q330s_tbl = newtbl(0);
    m_.q330s_arr = newarr(nullptr);
    ASSERT_EQ(muldrin_write_setup(&m_), 0);
    q_ = add_session("SIM1", 1);
    // The hooks are saved before they are swapped, so TearDown can put them back for the next
    // test.
    saved_repkt_ = muldrin_repkt;
    // With these hooks, waveform samples land in g_puts instead of a repackager.
    muldrin_repkt = {fake_create, fake_put, fake_flush};
    g_puts.clear();
    g_flushes = 0;
    muldrin_datastatus_reset();
    // The definition that waveform status channels and stash data channels point at. Tests expect
    // its suffix in source names ("TA_SIM1_VEP/GENC") and its twin of 60 in every put.
    pdef_ = PacketDef{};
    pdef_.orbtag = &tag_;
    snprintf(pdef_.name, sizeof pdef_.name, "genc");
    snprintf(pdef_.suffix, sizeof pdef_.suffix, "GENC");
    pdef_.twin = 60;
  }
  void TearDown() override {
    // The real hooks come back first, before the writer is torn down.
    muldrin_repkt = saved_repkt_;
    muldrin_write_teardown(&m_);
    for (Q330 *q : sessions_) {
      // Status channels were made with new in add_chan, so they are freed with delete. The
      // strdup'd strings of add_session are freed below.
      freearr(q->params.status_chan_arr, [](void *p) { delete static_cast<Q330StatusChan *>(p); });
      free(q->params.q330_serial_number);
      free(q->params.q330_ipaddress);
      free(q->out_srcname_log);
      free_session(q);
    }
    // No element free function: the sessions were freed above, and the dlnames point into them.
    freetbl(m_.dlnames_tbl, nullptr);
    freetbl(m_.q330s_tbl, nullptr);
    freearr(m_.q330s_arr, nullptr);
    // Only set when code under test has built the definition's packet, as the stash tests do.
    if (pdef_.pkt != nullptr) freePkt(pdef_.pkt);
    orbclose(reader_);
    orbclose(tag_.orbw);
  }
  // Registers the session in all three places the program looks it up: the name table, the session
  // table and the array keyed by name. sessions_ lets TearDown free it.
  Q330 *add_session(const char *name, int port) {
    Q330 *q = q330_create(nullptr, nullptr);
    set_q330_str(&q->params.dlname, name);
    set_q330_str(&q->params.q330_serial_number, "0100000000000ABC");
    q->params.q330_port_logical = port;
    q->target_name = strdup("TA");
    q->out_srcname_log = strdup((std::string("TA_") + name + "/log").c_str());
    q->params.status_chan_arr = newarr(nullptr);
    pushtbl(m_.dlnames_tbl, q->params.dlname);
    pushtbl(m_.q330s_tbl, q);
    setarr(m_.q330s_arr, name, q);
    sessions_.push_back(q);
    return q;
  }
  // A status channel named after its definition, with its pf key and log output.
  Q330StatusChan *add_chan(Q330 *q, const char *name, bool waveform, const char *chan = "VEP") {
    auto *sc = new Q330StatusChan{};
    int type = 0;
    sc->stdef = q330_get_status_from_name(name, &type);
    sc->type = type;
    snprintf(sc->pfkey, sizeof sc->pfkey, "%s", name);
    snprintf(sc->net, sizeof sc->net, "TA");
    snprintf(sc->sta, sizeof sc->sta, "SIM1");
    snprintf(sc->chan, sizeof sc->chan, "%s", chan);
    sc->outputthischan_log = 1;
    sc->outputthischan_pf = 1;
    // Only waveform channels get a packet definition. The others output to the log and the pf
    // only.
    sc->output_wf_pdef = waveform ? &pdef_ : nullptr;
    setarr(q->params.status_chan_arr, name, sc);
    return sc;
  }
  // Reads every packet the reader has not yet seen, without blocking. The one buffer grows as
  // needed and is freed once at the end.
  std::vector<RingPacket> reap() {
    std::vector<RingPacket> got;
    char *buf = nullptr;
    int bufsize = 0, nbytes = 0, id = 0;
    char src[ORBSRCNAME_SIZE];
    double t = 0;
    while (orbreap_nd(reader_, &id, src, &t, &buf, &nbytes, &bufsize) == 0)
      got.push_back({src, t, std::string(buf != nullptr ? buf : "", nbytes)});
    free(buf);
    return got;
  }
  // The texts of the log packets in the ring.
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (auto &p : reap())
      if (p.srcname.size() > 4 && p.srcname.compare(p.srcname.size() - 4, 4, "/log") == 0)
        out.push_back(p.bytes.substr(8, strnlen(p.bytes.data() + 8, p.bytes.size() - 8)));
    return out;
  }
  // Items queued by muldrin_output, as (type, text of types 3 and 4), freed.
  std::vector<std::pair<int, std::string>> drain_queue() {
    // The urgent queue is drained before the write queue. Status items hold a Pf, which is printed
    // and then freed with pffree. Other items hold malloc'd text, freed with free.
    std::vector<std::pair<int, std::string>> out;
    for (Pmtfifo *f : {m_.mtfifo_urgent, m_.mtfifo_write}) {
      void *item = nullptr;
      while (pmtfifo_data_available(f) > 0 && pmtfifo_pop(f, &item) == 1) {
        auto *o = static_cast<Q330Output *>(item);
        if (o == nullptr) continue;
        if (o->type == Q330_OUT_STATUS) {
          char *s = pf2string(static_cast<Pf *>(o->q330data));
          out.emplace_back(o->type, s != nullptr ? s : "");
          free(s);
          pffree(static_cast<Pf *>(o->q330data));
        } else {
          out.emplace_back(o->type, o->q330data != nullptr ? static_cast<char *>(o->q330data) : "");
          free(o->q330data);
        }
        delete o;
      }
    }
    return out;
  }

  TempDir dir_;
  std::string path_;
  Orbtag tag_;
  int reader_ = -1;
  Muldrin m_;
  Q330 *q_ = nullptr;
  std::vector<Q330 *> sessions_;
  PacketDef pdef_{};
  // A test waits on the threads it starts without limit, or under a scale of its own that
  // gives the wait a real second.
  ClockScale scale_{0.001, HUGE_VAL};
};
