// forgerun - one run of muldrin against one simulated Q330 while a forger sends data-port
// datagrams in the unit's name, for the figures of a change: the seconds it loses and writes
// twice. Not a test: it runs the muldrin and q330sim it is given (by default this build's),
// so that the same run measures a build from before a change and one from after it.
//
// The forger sends from the unit's own address and data port to muldrin's data port (fixed
// with --port, as a parameter file documents it), with good checksums, through a raw IP
// socket: it needs root, so run it in a network namespace of its own, e.g.
//   unshare -n sh -c 'ip link set lo up; forgerun --replays 25 -- -r 600 -i 0.1'
// The attacks:
//   --replays N  an on-path forger: it watches the link, keeps the unit's last 32 data
//                packets, and from the first acknowledgement on sends N of them again, in
//                rounds of five at sequences 2 to 6 beyond the base of muldrin's last
//                acknowledgement, spread over --span seconds.
//   --junk       a blind forger: from --delay seconds after the start, one datagram of
//                random bytes at each of the 65,536 sequences, spread over --span seconds;
//                it reads nothing from the link.
//   --ahead A:B  an on-path forger: for each data packet of the unit's it sees at sequence
//                s, one datagram of random bytes at each of s+A ... s+B.
//   --spray R    a blind forger: from --delay seconds after the start, R datagrams of random
//                bytes a second at random sequences, kept up to the end of the run.
// --stop kill@S kills muldrin outright (SIGKILL: no close, no flush, no state-file write) S
// seconds after its first start and starts it again on the same state file; repeatable, in
// time order. The time-outs and re-opens are counted in muldrin's own log, read from the ring
// (kept as muldrin-log.txt with --keep).
// Once the simulator reports all its records acknowledged (at most --timeout seconds),
// muldrin is stopped with SIGTERM and the ring is checked sample by sample against the
// simulator's generator. One line: the seconds (records) with a sample missing, with a
// sample written twice, and the samples missing, twice and wrong, with what was forged, and
// the journal's largest size and each start's resident memory (UnitRunWatch).
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "muldrin_e2ekit.h"
#include "q330sim.h"
#include "unitrun.h"

namespace {

constexpr uint32_t FIRST_RECORD = 100000;  // the simulator's first record
constexpr int KEPT = 32;                   // data packets of the unit kept for replays
constexpr uint16_t FORGED_ID = 0x4F47;     // the IP id of the forger's datagrams, which it skips

struct Options {
  UnitRunOptions run;
  double span = 40, delay = 5;
  int port = 6001;
  long replays = 0;
  bool junk = false;
  int ahead_from = 0, ahead_to = 0;  // --ahead; none when ahead_to is 0
  double spray = 0;
  std::vector<double> kills;  // --stop kill@S, seconds after the first start
};

void usage(FILE *f) {
  fprintf(f,
          "usage: forgerun [--muldrin path] [--q330sim path] [--pf path] [--keep folder]\n"
          "                [--set key value]... [--timeout seconds] [--port port]\n"
          "                [--replays n | --junk | --ahead a:b | --spray rate]\n"
          "                [--span seconds] [--delay seconds] [--stop kill@S]...\n"
          "                -- q330sim-arguments\n"
          "  q330sim-arguments  one unit's, with -r records (and -g seed, default 1)\n"
          "  --port p       muldrin's data port, where the forger sends (6001)\n"
          "  --replays n    n of the unit's packets sent again, 2 to 6 beyond the window\n"
          "  --junk         random bytes at each of the 65,536 sequences, read nothing\n"
          "  --ahead a:b    random bytes at s+a ... s+b for each unit packet seen at s\n"
          "  --spray r      r datagrams of random bytes a second at random sequences\n"
          "  --stop kill@S  kill muldrin S s after its first start and start it again\n"
          "  --span s       seconds the forged datagrams are spread over (40)\n"
          "  --delay s      seconds after the start the blind forger begins (5)\n"
          "  --timeout s    longest wait for every record to be acknowledged (600)\n"
          "  --keep folder  keep the run's files (ring, logs) there\n");
}

bool parse_args(int argc, char **argv, Options *o) {
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    const std::string a = argv[i];
    if (a == "--junk") {
      o->junk = true;
    } else if (i + 1 < argc && a == "--span") {
      o->span = atof(argv[++i]);
    } else if (i + 1 < argc && a == "--delay") {
      o->delay = atof(argv[++i]);
    } else if (i + 1 < argc && a == "--port") {
      o->port = atoi(argv[++i]);
    } else if (i + 1 < argc && a == "--replays") {
      o->replays = atol(argv[++i]);
    } else if (i + 1 < argc && a == "--ahead") {
      if (sscanf(argv[++i], "%d:%d", &o->ahead_from, &o->ahead_to) != 2 || o->ahead_from < 1 ||
          o->ahead_to < o->ahead_from || o->ahead_to > 65535)
        return false;
    } else if (i + 1 < argc && a == "--spray") {
      o->spray = atof(argv[++i]);
      if (o->spray <= 0) return false;
    } else if (i + 1 < argc && a == "--stop") {
      const char *v = argv[++i];
      if (strncmp(v, "kill@", 5) != 0) return false;
      const double at = atof(v + 5);
      if (at <= 0 || (!o->kills.empty() && at <= o->kills.back())) return false;
      o->kills.push_back(at);
    } else if (!unitrun_option(argc, argv, &i, &o->run)) {
      return false;
    }
  }
  unitrun_sim_args(argc, argv, i + 1, &o->run);
  return o->run.records > 0 && o->run.timeout > 0 && o->span > 0 && o->port > 0 && o->port < 65536;
}

