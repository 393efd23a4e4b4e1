// Tests of muldrin's output queue and writer against a real ring file.
#include "muldrin_write.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/elog.h"
#include "base/pf.h"
#include "base/pmtfifo.h"
#include "muldrin_run.h"
#include "packet/pkt.h"
#include "ring/orb.h"
#include "ringsvc/orbwrite.h"
#include "testkit/testkit.h"

namespace {

struct Got {
  std::string srcname;
  double time;
  std::string bytes;
};

class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("r.ring");
    ASSERT_EQ(orbcreate(path_.c_str(), 1 << 20), 0);
    tag_.orbw = orbopen(path_.c_str(), "w");
    reader_ = orbopen(path_.c_str(), "r");
    ASSERT_GE(tag_.orbw, 0);
    ASSERT_GE(reader_, 0);
    m_.target_name = const_cast<char *>("TA");
    m_.log_srcname = const_cast<char *>("TA_prog/log");
    m_.status_srcname = const_cast<char *>("TA_prog/pf/st");
    m_.log = m_.status = m_.db = &tag_;
    m_.pendingstashrequest = 0;  // the program stash has its own tests
    ASSERT_EQ(muldrin_write_setup(&m_), 0);
  }
  void TearDown() override {
    muldrin_write_teardown(&m_);
    orbclose(reader_);
    orbclose(tag_.orbw);
    orbfault_reset();
  }
  std::vector<Got> reap() {
    std::vector<Got> got;
    char *buf = nullptr;
    int bufsize = 0, nbytes = 0, id = 0;
    char src[ORBSRCNAME_SIZE];
    double t = 0;
    while (orbreap_nd(reader_, &id, src, &t, &buf, &nbytes, &bufsize) == 0)
      got.push_back({src, t, std::string(buf != nullptr ? buf : "", nbytes)});
    free(buf);
    return got;
  }
  void run_writer_until_drained() {
    m_.kill = MULDRIN_KILL_STOP;
    pthread_t thr;
    ASSERT_EQ(pthread_create(&thr, nullptr, run_write_thread, nullptr), 0);
    pthread_join(thr, nullptr);
    EXPECT_EQ(m_.kill.load(), MULDRIN_KILL_ENDED);
  }
  static std::string logtext(const Got &g) { return g.bytes.substr(8, g.bytes.size() - 9); }

  TempDir dir_;
  std::string path_;
  std::vector<Got> reap_all_;
  Orbtag tag_;
  int reader_ = -1;
  Muldrin m_;
  // The tests wait for the writer without limit; its stalls run on a driven clock.
  ClockScale scale_{0.001, HUGE_VAL};
};

TEST(Log2OrbPkt, TwentyCharactersGiveTwentyNineBytes) {
  char *buf = nullptr;
  int nbytes = 0, bufsize = 0;
  ASSERT_EQ(log2orbpkt("abcdefghijklmnopqrst", &buf, &nbytes, &bufsize), 0);
  ASSERT_EQ(nbytes, 29);
  EXPECT_GE(bufsize, 30);
  const unsigned char head[] = {0x00, 0x08, 0x00, 0x1D, 0x71, 0x6C, 0x71, 0x6C};
  EXPECT_EQ(memcmp(buf, head, 8), 0);
  EXPECT_EQ(std::string(buf + 8), "abcdefghijklmnopqrst");
  EXPECT_EQ(buf[28], '\0');
  // A shorter text reuses the buffer.
  char *before = buf;
  ASSERT_EQ(log2orbpkt("x", &buf, &nbytes, &bufsize), 0);
  EXPECT_EQ(buf, before);
  EXPECT_EQ(nbytes, 10);
  free(buf);
}

TEST_F(WriteTest, QueryAndBackPressure) {
  m_.mtfifo_write_queue = 0;
  for (int i = 0; i < 5; i++) myout_callback(nullptr, Q330_OUT_LOG, strdup("x"), 0);
  EXPECT_EQ(myout_callback(nullptr, Q330_OUT_QUERY, nullptr, 0), 0);  // limit 0: never busy
  m_.mtfifo_write_queue = 5;
  EXPECT_EQ(myout_callback(nullptr, Q330_OUT_QUERY, nullptr, 0), 0);  // 5 is not above 5
  myout_callback(nullptr, Q330_OUT_LOG, strdup("x"), 0);
  EXPECT_EQ(myout_callback(nullptr, Q330_OUT_QUERY, nullptr, 0), Q330_OUT_BUSY);
  // A data item without payload is never queued.
  EXPECT_EQ(myout_callback(nullptr, Q330_OUT_DATA, nullptr, 10), 0);
  EXPECT_EQ(pmtfifo_data_available(m_.mtfifo_write), 6);
}

