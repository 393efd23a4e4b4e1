// Datagram endpoints on the loopback: lazy opening and re-opening on another local port,
// destinations and their failures, receive results and time-outs, ignored empty
// datagrams, the test drop, the packet cache, byte averages and verbose dumps.
#include "udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/elog.h"
#include "base/tbl.h"
#include "support/hostid.h"
#include "testkit/ports.h"
#include "testkit/testkit.h"

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons((uint16_t)port);
  return sa;
}

// Reads back the port fd is bound to, so a Peer bound to port 0 learns the port the kernel chose.
int bound_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A UDP port on 127.0.0.1 that nothing is bound to now.
int free_udp_port() { return testkit_free_port(SOCK_DGRAM); }

// The far end: a UDP socket bound on 127.0.0.1.
struct Peer {
  // fd stays -1 until the constructor opens it.
  int fd = -1;
  int port = 0;
  // Binding port 0 gives each Peer a port of its own, so tests never contend for a fixed one.
  Peer() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(0);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    port = bound_port(fd);
  }
  ~Peer() { close(fd); }
  // Formatted as host:port, the same form udp_write takes and udp_read reports, so tests compare
  // plain strings.
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port); }
  // The result of sendto is not checked. An empty string sends a zero-length datagram, which the
  // read test relies on.
  void send_to(int to_port, const std::string &data) {
    sockaddr_in sa = loopback(to_port);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  }
  // The next datagram within 5 s and the port it came from ("" and -1 when none came).
  std::string receive(int *from_port = nullptr) {
    // The 5000 ms bound makes a missing datagram fail the test instead of hanging it.
    pollfd p{fd, POLLIN, 0};
    // Setting -1 first means both early returns leave the marker in place.
    if (from_port) *from_port = -1;
    if (poll(&p, 1, 5000) <= 0) return "";
    // The buffer is larger than any datagram the tests send to a Peer.
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) return "";
    if (from_port) *from_port = ntohs(from.sin_port);
    return std::string(buf, (size_t)n);
  }
};

// Owns one UDP record for the length of a test, from udp_new at construction to udp_free at
// destruction.
struct Endpoint {
  UDP *udp = nullptr;
  Endpoint() { udp_new(&udp); }
  ~Endpoint() { udp_free(udp); }
  // The local host is always 127.0.0.1. The call returns what udp_write returns, which the tests
  // expect to be 1 once a datagram is handled.
  int write(int local_port, const std::string &to, const std::string &data) {
    return udp_write(udp, local_port, "127.0.0.1", to.c_str(), data.data(), (int)data.size());
  }
  // udp_read into a 1500-byte buffer; the datagram in *data.
  int read(int local_port, double timeout, std::string *data, std::string *from = nullptr) {
    // hostport starts empty, so *from is "" if udp_read leaves it unset.
    char buf[1500], hostport[256] = "";
    // n goes in as the buffer capacity and comes back as the datagram length.
    int n = sizeof buf;
    int rc = udp_read(udp, local_port, "127.0.0.1", hostport, buf, &n, timeout);
    // Only 0 means a datagram arrived. On any other code data is cleared, so a value from an
    // earlier read can't pass a check.
    if (data) *data = rc == 0 ? std::string(buf, (size_t)n) : "";
    if (from) *from = hostport;
    return rc;
  }
};

// Only the sum output is used; AFullDropStillCountsAndCaches compares it with the bytes it
// expects.
double sum_of(TAverage *ta) {
  double t = 4e9, w = 8e9, sum = 0, ave = 0;
  taverage_get(ta, &t, &w, &sum, &ave);
  return sum;
}

