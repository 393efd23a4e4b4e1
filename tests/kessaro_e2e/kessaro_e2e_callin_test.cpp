// kessaro end to end: a network-wide call-in beside callers that never identify. The
// example parameter file with 40 more dial-in dataloggers (K2s with serial numbers 2001
// to 2040, one event file each), K1234 streaming. Idle callers and callers that send one
// byte and nothing more come first and fill the server link's places: kessaro keeps a
// bounded number of them (its threads stay within 64) and leaves the rest waiting in the
// listen backlog. Then all 40 dataloggers call at once, every fourth with "EVENT
// DETECTED": every one is opened and its event file saved, and K1234's stream goes on
// undisturbed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "altussim_block.h"
#include "altussim_evtwriter.h"
#include "kessaro_e2e_kit.h"
#include "ring/orb.h"
#include "testkit/e2e_process.h"
#include "testkit/testkit.h"

namespace {

using namespace kes_e2e;

constexpr int kDataloggers = 40;
constexpr int kIdle = 100, kOneByte = 50;

// The file as the simulator's K2 holds its first event.
std::string sim_event_file() {
  altussim::Sim s;
  EXPECT_EQ(s.add_event(altussim_event_path(0), altussim_event_plan("K2", 0)), 0);
  altussim::Bytes b = s.file_data(altussim_event_path(0));
  return std::string(b.begin(), b.end());
}

long threads_of(pid_t pid) {
  const std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = s.find("\nThreads:");
  return at == std::string::npos ? 0 : atol(s.c_str() + at + 9);
}

// Callers of the loopback port that never identify: connections begun without waiting
// (those beyond the listen backlog complete later or not at all); a one-byte caller sends
// its byte once its connection is made.
struct Outsiders {
  struct Caller {
    int fd = -1;
    bool one_byte = false, connected = false;
  };
  std::vector<Caller> callers;
  Outsiders(int port, int idle, int one_byte) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int k = 0; k < idle + one_byte; k++) {
      Caller c;
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      c.one_byte = k >= idle;
      if (c.fd >= 0) connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
      callers.push_back(c);
    }
  }
  // The one-byte callers whose connections are made send their byte.
  void speak() {
    for (Caller &c : callers) {
      if (c.fd < 0 || c.connected || !c.one_byte) continue;
      pollfd p = {c.fd, POLLOUT, 0};
      if (poll(&p, 1, 0) > 0 && (p.revents & POLLOUT)) {
        c.connected = true;
        send(c.fd, "R", 1, MSG_NOSIGNAL);
      }
    }
  }
  ~Outsiders() {
    for (Caller &c : callers)
      if (c.fd >= 0) close(c.fd);
  }
};

TEST(KessaroCallIn, FortyDataloggersAtOnceBesideCallersThatNeverIdentify) {
  TempDir dir;
  StreamRig rig;
  ASSERT_TRUE(stream_rig(dir, 1 << 26, 100, &rig));
  std::string rows;
  for (int k = 0; k < kDataloggers; k++)
    rows += "    K" + std::to_string(2001 + k) + " - XX - - - yes default\n";
  const std::string e5678 = "    E5678   -   XX  -   -       -   yes default\n";
  ASSERT_TRUE(replace_once(&rig.pf, e5678, e5678 + rows));
  dir.write("kes.pf", rig.pf);
  const int server = atoi(word_after(rig.pf, "tcpserver none yes no  default ").c_str());
  ASSERT_GT(server, 0);
  pid_t kes = e2e_start(rig.kessaro, dir.path(), rig.kesout);
  ASSERT_GT(kes, 0);
  ASSERT_TRUE(wait_listening(server, 60)) << read_file(rig.kesout);
  ASSERT_TRUE(e2e_wait_text(rig.simout, "streaming on connection 1", 1, 90))
      << read_file(rig.simout) << read_file(rig.kesout);

  // The outsiders fill the places; kessaro keeps a bounded number of them.
  Outsiders outsiders(server, kIdle, kOneByte);
  bool full = false;
  long threads = 0;
  for (double waited = 0; waited < 60 && !full; waited += 0.1) {
    outsiders.speak();
    threads = std::max(threads, threads_of(kes));
    full = e2e_count_text(rig.kesout, "further callers wait") > 0;
    if (!full) clock_sleep(0.1);
  }
  ASSERT_TRUE(full) << read_file(rig.kesout);
  for (int k = 0; k < 20; k++) {  // the bound full for a while
    outsiders.speak();
    threads = std::max(threads, threads_of(kes));
    clock_sleep(0.1);
  }
  EXPECT_LE(threads, 64);

  // The call-in: every datalogger opened and its event file saved, while the outsiders'
  // places free one by one at the link's time-out.
  std::vector<std::string> argv = {ALTUSSIM_BIN};
  for (int k = 0; k < kDataloggers; k++) {
    const std::string serial = std::to_string(2001 + k);
    if (k > 0) argv.push_back("--");
    for (const std::string &w :
         {std::string("-dialin"), std::to_string(server), std::string("-serial"), serial,
          std::string("-banner-serial"), serial, std::string("-station"), "S" + serial,
          std::string("-model"), std::string("K2"), std::string("-events"), std::string("1")})
      argv.push_back(w);
    if (k % 4 == 3) argv.push_back("-event");
  }
  const std::string callout = dir.file("callers.out");
  pid_t callers = e2e_start(argv, dir.path(), callout);
  ASSERT_GT(callers, 0);
  auto saved = [&](int k) { return dir.file("evt/XX_" + std::to_string(2001 + k) + "/001.EVT"); };
  int opened = 0;
  for (double waited = 0; waited < 240 && opened < kDataloggers; waited += 0.5) {
    outsiders.speak();
    opened = 0;
    for (int k = 0; k < kDataloggers; k++) opened += access(saved(k).c_str(), F_OK) == 0;
    if (opened < kDataloggers) clock_sleep(0.5);
  }
  EXPECT_EQ(opened, kDataloggers) << read_file(rig.kesout);
  clock_sleep(1);  // the last file written whole
  ASSERT_TRUE(stopped_cleanly(kes, rig.kesout));
  e2e_stop(callers, SIGTERM, 10);
  e2e_stop(rig.sim, SIGTERM, 10);

  const std::string want = sim_event_file();
  for (int k = 0; k < kDataloggers; k++) {
    const std::string got = read_file(saved(k));
    EXPECT_TRUE(got == want) << saved(k) << ": " << got.size() << " bytes, " << want.size()
                             << " expected";
  }
  EXPECT_EQ(read_file(rig.kesout).find("callers refused"), std::string::npos);
  // The stream went on over one connection: every sample once, none missing.
  EXPECT_EQ(e2e_count_text(rig.simout, "streaming on connection"), 1) << read_file(rig.simout);
  std::map<std::string, Channel> stream =
      read_channels(rig.ring, {{"HHZ", 0}, {"HHN", 1}, {"HHE", 2}}, "1234");
  for (const char *c : {"HHZ", "HHN", "HHE"}) {
    SCOPED_TRACE(c);
    ASSERT_TRUE(stream.count(c));
    const Channel &ch = stream[c];
    EXPECT_EQ(ch.wrong, 0);
    EXPECT_EQ(ch.seen.begin()->first, 0);
    EXPECT_EQ(ch.seen.rbegin()->first + 1, (long)ch.seen.size()) << "no sample missing";
    EXPECT_EQ(
        std::count_if(ch.seen.begin(), ch.seen.end(), [](const auto &e) { return e.second > 1; }),
        0)
        << "no sample twice";
  }
}

}  // namespace