// Producers wait only for a queue over a limit above 0, and no longer once a stop is
// asked for: a limit below 0, or a queue that never drains, must not hold up the start or
// the shutdown.
TEST_F(WriteTest, BackPressureEndsWithTheStopRequest) {
  struct Case {
    int limit;
    bool halted;
    int busy;
  } cases[] = {
      {5, false, Q330_OUT_BUSY},
      {5, true, 0},
      {-1, false, 0},
      {0, false, 0},
  };
  for (int i = 0; i < 6; i++) myout_callback(nullptr, Q330_OUT_LOG, strdup("x"), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.limit);
    SCOPED_TRACE(c.halted);
    m_.mtfifo_write_queue = c.limit;
    myshutdown = c.halted ? 1 : 0;
    EXPECT_EQ(myout_callback(nullptr, Q330_OUT_QUERY, nullptr, 0), c.busy);
    if (c.busy == 0) {
      // The program's own producer queues at once.
      int before = pmtfifo_data_available(m_.mtfifo_write);
      muldrin_output(Q330_OUT_LOG, "no wait\n");
      EXPECT_EQ(pmtfifo_data_available(m_.mtfifo_write), before + 1);
    }
  }
  myshutdown = 0;
}

TEST_F(WriteTest, UrgentItemsOvertakeDataInOrderAndAllQueuedReachTheRing) {
  // Lines of letters: each one a shape of its own, so the flood gate passes them all.
  auto d = [](int i) { return std::string("d") + (char)('a' + i); };
  for (int i = 0; i < 20; i++) myout_callback(nullptr, Q330_OUT_LOG, strdup(d(i).c_str()), 0);
  for (int i = 0; i < 3; i++)
    myout_callback(nullptr, Q330_OUT_STDOUT, strdup(("u" + std::to_string(i)).c_str()), 0);
  run_writer_until_drained();
  auto got = reap();
  ASSERT_EQ(got.size(), 23u);
  EXPECT_EQ(logtext(got[0]), "u0");
  EXPECT_EQ(logtext(got[1]), "u1");
  EXPECT_EQ(logtext(got[2]), "u2");
  for (int i = 0; i < 20; i++) EXPECT_EQ(logtext(got[3 + i]), d(i));
  for (auto &g : got) EXPECT_EQ(g.srcname, "TA_prog/log");
}

TEST_F(WriteTest, StdoutLogsWithoutTimeStampAndWritesWholeText) {
  ElogCapture cap;
  muldrin_output(Q330_OUT_STDOUT, "hello %d\n", 7);
  q330_write(nullptr, Q330_OUT_STDOUT, strdup("noblank"), 0);
  run_writer_until_drained();
  EXPECT_TRUE(cap.contains("TA: hello 7")) << cap.text();
  EXPECT_FALSE(cap.contains(".")) << cap.text();  // the time stamp's fraction is gone
  EXPECT_TRUE(cap.contains("noblank"));
  auto got = reap();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(logtext(got[0]), "noblank");
  const std::string whole = logtext(got[1]);
  EXPECT_NE(whole.find(": TA: hello 7"), std::string::npos) << whole;
  EXPECT_EQ(whole.back(), '7');  // the trailing newline is removed
}

TEST_F(WriteTest, TimePacketUnderLogSourceOfTheSession) {
  Q330 q;
  q.out_srcname_log = const_cast<char *>("TA_SIM1/log");
  double t = 1.5e9 + 0.25;
  auto *p = static_cast<double *>(malloc(sizeof(double)));
  *p = t;
  ASSERT_EQ(q330_write(&q, Q330_OUT_TIME, p, 0), 0);
  q.out_srcname_log = nullptr;
  auto got = reap();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].srcname, "TA_SIM1/log/time");
  EXPECT_DOUBLE_EQ(got[0].time, t);
  EXPECT_EQ(logtext(got[0]).rfind("1500000000.250000 ", 0), 0u) << logtext(got[0]);
}

