// Byte reads and writes of the device record: time-outs and the idle callback, end of
// input and carrier loss, the watcher of the modem's texts, the traffic echo, the
// data-rate count and putting bytes back.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

#include "bytestream/serialbuf.h"
#include "fixtures.h"
#include "testkit/testkit.h"

using namespace bsfix;

namespace {

// A connected record over a socket pair, with the recorder's callbacks.
struct Link {
  Recorder rec;
  SockPair sp;
  Record r;
  explicit Link(int timeout = 1000, int size = 64) : r(make_record(&rec, size, timeout)) {
    attach(r.get(), sp.give_near());
  }
  std::string read_n(size_t n) {
    std::string got;
    unsigned char c;
    for (size_t i = 0; i < n; ++i) {
      int rc = serialbuf_get_byte(r.get(), &c, 0);
      if (rc != 0) break;
      got += (char)c;
    }
    return got;
  }
  void modem(const char *busy, const char *offhook) {
    serialbuf_set_modem_control(r.get(), 0, 1000, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, busy, nullptr, offhook);
  }
};

TEST(SerialbufGetByte, TimeOutsAndTheIdleCallback) {
  // On real time: the upper bounds leave a loaded machine a second and more, and stay
  // below what a time-out doubled would take.
  const struct {
    const char *name;
    int timeout;
    int intr;
    bool data;                 // input is waiting before the read
    std::vector<int> results;  // what the idle callback returns, call by call
    int rc;
    std::vector<int> phases;  // the calls the callback got
    double min_s, max_s;      // clock time the read took
  } cases[] = {
      {"silence, 1500 ms", 1500, 0, false, {}, 1, {2, 2}, 1.5, 2.9},
      {"silence, limit under a second", 400, 0, false, {}, 1, {2}, 0.4, 1.4},
      {"intr 0 asks with phase 2 after every wait", 0, 0, false, {0, 0, 3}, 3, {2, 2, 2}, 3.0, 4.4},
      {"intr 0 stops even with input ready", 1500, 0, true, {3}, 3, {2}, 0, 1.4},
      {"intr 2 asks after each empty wait", 1500, 2, false, {0, 0}, 1, {1, 1}, 1.5, 2.9},
      {"intr 2 stops on 3", 0, 2, false, {0, 0, 3}, 3, {1, 1, 1}, 3.0, 4.4},
      {"intr 1 asks after every wait", 1500, 1, false, {}, 1, {0, 0}, 1.5, 2.9},
      {"intr 1 stops even with input ready", 1500, 1, true, {3}, 3, {0}, 0, 1.4},
      {"intr 1 input goes on", 1500, 1, true, {0}, 0, {0}, 0, 1.4},
      {"intr 2 asks with phase 2 when input is ready", 1500, 2, true, {0}, 0, {2}, 0, 1.4},
      {"intr 2 stops a peer that talks on 3", 1500, 2, true, {3}, 3, {2}, 0, 1.4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Link l(c.timeout);
    l.rec.idle_results = c.results;
    if (c.data) l.sp.send("x");
    unsigned char byte = 0;
    double start = clock_monotonic();
    int rc = serialbuf_get_byte(l.r.get(), &byte, c.intr);
    double took = clock_monotonic() - start;
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(l.rec.idle_phases, c.phases);
    EXPECT_GE(took, c.min_s);
    EXPECT_LT(took, c.max_s);
    std::string log = take_registered();
    if (rc == 1) {
      EXPECT_EQ(log, "serialbuf_get_byte: timeout.\n");
    }
    if (rc == 0) {
      EXPECT_EQ(byte, 'x');
    }
  }
}

// A deadline ends the reads that have to wait for the device at that clock time, however
// long the silence limit and whatever arrives meanwhile. Without it the first wait would
// go on until the idle callback stops it, the second as long as the peer talks.
TEST(SerialbufGetByte, TheDeadlineEndsEveryWait) {
  ClockScale fast(0.1, 60);  // the silence limit that the talking peer beats
  const struct {
    const char *name;
    int timeout, intr;
    bool talking;  // the peer sends a byte every 0.5 s
  } cases[] = {
      {"a wait without limit", 0, 2, false},
      {"a peer that talks within the silence limit", 60000, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Link l(c.timeout);
    l.rec.idle_results = {0, 0, 0, 0, 0, 0, 0, 0, 3};
    const double start = clock_monotonic();
    l.r->deadline = start + 3.0;
    std::atomic<bool> done{false};
    std::thread peer([&] {
      while (!done) {
        if (c.talking) l.sp.send("x");
        clock_sleep(0.5);
      }
    });
    int rc = 0, bytes = 0;
    unsigned char byte;
    while (bytes < 100 && (rc = serialbuf_get_byte(l.r.get(), &byte, c.intr)) == 0) bytes++;
    done = true;
    peer.join();
    EXPECT_EQ(rc, 1) << bytes << " bytes read";
    EXPECT_GE(clock_monotonic() - start, 3.0);
    EXPECT_EQ(take_registered(), "serialbuf_get_byte: time limit of the connection reached.\n");
  }
}

// The wait callback tells when a read begins and ends waiting for the peer: one pattern
// wait is one wait however many bytes come before its pattern, a byte read waits only when
// nothing is buffered, and the record's own pauses and clearing are no waits.
TEST(SerialbufWaitCallback, TellsWhenAReadWaitsForThePeer) {
  static std::vector<int> seen;  // what the callback was told, in order
  struct Calls {
    static void wait(void *, int waiting) { seen.push_back(waiting); }
  };
  ClockScale fast(0.1, 10);
  const struct {
    const char *name;
    std::string input;  // sent before the read
    std::function<int(SerialBuf *)> read;
    int rc;
    std::vector<int> seen;
  } cases[] = {
      {"a pattern after other bytes",
       "RING\r\nnoise\r\n* ",
       [](SerialBuf *b) { return serialbuf_read_until(b, "\r\n* "); },
       0,
       {1, 0}},
      {"pieces of one pattern",
       "S/N 1234\r\nPress any key",
       [](SerialBuf *b) { return serialbuf_read_until(b, "S/N ~\r\n~key"); },
       0,
       {1, 0}},
      {"either of two patterns",
       "xxEVENT DETECTED",
       [](SerialBuf *b) { return serialbuf_read_until2(b, "RING", "EVENT DETECTED"); },
       6,
       {1, 0}},
      {"a pattern that never comes",
       "",
       [](SerialBuf *b) { return serialbuf_read_until(b, "* "); },
       1,
       {1, 0}},
      {"byte reads: the first waits for the device, the next is buffered",
       "ab",
       [](SerialBuf *b) {
         unsigned char c;
         int rc = serialbuf_get_byte(b, &c, 1);
         return rc != 0 ? rc : serialbuf_get_byte(b, &c, 1);
       },
       0,
       {1, 0}},
      {"a pause and a clear",
       "stale",
       [](SerialBuf *b) { return serialbuf_pause(b, 1.0) + serialbuf_clear(b); },
       0,
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Link l(10000);
    l.r->wait_callback = Calls::wait;
    seen.clear();
    if (!c.input.empty()) l.sp.send(c.input);
    EXPECT_EQ(c.read(l.r.get()), c.rc);
    EXPECT_EQ(seen, c.seen);
    take_registered();
  }
}

// A pause and the clearing of stale input ask the idle callback with phase 2 after each
// slice, and end early on its 3.
TEST(SerialbufPause, PausesAndClearingEndOnTheIdleCallback) {
  DrivenClock clock;  // moves only by the pauses' slices
  const struct {
    const char *name;
    std::vector<int> results;
    int rc;
    double took;  // clock time
  } cases[] = {
      {"the whole pause", {}, 0, 1.0},
      {"ended at the third slice", {0, 0, 3}, 3, 0.3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    l.rec.idle_results = c.results;
    const double start = clock.now;
    EXPECT_EQ(serialbuf_pause(l.r.get(), 1.0), c.rc);
    EXPECT_NEAR(clock.now - start, c.took, 1e-6);
    for (int phase : l.rec.idle_phases) EXPECT_EQ(phase, SERIALBUF_IDLE_PLAIN);
  }
  Link l;
  l.rec.idle_results = {3};
  l.sp.send("stale");
  const double start = clock.now;
  EXPECT_EQ(serialbuf_clear(l.r.get()), SERIALBUF_STOPPED);
  EXPECT_LT(clock.now - start, 2.0) << "ended before its two seconds";
  EXPECT_EQ(l.r->occupied, 0) << "the input is emptied all the same";
}

// A line whose far end has gone is told by a pause and by the clearing of stale input, so
// that a dialogue notices a hang-up during its own pauses rather than at its next write; a
// line that is still there is paused and cleared as before. The modem's carrier-lost text
// among the dropped bytes counts as a line gone too, also when it was read into the buffer
// before the clear.
TEST(SerialbufPause, PausesAndClearingTellALineThatHasGone) {
  enum class Far { STAYS, SOCKET_CLOSED, PTY_CLOSED };
  const struct {
    const char *name;
    bool clear;          // serialbuf_clear, else a pause of 2 s
    bool modem;          // the modem's texts are watched
    const char *before;  // sent, and its first byte read, before the call
    const char *sent;    // sent before the call, left unread
    Far far;             // what the far end does before the call
    int rc;
    int state;  // the record's state afterwards
  } cases[] = {
      {"pause, far end there with input waiting", false, false, "", "data", Far::STAYS, 0,
       SERIALBUF_CONNECTED},
      {"pause, socket closed by the peer", false, false, "", "", Far::SOCKET_CLOSED, SERIALBUF_EOF,
       SERIALBUF_CONNECTED},
      {"pause, pseudo-terminal hung up", false, false, "", "", Far::PTY_CLOSED, SERIALBUF_EOF,
       SERIALBUF_CONNECTED},
      {"clear, pseudo-terminal hung up", true, false, "", "", Far::PTY_CLOSED, SERIALBUF_EOF,
       SERIALBUF_CONNECTED},
      {"clear, off-hook text arriving", true, true, "", "\r\nHUNG UP\r\n", Far::STAYS,
       SERIALBUF_NOCARRIER, SERIALBUF_OPEN},
      {"clear, the modem's NO CARRIER whatever its off-hook text", true, true, "",
       "\r\nNO CARRIER\r\n", Far::STAYS, SERIALBUF_NOCARRIER, SERIALBUF_OPEN},
      {"clear, carrier-lost text already buffered", true, true, "xNO CARRIER\r\n", "", Far::STAYS,
       SERIALBUF_NOCARRIER, SERIALBUF_OPEN},
      {"clear, the same text without a modem is only dropped", true, false, "",
       "\r\nNO CARRIER\r\n", Far::STAYS, 0, SERIALBUF_CONNECTED},
      {"clear, busy text is no lost line", true, true, "", "BUSY\r\n", Far::STAYS, 0,
       SERIALBUF_CONNECTED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The gone rows end at the first slice; the others run their whole time, which the
    // driven clock, moved only by the calls' own pauses, makes short.
    ClockScale fast(0.01, kPausesOnly);
    DrivenClock clock(1000);
    Recorder rec;
    Record r(make_record(&rec, 64, 1000));
    SockPair sp;
    Pty pty;
    int peer = -1;
    if (c.far == Far::PTY_CLOSED) {
      ASSERT_TRUE(pty.ok());
      attach(r.get(), open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
      close(pty.slave);  // the record's descriptor is the only one left on the slave side
      pty.slave = -1;
      peer = pty.master;
    } else {
      attach(r.get(), sp.give_near());
      peer = sp.far;
    }
    if (c.modem) {
      serialbuf_set_modem_control(r.get(), 0, 1000, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, "BUSY", nullptr, "HUNG UP");
    }
    if (c.before[0] != '\0') {
      write_all(peer, c.before);
      unsigned char byte;
      ASSERT_EQ(serialbuf_get_byte(r.get(), &byte, 0), 0);
    }
    write_all(peer, c.sent);
    if (c.far == Far::SOCKET_CLOSED) sp.close_far();
    if (c.far == Far::PTY_CLOSED) {
      close(pty.master);
      pty.master = -1;
    }
    const double start = clock.now;
    EXPECT_EQ(c.clear ? serialbuf_clear(r.get()) : serialbuf_pause(r.get(), 2.0), c.rc);
    if (c.rc == SERIALBUF_EOF || c.rc == SERIALBUF_NOCARRIER) {
      EXPECT_LT(clock.now - start, 0.5) << "ended at once";
    } else {
      EXPECT_GE(clock.now - start, 2.0) << "ran its whole time";
    }
    EXPECT_EQ(r->state, c.state);
    if (c.clear) {
      EXPECT_EQ(r->occupied, 0) << "the input is emptied all the same";
    }
    take_registered();
  }
}

TEST(SerialbufGetByte, NoTimeOutWaitsForInput) {
  ClockScale fast(0.1, HUGE_VAL);  // the read waits for the late byte without limit
  Link l(0);
  std::thread late([&] {
    clock_sleep(2.5);
    l.sp.send("z");
  });
  unsigned char c = 0;
  EXPECT_EQ(serialbuf_get_byte(l.r.get(), &c, 0), 0);
  EXPECT_EQ(c, 'z');
  late.join();
}

TEST(SerialbufGetByte, HandsOutOneDeviceReadByteByByte) {
  Link l(1000, 4);
  l.sp.send("abcdef");
  EXPECT_EQ(l.read_n(6), "abcdef");
  // Each device read asks for `size` bytes.
  EXPECT_EQ(l.rec.read_bytes, 6);
  EXPECT_EQ(l.r->occupied, 2);
}

TEST(SerialbufGetByte, NotConnectedEndOfInputAndCarrier) {
  {
    Link l;
    l.r->state = SERIALBUF_OPEN;
    l.sp.send("a");
    unsigned char c;
    EXPECT_EQ(serialbuf_get_byte(l.r.get(), &c, 0), 4);
    EXPECT_EQ(take_registered(), "serialbuf_get_byte: not connected.\n");
    // While a modem step of connect runs, reads work before the record is connected.
    l.r->connecting = 1;
    EXPECT_EQ(serialbuf_get_byte(l.r.get(), &c, 0), 0);
  }
  {
    Link l;
    l.sp.send("q");
    l.sp.close_far();
    EXPECT_EQ(l.read_n(1), "q");
    unsigned char c;
    EXPECT_EQ(serialbuf_get_byte(l.r.get(), &c, 0), 2);
    EXPECT_EQ(take_registered(), "serialbuf_get_byte: eof.\n");
  }
  {
    Link l;
    l.r->fd = -1;
    unsigned char c;
    EXPECT_EQ(serialbuf_get_byte(l.r.get(), &c, 0), -1);
    EXPECT_EQ(take_registered(), "serialbuf_get_byte: fdwait() error.\n");
  }
  // With the modem's control lines, no bytes or silence with carrier off means the
  // carrier was lost; with carrier on they stay end of input and time-out.
  ClockScale fast(0.1, kPausesOnly);  // nothing is sent: the time-out runs out
  FakeLines lines;
  const struct {
    bool carrier;
    bool close_far;
    int rc;
    const char *msg;
  } cases[] = {
      {false, true, 4, "serialbuf_get_byte: no carrier detected.\n"},
      {true, true, 2, "serialbuf_get_byte: eof.\n"},
      {false, false, 4, "serialbuf_get_byte: no carrier detected.\n"},
      {true, false, 1, "serialbuf_get_byte: timeout.\n"},
  };
  for (const auto &c : cases) {
    Link l(1000);
    l.r->modem_control = SERIALBUF_MODEM_LOCAL;
    lines.carrier = c.carrier ? 1 : 0;
    if (c.close_far) l.sp.close_far();
    unsigned char b;
    EXPECT_EQ(serialbuf_get_byte(l.r.get(), &b, 0), c.rc);
    EXPECT_EQ(take_registered(), c.msg);
  }
}

TEST(SerialbufWatcher, FindsTextsSplitAndOverlapping) {
  const struct {
    const char *busy;
    std::vector<std::string> chunks;  // device reads, in order
    int at;                           // index of the byte that gives 5, -1 for none
  } cases[] = {
      {"BUSY", {"BUSY"}, 3},       {"BUSY", {"xxBU", "SY"}, 5}, {"BUSY", {"BBUSY"}, 4},
      {"BUSY", {"BUBUSY"}, 5},     {"BUSY", {"BUSBUSY"}, 6},    {"BUSY", {"BU", "xSY"}, -1},
      {"ABAC", {"ABAB", "AC"}, 5}, {"AAB", {"AAAAB"}, 4},       {"", {"BUSY"}, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.busy + std::string(" in ") + c.chunks[0]);
    Link l;
    l.modem(c.busy, nullptr);
    int index = 0, found = -1;
    for (const auto &chunk : c.chunks) {
      l.sp.send(chunk);
      for (size_t i = 0; i < chunk.size(); ++i, ++index) {
        unsigned char b;
        int rc = serialbuf_get_byte(l.r.get(), &b, 0);
        ASSERT_TRUE(rc == 0 || rc == 5) << rc;
        EXPECT_EQ(b, (unsigned char)chunk[i]);
        if (rc == 5 && found < 0) found = index;
      }
    }
    EXPECT_EQ(found, c.at);
    if (c.at >= 0) {
      EXPECT_EQ(take_registered(), "serialbuf_process_rec_strings: busy signal detected.\n");
    }
  }
}

TEST(SerialbufWatcher, NothingIsWatchedWithoutAModem) {
  Link l;
  l.modem("BUSY", "NO CARRIER");
  serialbuf_clear_modem_control(l.r.get());
  for (char c : std::string("BUSY NO CARRIER"))
    EXPECT_EQ(serialbuf_process_rec_strings(l.r.get(), (unsigned char)c), 0);
}

TEST(SerialbufWatcher, CarrierLostTextWhileConnectedDropsTheRest) {
  Link l;
  l.modem("BUSY", "NO CARRIER");
  l.sp.send("dataNO NO CARRIERmore");
  EXPECT_EQ(l.read_n(4), "data");
  unsigned char c;
  int rc = 0;
  int n = 0;
  while ((rc = serialbuf_get_byte(l.r.get(), &c, 0)) == 0) ++n;
  EXPECT_EQ(rc, 4);
  EXPECT_EQ(n, 12);
  EXPECT_EQ(c, 'R');
  EXPECT_EQ(l.r->state, SERIALBUF_OPEN);
  EXPECT_EQ(l.r->ptr, 0);
  EXPECT_EQ(l.r->occupied, 0);
  EXPECT_EQ(l.r->next_bad, -1);
  EXPECT_EQ(serialbuf_get_byte(l.r.get(), &c, 0), 4);
  std::string log = take_registered();
  EXPECT_NE(log.find("serialbuf_process_rec_strings: no carrier detected.\n"), std::string::npos);
  EXPECT_NE(log.find("serialbuf_get_byte: not connected.\n"), std::string::npos);

  // During the modem steps of a connect only the busy text counts.
  Link d;
  d.modem("BUSY", "NO CARRIER");
  d.r->state = SERIALBUF_OPEN;
  d.r->connecting = 1;
  d.sp.send("NO CARRIER BUSY");
  int last = 0;
  for (int i = 0; i < 15; ++i) last = serialbuf_get_byte(d.r.get(), &c, 0);
  EXPECT_EQ(last, 5);
  EXPECT_EQ(d.r->state, SERIALBUF_OPEN);
}

TEST(SerialbufEcho, DumpAndRawCopyToStandardOutput) {
  const unsigned char bytes[] = {'a', 'b', '\r', '\n', '\t', '\b', 0x01, 0xC0, '~'};
  const std::string data((const char *)bytes, sizeof bytes);
  const struct {
    int mode;
    std::string out;
  } cases[] = {
      {1, "reading 9 bytes: ab\\r\\n\\t\\b~\n"},
      {2, "ab\r\n\t\b~"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    Link l;
    l.r->rverbose = c.mode;
    testing::internal::CaptureStdout();
    EXPECT_EQ(serialbuf_write(l.r.get(), data.data(), (int)data.size()), 9);
    std::string written = testing::internal::GetCapturedStdout();
    EXPECT_EQ(l.sp.recv(9, 5), data);
    l.sp.send(data);
    testing::internal::CaptureStdout();
    EXPECT_EQ(l.read_n(9), data);
    std::string read = testing::internal::GetCapturedStdout();
    EXPECT_EQ(written, c.out);
    EXPECT_EQ(read, c.out);
  }
}

TEST(SerialbufEcho, TextLinesByDirection) {
  const std::string hundred(100, 'x');
  const struct {
    const char *name;
    int mode;
    bool reading;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string rest;  // what stays in the line buffer
  } cases[] = {
      {"read lines", 3, true, {"hello\r\nwor", "ld\n\n"}, {"hello", "world"}, ""},
      {"written lines", 4, false, {"ATZ\r", "AT\tE0\r\n"}, {"ATZ", "AT\tE0"}, ""},
      {"mode 3 ignores writes", 3, false, {"ATZ\r"}, {}, ""},
      {"mode 4 ignores reads", 4, true, {"OK\r\n"}, {}, ""},
      {"control byte dropped in a short line",
       3,
       true,
       {"ab\x01"
        "cd"},
       {},
       "abcd"},
      {"control byte ends a long line",
       3,
       true,
       {hundred + "\x1b"
                  "y"},
       {hundred},
       "y"},
      {"bytes above 0x7e are control bytes",
       3,
       true,
       {"a\xe9"
        "b\r"},
       {"ab"},
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    l.r->rverbose = c.mode;
    for (const auto &chunk : c.chunks) {
      if (c.reading) {
        l.sp.send(chunk);
        EXPECT_EQ(l.read_n(chunk.size()), chunk);
      } else {
        EXPECT_EQ(serialbuf_write(l.r.get(), chunk.data(), (int)chunk.size()), (int)chunk.size());
      }
    }
    std::vector<std::string> got;
    for (const auto &[code, text] : l.rec.lines) {
      EXPECT_EQ(code, c.reading ? 1 : 2);
      got.push_back(text);
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(std::string(l.r->line), c.rest);
  }
}

TEST(SerialbufEcho, ALineThatNeverEndsIsPassedOnInPieces) {
  Link l(1000, 8192);
  l.r->rverbose = 3;
  std::string chatter(10000, 'k');
  l.sp.send(chatter);
  EXPECT_EQ(l.read_n(chatter.size()), chatter);
  ASSERT_EQ(l.rec.lines.size(), 2u);
  EXPECT_EQ(l.rec.lines[0].second.size(), (size_t)SERIALBUF_LINE_MAX);
  EXPECT_EQ(l.rec.lines[1].second.size(), (size_t)SERIALBUF_LINE_MAX);
  EXPECT_EQ(strlen(l.r->line), 10000u - 2 * SERIALBUF_LINE_MAX);
  EXPECT_LE(l.r->line_size, SERIALBUF_LINE_MAX + 2);
}

TEST(SerialbufEcho, HexLinesOfSixteenBytesOrEndingAfterC0) {
  Link l;
  l.r->rverbose = 5;
  std::string data;
  for (int i = 0; i < 20; ++i) data += (char)i;
  data += "\xc0\x01";
  l.sp.send(data);
  EXPECT_EQ(l.read_n(data.size()), data);
  std::vector<std::string> got;
  for (const auto &[code, text] : l.rec.lines) {
    EXPECT_EQ(code, 1);
    got.push_back(text);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ",
                     "10 11 12 13 C0 ",
                     "01 ",
                 }));
  // Writes are not shown in hex.
  l.rec.lines.clear();
  EXPECT_EQ(serialbuf_write(l.r.get(), "ab", 2), 2);
  EXPECT_TRUE(l.rec.lines.empty());
}

TEST(SerialbufWrite, CountsBytesAndSurvivesAPeerThatLeft) {
  Link l;
  EXPECT_EQ(serialbuf_write(l.r.get(), "hello", 5), 5);
  EXPECT_EQ(l.sp.recv(5, 5), "hello");
  l.sp.send("abc");
  EXPECT_EQ(l.read_n(3), "abc");
  EXPECT_EQ(l.rec.written_bytes, 5);
  EXPECT_EQ(l.rec.read_bytes, 3);
  char buf[8];
  l.sp.send("xy");
  EXPECT_EQ(serialbuf_read(l.r.get(), buf, sizeof buf), 2);
  EXPECT_EQ(l.rec.read_bytes, 5);

  // A write to a connection whose peer is gone is an error result, not a signal that
  // ends the program.
  l.sp.close_far();
  int rc = 0;
  for (int i = 0; i < 3 && rc >= 0; ++i) rc = serialbuf_write(l.r.get(), "more", 4);
  EXPECT_LT(rc, 0);
}

TEST(SerialbufWrite, SerialLineOverAPseudoTerminal) {
  // The line's open pause takes 10 ms; its time-out of 100 s, 1 s of real time, lets the
  // pseudo-terminal pass on what the far end wrote however busy the machine.
  ClockScale fast(0.01, 100);
  Pty pty;
  ASSERT_TRUE(pty.ok());
  Record s(serialbuf_create_serial(pty.path.c_str(), 115200, 0, 64, 100000, 0, 1000, 2, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_EQ(serialbuf_connect(s.get(), 0, ""), 0) << take_registered();
  // No output processing: a newline goes out as it is.
  EXPECT_EQ(serialbuf_write(s.get(), "AT\r\n", 4), 4);
  EXPECT_EQ(pty.recv(4, 5), "AT\r\n");
  pty.send("OK\r\n");
  std::string got;
  unsigned char c;
  for (int i = 0; i < 4 && serialbuf_get_byte(s.get(), &c, 0) == 0; ++i) got += (char)c;
  EXPECT_EQ(got, "OK\r\n");
}

TEST(SerialbufPutback, BytesComeBackFirstAndWhatDoesNotFitIsRefused) {
  Link l(1000, 8);
  l.sp.send("abcdef");
  EXPECT_EQ(l.read_n(3), "abc");
  const unsigned char xyz[] = {'x', 'y', 'z'};
  // Into the part already handed out.
  ASSERT_EQ(serialbuf_putback_bytes(l.r.get(), xyz, 3), 0);
  EXPECT_EQ(l.read_n(4), "xyzd");
  // More than was handed out: the unread input moves up.
  const unsigned char many[] = {'1', '2', '3', '4', '5', '6'};
  ASSERT_EQ(serialbuf_putback_bytes(l.r.get(), many, 6), 0);
  EXPECT_EQ(l.read_n(8), "123456ef");
  // A putback onto an empty buffer, then one too many for the buffer's size + 20.
  std::vector<unsigned char> full(28, 'p');
  ASSERT_EQ(serialbuf_putback_bytes(l.r.get(), full.data(), 27), 0);
  EXPECT_EQ(serialbuf_putback_bytes(l.r.get(), full.data(), 2), -1);
  EXPECT_NE(take_registered().find("serialbuf_putback_bytes: no room"), std::string::npos);
  EXPECT_EQ(l.read_n(27), std::string(27, 'p'));
  // Put-back bytes pass the watcher again.
  l.modem("BUSY", nullptr);
  const unsigned char busy[] = {'B', 'U', 'S', 'Y'};
  ASSERT_EQ(serialbuf_putback_bytes(l.r.get(), busy, 4), 0);
  unsigned char c;
  int rc = 0;
  for (int i = 0; i < 4; ++i) rc = serialbuf_get_byte(l.r.get(), &c, 0);
  EXPECT_EQ(rc, 5);
}

}  // namespace
