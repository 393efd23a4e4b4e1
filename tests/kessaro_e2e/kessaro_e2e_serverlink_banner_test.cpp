// kessaro end to end: the server link beside callers that give E5678's banner but are not
// E5678. A banner is a claim and block mode the proof: E5678 of the example file, calling
// with its banner (or with "EVENT DETECTED"), opens beside them and is served on its first
// call, both of its event files saved, while they go on calling again whenever they are
// closed, from an address of their own:
//   - 20 strangers that give its banner and then say nothing;
//   - 1 and 4 strangers that give its banner and answer every console prompt a little
//     inside the link's time-out (10 s), so that none of them is ever silent for as long;
//   - 4 of those while E5678 opens through a line of 240 bytes a second.
//
// The strangers wait by the clock seam; the test waits through it, with bounds that only
// end a run that went wrong.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "kessaro_e2e_kit.h"
#include "testkit/e2e_process.h"
#include "testkit/paced_relay.h"
#include "testkit/testkit.h"

namespace {

using namespace kes_e2e;

// Callers from `host` that play a datalogger's dial-in up to E5678's banner (the listen
// text and dial string, the response awaited, "FROM:", the banner) and then say nothing,
// or answer each line kessaro ends with a carriage return (its escape into monitor mode, a
// command) with the console's prompt `answer_after` seconds later. Each calls again at once
// when its connection is closed. One thread serves them all, looking every 20 ms.
class BannerStrangers {
 public:
  BannerStrangers(int port, int count, const std::string &host, double answer_after)
      : port_(port), host_(host), answer_after_(answer_after) {
    callers_.resize(static_cast<size_t>(count));
    for (Caller &c : callers_) dial(c);
    thread_ = std::thread([this] { serve(); });
  }
  ~BannerStrangers() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (Caller &c : callers_)
      if (c.fd >= 0) close(c.fd);
  }
  BannerStrangers(const BannerStrangers &) = delete;
  BannerStrangers &operator=(const BannerStrangers &) = delete;

  // Banners given, and connections kessaro closed, so far.
  int banners() const { return banners_; }
  int closed() const { return closed_; }

 private:
  enum class Phase { CONNECTING, DIALLED, BANNERED };
  struct Caller {
    int fd = -1;
    Phase phase = Phase::CONNECTING;
    std::string heard;       // kessaro's words while it is answered
    std::deque<double> due;  // clock_monotonic() of the prompts owed
  };

  static sockaddr_in address(const std::string &host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return a;
  }