TEST_F(WriteTest, MissingOrbtagsDropSilently) {
  m_.log = m_.status = m_.db = nullptr;
  ElogCapture cap;
  Pf *pf = nullptr;
  ASSERT_EQ(pfcompile("a 1\n", &pf), 0);
  auto *tm = static_cast<double *>(malloc(sizeof(double)));
  *tm = 1;
  EXPECT_EQ(q330_write(nullptr, Q330_OUT_LOG, strdup("x"), 0), 0);
  EXPECT_EQ(q330_write(nullptr, Q330_OUT_TIME, tm, 0), 0);
  EXPECT_EQ(q330_write(nullptr, Q330_OUT_STATUS, pf, 0), 0);
  const char row[] = "site\0row text";
  void *r = malloc(sizeof row);
  memcpy(r, row, sizeof row);
  EXPECT_EQ(q330_write(nullptr, Q330_OUT_DB, r, sizeof row), 0);
  EXPECT_TRUE(reap().empty());
  EXPECT_EQ(cap.text(), "");
}

TEST_F(WriteTest, StatusAndRowPacketsDecodeBack) {
  muldrin_output(Q330_OUT_STATUS, "dls &Arr{\nx 1\n}\n");
  const char row[] = "site\0  TA  SIM1 row";
  void *r = malloc(sizeof row);
  memcpy(r, row, sizeof row);
  myout_callback(nullptr, Q330_OUT_DB, r, sizeof row);
  run_writer_until_drained();
  auto got = reap();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].srcname, "TA_prog/pf/st");
  Packet *pkt = nullptr;
  ASSERT_EQ(unstuffPkt(got[0].srcname.c_str(), got[0].time, got[0].bytes.data(),
                       static_cast<int>(got[0].bytes.size()), &pkt),
            Pkt_pf);
  Pf *dls = nullptr;
  ASSERT_EQ(pfget(pkt->pf, "dls", reinterpret_cast<void **>(&dls)), PFARR);
  EXPECT_STREQ(pfget_string(dls, "x"), "1");
  freePkt(pkt);
  pkt = nullptr;
  EXPECT_EQ(got[1].srcname, "/db/site");
  ASSERT_EQ(unstuffPkt(got[1].srcname.c_str(), got[1].time, got[1].bytes.data(),
                       static_cast<int>(got[1].bytes.size()), &pkt),
            Pkt_db);
  EXPECT_STREQ(pkt->db.table, "site");
  EXPECT_STREQ(pkt->db.row, "  TA  SIM1 row");
  freePkt(pkt);
}

// Log packets wait for the ring: retried in place, with a complaint a minute (not one a
// try), until the ring has refused everything for ring_refusal_drop_time; then kept and
// tried once a second by the write loop until the ring takes them. Only a shutdown's
// drain limit, or a ring cut under a shutdown, gives them up.
TEST_F(WriteTest, RefusedLogPacketsAreRetriedUntilTheRingTakesThem) {
  struct Case {
    const char *what;
    int refusals;      // puts refused before the ring takes them again
    bool stopping;     // the writer was told to stop
    bool cut;          // the ring file is cut shorter first
    bool written;      // the packet reaches the ring
    size_t max_lines;  // complaints and notices logged at most
  } cases[] = {
      {"a short refusal", 3, false, false, true, 2},
      // Pauses grow to 1 s, the kept packet is tried once a second: 400 refusals are
      // about 6.5 minutes of refusals, told once at the start, once a minute after it,
      // once when the packet is kept and once at the end.
      {"minutes of refusals", 400, false, false, true, 10},
      {"refused for good while stopping", 1 << 30, true, false, false, 5},
      {"a ring cut under a shutdown", 0, true, true, false, 4},
  };
  // The pauses move the clock on by their length: the stall lasts as long in clock time
  // however fast the machine runs the retries.
  DrivenClock clock(1.7e9);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    m_.kill = c.stopping ? MULDRIN_KILL_STOP : MULDRIN_KILL_RUN;
    if (c.cut) {
      ASSERT_EQ(truncate(path_.c_str(), 4096), 0);
    }
    orbfault_fail(ORBFAULT_PUT, c.refusals);
    ElogCapture cap;
    double start = clock_monotonic();
    if (c.stopping) {
      // The write loop drains what the ring kept before it ends.
      myout_callback(nullptr, Q330_OUT_LOG, strdup("late"), 0);
      run_writer_until_drained();
    } else {
      EXPECT_EQ(q330_write(nullptr, Q330_OUT_LOG, strdup("late"), 0), 0);
      for (int i = 0; i < 1000 && orbwrite_retry(orbwrite_default(), 0) > 0; i++)
        clock_sleep(MULDRIN_WRITE_POLL);
    }
    double took = clock_monotonic() - start;
    orbfault_fail(ORBFAULT_PUT, 0);
    EXPECT_LE(cap.lines().size(), c.max_lines) << cap.text();
    EXPECT_TRUE(cap.contains(c.cut ? "ring file '" + path_ + "' is shorter"
                                   : "ring '" + path_ + "' refused "))
        << cap.text();
    if (!c.cut) {
      EXPECT_TRUE(cap.contains("(the last of srcname TA_prog/log)")) << cap.text();
    }
    if (c.cut) {
      EXPECT_LT(took, MULDRIN_WRITE_DRAIN / 2);  // at once, not after the drain limit
      break;                                     // the ring is refused from now on
    }
    if (c.stopping) {
      EXPECT_GE(took, MULDRIN_WRITE_DRAIN);
    }
    auto got = reap();
    ASSERT_EQ(got.size(), c.written ? 1u : 0u);
    if (c.written) {
      EXPECT_EQ(logtext(got[0]), "late");
    }
  }
  m_.kill = MULDRIN_KILL_RUN;
}