// Takes a copy of the cache and turns each entry's bytes into a string in table order, collecting
// the types and senders on request. With no cache, copy is null and the loop adds nothing.
std::vector<std::string> cached(UDP *udp, std::vector<int> *types = nullptr,
                                std::vector<std::string> *hostports = nullptr) {
  Tbl *copy = nullptr;
  EXPECT_EQ(udp_get_packet_cache(udp, &copy), 0);
  std::vector<std::string> out;
  for (long i = 0; copy && i < maxtbl(copy); ++i) {
    auto *e = static_cast<UDPPacketCache *>(gettbl(copy, i));
    out.emplace_back(e->packet.begin(), e->packet.end());
    // Each entry's size must match the length of its packet bytes.
    EXPECT_EQ((size_t)e->size, e->packet.size());
    if (types) types->push_back(e->type);
    if (hostports) hostports->push_back(e->hostport);
  }
  // This is also reached with a null copy, when the record has no cache.
  udp_free_packet_cache_tbl(copy);
  return out;
}

TEST(Udp, ReadResultsOnTheLoopback) {
  Endpoint ep;
  Peer peer;
  int port = free_udp_port();
  std::string data, from;
  // A negative time-out reads without waiting. The read also opens and binds port, as the next
  // check shows.
  EXPECT_EQ(ep.read(port, -1, &data), 3) << "nothing queued, no wait";
  EXPECT_EQ(ep.udp->local_port, port);
  // 0.05 s is enough to show the time-out and keeps the test fast.
  EXPECT_EQ(ep.read(port, 0.05, &data), 1) << "nothing within the time-out";

  // The socket is already bound from the first read, so this datagram queues on it.
  peer.send_to(port, "first");
  EXPECT_EQ(ep.read(port, 5, &data, &from), 0);
  EXPECT_EQ(data, "first");
  EXPECT_EQ(from, peer.hostport());

  // An empty datagram is passed over: the read goes on to the next one, or times out.
  peer.send_to(port, "");
  peer.send_to(port, "second");
  // The empty datagram queued first is consumed without being reported.
  EXPECT_EQ(ep.read(port, 5, &data), 0);
  EXPECT_EQ(data, "second");
  peer.send_to(port, "");
  // A lone empty datagram does not count, so the read ends in the time-out result 1.
  EXPECT_EQ(ep.read(port, 0.05, &data), 1);
  peer.send_to(port, "");
  peer.send_to(port, "third");
  EXPECT_EQ(ep.read(port, -1, &data), 0) << "queued behind an empty one, no wait";
  EXPECT_EQ(data, "third");

  // A datagram longer than the buffer is cut to it.
  peer.send_to(port, std::string(2000, 'x'));
  // The long datagram still gives 0, with n at the 1500-byte capacity.
  EXPECT_EQ(ep.read(port, 5, &data), 0);
  EXPECT_EQ(data.size(), 1500u);
}

TEST(Udp, WritesOpenLazilyAndReopenOnAnotherPort) {
  Endpoint ep;
  Peer peer;
  int a = free_udp_port();
  // No socket exists until the first write.
  EXPECT_EQ(ep.udp->fd, -1);
  int from = 0;
  // The first write opens and binds local port a, and the peer sees a as the source port.
  EXPECT_EQ(ep.write(a, peer.hostport(), "one"), 1);
  EXPECT_EQ(peer.receive(&from), "one");
  EXPECT_EQ(from, a);

  // udp_close resets fd and local_port to -1, so the next write opens a socket again.
  udp_close(ep.udp);
  EXPECT_EQ(ep.udp->fd, -1);
  EXPECT_EQ(ep.udp->local_port, -1);
  EXPECT_EQ(ep.write(a, peer.hostport(), "two"), 1) << "a write after a close opens again";
  EXPECT_EQ(peer.receive(&from), "two");
  EXPECT_EQ(from, a);

  int b = free_udp_port();
  // A write naming another local port moves the endpoint to b, and local_port follows.
  EXPECT_EQ(ep.write(b, peer.hostport(), "three"), 1);
  EXPECT_EQ(peer.receive(&from), "three");
  EXPECT_EQ(from, b);
  EXPECT_EQ(ep.udp->local_port, b);

  // The old port is free again: another endpoint can bind it.
  Endpoint other;
  // A second endpoint can bind a only if the first one released it.
  EXPECT_EQ(other.write(a, peer.hostport(), "four"), 1);
  EXPECT_EQ(peer.receive(&from), "four");
  EXPECT_EQ(from, a);
}

