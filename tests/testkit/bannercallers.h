// bannercallers.h - strangers of kessaro's server port that give a configured datalogger's
// banner without being it. Each holds one connection from a loopback address
// of its own: it says the dial dialogue ("RING", a dial string), and once the server answers
// "CONNECT" gives "FROM:" and the banner (" Kinemetrics <model>", "S/N <serial>", "Press
// any key..."). A SILENT one then says nothing more. A PROMPT one answers the console as
// the datalogger would, each reply `reply_delay` seconds after the line it answers (just
// inside the server's time-out: the slowest caller that still keeps its line): the monitor
// escape with the prompt, "ver" with the model's version report, "aq"/"cd" with their
// lines, "blockmode" with the block-mode line; it never speaks block mode. Every one calls
// again at once when the server closed its connection. One thread serves them all, looking
// every 20 ms of real time. Header-only and without a test framework, so that the
// measurements of bench/ use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "testkit/strangers.h"

class BannerCallers {
 public:
  enum Kind { SILENT, PROMPT };
  struct Options {
    int port = 0;                    // the server's port on 127.0.0.1
    int count = 0;                   // callers
    std::vector<std::string> hosts;  // their addresses, taken in turn (none: 127.0.0.2)
    Kind kind = SILENT;
    std::string model = "Etna";  // the banner's model and serial number
    std::string serial = "5678";
    double reply_delay = 9;  // seconds before each console reply (PROMPT)
  };

  explicit BannerCallers(const Options &o) : o_(o) {
    if (o_.hosts.empty()) o_.hosts = {"127.0.0.2"};
    callers_.resize(static_cast<size_t>(o_.count));
    for (size_t k = 0; k < callers_.size(); k++) callers_[k].host = o_.hosts[k % o_.hosts.size()];
    for (Caller &c : callers_) dial(c);
    thread_ = std::thread([this] { serve(); });
  }
  ~BannerCallers() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (Caller &c : callers_)
      if (c.fd >= 0) close(c.fd);
  }
  BannerCallers(const BannerCallers &) = delete;
  BannerCallers &operator=(const BannerCallers &) = delete;

  // Connections made, banners given, connections the server closed, console replies sent.
  int connected() const { return connected_; }
  int banners() const { return banners_; }
  int closed() const { return closed_; }
  int replies() const { return replies_; }

 private:
  enum Stage { DIALING, RINGING, CONSOLE, BLOCK };
  struct Reply {
    double due;
    std::string text;
  };
  struct Caller {
    std::string host;
    int fd = -1;
    Stage stage = DIALING;
    std::string heard;  // what the server said, not yet answered
    int backslashes = 0;
    std::deque<Reply> replies;
    double retry_at = 0;  // a connect that failed is tried again from then
  };

  void say(Caller &c, const std::string &text) {
    send(c.fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

  void dial(Caller &c) {
    c.stage = DIALING;
    c.heard.clear();
    c.replies.clear();
    c.backslashes = 0;
    const TestkitDial d = testkit_dial_from(c.host, o_.port, &c.fd);
    if (d == TestkitDial::UP) {
      up(c);
    } else if (d != TestkitDial::UNDER_WAY) {
      c.retry_at = clock_monotonic() + 0.1;
    }
  }

  void up(Caller &c) {
    connected_++;
    c.stage = RINGING;
    say(c, "RING\r\nATDT5551234\r");
  }

  void gone(Caller &c, bool by_server) {
    close(c.fd);
    c.fd = -1;
    if (by_server) closed_++;
  }

  // The console's answer to one line of the server (the escape is handled by the caller).
  std::string answer(const std::string &line) const {
    static const char kPrompt[] = "\r\n* ";
    const std::string echo = line + "\r\n";
    if (line.empty()) return kPrompt;
    if (line == "ver")
      return echo + o_.model +
             " Strong Motion Software 3.02\r\nLast Revised: Mar 21, 2003\r\n"
             "System Block Version 1.20\r\nBoot Block Version 2.10\r\n" +
             kPrompt;
    if (line == "aq off") return echo + "Acquisition off" + kPrompt;
    if (line == "aq on") return echo + "Acquisition on" + kPrompt;
    if (line == "cd A:\\") return echo + "A:\\" + kPrompt;
    if (line == "blockmode") return echo + "Type '\\\\\\' <CR> to enter monitor mode\r\n";
    return echo + "Unknown command: " + line + kPrompt;
  }

  // Bytes of the server: the call is answered with the banner; console lines are answered
  // after the delay.
  void heard(Caller &c, const char *p, size_t n) {
    if (c.stage == RINGING) {
      c.heard.append(p, n);
      if (c.heard.find("CONNECT") == std::string::npos) return;
      c.heard.clear();
      say(c, "FROM: 5551234\r\n Kinemetrics " + o_.model + "\r\nS/N " + o_.serial +
                 "\r\nPress any key to go to command line\r\n");
      banners_++;
      c.stage = CONSOLE;
      return;
    }
    if (o_.kind != PROMPT) return;
    const double due = clock_monotonic() + o_.reply_delay;
    for (size_t k = 0; k < n; k++) {
      const char ch = p[k];
      if (ch == '\\') {
        c.backslashes++;
        continue;
      }
      if (ch == '\r' && c.backslashes >= 4) {  // the escape to the console, in any mode
        c.stage = CONSOLE;
        c.heard.clear();
        c.replies.push_back({due, "\r\n* "});
      } else if (c.stage == CONSOLE && ch == '\r') {
        const std::string line = c.heard;
        c.heard.clear();
        c.replies.push_back({due, answer(line)});
        if (line == "blockmode") c.stage = BLOCK;
      } else if (c.stage == CONSOLE && ch >= 0x20 && ch < 0x7F && c.heard.size() < 256) {
        c.heard += ch;
      }
      c.backslashes = 0;
    }
  }

  void look() {
    std::vector<pollfd> p;
    std::vector<Caller *> who;
    const double now = clock_monotonic();
    for (Caller &c : callers_) {
      if (c.fd < 0) continue;
      while (!c.replies.empty() && c.replies.front().due <= now) {
        say(c, c.replies.front().text);
        c.replies.pop_front();
        replies_++;
      }
      p.push_back({c.fd, static_cast<short>(c.stage == DIALING ? POLLOUT : POLLIN), 0});
      who.push_back(&c);
    }
    if (p.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    if (poll(p.data(), p.size(), 20) <= 0) return;
    for (size_t k = 0; k < p.size(); k++) {
      Caller &c = *who[k];
      if (p[k].revents == 0) continue;
      if (c.stage == DIALING) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) {
          up(c);
        } else {
          gone(c, false);
          c.retry_at = clock_monotonic() + 0.1;
        }
        continue;
      }
      char buf[1024];
      const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        heard(c, buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        gone(c, true);
      }
    }
  }

  void serve() {
    while (!stop_) {
      look();
      const double now = clock_monotonic();
      for (Caller &c : callers_)
        if (!stop_ && c.fd < 0 && now >= c.retry_at) dial(c);
    }
  }

  Options o_;
  std::vector<Caller> callers_;  // the serving thread's, after the start
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connected_{0}, banners_{0}, closed_{0}, replies_{0};
};