// Each ring has a stall of its own. Log lines go to one ring, status reports to another;
// either is cut in turn while the writer runs: the other ring gets every one of its
// packets, in order, and every line about the stall names the ring that was cut (a put
// that the other ring takes does not end its stall). A cut log ring keeps its lines
// (given up at the stop, the ring being gone); a cut status ring loses only its reports.
TEST_F(WriteTest, EachRingStallsAloneAndTheOtherLosesNothing) {
  struct Case {
    const char *what;
    bool cut_log;  // else the status ring is cut
  } cases[] = {
      {"log ring cut", true},
      {"status ring cut", false},
  };
  orbwrite_default()->drop_after = 1.0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    muldrin_write_teardown(&m_);  // a writer afresh for each case
    ASSERT_EQ(muldrin_write_setup(&m_), 0);
    orbwrite_default()->drop_after = 1.0;
    std::string path[2];
    Orbtag tags[2];
    int readers[2];
    for (int i = 0; i < 2; i++) {
      path[i] = dir_.file(std::string(c.what).substr(0, 3) + (i == 0 ? "-log.ring" : "-st.ring"));
      ASSERT_EQ(orbcreate(path[i].c_str(), 1 << 20), 0);
      tags[i].orbw = orbopen(path[i].c_str(), "w");
      readers[i] = orbopen(path[i].c_str(), "r");
    }
    m_.log = &tags[0];
    m_.status = &tags[1];
    const int cut = c.cut_log ? 0 : 1;
    ASSERT_EQ(truncate(path[cut].c_str(), 4096), 0);
    const int n = 20;
    for (int i = 0; i < n; i++) {
      // Lines of letters: each one a shape of its own, so the flood gate passes them all.
      myout_callback(nullptr, Q330_OUT_LOG,
                     strdup((std::string("line ") + (char)('a' + i)).c_str()), 0);
      Pf *pf = nullptr;
      ASSERT_EQ(pfcompile(("n " + std::to_string(i) + "\n").c_str(), &pf), 0);
      myout_callback(nullptr, Q330_OUT_STATUS, pf, 0);
    }
    ElogCapture cap;
    {
      DrivenClock clock(1.7e9);  // the stall passes its limit however slow the machine
      pthread_t thr;
      ASSERT_EQ(pthread_create(&thr, nullptr, run_write_thread, nullptr), 0);
      // The healthy ring's packets arrive while the other ring refuses (the writer is not
      // stopping: a cut log ring's lines are kept, not given up).
      std::vector<std::string> got;
      const int healthy = 1 - cut;
      bool all = wait_until([&] {
        char *buf = nullptr;
        int bufsize = 0, nbytes = 0, id = 0;
        char src[ORBSRCNAME_SIZE];
        double t = 0;
        while (orbreap_nd(readers[healthy], &id, src, &t, &buf, &nbytes, &bufsize) == 0) {
          Packet *pkt = nullptr;
          if (unstuffPkt(src, t, buf, nbytes, &pkt) == Pkt_log)
            got.push_back(pkt->string);
          else if (pkt != nullptr && pkt->pf != nullptr)
            got.push_back(std::string("n ") + pfget_string(pkt->pf, "n"));
          freePkt(pkt);
        }
        free(buf);
        return got.size() >= (size_t)n;
      });
      m_.kill = MULDRIN_KILL_STOP;
      pthread_join(thr, nullptr);
      ASSERT_TRUE(all) << cap.text();
      ASSERT_EQ(got.size(), (size_t)n);
      for (int i = 0; i < n; i++)
        EXPECT_EQ(got[i],
                  healthy == 0 ? std::string("line ") + (char)('a' + i) : "n " + std::to_string(i));
    }
    for (const std::string &line : cap.lines()) {
      if (line.find("orbwrite") == std::string::npos) continue;
      EXPECT_NE(line.find("ring '" + path[cut] + "'"), std::string::npos) << line;
    }
    EXPECT_FALSE(cap.contains("' takes packets again")) << cap.text();
    if (c.cut_log) {
      EXPECT_TRUE(cap.contains("ring '" + path[0] + "' still refuses: ")) << cap.text();
    }
    m_.kill = MULDRIN_KILL_RUN;
    for (int i = 0; i < 2; i++) {
      orbclose(readers[i]);
      orbclose(tags[i].orbw);
    }
  }
  m_.log = m_.status = m_.db = &tag_;
  orbwrite_default()->drop_after = 60.0;
}

