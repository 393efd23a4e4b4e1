// The event download against the simulated datalogger, followed to its outputs: the saved
// event files, the waveform packets and event-information packets in a ring file, and
// the state file across a restart. The test thread does the write thread's work (it
// hands every queued element to its writer), so the outputs of one call are complete
// when the call returns.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "altuscom_hooks.h"
#include "altuscomsubs_block.h"
#include "altuscomsubs_console.h"
#include "altuscomsubs_evtinfo.h"
#include "altuscomsubs_getevents.h"
#include "altuscomsubs_log.h"
#include "altuscomsubs_output.h"
#include "altuscomthread.h"
#include "altusevtsubs.h"
#include "altussim_block.h"
#include "altussim_evtwriter.h"
#include "base/arr.h"
#include "base/clock.h"
#include "base/elog.h"
#include "base/pf.h"
#include "base/pmtfifo.h"
#include "base/tbl.h"
#include "bytestream/fixtures.h"
#include "kessaro.h"
#include "kessaro_hooks.h"
#include "kessaro_program.h"
#include "kessaro_state.h"
#include "kessaro_writers.h"
#include "packet/pkt.h"
#include "ring/orb.h"
#include "testkit/ring_read.h"
#include "testkit/testkit.h"

using namespace bsfix;
using altussim::Bytes;
using altussim::Sim;
using Damage = altussim::Sim::Damage;

namespace {

constexpr double kAltusEpoch = 315532800.0;
// The pause before files in the ring but not saved are tried again, after the first try.
constexpr double kSavePause = 60.0;
constexpr uint32_t kT0 = 1262304000u - 315532800u;  // 2010-01-01 as Altus time

// One event of the test datalogger: where it lies and how it is made.
struct Event {
  std::string path;
  AltusSimEvtPlan plan;
  std::string saved;  // below <events>/dlA
};

Event event(const char *path, const char *saved, int k, int sample_bytes, int bigendian) {
  Event e{path, {}, saved};
  e.plan.sample_bytes = sample_bytes;
  e.plan.bigendian = bigendian;
  e.plan.nchannels = 3;
  e.plan.sps = 100;
  e.plan.frame_scans = {100, 100, 50};
  e.plan.start_time = kT0 + 3600u * (uint32_t)k;
  return e;
}

// Three events on A: and one on B:, in both byte orders and every sample width of 2 to 4.
std::vector<Event> stock() {
  return {event("A:\\DATA\\EV0001.EVT", "EV0001.EVT", 0, 2, 1),
          event("A:\\DATA\\EV0002.EVT", "EV0002.EVT", 1, 3, 0),
          event("B:\\DATA\\EV0003.EVT", "EV0003.EVT", 2, 4, 1),
          event("A:\\DATA\\EV0004.EVT", "EV0004.EVT", 3, 3, 1)};
}

long scans(const Event &e) {
  long n = 0;
  for (int s : e.plan.frame_scans) n += s;
  return n;
}

int32_t sample(const Event &e, int c, long s) {
  return altussim_evt_sample(c, s, e.plan.sample_bytes);
}

// A waveform packet's channel, as read back.
struct Wave {
  int chan;
  double time;
  std::vector<int32_t> samples;
};

// The program record with its outputs in a temporary directory: saved event files, one
// ring file for waveform and event-information packets, the state file. Dataloggers and
// links are added per session, so a test can restart the program's view of a datalogger.
struct Rig {
  TempDir dir;
  ClockScale scale{0.01, 100};  // the simulator's answers (see begin_session)
  Kessaro *altus = kessaro_new();
  Orbtag tag{};
  int rd = -1;
  PacketDef pdef{};

  std::unique_ptr<Sim> sim;
  Recorder rec;
  Record buf;
  Modem *modem = nullptr;
  AltusDatalogger *dl = nullptr;
  int port = 0;  // the simulator's

  std::vector<std::string> logs;
  std::vector<std::string> handed;   // paths of the event files handed to the output
  std::vector<std::string> evtinfo;  // event-information texts
  std::vector<Wave> waves;

  Rig() {
    altus->targetname = strdup("kes");
    altus->evtinfo_srcname = strdup("kes/pf/evtinfo");
    altus->evt_file_dir = strdup(dir.file("events").c_str());
    altus->statefile_name = strdup(dir.file("kessaro.state").c_str());
    altus->mtfifo_write = pmtfifo_create(0, 0, 0);
    std::string ring = dir.file("out.ring");
    EXPECT_EQ(orbcreate(ring.c_str(), 1 << 24), 0);
    tag.orbw = orbopen(ring.c_str(), "w");
    rd = orbopen(ring.c_str(), "r");
    altus->log = altus->status = altus->evtinfo = &tag;
    pdef.orbtag = &tag;
    kessaro_copytext(pdef.suffix, "GENC");
    pdef.twin = 1;
    kessaro_install(altus);
    kessaro_halt = 0;
    elog_clear_register(0);
  }
  ~Rig() {
    end_session();
    flush_repackage_buffers(altus);
    if (altus->repackage_tbl) {
      // Repackage buffers live to the end of the process; keep them reachable.
      static std::vector<void *> &kept = *new std::vector<void *>;
      for (long i = 0; i < maxtbl(altus->repackage_tbl); i++)
        kept.push_back(gettbl(altus->repackage_tbl, i));
    }
    orbclose(tag.orbw);
    orbclose(rd);
    pmtfifo_destroy(altus->mtfifo_write, nullptr);
    for (char *p :
         {altus->targetname, altus->evtinfo_srcname, altus->evt_file_dir, altus->statefile_name})
      free(p);
    kessaro_install(nullptr);
    kessaro_test_free(altus);
    elog_clear_register(0);
  }

  // A new simulator holding `events`, drive B: ready.
  void new_sim(const std::vector<Event> &events) {
    sim = std::make_unique<Sim>();
    sim->set_drive_status(1, 0x0800 | 100);
    for (const Event &e : events) EXPECT_EQ(sim->add_event(e.path, e.plan), 0);
  }

  // A session: the program's datalogger record (restored from the state file when asked)
  // on a link to the simulator in block mode.
  void begin_session(bool restore, const char *model = "K2") {
    dl = altusdatalogger_new();
    dl->target_name = strdup("dlA");
    dl->serial_name = strdup("ser_dlA");
    kessaro_copytext(dl->model, model);
    dl->userdata = altus;
    dl->save_evt_files = 1;
    dl->output_packet_twin = 10.0;
    dl->tmpfile_maxwaittime = 60.0;
    for (int c = 0; c < 3; c++) {
      AltusChan &ch = dl->data_chan[0][c];
      ch.outputthischan = 1;
      ch.getcalib = 2;
      ch.calib = 2.5;
      ch.calper = 1.0;
      kessaro_copytext(ch.net, "XX");
      kessaro_copytext(ch.sta, "STA");
      snprintf(ch.chan, sizeof ch.chan, "HN%d", c);
      kessaro_copytext(ch.segtype, "A");
      snprintf(ch.netstachanloc, sizeof ch.netstachanloc, "XX_STA_HN%d", c);
      ch.pdef = &pdef;
    }
    setarr(altus->dltargets_array, "dlA", dl);
    if (restore) {
      EXPECT_EQ(parse_state(altus->statefile_name, altus), 0);
    }
    modem = modem_new();
    modem->name = strdup("tty1");
    modem->userdata = altus;
    kessaro_copytext(modem->devname, "tty1");
    modem->connected_dl = dl;
    dl->connected_modem = modem;
    port = sim->listen_tcp();
    sim->set_serve_again(true);
    sim->start();
    reconnect();
  }
  // A new connection of the link to the simulator, in block mode (the simulator keeps its
  // state, the program its datalogger record).
  void reconnect() {
    // Answers wait 100 s of the fast clock, 1 s of real time: the simulator's thread answers
    // within them however busy the machine.
    buf.reset(serialbuf_create_tcpclient("127.0.0.1", port, 4096, 100000, 100000, 3, nullptr,
                                         nullptr, Recorder::log, &rec, nullptr, nullptr, nullptr));
    EXPECT_EQ(serialbuf_connect(buf.get(), 0, nullptr), 0);
    buf->rverbose = 0;
    modem->buf_handle = buf.get();
    VerParams vp{};
    int got = 0;
    EXPECT_EQ(open_block(buf.get(), "tty1", &vp, modem, dl, nullptr, &got, 0, 0, 0), 0);
  }
  void end_session() {
    if (dl == nullptr) return;
    outputs();
    modem->buf_handle = nullptr;
    buf.reset();
    sim->stop();
    delarr(altus->dltargets_array, "dlA");
    altusdatalogger_free(dl);
    modem_free(modem);
    dl = nullptr;
    modem = nullptr;
  }

