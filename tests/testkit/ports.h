// ports.h - loopback ports for a listener that a test starts later (a program, a
// simulator, a thread). A port the kernel hands out for a socket bound to port 0 and closed
// again lies in its range of ephemeral ports, where the outgoing connections of tests run
// in parallel take ports at any moment: the listener may then find it taken. These ports
// lie below that range, which no socket takes unless it asks for the port by number, and
// each process walks them from a place of its own, so that tests run in parallel do not
// pick alike; each call gives another port. Header-only and without a test framework, so
// that the measurements of bench/ use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <initializer_list>

// The first port of the kernel's ephemeral range (32768 when it cannot be read).
inline int testkit_ephemeral_first() {
  int first = 32768, last = 60999;
  if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%d %d", &first, &last) != 2) first = 32768;
    fclose(f);
  }
  return first;
}

// True when a socket of the kind `socktype` can bind `port` on `host` now.
inline bool testkit_port_free(int socktype, const char *host, int port) {
  const int fd = socket(AF_INET, socktype | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = inet_pton(AF_INET, host, &sa.sin_addr) == 1 &&
                  bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// A port below the ephemeral range that sockets of the kind `socktype` (SOCK_STREAM or
// SOCK_DGRAM) can bind on each of `hosts` now; 0 when none is.
inline int testkit_free_port(int socktype = SOCK_STREAM,
                             std::initializer_list<const char *> hosts = {"127.0.0.1"}) {
  const int top = testkit_ephemeral_first();
  const int bottom = top - 12000 > 1024 ? top - 12000 : 1024;
  if (top <= bottom) return 0;
  const auto span = static_cast<unsigned>(top - bottom);
  // Processes started one after another get places far apart.
  static std::atomic<unsigned> next{static_cast<unsigned>(getpid()) * 7919u};
  for (unsigned tries = 0; tries < span; tries++) {
    const int port = bottom + static_cast<int>(next.fetch_add(1) % span);
    bool free_everywhere = true;
    for (const char *host : hosts)
      free_everywhere = free_everywhere && testkit_port_free(socktype, host, port);
    if (free_everywhere) return port;
  }
  return 0;
}