// Lines about refused datagrams have a budget of their own per datalogger log source,
// whatever their senders (a forger varies them): MULDRIN_REFUSED_LINES a window, then one
// "(N more)" line with the last of them, and the budget again in the next window. The
// datalogger's own debug lines (its datagrams that passed every check) all pass however
// many there are, and one datalogger's flood leaves another's budget whole.
TEST_F(WriteTest, LinesAboutRefusedDatagramsHaveABudgetOfTheirOwn) {
  Q330 a, b;
  a.out_srcname_log = const_cast<char *>("TA_A/log");
  b.out_srcname_log = const_cast<char *>("TA_B/log");
  auto refused = [](const char *dl, int i) {
    char line[160];
    snprintf(line, sizeof line,
             "2026345 02:10:00.000: TA: %s: DEBUGU: read 40 bytes from 127.0.%d.%d:%d to 5001, "
             "foreign address.",
             dl, i / 250 % 250, i % 250 + 2, 1024 + i);
    return strdup(line);
  };
  auto own = [](int i) {
    return strdup(("2026345 02:10:00.000: TA: A: DEBUGU: read 12 bytes from 127.0.0.1:5333 to "
                   "5001, 0x00, " +
                   std::to_string(i) + ", 0 - ok.")
                      .c_str());
  };
  struct Count {
    int refused = 0, own = 0;
    std::vector<std::string> more;  // the "(N more)" lines
  };
  auto count = [&](const std::string &source) {
    Count c;
    for (const Got &g : reap_all_)
      if (g.srcname == source) {
        std::string t = logtext(g);
        if (t.find(" more)") != std::string::npos)
          c.more.push_back(t);
        else if (t.find("foreign address.") != std::string::npos)
          c.refused++;
        else if (t.find("- ok.") != std::string::npos)
          c.own++;
      }
    return c;
  };
  DrivenClock clock(1.7e9);
  const int flood = 5000;
  for (int i = 0; i < flood; i++) {
    myout_callback(&a, Q330_OUT_LOG, refused("A", i), Q330_LOG_REFUSED);
    if (i % 10 == 0) myout_callback(&a, Q330_OUT_LOG, own(i), Q330_LOG_LINE);
  }
  for (int i = 0; i < 10; i++) myout_callback(&b, Q330_OUT_LOG, refused("B", i), Q330_LOG_REFUSED);
  run_writer_until_drained();
  reap_all_ = reap();
  Count ca = count("TA_A/log"), cb = count("TA_B/log");
  EXPECT_EQ(ca.refused, MULDRIN_REFUSED_LINES);
  EXPECT_EQ(ca.own, flood / 10);
  ASSERT_EQ(ca.more.size(), 1u);
  EXPECT_NE(ca.more[0].find(": TA: A: DEBUGU: read 40 bytes from 127.0.19.251:6023 to 5001, "
                            "foreign address. (" +
                            std::to_string(flood - MULDRIN_REFUSED_LINES) + " more)"),
            std::string::npos)
      << ca.more[0];
  EXPECT_EQ(cb.refused, 10);
  EXPECT_TRUE(cb.more.empty());
  // A window later the budget is whole again.
  clock.now += ELOG_FLOOD_WINDOW + 1;
  for (int i = 0; i < 100; i++) myout_callback(&a, Q330_OUT_LOG, refused("A", i), Q330_LOG_REFUSED);
  run_writer_until_drained();
  reap_all_ = reap();
  ca = count("TA_A/log");
  EXPECT_EQ(ca.refused, 100);
  EXPECT_TRUE(ca.more.empty());
  a.out_srcname_log = b.out_srcname_log = nullptr;
}