  void say(Caller &c, const std::string &text) {
    send(c.fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

  void dial(Caller &c) {
    c = Caller{};
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from = address(host_, 0), to = address("127.0.0.1", port_);
    if (c.fd < 0 || bind(c.fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        (connect(c.fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 &&
         errno != EINPROGRESS)) {
      if (c.fd >= 0) close(c.fd);
      c.fd = -1;
    }
  }

  void heard(Caller &c, const char *bytes, size_t n) {
    if (c.phase == Phase::DIALLED) {
      c.heard.append(bytes, n);
      if (c.heard.find("CONNECT") == std::string::npos) return;
      say(c,
          "FROM: 5551234\r\n Kinemetrics Altus Etna\r\nS/N 5678\r\n"
          "Press any key to go to command line\r\n");
      c.phase = Phase::BANNERED;
      banners_++;
      return;
    }
    if (answer_after_ <= 0) return;
    for (size_t k = 0; k < n; k++)
      if (bytes[k] == '\r') c.due.push_back(clock_monotonic() + answer_after_);
  }

  void look() {
    std::vector<pollfd> p;
    std::vector<Caller *> who;
    const double now = clock_monotonic();
    for (Caller &c : callers_) {
      if (c.fd < 0) continue;
      while (!c.due.empty() && c.due.front() <= now) {
        say(c, "\r\n* ");
        c.due.pop_front();
      }
      p.push_back({c.fd, static_cast<short>(c.phase == Phase::CONNECTING ? POLLOUT : POLLIN), 0});
      who.push_back(&c);
    }
    if (p.empty() || poll(p.data(), p.size(), 20) <= 0) {
      if (p.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    for (size_t k = 0; k < p.size(); k++) {
      Caller &c = *who[k];
      if (p[k].revents == 0) continue;
      if (c.phase == Phase::CONNECTING) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          close(c.fd);
          c.fd = -1;
          continue;
        }
        c.phase = Phase::DIALLED;
        say(c, "RING\r\nATDT5551234\r");
        continue;
      }
      char bytes[512];
      const ssize_t n = recv(c.fd, bytes, sizeof bytes, MSG_DONTWAIT);
      if (n > 0) {
        heard(c, bytes, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(c.fd);
        c.fd = -1;
        closed_++;
      }
    }
  }

  void serve() {
    while (!stop_) {
      look();
      for (Caller &c : callers_)
        if (!stop_ && c.fd < 0) dial(c);
    }
  }

  int port_;
  std::string host_;
  double answer_after_;
  std::vector<Caller> callers_;  // the serving thread's, after the start
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> banners_{0}, closed_{0};
};

struct BannerCase {
  const char *name;
  int strangers;
  double answer_after;  // 0: they say nothing after the banner
  bool event;           // E5678 calls with "EVENT DETECTED" rather than its banner
  double line_rate;     // bytes a second of E5678's line (0: the loopback itself)
};

void served_beside_banners(const BannerCase &c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  StreamRig rig;
  ASSERT_TRUE(stream_rig(dir, 1 << 26, 100, &rig));
  pid_t kes = -1;
  int server = 0;
  ASSERT_TRUE(start_listening(dir, rig, &kes, &server));
  auto strangers =
      std::make_unique<BannerStrangers>(server, c.strangers, "127.0.0.3", c.answer_after);
  for (double waited = 0; waited < 60 && strangers->banners() < c.strangers; waited += 0.1)
    clock_sleep(0.1);
  ASSERT_GE(strangers->banners(), c.strangers) << read_file(rig.kesout);
  std::unique_ptr<PacedRelay> relay;
  int port = server;
  if (c.line_rate > 0) {
    relay = std::make_unique<PacedRelay>(server, c.line_rate);
    ASSERT_GT(relay->port(), 0);
    port = relay->port();
  }
  std::vector<std::string> args = {ALTUSSIM_BIN, "-dialin", std::to_string(port),
                                   "-serial",    "5678",    "-station",
                                   "E5678",      "-model",  "Etna",
                                   "-events",    "2"};
  if (c.event) {
    args.push_back("-event");
  } else {
    for (const char *a : {"-banner-model", "Altus Etna", "-banner-serial", "5678"})
      args.push_back(a);
  }
  const std::string callout = dir.file("caller.out");
  const pid_t caller = e2e_start(args, dir.path(), callout);
  ASSERT_GT(caller, 0);
  // Served on its first call: a call that ended without it fails the test at once.
  const std::string evt = e5678_folder(dir);
  EXPECT_TRUE(e5678_served(evt, callout, rig.kesout, 240));
  clock_sleep(1);  // the last file written whole
  EXPECT_EQ(e2e_count_text(callout, "altussim: call "), 1) << read_file(callout);
  strangers.reset();
  relay.reset();
  ASSERT_TRUE(stopped_cleanly(kes, rig.kesout));
  e2e_stop(caller, SIGTERM, 10);
  e2e_stop(rig.sim, SIGTERM, 10);
  expect_e5678_files(evt, rig.kesout);
}

TEST(KessaroServerLinkBanner, ADataloggerIsServedBesideSilentStrangersGivingItsBanner) {
  served_beside_banners({"20 silent strangers giving its banner", 20, 0, false, 0});
}

// Minutes of its own: a ctest entry apart (see CMakeLists.txt).
TEST(KessaroServerLinkBanner, ADataloggerIsServedBesideStrangersAnsweringInsideTheTimeout) {
  const BannerCase cases[] = {
      {"1 stranger answering 8 s late", 1, 8, false, 0},
      {"4 strangers answering 8 s late", 4, 8, false, 0},
      {"4 strangers answering 8 s late, E5678 calling with EVENT DETECTED", 4, 8, true, 0},
  };
  for (const auto &c : cases) served_beside_banners(c);
}

TEST(KessaroServerLinkBanner, ADataloggerOnASlowLineIsServedBesideStrangersAnswering) {
  served_beside_banners(
      {"4 strangers answering 8 s late, E5678 on a line of 240 B/s", 4, 8, false, 240});
}

}  // namespace