// Sends QDP datagrams from the unit's address and port through a raw IP socket.
struct Sender {
  int fd = -1;
  sockaddr_in to{};
  uint16_t from_port = 0;
  Sender(uint16_t from, uint16_t port) : from_port(from) {
    fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
  }
  ~Sender() {
    if (fd >= 0) close(fd);
  }
  void send(int command, uint16_t sequence, const std::vector<unsigned char> &payload) {
    std::vector<unsigned char> d(4, 0);
    d.push_back(static_cast<unsigned char>(command));
    d.push_back(2);
    q330sim_put16(d, static_cast<unsigned>(payload.size()));
    q330sim_put16(d, sequence);
    q330sim_put16(d, 0);
    d.insert(d.end(), payload.begin(), payload.end());
    const uint32_t crc = q330sim_crc(d.data() + 4, d.size() - 4);
    for (int i = 0; i < 4; i++)
      d[static_cast<size_t>(i)] = static_cast<unsigned char>(crc >> (24 - 8 * i));
    std::vector<unsigned char> p(sizeof(iphdr) + sizeof(udphdr) + d.size(), 0);
    auto *ip = reinterpret_cast<iphdr *>(p.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->id = htons(FORGED_ID);
    ip->protocol = IPPROTO_UDP;
    ip->saddr = htonl(INADDR_LOOPBACK);
    ip->daddr = htonl(INADDR_LOOPBACK);
    ip->tot_len = htons(static_cast<uint16_t>(p.size()));
    auto *udp = reinterpret_cast<udphdr *>(p.data() + sizeof(iphdr));
    udp->source = htons(from_port);
    udp->dest = to.sin_port;
    udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + d.size()));
    udp->check = 0;  // none: allowed for IPv4
    memcpy(p.data() + sizeof(iphdr) + sizeof(udphdr), d.data(), d.size());
    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  }
};