// A flood of one log line from one source gives the burst, then its count.
TEST_F(WriteTest, ALogFloodGivesABurstAndOneRepeatLine) {
  DrivenClock clock(1.7e9);  // the flood comes within one minute, however slow the machine
  for (int i = 0; i < 10000; i++) {
    myout_callback(nullptr, Q330_OUT_LOG, strdup("2026345 02:10:00.000: TA: bad CRC from x"), 0);
    if (i == 5000)
      myout_callback(nullptr, Q330_OUT_LOG, strdup("2026345 02:10:00.000: TA: other"), 0);
  }
  run_writer_until_drained();
  auto got = reap();
  ASSERT_EQ(got.size(), (size_t)ELOG_FLOOD_BURST + 2);
  EXPECT_EQ(logtext(got[ELOG_FLOOD_BURST]), "2026345 02:10:00.000: TA: other");
  const std::string repeat = logtext(got.back());
  EXPECT_NE(repeat.find(": TA: bad CRC from x (repeated " +
                        std::to_string(10000 - ELOG_FLOOD_BURST) + " times)"),
            std::string::npos)
      << repeat;
  EXPECT_EQ(got.back().srcname, "TA_prog/log");
}

TEST(MyPf2String, ListsArraysAndStrings) {
  Pf *pf = nullptr;
  ASSERT_EQ(pfcompile("l &Tbl{\na\nb\n}\ns v\n", &pf), 0);
  char *text = my_pf2string(pf);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "l &Tbl{\na\nb\n}\ns v\n");
  free(text);
  pffree(pf);
}

TEST(Q330Outtype, NamesAndUnknown) {
  char s[64];
  const std::pair<int, const char *> cases[] = {{3, "Q330_OUT_STDOUT"},
                                                {16, "Q330_OUT_DB"},
                                                {9, "Unknown"},
                                                {99, "Unknown"},
                                                {-1, "Unknown"}};
  for (auto &[type, name] : cases) {
    q330_outtype(type, s);
    EXPECT_STREQ(s, name) << type;
  }
}

}  // namespace

// A flood of log lines whose numbers vary, from one source, within a minute of the
// driven clock: the burst of their shape, other lines up to the source's budget, and the
// summary of what was held back once the minute is over; debug lines the operator turned
// on all pass; control characters reach the ring escaped.
TEST_F(WriteTest, AFloodOfVaryingLinesStaysWithinTheSourceBudget) {
  struct Case {
    const char *what;
    const char *format;  // with one number, or none: words of letters
    int lines;
    size_t packets;    // log packets in the ring once the writer stopped
    const char *last;  // in the last of them: the line that counts what was held back
  } cases[] = {
      {"numbers vary", "2026345 02:10:00.000: TA: bad CRC seq %d from x", 10000,
       ELOG_FLOOD_BURST + 1, "TA: bad CRC seq # from x (9994 lines of this form held back)"},
      {"every line a new shape", nullptr, 26 * 26, ELOG_FLOOD_SOURCE_LINES + 1,
       "flood gate: 586 lines of TA_prog/log held back"},
      {"debug lines", "2026345 02:10:00.000: TA: DEBUGD: popped seq=%d", 3000, 3000,
       "DEBUGD: popped seq=2999"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    elog_flood_reset_all();
    DrivenClock clock(1.7e9);
    for (int i = 0; i < c.lines; i++) {
      char line[128];
      if (c.format == nullptr) {
        snprintf(line, sizeof line, "2026345 02:10:00.000: TA: unknown word %c%c", 'a' + i % 26,
                 'a' + i / 26);
      } else {
        snprintf(line, sizeof line, c.format, i);
      }
      myout_callback(nullptr, Q330_OUT_LOG, strdup(line), 0);
    }
    run_writer_until_drained();
    auto got = reap();
    ASSERT_EQ(got.size(), c.packets);
    EXPECT_NE(logtext(got.back()).find(c.last), std::string::npos) << logtext(got.back());
  }
  elog_flood_reset_all();
  myout_callback(nullptr, Q330_OUT_LOG, strdup("2026345 02:10:00.000: TA: name A\x1b[2J\rB"), 0);
  run_writer_until_drained();
  auto got = reap();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(logtext(got[0]), "2026345 02:10:00.000: TA: name A\\x1b[2J\\rB");
}