  // Does the write thread's work for everything queued, then reads the ring.
  void outputs() {
    void *item = nullptr;
    while (pmtfifo_pop(altus->mtfifo_write, &item) == 1) {
      auto *p = static_cast<AltusPacket *>(item);
      if (p->type == ALTUSPKT_EVTFILE) {
        handed.push_back(p->pathname);
        repackage_event_pkt(altus, p);
      } else if (p->type == ALTUSPKT_EVTINFO) {
        evtinfo.push_back(reinterpret_cast<char *>(p->data));
      } else if (p->type == ALTUSPKT_LOG) {
        logs.push_back(reinterpret_cast<char *>(p->data));
      }
      altuspacket_free(p);
    }
    ring_each_waveform(rd, [&](const PktChannel *pc) {
      waves.push_back(
          {pc->chan[2] - '0', pc->time, std::vector<int32_t>(pc->data, pc->data + pc->nsamp)});
    });
  }

  int download() {
    int r = getevents(modem, 1, nullptr);
    outputs();
    return r;
  }
  int logged(const std::string &needle) const {
    int n = 0;
    for (const std::string &l : logs)
      if (l.find(needle) != std::string::npos) n++;
    return n;
  }
  int sent(int command) const {
    int n = 0;
    for (auto &c : sim->commands())
      if (c.first == command) n++;
    return n;
  }
  const AltusDirTree *file(const std::string &path) const {
    for (int i = 0; i < dl->files_size; i++)
      if (path == dl->files[i].pathname) return &dl->files[i];
    return nullptr;
  }

