// strangers.h - callers of a server's TCP port that never identify themselves, as a
// program meets them on a port open to the network: each holds one connection from a
// loopback address of its own and sends nothing, one byte, or "EVENT DETECTED" and nothing
// more, or hangs up at once, or answers the ring and dial prompts ("RING", a dial string,
// "FROM:") and then trickles one byte a second; whatever the server sends is read and
// dropped. A stranger may hang up by itself `hang_up_after` seconds after its connection was
// made. Strangers that reconnect open a new connection once theirs has been closed (by
// either side), at most one new connection every `pace` seconds of the clock seam among all
// of them (0: at once). One thread serves them all, looking every 20 ms of real time (1 ms
// while a reconnection waits for its pace). Header-only and without a test framework, so
// that the measurements of bench/ use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

// What testkit_dial_from made of a connection.
enum class TestkitDial {
  FAILED,     // no socket, or its address could not be bound (out of descriptors)
  REFUSED,    // refused at once: nobody listens (yet)
  UNDER_WAY,  // begun: *fd becomes writable once it is made
  UP,         // made at once
};
// Begins a connection from loopback address `host` to 127.0.0.1:`port` without waiting for
// it; *fd is the connection's descriptor when UNDER_WAY or UP, else -1.
inline TestkitDial testkit_dial_from(const std::string &host, int port, int *fd) {
  auto address = [](const std::string &h, int p) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    inet_pton(AF_INET, h.c_str(), &a.sin_addr);
    return a;
  };
  *fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in from = address(host, 0);
  if (*fd < 0 || bind(*fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
    return TestkitDial::FAILED;
  }
  sockaddr_in to = address("127.0.0.1", port);
  if (connect(*fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) return TestkitDial::UP;
  if (errno == EINPROGRESS) return TestkitDial::UNDER_WAY;
  close(*fd);
  *fd = -1;
  return TestkitDial::REFUSED;
}

class Strangers {
 public:
  enum Kind { SILENT, ONE_BYTE, EVENT, HANG_UP, TRICKLE };
  struct Options {
    int port = 0;                    // the server's port on 127.0.0.1
    int count = 0;                   // strangers
    std::vector<std::string> hosts;  // their addresses, taken in turn (none: 127.0.0.2)
    std::vector<Kind> kinds;         // their kinds, taken in turn (none: SILENT)
    bool reconnect = false;          // a closed connection is made again
    double pace = 0;                 // seconds between two new connections
    double hang_up_after = 0;        // seconds a connection is held (0: until closed)
  };

  explicit Strangers(const Options &o) : o_(o) {
    if (o_.hosts.empty()) o_.hosts = {"127.0.0.2"};
    if (o_.kinds.empty()) o_.kinds = {SILENT};
    callers_.resize(static_cast<size_t>(o_.count));
    for (size_t k = 0; k < callers_.size(); k++) {
      callers_[k].host = o_.hosts[k % o_.hosts.size()];
      callers_[k].kind = o_.kinds[k % o_.kinds.size()];
    }
    // The first connections are all begun at once, as a flood begins.
    for (Caller &c : callers_) dial(c);
    thread_ = std::thread([this] { serve(); });
  }
  ~Strangers() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (Caller &c : callers_)
      if (c.fd >= 0) close(c.fd);
  }
  Strangers(const Strangers &) = delete;
  Strangers &operator=(const Strangers &) = delete;

  // Connections the kernel completed so far, those the server closed, those held now.
  int connected() const { return connected_; }
  int closed() const { return closed_; }
  int held() const { return held_; }
  // Connections that could not be begun (socket() or bind() failed: out of descriptors).
  int failed() const { return failed_; }

 private:
  struct Caller {
    std::string host;
    Kind kind = SILENT;
    int fd = -1;
    bool up = false;   // connected (and its words sent)
    double since = 0;  // clock_monotonic() when it was connected; of its last trickled byte
    double trickled = 0;
  };

  // Begins a connection from the caller's address without waiting for it.
  void dial(Caller &c) {
    c.up = false;
    const TestkitDial d = testkit_dial_from(c.host, o_.port, &c.fd);
    if (d == TestkitDial::FAILED) {
      failed_++;
      return;
    }
    last_dial_ = clock_monotonic();
    if (d == TestkitDial::UP) up(c);
  }

  void up(Caller &c) {
    c.up = true;
    connected_++;
    c.since = c.trickled = clock_monotonic();
    if (c.kind == ONE_BYTE) send(c.fd, "R", 1, MSG_NOSIGNAL);
    if (c.kind == EVENT) send(c.fd, "EVENT DETECTED\r\n", 16, MSG_NOSIGNAL);
    if (c.kind == TRICKLE) send(c.fd, "RING\r\nATD\rFROM:", 15, MSG_NOSIGNAL);
    if (c.kind == HANG_UP) gone(c, false);
  }

  // A connection made: it trickles, or hangs up once its time has come.
  void tend(Caller &c) {
    const double now = clock_monotonic();
    if (o_.hang_up_after > 0 && now - c.since >= o_.hang_up_after) {
      gone(c, false);
      return;
    }
    if (c.kind == TRICKLE && now - c.trickled >= 1) {
      send(c.fd, "x", 1, MSG_NOSIGNAL);
      c.trickled = now;
    }
  }

  void gone(Caller &c, bool by_server) {
    close(c.fd);
    c.fd = -1;
    c.up = false;
    if (by_server) closed_++;
  }

  // One look at every connection: made ones say their words, closed ones are counted.
  void look(int wait_ms) {
    std::vector<pollfd> p;
    std::vector<Caller *> who;
    int held = 0;
    for (Caller &c : callers_) {
      if (c.fd >= 0 && c.up) tend(c);
      if (c.fd < 0) continue;
      held += c.up;
      p.push_back({c.fd, static_cast<short>(c.up ? POLLIN : POLLOUT), 0});
      who.push_back(&c);
    }
    held_ = held;
    if (p.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      return;
    }
    if (poll(p.data(), p.size(), wait_ms) <= 0) return;
    for (size_t k = 0; k < p.size(); k++) {
      Caller &c = *who[k];
      if (p[k].revents == 0) continue;
      if (!c.up) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) {
          up(c);
        } else {
          gone(c, false);  // the connect failed: no connection was made
        }
        continue;
      }
      char junk[512];
      ssize_t n = recv(c.fd, junk, sizeof junk, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) gone(c, true);
    }
  }

  void serve() {
    bool waiting = false;  // a reconnection waits for its pace
    while (!stop_) {
      look(waiting ? 1 : 20);
      waiting = false;
      if (!o_.reconnect) continue;
      for (Caller &c : callers_) {
        if (stop_ || c.fd >= 0) continue;
        if (o_.pace > 0 && clock_monotonic() - last_dial_ < o_.pace) {
          waiting = true;
          break;
        }
        dial(c);
      }
    }
  }

  Options o_;
  std::vector<Caller> callers_;  // the serving thread's, after the start
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connected_{0}, closed_{0}, held_{0}, failed_{0};
  double last_dial_ = 0;
};
