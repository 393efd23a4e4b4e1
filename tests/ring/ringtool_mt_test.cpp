/*
 * Tests the ring command-line tool, mostly through run(), which returns its exit status and
 * standard output, with ElogCapture collecting the error log. Each test gets its own temporary
 * directory and ring path, and creates the ring with "create" before other commands use it. Tests
 * that need the tool running alongside them call ringtool_run on a second thread, writing into a
 * pipe, and end it with ringtool_stop. The last three tests call the text helpers directly: packet
 * description, time parsing and time formatting.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/elog.h"
#include "base/tbl.h"
#include "packet/pkt.h"
#include "ring/orb.h"
#include "ringtool.h"
#include "ringtool_run.h"
#include "testkit/testkit.h"

namespace {

class RingTool : public ::testing::Test {
 protected:
  // Only a name is made here; no ring file exists until a test runs "create" on it.
  void SetUp() override { path = dir.file("ring"); }
  // Clears the error register after each test, so messages left there by one test do not appear in
  // the next test's capture.
  void TearDown() override { elog_clear_register(0); }
  TempDir dir;
  std::string path;
};

TEST_F(RingTool, HelpGoesToStandardOutput) {
  // Both the tool's own help and a command's help must print the whole usage, including the -s
  // option's text, on standard output and exit 0.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"follow", "-h"}}) {
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: ringtool create [-s size] ring"), std::string::npos);
    EXPECT_NE(r.out.find("-s BHZ\n                     matches nothing"), std::string::npos)
        << r.out;
  }
  // No arguments at all is an error, status 1.
  EXPECT_EQ(run({}).status, 1);
}

// The size of a new ring comes from -s, else from $VANTREL_RINGSIZE, else 64M; a bad
// value of either is refused and makes nothing.
TEST_F(RingTool, CreateTakesItsSizeFromTheEnvironment) {
  struct Case {
    const char *env;  // none: unset
    std::vector<std::string> options;
    const char *shown;  // none: refused with `message`
    const char *message;
  } cases[] = {
      {nullptr, {}, "67108864 bytes", nullptr},
      {"32K", {}, "32768 bytes", nullptr},
      {"32K", {"-s", "48K"}, "49152 bytes", nullptr},
      {"3x", {}, nullptr, "create: VANTREL_RINGSIZE '3x' is not a ring size"},
      {nullptr, {"-s", "3x"}, nullptr, "create: bad size '3x'"},
  };
  // k names the case in the trace and gives each case its own ring file, so a refused case cannot
  // find a ring made by an earlier case.
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(k);
    if (c.env)
      setenv("VANTREL_RINGSIZE", c.env, 1);
    else
      unsetenv("VANTREL_RINGSIZE");
    // Worked sizes: the default 67108864 is 64*1024*1024, "32K" is 32768, and "-s 48K" wins over
    // the environment's 32K to give 49152.
    std::string ring = dir.file("r" + std::to_string(k++));
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(ring);
    ElogCapture cap;
    ToolRun r = run(args);
    struct stat st {};
    if (c.shown) {
      EXPECT_EQ(r.status, 0) << cap.text();
      EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(cap.contains(c.message)) << cap.text();
      // A failing stat shows that a refused size left no file behind.
      EXPECT_NE(stat(ring.c_str(), &st), 0) << "nothing made";
    }
  }
  // Unset after the loop so the last case's value does not reach later tests in the same process.
  unsetenv("VANTREL_RINGSIZE");
}

// status -w shows the status again after each pause, until the tool is stopped.
TEST_F(RingTool, StatusRepeats) {
  ASSERT_EQ(run({"create", "-s", "16K", path}).status, 0);
  ToolRun r{};
  {
    ClockWatch watch(0.01, HUGE_VAL);  // the status repeats until the stop, without limit
    // run blocks this thread until the stop, so ringtool_stop has to come from another thread.
    std::thread stopper([&] {
      EXPECT_TRUE(watch.wait_sleeps(2.0, 1));
      ringtool_stop();
    });
    r = run({"status", "-w", "2", path});
    stopper.join();
  }
  EXPECT_EQ(r.status, 0);
  size_t shown = 0;
  // Counts each status header line; two or more shows that the status was printed again after a
  // pause.
  for (size_t at = r.out.find("ring      "); at != std::string::npos;
       at = r.out.find("ring      ", at + 1))
    shown++;
  EXPECT_GE(shown, 2u) << r.out;
}

TEST_F(RingTool, CreatePutStatusFollow) {
  ElogCapture cap;
  ToolRun r = run({"create", "-s", "64K", path});
  ASSERT_EQ(r.status, 0) << cap.text();
  EXPECT_NE(r.out.find("65536 bytes"), std::string::npos) << r.out;
  // put prints the id the packet got: ids start at 0 and rise by one per put, and "-t 100" sets
  // the data time to 100 s, 1970-01-01 00:01:40.
  EXPECT_EQ(run({"put", "-t", "100", path, "AA/log", "hello", "world"}).out, "0\n");
  EXPECT_EQ(run({"put", "-t", "2020-01-02T03:04:05.5", path, "BB/bin", "x"}).out, "1\n");
  // The newline, tab and control byte are there to check follow -v below, which prints each text
  // line indented and writes byte 0x01 as \x01.
  EXPECT_EQ(run({"put", "-t", "300", path, "AA/log", "line one\nline\ttwo\x01"}).out, "2\n");

  {
    // The clock is held at 400 s while the status runs, so ages are fixed: AA/log's newest packet,
    // at 300 s, is 100.0 s old, and its 47 bytes are the 20 and 27 shown by the follow.
    DrivenClock clock(400.0);
    r = run({"status", path});
  }
  ASSERT_EQ(r.status, 0) << cap.text();
  for (const char *line :
       {"held      3 packets", "written   3 packets", "oldest    0 1970-01-01 00:01:40.000",
        "newest    2 1970-01-01 00:05:00.000", "missed    0 packets", "sources   2",
        "address   127.0.0.1:0"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  // Per source: packets held, bytes, the newest packet's data time and its age.
  EXPECT_NE(r.out.find("  AA/log                                  2         47  1970-01-01 "
                       "00:05:00.000  100.0 s\n"),
            std::string::npos)
      << r.out;

  // -o starts at the oldest packet, -c 3 ends after three packets and -v adds the contents.
  r = run({"follow", "-o", "-c", "3", "-v", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "0 AA/log 1970-01-01 00:01:40.000 20 bytes\n"
            "    hello world\n"
            "1 BB/bin 2020-01-02 03:04:05.500 10 bytes\n"
            "    x\n"
            "2 AA/log 1970-01-01 00:05:00.000 27 bytes\n"
            "    line one\n"
            "    line\ttwo\\x01\n");

  // Each case is checked only on its first packet: -s BB.* keeps and -r AA.* drops packet 1's
  // source, -n starts at the newest, and "-t 150" or 00:02 (120 s) skips packet 0 at 100 s, so
  // packet 1, dated 2020, is the first packet in id order later than either.
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"-o", "-s", "BB.*"}, "1 BB/bin"},
      {{"-o", "-r", "AA.*"}, "1 BB/bin"},
      {{"-n"}, "2 AA/log"},
      {{"-t", "150"}, "1 BB/bin"},
      {{"-t", "1970-01-01 00:02"}, "1 BB/bin"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"follow", "-c", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(path);
    r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, c.first_line.size()), c.first_line) << c.args[0];
  }
}

TEST_F(RingTool, ErrorsExitNonZeroWithAMessage) {
  ASSERT_EQ(run({"create", "-s", "16K", path}).status, 0);
  std::string missing = dir.file("missing");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"frob"}, "unknown command 'frob'"},
      {{"status"}, "status: status needs one ring name"},
      {{"status", "-w", "0", path}, "status: bad interval '0'"},
      {{"status", missing}, "orbopen: no ring file '" + missing + "'"},
      {{"follow", missing}, "make it with 'ringtool create " + missing + "'"},
      {{"put", missing, "A/log", "x"}, "orbopen: no ring file"},
      {{"status", "far.invalid:6510"}, "only local rings are served"},
      {{"create", "-s", "lots", path}, "create: bad size 'lots'"},
      {{"create", path}, "already exists"},
      {{"create", "-s", "1K", dir.file("small")}, "can't be made"},
      {{"follow", "-c", "0", path}, "follow: bad count '0'"},
      {{"follow", "-t", "yesterday", path}, "follow: bad time 'yesterday'"},
      {{"follow", "-x", path}, "follow: unknown option '-x'"},
      {{"follow", "-s"}, "follow: option '-s' needs a value"},
      {{"follow", "-s", "(", path}, "bad expression '('"},
      {{"put", path, "AA/log"}, "put: put needs a ring name, a source name and a text"},
      {{"put", path, std::string(64, 's'), "text"}, "longer than 63 characters"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    ElogCapture cap;
    ToolRun r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(cap.contains(c.message)) << cap.text();
    // The program-name prefix must appear at most once in a message.
    EXPECT_FALSE(cap.contains("ringtool: ringtool:")) << cap.text();
  }
  struct stat st;
  EXPECT_NE(stat(missing.c_str(), &st), 0) << "status, follow and put do not create rings";
}

// The tool's signal thread ends a follow through ringtool_stop, from another thread: a
// follow that has shown the packet held and waits for the next ends on the stop.
TEST_F(RingTool, StopEndsAFollowThatIsWaiting) {
  ASSERT_EQ(run({"create", "-s", "16K", path}).status, 0);
  ASSERT_EQ(run({"put", path, "A/log", "x"}).status, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Non-blocking, so read_pipe takes whatever is there and returns instead of waiting on the
  // follow.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  FILE *out = fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  // -1 means the follow is still running; ringtool_run's return value replaces it.
  std::atomic<int> status{-1};
  std::thread follower([&] {
    std::vector<std::string> args = {"ringtool", "follow", "-o", path};
    std::vector<char *> argv;
    // argv is laid out as main gets it: the program name first and a null pointer at the end.
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    status = ringtool_run(static_cast<int>(args.size()), argv.data(), out);
    // Closing the write end lets the final read_pipe see end of file.
    fclose(out);
  });
  std::string shown;
  auto read_pipe = [&] {
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) shown.append(buf, static_cast<size_t>(n));
  };
  EXPECT_TRUE(wait_until([&] {
    read_pipe();
    return shown.find('\n') != std::string::npos;
  })) << "the follow did not show the packet held";
  // Still -1 after packet 0 is shown: the follow is waiting for the next packet when the stop
  // comes.
  EXPECT_EQ(status.load(), -1) << "the follow ended before the stop";
  ringtool_stop();
  const bool ended = wait_until([&] { return status.load() != -1; });
  if (!ended) run({"put", path, "A/log", "y"});  // a follow the stop missed goes on to its end
  follower.join();
  EXPECT_TRUE(ended) << "the stop did not end the follow";
  read_pipe();
  close(fds[0]);
  EXPECT_EQ(status.load(), 0);
  EXPECT_EQ(shown.substr(0, 8), "0 A/log ") << shown;
  // Exactly one line: the stop ended the follow without anything printed after packet 0.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
  // The stop must not stay in force: this put makes packet 1, and a new follow from the oldest
  // still shows packet 0 and ends normally.
  EXPECT_EQ(run({"put", path, "A/log", "x"}).status, 0);
  EXPECT_EQ(run({"follow", "-o", "-c", "1", path}).out.substr(0, 7), "0 A/log")
      << "a later follow is not stopped";
}

// A follow that the ring laps says so on standard error, one line per gap, with the count
// lost and the ids it jumped, and goes on at the oldest packet held; while it keeps up it
// says nothing. The follow writes into a pipe of one page that the test stops reading:
// the follow blocks once the pipe is full, however fast the machine, and the writer laps
// it.
TEST_F(RingTool, ALappedFollowNamesWhatItLost) {
  ASSERT_EQ(run({"create", "-s", "16K", path}).status, 0);  // 48 packets at most
  // The test writes through its own handle so 2000 puts go fast, without starting the tool for
  // each one.
  int w = orbopen(path.c_str(), "w");
  ASSERT_GE(w, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // One page of pipe capacity, so the follow blocks after only a few dozen lines.
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  FILE *out = fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  elog_flood_open_all(1);  // every gap's line, however many the machine's pace makes
  ElogCapture cap;
  std::thread follower([&] {
    std::vector<std::string> args = {"ringtool", "follow", "-o", path};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(ringtool_run(static_cast<int>(args.size()), argv.data(), out), 0);
    fclose(out);
  });
  std::string got;
  std::vector<int> ids;
  // Reads what the follow wrote until packet `last` is shown (at most a minute).
  auto read_until = [&](int last) {
    return wait_until([&] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      size_t end;
      while ((end = got.find('\n')) != std::string::npos) {
        // atoi takes the packet id that begins each full line; an incomplete line stays in got
        // until its newline arrives.
        ids.push_back(atoi(got.c_str()));
        got.erase(0, end + 1);
      }
      return !ids.empty() && ids.back() == last;
    });
  };
  // Kept up: a packet read at once.
  ASSERT_EQ(orbput(w, "A/log", 1.0, "x", 1), 0);
  ASSERT_TRUE(read_until(0)) << cap.text();
  EXPECT_FALSE(cap.contains("lapped")) << cap.text();
  // Paused: the pipe is not read while 2000 more packets are written.
  const int last = 2000;
  // Ids 1 to 2000 go out while the pipe is not read; 2000 is far more than the 48 the ring holds,
  // so the blocked follow is lapped.
  for (int i = 1; i <= last; i++) ASSERT_EQ(orbput(w, "A/log", 1.0 + i, "y", 1), 0);
  ASSERT_TRUE(read_until(last)) << cap.text();
  // The follow has shown the last packet and is waiting, so the stop ends it and ringtool_run
  // returns 0.
  ringtool_stop();
  follower.join();
  close(fds[0]);
  orbclose(w);
  elog_flood_open_all(0);
  // Every gap in the ids shown has its line, and no other line tells of one.
  std::vector<std::string> lines;
  for (const std::string &l : cap.lines())
    if (l.find("lapped") != std::string::npos) lines.push_back(l);
  size_t gaps = 0;
  // Worked gap: ids 5 then 60 must match a line saying 54 packets were lost between packet 5 and
  // packet 60.
  for (size_t i = 1; i < ids.size(); i++) {
    ASSERT_GT(ids[i], ids[i - 1]);
    if (ids[i] == ids[i - 1] + 1) continue;
    std::string want = "follow: ring '" + path +
                       "' lapped this reader: " + std::to_string(ids[i] - ids[i - 1] - 1) +
                       " packets lost between packet " + std::to_string(ids[i - 1]) +
                       " and packet " + std::to_string(ids[i]);
    // Gap lines are matched in order: the nth gap in the ids goes with the nth "lapped" line.
    ASSERT_LT(gaps, lines.size()) << want << "\n" << cap.text();
    EXPECT_NE(lines[gaps].find(want), std::string::npos) << want << "\n" << lines[gaps];
    gaps++;
  }
  EXPECT_GE(gaps, 1u) << "the follow was lapped";
  // Equal counts mean no "lapped" line appeared without a gap in the ids to go with it.
  EXPECT_EQ(gaps, lines.size()) << cap.text();
}

// The cases give the text form only for the first byte layout, nothing for the same layout with no
// text, and a hex summary when one byte differs; the summary lists at most 32 bytes, then "...",
// as the 40-byte case shows.
TEST(RingToolText, Describe) {
  auto bytes = [](std::initializer_list<int> v) {
    std::string s;
    for (int c : v) s += (char)c;
    return s;
  };
  struct Case {
    std::string packet;
    std::string shown;
  } cases[] = {
      {bytes({0, 8, 0, 12, 0x71, 0x6C, 0x71, 0x6C, 'a', 'b', 'c', 0}), "    abc\n"},
      {bytes({0, 8, 0, 9, 0x71, 0x6C, 0x71, 0x6C}), ""},
      {bytes({0, 8, 0, 9, 0x71, 0x6C, 0x71, 0x6D, 'a', 0}),
       "    10 bytes: 00 08 00 09 71 6c 71 6d 61 00\n"},
      {"", "    0 bytes:\n"},
      {std::string(40, 'z'),
       "    40 bytes: 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a "
       "7a "
       "7a 7a 7a 7a 7a 7a ...\n"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(
        ringtool_describe("X/log", 0, reinterpret_cast<const unsigned char *>(c.packet.data()),
                          (int)c.packet.size()),
        c.shown);
  }
}

// Builds a three-sample packet with the packet library and stuffs it into bytes, which describe
// must show as samples rather than as hex.
TEST(RingToolText, DescribesPacketLibraryPacketsWithTheirSamples) {
  Packet *pkt = newPkt();
  pkt->pkttype = suffix2pkttype("GENC");
  PktChannel *ch = newPktChannel();
  snprintf(ch->net, sizeof ch->net, "XX");
  snprintf(ch->sta, sizeof ch->sta, "STA1");
  snprintf(ch->chan, sizeof ch->chan, "BHZ");
  ch->time = 1700000000.0;
  ch->samprate = 40;
  ch->calib = 1;
  ch->calper = 1;
  ch->datasz = ch->nsamp = 3;
  ch->data = static_cast<int32_t *>(malloc(3 * sizeof(int32_t)));
  ch->data[0] = 12345;
  ch->data[1] = -7;
  ch->data[2] = 99;
  pushtbl(pkt->channels, ch);
  pkt->nchannels = 1;
  char srcname[PKT_SRCNAME_SIZE];
  double time = 0;
  char *bytes = nullptr;
  int nbytes = 0, bufsize = 0;
  ASSERT_EQ(stuffPkt(pkt, srcname, &time, &bytes, &nbytes, &bufsize), 0);
  std::string shown =
      ringtool_describe(srcname, time, reinterpret_cast<unsigned char *>(bytes), nbytes);
  EXPECT_NE(shown.find("12345"), std::string::npos) << shown;
  EXPECT_NE(shown.find("-7"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(" bytes:"), std::string::npos) << "not the hex summary: " << shown;
  // The description begins with the four-space indent used for every shown line.
  EXPECT_EQ(shown.rfind("    ", 0), 0u);
  // The magic alone does not make a packet: damaged bytes get the hex summary.
  bytes[nbytes - 1] ^= 0x7f;
  std::string damaged =
      ringtool_describe(srcname, time, reinterpret_cast<unsigned char *>(bytes), nbytes - 3);
  EXPECT_NE(damaged.find(" bytes:"), std::string::npos) << damaged;
  free(bytes);
  freePkt(pkt);
}

// Worked times: 2020-01-02 is 1577923200, 03:04 adds 11040 s to give 1577934240, and 05.5 s more
// gives 1577934245.5; a month of 13, an hour of 25, trailing text, a word or an empty string are
// refused with -1.
TEST(RingToolText, Times) {
  struct Case {
    const char *text;
    double value;  // NAN: refused
  } cases[] = {
      {"0", 0},
      {"1700000000.25", 1700000000.25},
      {"-5", -5},
      {"2020-01-02", 1577923200},
      {"2020-01-02 03:04", 1577934240},
      {"2020-01-02T03:04:05.5", 1577934245.5},
      {"2020-13-02", NAN},
      {"2020-01-02 25:00", NAN},
      {"2020-01-02 03:04:05x", NAN},
      {"yesterday", NAN},
      {"", NAN},
  };
  for (const Case &c : cases) {
    double t = -1;
    int rc = ringtool_parse_time(c.text, &t);
    if (std::isnan(c.value)) {
      EXPECT_EQ(rc, -1) << c.text;
    } else {
      EXPECT_EQ(rc, 0) << c.text;
      EXPECT_EQ(t, c.value) << c.text;
    }
  }
  EXPECT_EQ(ringtool_format_time(1577934245.5), "2020-01-02 03:04:05.500");
  // Rounding to milliseconds carries all the way up: 59.9996 s becomes 00:01:00.000.
  EXPECT_EQ(ringtool_format_time(59.9996), "1970-01-01 00:01:00.000");
  // NaN and times too large for a date print as "-".
  EXPECT_EQ(ringtool_format_time(NAN), "-");
  EXPECT_EQ(ringtool_format_time(1e300), "-");
}

}  // namespace