// What the on-path forger sees of the link: the base of muldrin's last acknowledgement and
// the unit's last data packets.
struct Watch {
  int fd = -1;
  uint16_t unit_port, muldrin_port;
  bool acked = false;
  uint16_t base = 0;
  std::deque<std::vector<unsigned char>> kept;
  std::vector<uint16_t> fresh;  // the sequences of the unit's packets first seen since taken
  Watch(uint16_t unit, uint16_t muldrin) : unit_port(unit), muldrin_port(muldrin) {
    fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    sockaddr_ll sl{};
    sl.sll_family = AF_PACKET;
    sl.sll_protocol = htons(ETH_P_IP);
    sl.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sl), sizeof sl) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Watch() {
    if (fd >= 0) close(fd);
  }
  // Reads what the link carried for up to `ms` milliseconds.
  void look(int ms) {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, ms) == 1) {
      ms = 0;
      unsigned char b[2048];
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr *>(&from), &len);
      if (n < 20 || from.sll_pkttype == PACKET_OUTGOING) continue;
      const auto *ip = reinterpret_cast<const iphdr *>(b);
      const size_t ihl = static_cast<size_t>(ip->ihl) * 4;
      if (ip->protocol != IPPROTO_UDP || static_cast<size_t>(n) < ihl + 8 + 12 ||
          ntohs(ip->id) == FORGED_ID)
        continue;
      const auto *udp = reinterpret_cast<const udphdr *>(b + ihl);
      const unsigned char *q = b + ihl + 8;
      const size_t qn = static_cast<size_t>(n) - ihl - 8;
      const uint16_t src = ntohs(udp->source), dst = ntohs(udp->dest);
      if (src == muldrin_port && dst == unit_port && q[4] == 0x0A) {
        acked = true;
        base = static_cast<uint16_t>(q[10] << 8 | q[11]);
      } else if (src == unit_port && dst == muldrin_port && q[4] == 0x00 && qn > 12) {
        const size_t pn = qn - 12;
        bool seen = false;
        for (const auto &k : kept) seen |= k.size() == pn && memcmp(k.data(), q + 12, pn) == 0;
        if (seen) continue;
        fresh.push_back(static_cast<uint16_t>(q[8] << 8 | q[9]));
        kept.emplace_back(q + 12, q + qn);
        if (kept.size() > KEPT) kept.pop_front();
      }
    }
  }
};

// The on-path forger: `count` of the unit's packets sent again, five at a time at 2 to 6
// beyond the window's base, over `span` seconds from the first acknowledgement.
void forge_replays(const Options &o, uint16_t unit_port, std::atomic<bool> *stop,
                   std::atomic<long> *sent) {
  Watch w(unit_port, static_cast<uint16_t>(o.port));
  Sender s(unit_port, static_cast<uint16_t>(o.port));
  if (w.fd < 0 || s.fd < 0) {
    fprintf(stderr, "forgerun: no packet or raw socket (root, in a namespace of its own?)\n");
    return;
  }
  std::mt19937 rng(o.run.seed);
  while (!stop->load() && (!w.acked || w.kept.size() < 8)) w.look(50);
  const long rounds = (o.replays + 4) / 5;
  const double start = clock_monotonic();
  for (long r = 0; r < rounds && !stop->load(); r++) {
    const double due = start + o.span * static_cast<double>(r) / static_cast<double>(rounds);
    for (double now = clock_monotonic(); now < due; now = clock_monotonic())
      w.look(static_cast<int>((due - now) * 1000) + 1);
    w.look(0);
    for (int k = 2; k <= 6 && sent->load() < o.replays; k++) {
      const auto &p = w.kept[rng() % w.kept.size()];
      s.send(0x00, static_cast<uint16_t>(w.base + 1 + k), p);
      (*sent)++;
    }
  }
}

// Random bytes as a data packet's payload.
std::vector<unsigned char> random_payload(std::mt19937 &rng) {
  std::vector<unsigned char> junk(16 + rng() % 240);
  for (auto &b : junk) b = static_cast<unsigned char>(rng());
  return junk;
}

// The blind forger: random bytes at every sequence, over `span` seconds after `delay`.
void forge_junk(const Options &o, uint16_t unit_port, std::atomic<bool> *stop,
                std::atomic<long> *sent) {
  Sender s(unit_port, static_cast<uint16_t>(o.port));
  if (s.fd < 0) {
    fprintf(stderr, "forgerun: no raw socket (root, in a namespace of its own?)\n");
    return;
  }
  std::mt19937 rng(o.run.seed);
  const double start = clock_monotonic() + o.delay;
  for (long seq = 0; seq < 65536 && !stop->load(); seq++) {
    const double due = start + o.span * static_cast<double>(seq) / 65536.0;
    const double now = clock_monotonic();
    if (due > now) clock_sleep(due - now);
    s.send(0x00, static_cast<uint16_t>(seq), random_payload(rng));
    (*sent)++;
  }
}