  // The samples of channel `chan` that the waveform packets hold within the event.
  std::vector<int32_t> samples_of(const Event &e, int chan) const {
    double t0 = kAltusEpoch + e.plan.start_time;
    double t1 = t0 + (double)scans(e) / e.plan.sps;
    std::vector<const Wave *> in;
    for (const Wave &w : waves)
      if (w.chan == chan && w.time >= t0 - 1e-6 && w.time < t1) in.push_back(&w);
    std::sort(in.begin(), in.end(), [](const Wave *a, const Wave *b) { return a->time < b->time; });
    std::vector<int32_t> out;
    for (const Wave *w : in) out.insert(out.end(), w->samples.begin(), w->samples.end());
    return out;
  }
  std::vector<int32_t> expected(const Event &e, int chan) const {
    std::vector<int32_t> out;
    for (long s = 0; s < scans(e); s++) out.push_back(sample(e, chan, s));
    return out;
  }
};

// The value of `key` in an event-information text, or "".
std::string info_value(const std::string &text, const std::string &key) {
  size_t at = text.find("\t" + key + "\t");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

// The event facts of a file's header.
AltusEvtInfo header_facts(const Bytes &file, int ismw) {
  std::vector<unsigned char> copy(file.begin(), file.end());
  unsigned char *p = copy.data();
  AltusEvtTag tag;
  int be = 0, size = 0, datasize = 0, nframes = 0;
  unsigned short chk = 0, sum = 0;
  AltusEvtFile fhdr;
  AltusEvtInfo info{};
  EXPECT_EQ(evt_readtag(nullptr, &p, copy.data() + copy.size(), &tag, &be, &size, &datasize, &chk),
            0);
  EXPECT_EQ(evt_readaltusfilehdr(nullptr, &p, copy.data() + copy.size(), &fhdr, size, be, ismw,
                                 &sum, &nframes),
            0);
  evt2info(&fhdr, &info);
  return info;
}

TEST(AltusDownload, EveryFileArrivesWholeOnceWithItsInformation) {
  Rig r;
  std::vector<Event> events = stock();
  r.new_sim(events);
  r.begin_session(false);
  EXPECT_EQ(r.download(), 0);
  EXPECT_EQ((int)r.dl->getevents_status, 0);
  EXPECT_EQ(r.dl->last_events_count, 4);
  // A second call finds nothing new and sends nothing more.
  EXPECT_EQ(r.download(), 0);
  EXPECT_EQ(r.sent(PKC_OPENFILE), 4);
  EXPECT_EQ(r.sent(PKC_GETEVENTSUMMARY), 4);
  ASSERT_EQ(r.handed.size(), 4u);
  ASSERT_EQ(r.evtinfo.size(), 4u);
  for (size_t i = 0; i < events.size(); i++) {
    const Event &e = events[i];
    SCOPED_TRACE(e.path);
    EXPECT_EQ(r.handed[i], e.path);  // oldest first
    Bytes want = r.sim->file_data(e.path);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(read_file(r.dir.file("events/dlA/" + e.saved)),
              std::string(want.begin(), want.end()));
    for (int c = 0; c < 3; c++) EXPECT_EQ(r.samples_of(e, c), r.expected(e, c)) << c;
    // The event information describes the file and its peaks.
    const std::string &info = r.evtinfo[i];
    std::string slashed = e.path;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    EXPECT_EQ(info.rfind("dlA_" + slashed + " &Arr{\n", 0), 0u) << info;
    EXPECT_EQ(info_value(info, "evtfilesize"), std::to_string(want.size()));
    double t0 = kAltusEpoch + e.plan.start_time;
    EXPECT_EQ(std::stod(info_value(info, "time")), t0);
    EXPECT_EQ(std::stod(info_value(info, "triggertime")), t0 + 1.0);
    EXPECT_NEAR(std::stod(info_value(info, "duration")), (scans(e) - 1) / 100.0, 1e-5);
    EXPECT_EQ(info_value(info, "ft"), "no");
    std::vector<int32_t> s0 = r.expected(e, 0);
    auto hi = std::max_element(s0.begin(), s0.end());
    auto lo = std::min_element(s0.begin(), s0.end());
    char line[128];
    snprintf(line, sizeof line, "\tXX_STA_HN0 0 %.5f %d ", t0 + (hi - s0.begin()) / 100.0, *hi);
    EXPECT_NE(info.find(line), std::string::npos) << line << info;
    snprintf(line, sizeof line, " %.5f %d ", t0 + (lo - s0.begin()) / 100.0, *lo);
    EXPECT_NE(info.find(line), std::string::npos) << line << info;
    // The summary the datalogger sent tells what the file's header tells.
    const AltusDirTree *f = r.file(e.path);
    ASSERT_NE(f, nullptr);
    AltusEvtInfo h = header_facts(want, 0);
    const AltusEvtInfo &sm = f->eventinfo;
    EXPECT_EQ(sm.time, h.time);
    EXPECT_EQ(sm.triggertime, h.triggertime);
    EXPECT_EQ(sm.endtime, h.endtime);
    EXPECT_EQ(sm.samprate, h.samprate);
    EXPECT_EQ(sm.nsamp, h.nsamp);
    EXPECT_EQ(sm.nchan, h.nchan);
    EXPECT_EQ(sm.channel_bitmap, h.channel_bitmap);
    EXPECT_EQ(sm.ft, h.ft);
    for (int c = 0; c < 3; c++) {
      EXPECT_EQ(sm.chans[c].maxpeak, h.chans[c].maxpeak) << c;
      EXPECT_EQ(sm.chans[c].minpeak, h.chans[c].minpeak) << c;
      EXPECT_EQ(sm.chans[c].time_maxpeak, h.chans[c].time_maxpeak) << c;
      EXPECT_EQ(sm.chans[c].time_minpeak, h.chans[c].time_minpeak) << c;
      EXPECT_EQ(sm.chans[c].calib, h.chans[c].calib) << c;
      EXPECT_EQ(sm.chans[c].percent_maxpeak, h.chans[c].percent_maxpeak) << c;
    }
  }
  EXPECT_EQ(r.dl->stat.nevents_transfered, 4);
  EXPECT_NEAR(r.dl->lasttime, kAltusEpoch + events[3].plan.start_time + 2.49, 1e-6);
}

TEST(AltusDownload, MtWhitneyFilesWithTheLongHeader) {
  Rig r;
  std::vector<Event> events = {event("A:\\DATA\\MW0001.EVT", "MW0001.EVT", 0, 3, 1),
                               event("A:\\DATA\\MW0002.EVT", "MW0002.EVT", 1, 2, 0)};
  for (Event &e : events) e.plan.ismw = 1;
  r.new_sim(events);
  r.begin_session(false, "MtWhitney");
  EXPECT_EQ(r.download(), 0);
  EXPECT_EQ(r.handed, (std::vector<std::string>{events[0].path, events[1].path}));
  for (const Event &e : events) {
    Bytes b = r.sim->file_data(e.path);
    EXPECT_EQ(read_file(r.dir.file("events/dlA/" + e.saved)), std::string(b.begin(), b.end()));
    for (int c = 0; c < 3; c++) EXPECT_EQ(r.samples_of(e, c), r.expected(e, c)) << e.path << c;
  }
  ASSERT_EQ(r.evtinfo.size(), 2u);
  EXPECT_EQ(std::stod(info_value(r.evtinfo[1], "time")), kAltusEpoch + events[1].plan.start_time);
}

TEST(AltusDownload, DamagedTransfers) {
  struct Case {
    const char *name;
    Damage damage;
    int times, arg;
    int opens;      // OPENFILE requests for the damaged file
    int processed;  // its state afterwards
    bool handed;    // it reached the output, byte-equal
    int status;     // getevents_status
  } cases[] = {
      {"corrupt once: read again", Damage::CORRUPT, 1, 0, 2, 2, true, 0},
      {"corrupt for good: given up", Damage::CORRUPT, 0, 0, 2, 3, false, 0},
      {"truncated once: read again", Damage::TRUNCATE, 1, 1000, 2, 2, true, 0},
      // Three reads in each of the call's two passes.
      {"listed with a wrong size: read three times, left for later", Damage::WRONG_SIZE, 0, 7, 6, 1,
       false, 2},
      {"refused once: the list is rebuilt and the file read", Damage::REFUSE_OPEN, 1, 0, 2, 2, true,
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    std::vector<Event> events = {event("A:\\DATA\\BAD.EVT", "BAD.EVT", 0, 3, 1),
                                 event("A:\\DATA\\GOOD.EVT", "GOOD.EVT", 1, 2, 0)};
    r.new_sim(events);
    r.sim->damage_file(events[0].path, c.damage, c.times, c.arg);
    r.begin_session(false);
    r.dl->alarm = 1;
    EXPECT_EQ(r.download(), 0);
    EXPECT_EQ(r.sim->opens(events[0].path), c.opens);
    ASSERT_NE(r.file(events[0].path), nullptr);
    EXPECT_EQ(r.file(events[0].path)->processed, c.processed);
    EXPECT_EQ((int)r.dl->getevents_status, c.status);
    EXPECT_EQ((int)r.dl->alarm,
              c.status == 2 ? 1 : 0);  // a download left incomplete is asked for again
    // The remaining file still comes.
    EXPECT_EQ(r.file(events[1].path)->processed, 2);
    std::vector<std::string> want = {events[1].path};
    if (c.handed) want.insert(want.begin(), events[0].path);
    EXPECT_EQ(r.handed, want);
    for (const Event &e : events) {
      bool in = std::find(want.begin(), want.end(), e.path) != want.end();
      Bytes b = r.sim->file_data(e.path);
      EXPECT_EQ(read_file(r.dir.file("events/dlA/" + e.saved)),
                in ? std::string(b.begin(), b.end()) : std::string())
          << e.path;
      for (int ch = 0; ch < 3; ch++)
        EXPECT_EQ(r.samples_of(e, ch), in ? r.expected(e, ch) : std::vector<int32_t>());
    }
  }
}

TEST(AltusDownload, NoEventTwiceAcrossARestart) {
  Rig r;
  std::vector<Event> events = stock();
  // The line drops in the middle of the second file.
  r.new_sim(events);
  r.sim->damage_file(events[1].path, Damage::DROP_LINE, 1, 3);
  r.begin_session(false);
  EXPECT_NE(r.download(), 0);
  EXPECT_EQ((int)r.dl->getevents_status, 2);
  EXPECT_EQ(r.handed, std::vector<std::string>{events[0].path});
  EXPECT_EQ(r.file(events[1].path)->processed, 1);
  r.end_session();

  // The program starts again from its state file; the datalogger still holds every file.
  r.new_sim(events);
  r.begin_session(true);
  ASSERT_EQ(r.dl->files_size, 4);
  EXPECT_EQ(r.dl->last_events_count, 4);
  EXPECT_EQ(r.download(), 0);
  EXPECT_EQ((int)r.dl->getevents_status, 0);
  EXPECT_EQ(r.sim->opens(events[0].path), 0);
  EXPECT_EQ(r.sent(PKC_GETEVENTSUMMARY), 0);  // every summary was published before
  EXPECT_EQ(r.handed, (std::vector<std::string>{events[0].path, events[1].path, events[2].path,
                                                events[3].path}));
  for (const Event &e : events) {
    SCOPED_TRACE(e.path);
    Bytes b = r.sim->file_data(e.path);
    EXPECT_EQ(read_file(r.dir.file("events/dlA/" + e.saved)), std::string(b.begin(), b.end()));
    for (int c = 0; c < 3; c++) EXPECT_EQ(r.samples_of(e, c), r.expected(e, c)) << c;
  }
  EXPECT_EQ(r.evtinfo.size(), 4u);
  // The entries restored without their event facts still give the end of the last event.
  EXPECT_NEAR(r.dl->lasttime, kAltusEpoch + events[3].plan.start_time + 2.49, 1e-6);
}

// The state writer, wrapped: once the first of two files is summarised and the second
// only listed, the state file just written is copied aside, as a program killed at that
// moment leaves it.
struct StateAtKill {
  static inline int (*write)(AltuscomContext *) = nullptr;
  static inline AltusDatalogger *dl = nullptr;
  static inline std::string from, to;
  static inline bool taken = false;
  static int hook(AltuscomContext *altus) {
    const int r = write(altus);
    if (!taken && dl->files_size == 2 && dl->files[0].processed == ALTUS_FILE_SUMMARISED &&
        dl->files[1].processed == ALTUS_FILE_LISTED) {
      taken = true;
      std::string text = read_file(from);
      FILE *f = fopen(to.c_str(), "w");
      if (f != nullptr) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
      }
    }
    return r;
  }
};

TEST(AltusDownload, KilledBetweenTwoSummariesNoSummaryGoesOutTwice) {
  // The program dies (a kill, a power cut) after the first event summary went out and
  // before the second one came back (a summary over a slow line takes seconds). Started
  // again on the state file as it was then, it asks only for the summary still missing and
  // hands out both files.
  Rig r;
  std::vector<Event> events = {stock()[0], stock()[1]};
  r.new_sim(events);
  r.begin_session(false);
  AltuscomHooks hooks = altuscom_hooks();
  StateAtKill::write = hooks.write_state;
  StateAtKill::dl = r.dl;
  StateAtKill::from = r.altus->statefile_name;
  StateAtKill::to = r.dir.file("state-at-kill");
  StateAtKill::taken = false;
  hooks.write_state = StateAtKill::hook;
  altuscom_install_hooks(&hooks);
  EXPECT_EQ(r.download(), 0);
  hooks.write_state = StateAtKill::write;
  altuscom_install_hooks(&hooks);
  ASSERT_TRUE(StateAtKill::taken) << "no state file written between the two summaries";
  r.end_session();

  ASSERT_EQ(rename(StateAtKill::to.c_str(), r.altus->statefile_name), 0);
  const size_t infos = r.evtinfo.size();
  r.handed.clear();
  r.new_sim(events);
  r.begin_session(true);
  ASSERT_EQ(r.dl->files_size, 2);
  EXPECT_EQ(r.dl->last_events_count, 2);
  EXPECT_EQ(r.download(), 0);
  EXPECT_EQ((int)r.dl->getevents_status, 0);
  EXPECT_EQ(r.sent(PKC_GETEVENTSUMMARY), 1);
  ASSERT_EQ(r.evtinfo.size(), infos + 1);
  EXPECT_EQ(r.evtinfo.back().rfind("dlA_A:/DATA/EV0002.EVT &Arr{\n", 0), 0u) << r.evtinfo.back();
  EXPECT_EQ(r.handed, (std::vector<std::string>{events[0].path, events[1].path}));
  for (const Event &e : events) {
    SCOPED_TRACE(e.path);
    Bytes b = r.sim->file_data(e.path);
    EXPECT_EQ(read_file(r.dir.file("events/dlA/" + e.saved)), std::string(b.begin(), b.end()));
  }
}

TEST(AltusDownload, ANameReusedForANewEventIsDownloaded) {
  Rig r;
  std::vector<Event> events = {stock()[0]};
  r.new_sim(events);
  r.begin_session(false);
  EXPECT_EQ(r.download(), 0);
  // The datalogger deletes the file and records a new event under the same name, then
  // one more.
  Event again = event(events[0].path.c_str(), events[0].saved.c_str(), 5, 4, 0);
  Event next = event("A:\\DATA\\EV0002.EVT", "EV0002.EVT", 6, 2, 1);
  ASSERT_EQ(r.sim->add_event(again.path, again.plan), 0);
  ASSERT_EQ(r.sim->add_event(next.path, next.plan), 0);
  EXPECT_EQ(r.download(), 0);
  EXPECT_EQ(r.handed, (std::vector<std::string>{events[0].path, again.path, next.path}));
  Bytes b = r.sim->file_data(again.path);
  EXPECT_EQ(read_file(r.dir.file("events/dlA/" + again.saved)), std::string(b.begin(), b.end()));
  for (const Event *e : {&events[0], &again, &next})
    for (int c = 0; c < 3; c++) EXPECT_EQ(r.samples_of(*e, c), r.expected(*e, c)) << c;
  EXPECT_EQ(r.evtinfo.size(), 3u);
}

// An event still being written is waited for in steps of 5 s, in which the download
// listens to the datalogger, until the wait allowed has passed (giving up) or the call has
// made its two passes (breaking out, to be called again). The long wait outlasts both
// passes however slowly the machine runs them; the 3 s wait has passed after one step.
TEST(AltusDownload, EventInProgressWaitsInFiveSecondSteps) {
  struct Case {
    double maxwait;
    int waits;
    const char *end;
  } cases[] = {{3.0, 1, "event in progress...giving up"}, {1e4, 2, "getevents: breaking out"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.maxwait);
    Rig r;
    r.new_sim({});
    // The datalogger counts an event that is still being written under A:\TMP.
    r.sim->record_event("A:\\DATA\\EV0001.EVT", event("", "", 0, 3, 1).plan, 1e9);
    r.sim->set_event_count(1);
    r.begin_session(false);
    r.dl->tmpfile_maxwaittime = c.maxwait;
    EXPECT_EQ(r.download(), 0);
    // The time left, as each step tells it: a step takes its 5 s at least.
    std::vector<double> left;
    for (const std::string &l : r.logs) {
      size_t at = l.find("event in progress...will wait ");
      if (at != std::string::npos) left.push_back(atof(l.c_str() + at + 30));
    }
    ASSERT_EQ((int)left.size(), c.waits);
    EXPECT_EQ(left[0], c.maxwait);
    if (c.waits > 1) {
      EXPECT_LE(left[1], c.maxwait - 5.0);
    }
    EXPECT_EQ(r.logged(c.end), 1);
    EXPECT_EQ(r.dl->files_size, 0);  // the file under TMP never enters the list
    EXPECT_EQ(r.sent(PKC_OPENFILE), 0);
  }
}

TEST(AltusDownload, NotReadyDriveAndRecordingAreaStayOut) {
  Rig r;
  std::vector<Event> events = stock();
  r.new_sim(events);
  r.sim->set_drive_status(1, 0x0400 | 0x0001);  // B: not ready, with another bit
  r.sim->record_event("A:\\DATA\\EV0009.EVT", event("", "", 9, 2, 1).plan, 1e9);
  r.begin_session(false);
  EXPECT_EQ(r.download(), 0);
  EXPECT_EQ(r.handed, (std::vector<std::string>{events[0].path, events[1].path, events[3].path}));
  EXPECT_EQ(r.dl->files_size, 3);
  EXPECT_EQ(r.logged("event in progress..."), 1);  // after the files, then a new pass
  EXPECT_EQ(r.sim->opens("A:\\TMP\\EV0009.EVT"), 0);
}

// A file system a datalogger should not have does not stop the download: a directory
// that will not open is skipped, a tree without end is cut at the walk's bounds, and
// names with control characters are saved and logged without them.
TEST(AltusDownload, HostileFileSystemsDoNotStopTheDownload) {
  struct Case {
    const char *what;
    const char *refused;  // a directory whose opening is refused, or none
    int fanout;           // an endless tree below B:\\DEEP (0: none)
    const char *name;     // an extra event's file name in A:\\DATA, or none
    const char *saved;    // its name once saved
    const char *logged;   // a line of the ring's log
  } cases[] = {
      {"a directory that will not open", "A:\\LOCKED", 0, nullptr, nullptr, nullptr},
      {"a tree without end", nullptr, 4, nullptr, nullptr, nullptr},
      {"a terminal escape in a name", nullptr, 0, "EV\x1b[9", "EV_[9.EVT",
       "Reading file A:\\DATA\\EV\\x1b[9.EVT"},
      {"a line break in a name", nullptr, 0, "EV\n8", "EV_8.EVT",
       "Reading file A:\\DATA\\EV\\n8.EVT"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    elog_flood_reset_all();  // each case's lines from the start
    Rig r;
    std::vector<Event> events = stock();
    if (c.name != nullptr)
      events.push_back(
          event((std::string("A:\\DATA\\") + c.name + ".EVT").c_str(), c.saved, 5, 2, 1));
    r.new_sim(events);
    if (c.refused != nullptr) {
      r.sim->add_dir(c.refused);
      r.sim->refuse_dir(c.refused);
    }
    if (c.fanout > 0) {
      r.sim->add_dir("B:\\DEEP");
      r.sim->set_endless_tree("B:\\DEEP", c.fanout);
    }
    r.begin_session(false);
    ElogCapture cap;
    {
      // The lines are checked one by one: they all pass the flood gate, as those of a
      // debug switch do, however many of one shape the fast clock puts in a minute.
      AltusDebugLines all_lines(true);
      EXPECT_EQ(r.download(), 0);
    }
    EXPECT_EQ((int)r.dl->getevents_status, 0);
    EXPECT_EQ(r.handed.size(), events.size());
    for (const Event &e : events)
      EXPECT_FALSE(read_file(r.dir.file("events/dlA/" + e.saved)).empty()) << e.saved;
    if (c.refused != nullptr) {
      EXPECT_TRUE(cap.contains("directory A:\\LOCKED\\ would not open, skipped.")) << cap.text();
    }
    if (c.fanout > 0) {
      EXPECT_TRUE(cap.contains("directories past 256 directories listed")) << cap.text();
    }
    if (c.logged != nullptr) {
      std::string all;
      for (const std::string &l : r.logs) all += l + "\n";
      EXPECT_EQ(r.logged(c.logged), 1) << all;
    }
    for (const std::string &l : r.logs) {
      for (char ch : l) EXPECT_GE((unsigned char)ch, 0x20) << l;
    }
  }
}

TEST(AltusDownload, FunctionalTestsAndAutomaticDeletion) {
  {
    SCOPED_TRACE("two functional tests after the first file, downloaded in the next pass");
    Rig r;
    std::vector<Event> events = {stock()[0]};
    r.new_sim(events);
    AltusSimEvtPlan ft = events[0].plan;
    ft.start_time += 7200;
    r.sim->set_ft_plan(ft);
    r.begin_session(false);
    r.dl->test = 2;
    EXPECT_EQ(r.download(), 0);
    EXPECT_EQ(r.sent(PKC_FT), 2);
    EXPECT_EQ(r.sim->ft_events(), 2);
    EXPECT_EQ(r.handed,
              (std::vector<std::string>{events[0].path, "A:\\FT0001.EVT", "A:\\FT0002.EVT"}));
    ASSERT_EQ(r.evtinfo.size(), 3u);
    EXPECT_EQ(info_value(r.evtinfo[0], "ft"), "no");
    EXPECT_EQ(info_value(r.evtinfo[1], "ft"), "yes");
    EXPECT_EQ(info_value(r.evtinfo[2], "ft"), "yes");
  }
  {
    SCOPED_TRACE("automatic deletion of each file handed out");
    Rig r;
    std::vector<Event> events = {stock()[0], stock()[1]};
    r.new_sim(events);
    r.sim->damage_file(events[1].path, Damage::CORRUPT);
    r.begin_session(false);
    r.dl->auto_delete = 1;
    EXPECT_EQ(r.download(), 0);
    EXPECT_FALSE(r.sim->exists(events[0].path));
    EXPECT_TRUE(r.sim->exists(events[1].path));  // never handed out: kept
    EXPECT_EQ(r.logged("Deleting file " + events[0].path), 1);
    EXPECT_EQ(r.sent(PKC_DELETEFILE), 1);
  }
}

int count_in(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// A file that was not saved as the operator asked is neither done nor deleted on the
// datalogger, and the log says why at every try; its waveforms go to the ring at once,
// and only once: the download after the operator mended the folder (here: a file in the
// way, replaced by a link to another disk) and the file's pause only saves it, also after
// a restart from the state file, which names the files waiting and asks for a download.
// Without saving asked for, the files go to the ring and are deleted as ever.
TEST(AltusDownload, AFileNotSavedStaysOnTheDataloggerAndReachesTheRingOnce) {
  struct Case {
    const char *what;
    bool save;     // save_evt_files
    bool restart;  // the program restarts from its state file before the second download
  } cases[] = {
      {"saved by the download after its pause", true, false},
      {"saved after a restart from the state file", true, true},
      {"not asked to save: to the ring and deleted", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    elog_flood_reset_all();
    Rig r;
    TempDir other;
    std::vector<Event> events = stock();
    r.new_sim(events);
    r.begin_session(false);
    r.dl->auto_delete = 1;
    r.dl->save_evt_files = c.save;
    // Where the datalogger's folder should be, a file: not even root writes below it.
    const std::string folder = r.dir.file("events/dlA");
    ASSERT_EQ(mkdir(r.dir.file("events").c_str(), 0755), 0);
    r.dir.write("events/dlA", "");
    {
      ElogCapture cap;
      EXPECT_EQ(r.download(), 0);
      EXPECT_EQ(r.handed.size(), events.size());
      if (!c.save) {
        EXPECT_EQ(r.sent(PKC_DELETEFILE), 4);
        for (const Event &e : events) EXPECT_FALSE(r.sim->exists(e.path)) << e.path;
        EXPECT_FALSE(cap.contains("not saved"));
        EXPECT_EQ((int)r.dl->getevents_status, 0);
        continue;
      }
      EXPECT_EQ(r.sent(PKC_DELETEFILE), 0);
      for (const Event &e : events) {
        EXPECT_TRUE(r.sim->exists(e.path)) << e.path;
        const AltusDirTree *f = r.file(e.path);
        ASSERT_NE(f, nullptr) << e.path;
        EXPECT_EQ(f->processed, 1);
        EXPECT_EQ(f->in_ring, 1);
        // Why, for each file: the folder's trouble and what became of the file.
        EXPECT_EQ(count_in(cap.text(), "getevents: file " + e.path + " not saved (makedir(" +
                                           folder + "): Not a directory): kept on the datalogger"),
                  1)
            << cap.text();
      }
      EXPECT_EQ(count_in(cap.text(), "exists and is not a directory"), 4) << cap.text();
      // Left incomplete, without asking for the next download at once.
      EXPECT_EQ((int)r.dl->getevents_status, 2);
      EXPECT_EQ((int)r.dl->alarm, 0);
      EXPECT_EQ(count_in(read_file(r.altus->statefile_name), " 1 ring\n"), 4);
    }
    // The operator moves the datalogger's folder to another disk.
    ASSERT_EQ(unlink(folder.c_str()), 0);
    ASSERT_EQ(symlink(other.path().c_str(), folder.c_str()), 0);
    std::optional<DrivenClock> clk;
    if (c.restart) {
      r.end_session();
      r.new_sim(events);  // the datalogger still holds every file
      r.begin_session(true);
      r.dl->auto_delete = 1;
      ASSERT_EQ(r.dl->files_size, 4);
      EXPECT_EQ(r.dl->files[0].in_ring, 1);
      // The start names the files waiting, in one line, and asks for a download.
      ElogCapture cap;
      altuscom_name_waiting_files(r.dl);
      EXPECT_EQ(count_in(cap.text(),
                         "4 event files in the ring but not saved, a download is "
                         "asked for to save them: A:\\DATA\\EV0001.EVT "
                         "A:\\DATA\\EV0002.EVT B:\\DATA\\EV0003.EVT "
                         "A:\\DATA\\EV0004.EVT"),
                1)
          << cap.text();
      EXPECT_EQ((int)r.dl->request_getevents, 1);
      EXPECT_EQ((int)r.dl->getevents_status, 2);
    } else {
      clk.emplace(clock_monotonic() + kSavePause);  // the files' pause is over
    }
    EXPECT_EQ(r.download(), 0);
    EXPECT_EQ((int)r.dl->getevents_status, 0);
    EXPECT_EQ(r.handed.size(), events.size());  // nothing handed to the ring twice
    EXPECT_EQ(r.evtinfo.size(), events.size());
    EXPECT_EQ(r.sent(PKC_DELETEFILE), 4);
    for (const Event &e : events) {
      SCOPED_TRACE(e.path);
      EXPECT_FALSE(r.sim->exists(e.path));
      std::string saved = read_file(other.path() + "/" + e.saved);
      std::vector<unsigned char> bytes(saved.begin(), saved.end());
      EXPECT_EQ(check_evt_file(bytes.data(), (int)bytes.size(), 0), 0);  // whole
      for (int ch = 0; ch < 3; ch++) EXPECT_EQ(r.samples_of(e, ch), r.expected(e, ch)) << ch;
    }
    EXPECT_EQ(count_in(read_file(r.altus->statefile_name), " ring"), 0);
  }
}

// Asks the scheduling pass whether the datalogger's download is due again now (with
// dialout_if_getevents_incomplete on), and takes the request it posts off the queue again.
bool asked_again(Rig &r) {
  const bool posted = altuscom_post_getevents(r.dl);
  altuscom_clear_requests(r.dl, 1, 1);
  return posted;
}

// Files the datalogger's folder cannot take (a file in its way) wait for their saving
// after a pause that doubles with each failed try; once it is over they are read again
// only when a probe finds the folder takes them, so a folder that stays unwritable costs
// the line nothing. A download for other reasons meanwhile passes them by while the folder
// refuses, and saves them once it takes files: every call is a chance for them.
TEST(AltusDownload, FilesThatCannotBeSavedWaitAGrowingPauseAndAreReadAgainOnlyForTheirFolder) {
  Rig r;
  std::vector<Event> events = {stock()[0], stock()[1]};
  r.new_sim(events);
  r.begin_session(false);
  r.dl->auto_delete = 1;
  r.dl->dialout_if_getevents_incomplete = 1;
  ASSERT_EQ(mkdir(r.dir.file("events").c_str(), 0755), 0);
  r.dir.write("events/dlA", "");
  DrivenClock clk(clock_monotonic());
  auto opens = [&] { return r.sim->opens(events[0].path) + r.sim->opens(events[1].path); };
  std::vector<Bytes> data;
  for (const Event &e : events) data.push_back(r.sim->file_data(e.path));

  ElogCapture cap;
  EXPECT_EQ(r.download(), 0);  // read once, for the ring
  EXPECT_EQ(opens(), 2);
  EXPECT_EQ(r.handed.size(), 2u);
  EXPECT_EQ(count_in(cap.text(), "not saved (makedir("), 2) << cap.text();
  EXPECT_EQ((int)r.dl->getevents_status, 2);
  for (double pause : {kSavePause, 2 * kSavePause, 4 * kSavePause}) {
    SCOPED_TRACE(pause);
    const double tried = clk.now;  // when the last try failed
    EXPECT_FALSE(asked_again(r));
    clk.now = tried + pause - 0.1;
    EXPECT_FALSE(asked_again(r));
    clk.now = tried + pause + 0.1;
    EXPECT_TRUE(asked_again(r));
    cap.clear();
    EXPECT_EQ(r.download(), 0);
    EXPECT_EQ(opens(), 2);  // the probe refused: nothing read again
    EXPECT_EQ(count_in(cap.text(),
                       "): kept on the datalogger, not read again until its folder "
                       "takes it"),
              2)
        << cap.text();
    EXPECT_EQ((int)r.dl->getevents_status, 2);
    EXPECT_EQ(r.sent(PKC_DELETEFILE), 0);
  }
  // A download for an event before the pause is over reads nothing again and logs no try
  // while the folder refuses.
  cap.clear();
  r.dl->alarm = 1;
  EXPECT_EQ(r.download(), 0);
  EXPECT_EQ(opens(), 2);
  EXPECT_FALSE(cap.contains("): kept on the datalogger")) << cap.text();
  EXPECT_FALSE(asked_again(r));
  // The operator mends the folder; the next download, still within the pause, saves the
  // files and deletes them on the datalogger.
  ASSERT_EQ(unlink(r.dir.file("events/dlA").c_str()), 0);
  EXPECT_FALSE(asked_again(r));  // the program does not call for them by itself
  r.dl->alarm = 1;
  EXPECT_EQ(r.download(), 0);
  EXPECT_EQ(opens(), 4);
  EXPECT_EQ((int)r.dl->getevents_status, 0);
  EXPECT_EQ(r.handed.size(), 2u);  // the ring had them already
  EXPECT_EQ(r.sent(PKC_DELETEFILE), 2);
  for (size_t i = 0; i < events.size(); i++) {
    EXPECT_FALSE(r.sim->exists(events[i].path)) << events[i].path;
    EXPECT_EQ(read_file(r.dir.file("events/dlA/" + events[i].saved)),
              std::string(data[i].begin(), data[i].end()));
  }
  // A saved file ends the pauses: the next failure waits the first pause again.
  EXPECT_EQ(r.dl->save_pause, 0.0);
}

// A download cut by the line is asked for again at once, even while files of an earlier
// download wait for their pause; the download that follows does not read those again.
TEST(AltusDownload, ADownloadCutByTheLineIsAskedForAgainAtOnce) {
  Rig r;
  std::vector<Event> events = {stock()[0], stock()[1]};
  r.new_sim(events);
  r.sim->damage_file(events[1].path, Damage::DROP_LINE, 1, 3);
  r.begin_session(false);
  r.dl->dialout_if_getevents_incomplete = 1;
  ASSERT_EQ(mkdir(r.dir.file("events").c_str(), 0755), 0);
  r.dir.write("events/dlA", "");
  DrivenClock clk(clock_monotonic());
  EXPECT_NE(r.download(), 0);
  EXPECT_EQ(r.handed, std::vector<std::string>{events[0].path});  // the first, not saved
  EXPECT_EQ(r.file(events[0].path)->in_ring, 1);
  EXPECT_EQ((int)r.dl->getevents_status, 2);
  EXPECT_TRUE(asked_again(r));

  r.reconnect();  // the line is back
  ElogCapture cap;
  EXPECT_EQ(r.download(), 0);
  EXPECT_EQ(r.sim->opens(events[0].path), 1);  // waits for its pause, untried
  EXPECT_FALSE(cap.contains("EV0001.EVT not saved")) << cap.text();
  EXPECT_EQ(r.sim->opens(events[1].path), 2);
  EXPECT_EQ(r.handed, (std::vector<std::string>{events[0].path, events[1].path}));
  EXPECT_EQ((int)r.dl->getevents_status, 2);
  EXPECT_FALSE(asked_again(r));  // now only files that wait for their saving are left
}

// Two events of 2-byte big-endian samples that stay small (their high byte below 8), so
// neither carries "OK"; in the second the text spans two samples of one scan.
std::vector<Event> quiet_and_ok() {
  std::vector<Event> ev = {event("A:\\DATA\\EV0001.EVT", "EV0001.EVT", 0, 2, 1),
                           event("A:\\DATA\\EV0002.EVT", "EV0002.EVT", 1, 2, 1)};
  for (Event &e : ev) {
    const long n = scans(e);
    for (int c = 0; c < 3; c++)
      for (long s = 0; s < n; s++)
        e.plan.samples.push_back(static_cast<int32_t>((s * 7 + c) % 2000));
  }
  const long n = scans(ev[1]);
  ev[1].plan.samples[40] = 0x004F;      // channel 0 of scan 40 ends in 'O'
  ev[1].plan.samples[n + 40] = 0x4B01;  // and channel 1 begins with 'K'

  return ev;
}

bool carries(const Bytes &b, const std::string &text) {
  return std::search(b.begin(), b.end(), text.begin(), text.end()) != b.end();
}

// A modem line looks for its off-hook text in every byte read while connected. With the
// attention reply "OK" as that text, the event file whose samples carry "OK" cuts the
// download where it is found, and the log names the text and the key; the file beside it
// is saved. With the modem's text for a lost carrier both files are saved whole.
TEST(AltusDownload, AModemLineIsHungUpOnlyByItsOffHookText) {
  struct Case {
    const char *offhook;
    bool cut;
  } cases[] = {{"OK", true}, {"NO CARRIER", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offhook);
    Rig r;
    const std::vector<Event> events = quiet_and_ok();
    r.new_sim(events);
    r.begin_session(false);
    std::vector<Bytes> data;
    for (const Event &e : events) data.push_back(r.sim->file_data(e.path));
    ASSERT_FALSE(carries(data[0], "OK"));
    ASSERT_TRUE(carries(data[1], "OK"));
    // The link is a modem driven by its texts, connected (the texts after the connection,
    // so that its opening in block mode is as on any line).
    ASSERT_EQ(serialbuf_set_modem_control(r.buf.get(), 0, 100000, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, const_cast<char *>("OK"),
                                          nullptr, nullptr, nullptr, const_cast<char *>(c.offhook)),
              0);
    ElogCapture cap;
    EXPECT_EQ(r.download() != 0, c.cut);
    EXPECT_TRUE(read_file(r.dir.file("events/dlA/" + events[0].saved)) ==
                std::string(data[0].begin(), data[0].end()));
    EXPECT_TRUE(read_file(r.dir.file("events/dlA/" + events[1].saved)) ==
                (c.cut ? std::string() : std::string(data[1].begin(), data[1].end())));
    EXPECT_EQ(cap.contains("get_block: the off-hook text 'OK' (offhook_rec_string) was found in "
                           "the input"),
              c.cut)
        << cap.text();
    EXPECT_EQ(r.buf->state, c.cut ? SERIALBUF_OPEN : SERIALBUF_CONNECTED);
  }
}

// 2027-01-15 08:00:00 UTC: a clock that makes the times of day in the log plain to read.
constexpr double kEightOClock = 1800000000.0;

// The pause before the next try of files that cannot be saved doubles with each failed try
// and stops doubling at an hour; the log gives the next try as a time of day. The retry is
// asked for whatever dialout_if_getevents_incomplete says (off here).
TEST(AltusDownload, ThePauseStopsDoublingAtAnHour) {
  Rig r;
  r.new_sim({stock()[0]});
  r.begin_session(false);
  ASSERT_EQ(mkdir(r.dir.file("events").c_str(), 0755), 0);
  r.dir.write("events/dlA", "");
  DrivenClock clk(kEightOClock);
  EXPECT_EQ(r.download(), 0);
  EXPECT_EQ(
      r.logged("1 files in the ring wait for their saving, next try at 08:01:00 UTC (in 60 s)"), 1);
  for (double pause : {60.0, 120.0, 240.0, 480.0, 960.0, 1920.0, 3600.0, 3600.0}) {
    SCOPED_TRACE(pause);
    const double tried = clk.now;
    clk.now = tried + pause - 0.1;
    EXPECT_FALSE(asked_again(r));
    clk.now = tried + pause + 0.1;
    EXPECT_TRUE(asked_again(r));
    EXPECT_EQ(r.download(), 0);  // fails again
  }
  EXPECT_EQ(r.dl->save_pause, 3600.0);
  // The tries from the seventh on; the last at 10980.8 s past eight o'clock.
  EXPECT_EQ(r.logged("(in 3600 s)"), 3);
  EXPECT_EQ(r.logged("next try at 12:03:00 UTC (in 3600 s)"), 1);
  EXPECT_EQ(r.sent(PKC_DELETEFILE), 0);
}

// The answers to requests, as the command service would send them.
struct AnswerLog {
  static std::vector<std::string> &texts() {
    static std::vector<std::string> t;
    return t;
  }
  static void answer(AltuscomContext *, AltusDatalogger *, Pf *, AltuscomAnswer, int,
                     const char *text) {
    if (text != nullptr) texts().push_back(text);
  }
  AltuscomHooks before = altuscom_hooks();
  AnswerLog() {
    texts().clear();
    AltuscomHooks h = before;
    h.answer = &AnswerLog::answer;
    altuscom_install_hooks(&h);
  }
  ~AnswerLog() { altuscom_install_hooks(&before); }
  static bool has(const std::string &needle) {
    for (const std::string &t : texts())
      if (t.find(needle) != std::string::npos) return true;
    return false;
  }
};

// An operator's getevents tries files that wait for their saving at once, whatever their
// pause, and its answer says what became of each: saved, or not saved with why and the
// next try as a time of day. A download the program asks for itself within the pause
// tries them only when their folder takes files now.
TEST(AltusDownload, AnOperatorsGeteventsTriesWaitingFilesAtOnceAndSaysWhatBecameOfThem) {
  struct Case {
    const char *what;
    bool mended;    // the folder takes files again
    bool internal;  // asked by the program, not an operator
    bool saved;
    const char *answer;  // in the answer, "" for none
  } cases[] = {
      {"mended: saved at once", true, false, true, "File A:\\DATA\\EV0001.EVT saved\n"},
      {"still in the way: why, and the next try", false, false, false,
       "File A:\\DATA\\EV0001.EVT not saved (makedir(@FOLDER@): Not a directory): kept on the "
       "datalogger, next try at 08:02:01 UTC\n"},
      // Within the pause the program's own download is a chance when the folder takes
      // files now; when it still refuses, the file is not read and nothing is answered.
      {"the program's own request within the pause, the folder mended", true, true, true,
       "File A:\\DATA\\EV0001.EVT saved\n"},
      {"the program's own request within the pause, the folder in the way", false, true, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    std::vector<Event> events = {stock()[0]};
    r.new_sim(events);
    r.begin_session(false);
    r.dl->auto_delete = 1;
    ASSERT_EQ(mkdir(r.dir.file("events").c_str(), 0755), 0);
    r.dir.write("events/dlA", "");
    DrivenClock clk(kEightOClock);
    EXPECT_EQ(r.download(), 0);  // not saved: the next try at 08:01:00
    const Bytes b = r.sim->file_data(events[0].path);
    if (c.mended) {
      ASSERT_EQ(unlink(r.dir.file("events/dlA").c_str()), 0);
    }
    clk.now += 1.0;
    AnswerLog answers;
    Pf *cmd = pfnew(PFARR);
    pfput_string(cmd, "command", "getevents");
    if (c.internal) pfput_int(cmd, "internal_only", 1);
    EXPECT_EQ(getevents(r.modem, 1, cmd), 0);
    pffree(cmd);
    r.outputs();
    EXPECT_EQ(r.handed.size(), 1u);  // to the ring once, at the first download
    EXPECT_EQ(r.sim->opens(events[0].path), c.saved ? 2 : 1);
    const AltusDirTree *f = r.file(events[0].path);  // a deleted file may leave the list
    EXPECT_EQ(f != nullptr ? f->processed : 2, c.saved ? 2 : 1);
    EXPECT_EQ(r.sent(PKC_DELETEFILE), c.saved ? 1 : 0);
    EXPECT_TRUE(read_file(r.dir.file("events/dlA/" + events[0].saved)) ==
                (c.saved ? std::string(b.begin(), b.end()) : ""));
    std::string answer = c.answer;
    if (size_t at = answer.find("@FOLDER@"); at != std::string::npos)
      answer.replace(at, 8, r.dir.file("events/dlA"));
    if (!answer.empty()) {
      EXPECT_TRUE(AnswerLog::has(answer)) << testing::PrintToString(AnswerLog::texts());
    }
    EXPECT_EQ(AnswerLog::has("EV0001.EVT saved") || AnswerLog::has("not saved"), !answer.empty());
    EXPECT_EQ((int)r.dl->getevents_status, c.saved ? 0 : 2);
  }
}

// The lines that say a file was saved, not saved or deleted on the datalogger are the
// operator's record: one per file and try, printed and sent to the ring, however many
// lines the datalogger's flood gates have passed already (here: an opening's worth).
TEST(AltusDownload, TheRecordOfEachFileIsNeverHeldBackByTheFloodGate) {
  struct Case {
    const char *what;
    bool writable;
    const char *line;  // each file's line
    const char *then;  // and then, when there is one
  } cases[] = {
      {"saved and deleted", true, "Successfully wrote EVT file ", "Deleting file A:"},
      {"not saved", false, "getevents: file A:", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    elog_flood_reset_all();
    Rig r;
    std::vector<Event> events;
    for (int k = 0; k < 12; k++) {
      char path[32], saved[16];
      snprintf(saved, sizeof saved, "EV%04d.EVT", k + 1);
      snprintf(path, sizeof path, "A:\\DATA\\%s", saved);
      events.push_back(event(path, saved, k, 2, 1));
    }
    r.new_sim(events);
    r.begin_session(false);
    r.dl->auto_delete = 1;
    if (!c.writable) {
      ASSERT_EQ(mkdir(r.dir.file("events").c_str(), 0755), 0);
      r.dir.write("events/dlA", "");
    }
    // The datalogger's gates spent: lines and errors of many shapes.
    for (int i = 0; i < 2 * ALTUSLOG_SOURCE_LINES; i++) {
      std::string shape(1 + i % 40, 'x');
      altuscom_log_message(r.modem, r.dl, 0, "opening %s %c", shape.c_str(), 'a' + i / 40);
      altuscom_log_complain(r.modem, r.dl, 0, 0, "opening %s %c", shape.c_str(), 'a' + i / 40);
    }
    r.outputs();
    r.logs.clear();
    ElogCapture cap;
    EXPECT_EQ(r.download(), 0);
    EXPECT_EQ(r.logged(c.line), 12);
    EXPECT_EQ(count_in(cap.text(), c.line), 12) << cap.text();
    if (c.then != nullptr) {
      EXPECT_EQ(r.logged(c.then), 12);
      EXPECT_EQ(count_in(cap.text(), c.then), 12) << cap.text();
    }
    EXPECT_EQ(r.sent(PKC_DELETEFILE), c.writable ? 12 : 0);
  }
}

// A file whose listing claims more than its event can hold is skipped before it is read,
// with one line naming it and the claim: the claim of an attack, that near the limits of
// 31 and 32 bits, a megabyte for an event of a few kilobytes, and hundreds of megabytes
// for an event whose summary claims hours (the fixed bound of a file). The genuine long
// event beside them is fetched whole.
TEST(AltusDownload, AFileThatClaimsMoreThanItsEventIsSkippedUnread) {
  struct Case {
    const char *what;
    uint32_t claim;
    int64_t summary_scans;  // the scans the event's summary (and header) claims; -1: true ones
  } cases[] = {
      {"two thousand million bytes", 2000000000u, -1},
      {"2^31 - 1 bytes", 2147483647u, -1},
      {"2^32 - 1 bytes", 4294967295u, -1},
      {"a megabyte for a few kilobytes", 1000000u, -1},
      {"a summary of hours, a claim past the fixed bound", 100000000u, INT64_C(4000000000)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    elog_flood_reset_all();
    Rig r;
    Event small = stock()[0];
    Event outsized = event("A:\\DATA\\HUGE.EVT", "HUGE.EVT", 1, 3, 1);
    outsized.plan.header_nscans = c.summary_scans;
    // Ten minutes of three channels at 100 samples a second, in one-second frames.
    Event longer = event("A:\\DATA\\LONG.EVT", "LONG.EVT", 2, 4, 0);
    longer.plan.frame_scans.assign(600, 100);
    std::vector<Event> events = {small, outsized, longer};
    r.new_sim(events);
    r.sim->outsize_file(outsized.path, c.claim, 4 << 20);  // a bound on a reader that never stops
    r.begin_session(false);
    ElogCapture cap;
    EXPECT_EQ(r.download(), 0);
    EXPECT_EQ(r.sim->opens(outsized.path), 0);
    const std::string line =
        "getevents: file A:\\DATA\\HUGE.EVT claims " + std::to_string(c.claim) + " bytes";
    EXPECT_EQ(count_in(cap.text(), line), 1) << cap.text();
    EXPECT_EQ(r.file(outsized.path)->processed, 3);  // given up, kept on the datalogger
    EXPECT_EQ(r.handed, (std::vector<std::string>{small.path, longer.path}));
    for (const Event *e : {&small, &longer}) {
      Bytes b = r.sim->file_data(e->path);
      EXPECT_EQ(read_file(r.dir.file("events/dlA/" + e->saved)), std::string(b.begin(), b.end()));
      for (int ch = 0; ch < 3; ch++) EXPECT_EQ(r.samples_of(*e, ch), r.expected(*e, ch)) << ch;
    }
    EXPECT_EQ((int)r.dl->getevents_status, 0);
    // A later download leaves it alone.
    r.sim->set_event_count(4);
    EXPECT_EQ(r.download(), 0);
    EXPECT_EQ(r.sim->opens(outsized.path), 0);
    EXPECT_EQ(count_in(cap.text(), line), 1);
    EXPECT_TRUE(r.sim->exists(outsized.path));
  }
}

}  // namespace