TEST(Udp, BadDestinationsFailBeforeAnythingIsSent) {
  static const HostResolver kResolver = {
      [](const char *name, unsigned *address, std::string *official) {
        if (strcmp(name, "datalogger.test") != 0) return -1;
        *address = htonl(INADDR_LOOPBACK);
        *official = name;
        return 0;
      },
      [](unsigned, std::string *) { return -1; }};
  // Set before the endpoint, so every name lookup in this test goes through the stub.
  hostid_set_resolver(&kResolver);
  Endpoint ep;
  Peer peer;
  int port = free_udp_port();
  const struct {
    std::string to;
    const char *message;  // none: sent
  } cases[] = {
      {"127.0.0.1", "no port number in hostport argument '127.0.0.1'"},
      {"nowhere.test:5330", "Can't locate server by name of 'nowhere.test'"},
      {":5330", "Can't locate server by name of ''"},
      {"127.0.0.1:65536", "bad port number in hostport argument '127.0.0.1:65536'"},
      {"127.0.0.1:", "bad port number in hostport argument '127.0.0.1:'"},
      {"127.0.0.1:53x", "bad port number in hostport argument '127.0.0.1:53x'"},
      {"127.0.0.1:-1", "bad port number in hostport argument '127.0.0.1:-1'"},
      {"datalogger.test:" + std::to_string(peer.port), nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.to);
    // Drained so that log holds only this write's messages.
    take_registered();
    // The payload is the destination itself, so the datagram the peer receives shows which case
    // went through.
    int rc = ep.write(port, c.to, c.to);
    std::string log = take_registered();
    if (c.message) {
      EXPECT_EQ(rc, -1);
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
      // Each failure also reports the udp_setup_ipaddr error, naming the destination.
      EXPECT_NE(log.find("udp_write: udp_setup_ipaddr(" + c.to + ") error."), std::string::npos)
          << log;
    } else {
      EXPECT_EQ(rc, 1) << log;
    }
  }
  // Only the good one arrived, and nothing was opened for the bad ones before it.
  EXPECT_EQ(peer.receive(), "datalogger.test:" + std::to_string(peer.port));
  // Clears the stub so it doesn't stay in place for later tests.
  hostid_set_resolver(nullptr);

  sockaddr_in sa{};
  // The name "broadcast" gives the all-ones address and port 65535.
  ASSERT_EQ(udp_setup_ipaddr("broadcast", reinterpret_cast<sockaddr *>(&sa)), 0);
  EXPECT_EQ(ntohl(sa.sin_addr.s_addr), 0xFFFFFFFFu);
  EXPECT_EQ(ntohs(sa.sin_port), 65535);
}