// The on-path forger ahead of the unit: random bytes at s+A ... s+B for each of the unit's
// packets seen at s.
void forge_ahead(const Options &o, uint16_t unit_port, std::atomic<bool> *stop,
                 std::atomic<long> *sent) {
  Watch w(unit_port, static_cast<uint16_t>(o.port));
  Sender s(unit_port, static_cast<uint16_t>(o.port));
  if (w.fd < 0 || s.fd < 0) {
    fprintf(stderr, "forgerun: no packet or raw socket (root, in a namespace of its own?)\n");
    return;
  }
  std::mt19937 rng(o.run.seed);
  while (!stop->load()) {
    w.look(20);
    for (const uint16_t seen : w.fresh)
      for (int k = o.ahead_from; k <= o.ahead_to; k++) {
        s.send(0x00, static_cast<uint16_t>(seen + k), random_payload(rng));
        (*sent)++;
      }
    w.fresh.clear();
  }
}

// The blind spray: `spray` datagrams of random bytes a second at random sequences, from
// `delay` seconds after the start until the run ends.
void forge_spray(const Options &o, uint16_t unit_port, std::atomic<bool> *stop,
                 std::atomic<long> *sent) {
  Sender s(unit_port, static_cast<uint16_t>(o.port));
  if (s.fd < 0) {
    fprintf(stderr, "forgerun: no raw socket (root, in a namespace of its own?)\n");
    return;
  }
  std::mt19937 rng(o.run.seed);
  const double start = clock_monotonic() + o.delay;
  for (long n = 0; !stop->load(); n++) {
    const double due = start + static_cast<double>(n) / o.spray;
    const double now = clock_monotonic();
    if (due > now + 0.001) clock_sleep(due - now);
    s.send(0x00, static_cast<uint16_t>(rng()), random_payload(rng));
    (*sent)++;
  }
}

// Seconds (records) in which some channel misses a sample, or has one written twice.
void tally_seconds(const E2eSamples &s, uint32_t first, int records, long *lost, long *twice) {
  std::vector<bool> l(static_cast<size_t>(records)), t(static_cast<size_t>(records));
  for (const E2eChannel &e : e2e_channels()) {
    auto it = s.channels.find("TA_" + e2e_station(0) + "_" + e.chan);
    for (int r = 0; r < records; r++)
      for (int64_t i = 0; i < e.rate; i++) {
        const int64_t at = (static_cast<int64_t>(first) + r) * e.rate + i;
        if (it == s.channels.end() || !it->second.seen.count(at))
          l[static_cast<size_t>(r)] = true;
        else if (it->second.seen.at(at) > 1)
          t[static_cast<size_t>(r)] = true;
      }
  }
  *lost = *twice = 0;
  for (int r = 0; r < records; r++) {
    *lost += l[static_cast<size_t>(r)];
    *twice += t[static_cast<size_t>(r)];
  }
}

