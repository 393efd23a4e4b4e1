// paced_relay.h - a slow line on the loopback: a TCP relay that carries the bytes of each
// connection both ways at a set pace, as a radio or a slow modem between a calling
// datalogger and the program does. Every connection to the relay's port is relayed to
// 127.0.0.1:`to_port`; each direction carries at most `bytes_per_second` a second of the
// clock seam, in pieces of a tenth of that. A connection ends when either side ends it.
// Header-only and without a test framework, so that the measurements of bench/ use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

class PacedRelay {
 public:
  PacedRelay(int to_port, double bytes_per_second) : to_port_(to_port), rate_(bytes_per_second) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      if (listen_fd_ >= 0) close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~PacedRelay() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    std::lock_guard<std::mutex> g(mutex_);
    for (std::thread &t : pipes_) t.join();
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  PacedRelay(const PacedRelay &) = delete;
  PacedRelay &operator=(const PacedRelay &) = delete;

  // The relay's own port; 0 when it could not listen.
  int port() const { return port_; }
  // Bytes carried so far, both directions together.
  long carried() const { return carried_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void accept_loop() {
    while (!stop_) {
      pollfd p = {listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int in = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback(to_port_);
      if (out < 0 || connect(out, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (out >= 0) close(out);
        close(in);
        continue;
      }
      std::lock_guard<std::mutex> g(mutex_);
      pipes_.emplace_back([this, in, out] { carry(in, out); });
    }
  }

  // Both directions of one connection, each with its own allowance of bytes.
  void carry(int a, int b) {
    const int fds[2] = {a, b};
    const double piece = std::max(1.0, rate_ / 10.0);
    double allowance[2] = {piece, piece};
    double last = clock_monotonic();
    while (!stop_) {
      const double now = clock_monotonic();
      for (double &x : allowance) x = std::min(piece, x + (now - last) * rate_);
      last = now;
      pollfd p[2];
      for (int k = 0; k < 2; k++) p[k] = {fds[k], (short)(allowance[k] >= 1 ? POLLIN : 0), 0};
      if (poll(p, 2, 10) < 0 && errno != EINTR) break;
      bool ended = false, moved = false;
      for (int k = 0; k < 2 && !ended; k++) {
        if ((p[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buf[4096];
        const size_t want = std::min(sizeof buf, static_cast<size_t>(allowance[k]));
        if (want == 0) continue;  // an end is seen once the bytes before it have passed
        const ssize_t n = read(fds[k], buf, want);
        if (n <= 0) {
          ended = n == 0 || (errno != EINTR && errno != EAGAIN);
          continue;
        }
        allowance[k] -= static_cast<double>(n);
        carried_ += n;
        moved = true;
        for (ssize_t done = 0; done < n && !ended;) {
          const ssize_t w =
              send(fds[1 - k], buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
          if (w > 0) done += w;
          ended = w <= 0 && errno != EINTR;
        }
      }
      if (ended) break;
      // Nothing passed (a side waits for its allowance, or an end waits behind its bytes):
      // no busy loop meanwhile.
      if (!moved) clock_sleep(0.01);
    }
    close(a);
    close(b);
  }

  int to_port_ = 0;
  double rate_ = 0;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> carried_{0};
  std::thread accepter_;
  std::mutex mutex_;  // guards pipes_
  std::vector<std::thread> pipes_;
};