TEST(Udp, BindFailuresGiveMinusTwoAndNameThePort) {
  // The Peer keeps its port bound for the whole test, so the endpoint can't bind it.
  Peer taken;  // holds its port
  Endpoint ep;
  take_registered();
  std::string data;
  // -2 means the open failed. The log names both udp_open's bind and udp_read.
  EXPECT_EQ(ep.read(taken.port, -1, &data), -2);
  std::string log = take_registered();
  EXPECT_NE(log.find("udp_open: bind(" + std::to_string(taken.port) + ") error."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("udp_read: udp_open(" + std::to_string(taken.port) + ") error."),
            std::string::npos)
      << log;
  // fd is left at -2 after the failed open.
  EXPECT_EQ(ep.udp->fd, -2);
  Peer peer;
  // A write on the same taken port fails the same way.
  EXPECT_EQ(ep.write(taken.port, peer.hostport(), "x"), -2);
  // udp_close returns 0 and clears the failed state, so the next write on a free port succeeds.
  EXPECT_EQ(udp_close(ep.udp), 0);
  int port = free_udp_port();
  EXPECT_EQ(ep.write(port, peer.hostport(), "y"), 1) << "the record stays usable";
  EXPECT_EQ(peer.receive(), "y");
}

TEST(Udp, TheCacheKeepsTheNewestFirst) {
  Endpoint ep;
  Peer peer;
  int port = free_udp_port();
  // none is set to a non-null value so the test can see udp_get_packet_cache write null when there
  // is no cache.
  Tbl *none = reinterpret_cast<Tbl *>(&ep);
  EXPECT_EQ(udp_get_packet_cache(ep.udp, &none), 0);
  EXPECT_EQ(none, nullptr) << "no cache";
  ASSERT_EQ(udp_new_packet_cache(ep.udp, 3), 0);
  // Five writes into a cache of 3 leave the last three, newest first.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ep.write(port, peer.hostport(), std::to_string(i)), 1);
  std::vector<int> types;
  std::vector<std::string> hostports;
  EXPECT_EQ(cached(ep.udp, &types, &hostports), (std::vector<std::string>{"4", "3", "2"}));
  EXPECT_EQ(types, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(hostports[0], peer.hostport());

  // The read is cached with type 0 and the sender's hostport, pushing out the oldest entry "2".
  peer.send_to(port, "in");
  std::string data;
  ASSERT_EQ(ep.read(port, 5, &data), 0);
  types.clear();
  hostports.clear();
  EXPECT_EQ(cached(ep.udp, &types, &hostports), (std::vector<std::string>{"in", "4", "3"}));
  EXPECT_EQ(types[0], 0);
  EXPECT_EQ(hostports[0], peer.hostport());

  EXPECT_EQ(udp_put_packet_cache(ep.udp, 2, 1, "z"), -1) << "a type other than 0 or 1";
  // This frees the cache and sets packet_cache_size to 0; cached() then finds nothing.
  udp_free_packet_cache(ep.udp);
  EXPECT_EQ(ep.udp->packet_cache_size, 0);
  EXPECT_TRUE(cached(ep.udp).empty());
}

TEST(Udp, AFullDropStillCountsAndCaches) {
  Endpoint ep;
  Peer peer;
  int port = free_udp_port();
  ASSERT_EQ(udp_setup_averages(ep.udp, 1e9, 3600, 90000, 3600, 90000, 1, 20), 0);
  ASSERT_EQ(udp_new_packet_cache(ep.udp, 10), 0);
  // At 100 every write and read in this stretch is dropped, as the checks below show.
  ep.udp->drop_packet_pcnt = 100;
  EXPECT_EQ(ep.write(port, peer.hostport(), "lost1"), 1);
  EXPECT_EQ(ep.write(port, peer.hostport(), "lost2"), 1);
  peer.send_to(port, "gone1");
  peer.send_to(port, "gone2");
  std::string data;
  // Both incoming datagrams are taken and discarded, so the read waits out 0.2 s and gives 1.
  EXPECT_EQ(ep.read(port, 0.2, &data), 1) << "dropped reads wait out the time-out";
  ep.udp->drop_packet_pcnt = 0;
  EXPECT_EQ(ep.write(port, peer.hostport(), "kept"), 1);
  EXPECT_EQ(peer.receive(), "kept") << "the dropped writes never went out";
  peer.send_to(port, "after");
  EXPECT_EQ(ep.read(port, 5, &data), 0);
  EXPECT_EQ(data, "after") << "the dropped datagrams were taken off the socket";
  // The dropped writes are cached, but the dropped reads gone1 and gone2 are not.
  EXPECT_EQ(cached(ep.udp), (std::vector<std::string>{"after", "kept", "lost2", "lost1"}));
  // Byte counts add the 42 bytes of Ethernet, IPv4 and UDP headers to each datagram.
  EXPECT_EQ(sum_of(ep.udp->bytes_written), 3 * 42 + 5 + 5 + 4);
  // gone1, gone2 and after give 15 + 126 = 141, so the dropped reads are still counted.
  EXPECT_EQ(sum_of(ep.udp->bytes_read), 3 * 42 + 5 + 5 + 5);
  // The data rate counts both directions: 6 × 42 + 14 + 15 = 281.
  EXPECT_EQ(sum_of(ep.udp->datarate), 6 * 42 + 14 + 15);
}

TEST(Udp, AveragersAreSetUpFromBinAndWindow) {
  Endpoint ep;
  ASSERT_EQ(udp_setup_averages(ep.udp, 1000, 3600, 90000, 0, 90000, 1, 70), 0);
  ASSERT_NE(ep.udp->bytes_read, nullptr);
  // A bin of 3600 over a window of 90000 gives 90000 / 3600 = 25 bins.
  EXPECT_EQ(ep.udp->bytes_read->nbin, 25);
  EXPECT_EQ(ep.udp->bytes_written, nullptr) << "a bin of 0 leaves it out";
  EXPECT_EQ(ep.udp->datarate->nbin, 70);
  TAverage *kept = ep.udp->datarate;
  // A window of 0.5 with a bin of 1 gives half a bin, which is raised to one, and the averager
  // object stays the same.
  ASSERT_EQ(udp_setup_averages(ep.udp, 1000, 0, 0, 0, 0, 1, 0.5), 0);
  EXPECT_EQ(ep.udp->datarate, kept) << "replaced in place";
  EXPECT_EQ(kept->nbin, 1) << "at least one bin";
  take_registered();
  // A bin of 1e-9 over a window of 1e9 asks for 1e18 bins for bytes_read. taverage_create fails
  // and setup returns -1.
  EXPECT_EQ(udp_setup_averages(ep.udp, 1000, 1e-9, 1e9, 0, 0, 0, 0), -1);
  EXPECT_NE(take_registered().find("udp_setup_averages: taverage_create(bytes_read) error."),
            std::string::npos);
}

TEST(Udp, VerboseDumps) {
  Endpoint ep;
  Peer peer;
  int port = free_udp_port();
  std::vector<std::string> lines;
  // The callback appends each line to the vector passed as pvt.
  ep.udp->verbose_callback = [](void *pvt, const char *line) {
    static_cast<std::vector<std::string> *>(pvt)->push_back(line);
  };
  ep.udp->verbose_callback_pvt = &lines;
  std::string data(40, '\0');
  // Bytes 0xE0 .. 0xFF fill the first 32 positions, and i % 32 restarts them so the last 8 are
  // 0xE0 .. 0xE7.
  for (int i = 0; i < 40; ++i) data[(size_t)i] = (char)(0xE0 + i % 32);
  const std::string to = peer.hostport();

  udp_set_verbose(ep.udp, 1);
  ep.write(port, to, data);
  EXPECT_TRUE(lines.empty()) << "dumps need verbose 2";
  udp_set_verbose(ep.udp, 2);
  ep.write(port, to, data);
  // The dump is a heading, a line of the first 32 bytes, and a line of the remaining 8.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "udpw: 40 bytes to " + to + ":");
  std::string first = "udpw: ";
  for (int i = 0; i < 32; ++i)
    first += " " + std::string(1, "EF"[i / 16]) + "0123456789ABCDEF"[i % 16];
  EXPECT_EQ(lines[1], first);
  EXPECT_EQ(lines[2], "udpw:  E0 E1 E2 E3 E4 E5 E6 E7");

  lines.clear();
  // At verbose 2 a level-0 message is formatted printf-style and goes through the callback.
  udp_print_verbose(ep.udp, 0, "%s %d", "message", 7);
  EXPECT_EQ(lines, (std::vector<std::string>{"message 7"}));
  udp_set_verbose(ep.udp, 0);
  // At verbose 0 the same level-0 call produces no line, so the record's verbose setting gates it.
  udp_print_verbose(ep.udp, 0, "silent");
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