// How often `what` occurs in `text`.
int count_in(const std::string &text, const char *what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The data packets the unit sent and resent until all its records were acknowledged, as
// the simulator reports them: "sent N, resent M (ratio), K after the first
// acknowledgement (ratio)", the last without the start-up's.
std::string resends(const std::string &sim_out) {
  const std::string text = e2e_read_text(sim_out);
  long long sent = 0, resent = 0, steady = 0;
  const size_t at = text.find(" data packets sent, ");
  if (at != std::string::npos) {
    const size_t start = text.rfind(' ', at - 1);
    if (start != std::string::npos)
      sscanf(text.c_str() + start, "%lld data packets sent, %lld resent, %lld", &sent, &resent,
             &steady);
  }
  const double n = sent > 0 ? static_cast<double>(sent) : 1.0;
  char line[128];
  snprintf(line, sizeof line,
           "sent %lld, resent %lld (%.4f), %lld after the first acknowledgement (%.4f)", sent,
           resent, static_cast<double>(resent) / n, steady, static_cast<double>(steady) / n);
  return line;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    usage(stdout);
    return 0;
  }
  if (!parse_args(argc, argv, &o)) {
    usage(stderr);
    return 2;
  }
  UnitRun r(o.run.keep, "forgerun");
  UnitRunWatch watch(r.state);
  r.watch = &watch;
  if (!unitrun_start_sim(&r, o.run.q330sim, o.run.sim_args)) return 1;
  std::vector<std::pair<std::string, std::string>> keys = {
      {"local_port_data", std::to_string(o.port)}};
  keys.insert(keys.end(), o.run.keys.begin(), o.run.keys.end());
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  const auto unit_port = static_cast<uint16_t>(r.unit.data);
  std::thread forger([&] {
    if (o.junk)
      forge_junk(o, unit_port, &stop, &sent);
    else if (o.replays > 0)
      forge_replays(o, unit_port, &stop, &sent);
    else if (o.ahead_to > 0)
      forge_ahead(o, unit_port, &stop, &sent);
    else if (o.spray > 0)
      forge_spray(o, unit_port, &stop, &sent);
  });
  E2eSamples s;
  bool ran = unitrun_start_muldrin(&r, o.run.muldrin, o.run.pf, keys);
  const double started = clock_monotonic();
  for (size_t k = 0; ran && k < o.kills.size(); k++) {
    const double wait = started + o.kills[k] - clock_monotonic();
    if (wait > 0) clock_sleep(wait);
    e2e_stop(r.muldrin, SIGKILL, 120);
    // Each run's output beside the others.
    r.muldrin_out = r.dir.file("muldrin" + std::to_string(k + 2) + ".out");
    ran = unitrun_start_muldrin(&r, o.run.muldrin, o.run.pf, keys);
  }
  ran = ran && unitrun_finish(&r, o.run.timeout, &s);
  stop = true;
  forger.join();
  if (!ran) return 1;
  if (!o.run.keep.empty()) {
    FILE *f = fopen(r.dir.file("muldrin-log.txt").c_str(), "w");
    if (f != nullptr) {
      fputs(s.log.c_str(), f);
      fclose(f);
    }
  }
  // From muldrin's log in the ring: each start opens the stream once, every other open is a
  // re-open.
  // The acquisition time-out comes every shutdown_timeout seconds of reading, forged or not;
  // a read gives up with "TIMEOUT" when no packet was stored for timeout_data.
  const int acq_timeouts = count_in(s.log, "Acquisition timeout");
  const int read_timeouts = count_in(s.log, "q330_read_data() error: TIMEOUT");
  const int reopens = std::max(
      0, count_in(s.log, "data stream open - starting") - 1 - static_cast<int>(o.kills.size()));
  const E2eTally t = e2e_tally_unit(s, 0, o.run.seed, FIRST_RECORD, o.run.records);
  long lost = 0, twice = 0;
  tally_seconds(s, FIRST_RECORD, o.run.records, &lost, &twice);
  printf(
      "forgerun: %ld %s forged; %d records: %ld seconds lost, %ld written twice; samples %ld "
      "missing, %ld twice, %ld wrong, %ld outside; %d acquisition time-outs, %d read time-outs, %d "
      "re-opens, "
      "%zu kills; "
      "%s; %s; %s\n",
      sent.load(),
      o.junk           ? "junk datagrams"
      : o.replays > 0  ? "replays"
      : o.ahead_to > 0 ? "datagrams ahead"
      : o.spray > 0    ? "sprayed datagrams"
                       : "no",
      o.run.records, lost, twice, t.missing, t.doubled, t.wrong, t.outside, acq_timeouts,
      read_timeouts, reopens, o.kills.size(), resends(r.sim_out).c_str(),
      unitrun_outcome(r).c_str(), watch.text().c_str());
  return 0;
}
