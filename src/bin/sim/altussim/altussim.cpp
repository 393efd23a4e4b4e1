// altussim - simulated Altus dataloggers in block mode, for demonstrations, manual tests and
// the end-to-end tests of kessaro. Each datalogger serves its own byte stream: a TCP server
// on a loopback address, a TCP client connecting out, a pseudo-terminal whose slave path it
// prints, or a dial-in/dial-out line (altussim_dial.h), each with its own knobs.
//
// Several dataloggers: their options separated by "--" on the command line, or one line
// of options each in a file given with -config (blank lines and lines from '#' ignored).
// Program options, anywhere: -poc writes a point-of-contact announcement into a ring.
//
// Each datalogger is announced on standard output as it starts:
//   altussim: unit <k> serial <n> <what it serves>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "altussim_block.h"
#include "altussim_dial.h"
#include "altussim_evtwriter.h"
#include "altussim_poc.h"
#include "base/clock.h"

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

// Prints the usage text to standard output for -h or --help, and to standard error otherwise. The
// dial line's own usage text is appended at the end.
void usage(FILE *out = stderr) {
  fprintf(out,
          "usage: altussim [-poc ring,srcname,host:port,key=value[,after=seconds]] [-config file]\n"
          "                DATALOGGER [-- DATALOGGER ...]\n"
          "DATALOGGER: [-tcpserver port [-address host[,host...]] | -connect port | -pty]\n"
          "                [-serial n]\n"
          "                [-station name] [-model name] [-events n [-eventsize bytes]]\n"
          "                [-outsized bytes]\n"
          "                [-record after:seconds]\n"
          "                [-chunked] [-drop cmd:n] [-wrongseq cmd:n] [-badheader cmd:n]\n"
          "                [-baddata cmd:n] [-duplicate cmd:n] [-delay cmd:n:seconds]\n"
          "                [-streams n:samples:rate[:timeout]] [-paced] [-streambuffer n]\n"
          "                [-streamfaults drop:reorder:duplicate:badcrc[:seed[:linedrop]]]\n"
          "                [-flood per_second:seconds[:after]] [-endless fanout]\n"
          "  -poc - send point-of-contact packets into the ring with these keys\n"
          "  -config - read DATALOGGER groups from a file, one a line\n"
          "  -tcpserver/-connect/-pty - listen on a TCP port, connect to one, or use a pty\n"
          "  -serial/-station/-model - the datalogger's serial number, station and model\n"
          "  -events - event files waiting for download\n"
          "  -eventsize - each of them about `bytes` long (at most 64 MiB), in frames of\n"
          "               one second of full-range samples\n"
          "  -outsized - one more event file, listed as `bytes` long (at most 4294967295),\n"
          "              whose reads never end: each is answered by a full 2992-byte piece\n"
          "  -chunked - send replies in small pieces\n"
          "  -drop/-wrongseq/-badheader/-baddata/-duplicate/-delay - faults on a reply\n"
          "  -paced - streams follow the clock; -streambuffer - packets kept for resends\n"
          "  -streamfaults - probabilities of faults on stream packets\n"
          "  -flood - short random well-framed packets on the line (at most 100000 a second,\n"
          "           for at most 3600 s), `after` seconds past the first connection\n"
          "  -endless - A:\\DEEP holds `fanout` sub-directories at every level, without end\n"
          "  -h, --help - this text\n"
          "  cmd:n - command code and its n-th occurrence (0 = every one)\n"
          "  -address - the server listens on each address, on the same port\n"
          "  -streams - once started, n streams of `samples` samples a packet at `rate`\n"
          "             samples/s, without an end\n"
          "  -record - an event starts recording `after` seconds from the start and is\n"
          "            written `seconds` later\n%s",
          altussim::altussim_dial_usage());
}

bool parse_fault(const char *arg, altussim::Fault::Kind kind, altussim::Fault *f) {
  double delay = 0;
  int cmd = 0, nth = 0;
  int got = sscanf(arg, "%d:%d:%lf", &cmd, &nth, &delay);
  if (got < 2) return false;
  *f = altussim::Fault{cmd, nth, kind, delay};
  return true;
}

// One simulated datalogger with its line.
struct Unit {
  // Position of the unit among all the units, shown in every announcement line.
  int index = 0;
  // The unit's simulator. Faults, streams, flood and the tree are set on it while parsing. A dial
  // line does not serve it: each call gets a fresh simulator through the setup lambda in start().
  altussim::Sim sim;
  // -1 means not given. start() serves a TCP port when port >= 0 and connects out only when
  // connect_port > 0.
  int port = -1, connect_port = -1;
  // Replaced as a whole by -address, so the loopback default is dropped once any list is given.
  std::vector<std::string> addresses = {"127.0.0.1"};
  bool pty = false;
  std::string model, station = "SIM01";
  int serial = 1234, events = 0;
  long long outsized = -1;    // the claimed size of an outsized event file (-1: none)
  long long event_bytes = 0;  // about this long each event file (0: the short default)
  // stream_buffer stays -1 unless -streambuffer is given, and only positive values reach the
  // header and the dial simulators. line_drop_at is copied from -streamfaults only so it can be
  // announced.
  int nstreams = 0, rate = 0, stream_buffer = -1, line_drop_at = 0;
  int stream_samples = 0, stream_timeout = 0;
  bool paced = false;
  // A negative record_after means no recording timer is started.
  double record_after = -1, record_seconds = 0;
  altussim::DialOptions dial;
  // Master side of the pseudo-terminal. It stays -1 unless -pty is used, and stop() closes it.
  int master = -1;
  std::thread worker;  // the dial line, or the recording timer
  // Runs the recording delay and then records the event; worker runs the dial line.
  std::thread timer;

  // True when any dial option is set. Note that dial-out counts port 0 while dial-in needs a port
  // above 0. When this is true, start() ignores the pty and TCP choices.
  bool dialing() const {
    return dial.dialin_port > 0 || dial.dialin_pty || dial.dialout_port >= 0 || dial.dialout_pty;
  }
  bool parse(std::vector<std::string> args);
  // The parameter header: the model's, with the stream settings when streaming.
  int header(altussim::Bytes *out) const;
  int start();
  void stop();
};

// Builds a char* array that points into the args copy, which lives for the whole call, so
// altussim_dial_option can scan it argc/argv style and move i itself. A flag that takes a value
// consumes the next word with i++. When a flag is the last word, v is null and the flag falls
// through to "unknown option".
bool Unit::parse(std::vector<std::string> args) {
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = (int)args.size();
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    altussim::Fault f{};
    const struct {
      const char *flag;
      altussim::Fault::Kind kind;
    } faults[] = {{"-drop", altussim::Fault::DROP},
                  {"-wrongseq", altussim::Fault::WRONG_SEQ},
                  {"-badheader", altussim::Fault::BAD_HEADER_SUM},
                  {"-baddata", altussim::Fault::BAD_DATA_SUM},
                  {"-duplicate", altussim::Fault::DUPLICATE},
                  {"-delay", altussim::Fault::DELAY}};
    // A fault flag whose value fails to parse is not consumed. It then matches nothing below and
    // is rejected as an unknown option.
    bool done = false;
    for (const auto &k : faults) {
      if (a == k.flag && v && parse_fault(v, k.kind, &f)) {
        sim.add_fault(f);
        i++;
        done = true;
      }
    }
    // Dial options are tried before all the others, and a match skips the rest of the chain.
    if (done || altussim::altussim_dial_option(argc, argv.data(), &i, &dial)) continue;
    if (a == "-tcpserver" && v) {
      port = atoi(v);
      i++;
    } else if (a == "-address" && v) {
      // The list ends up empty only for an empty value. A value like "a,,b" keeps an empty host
      // between the two names.
      addresses.clear();
      std::stringstream ss(v);
      for (std::string h; std::getline(ss, h, ',');) addresses.push_back(h);
      if (addresses.empty()) return false;
      i++;
    } else if (a == "-connect" && v) {
      connect_port = atoi(v);
      i++;
    } else if (a == "-pty") {
      pty = true;
    } else if (a == "-serial" && v) {
      serial = atoi(v);
      i++;
    } else if (a == "-station" && v) {
      station = v;
      i++;
    } else if (a == "-model" && v) {
      model = v;
      i++;
    } else if (a == "-events" && v) {
      events = atoi(v);
      i++;
    } else if (a == "-outsized" && v) {
      char *end = nullptr;
      errno = 0;
      // The claimed size must be between 0 and 4294967295, so the uint32_t cast in start() cannot
      // truncate it.
      outsized = strtoll(v, &end, 10);
      if (end == v || *end != '\0' || errno != 0 || outsized < 0 || outsized > 4294967295LL)
        return false;
      i++;
    } else if (a == "-eventsize" && v) {
      char *end = nullptr;
      errno = 0;
      // The size must be from 1 byte up to 64 MiB, that is 67108864 bytes.
      event_bytes = strtoll(v, &end, 10);
      if (end == v || *end != '\0' || errno != 0 || event_bytes <= 0 || event_bytes > (64LL << 20))
        return false;
      i++;
    } else if (a == "-record" && v) {
      // Both numbers are required. For example, "5:10" gives record_after 5 and record_seconds 10.
      if (sscanf(v, "%lf:%lf", &record_after, &record_seconds) != 2) return false;
      i++;
    } else if (a == "-streams" && v) {
      // The timeout is optional and stays 0 when left out. The settings go to sim at once; start()
      // repeats them only for the dial simulators.
      int got = sscanf(v, "%d:%d:%d:%d", &nstreams, &stream_samples, &rate, &stream_timeout);
      if (got < 3 || nstreams < 1 || stream_samples < 1 || rate < 1 || stream_timeout < 0)
        return false;
      sim.set_streams(nstreams, stream_samples, rate, stream_timeout);
      i++;
    } else if (a == "-streambuffer" && v) {
      // No range check is done here. The header and the dial setup use the value only when it is
      // positive.
      stream_buffer = atoi(v);
      sim.set_stream_buffer(stream_buffer);
      i++;
    } else if (a == "-endless" && v) {
      // Fanout must be from 1 to 16. The directory is added before it is marked endless.
      int fanout = atoi(v);
      if (fanout < 1 || fanout > 16) return false;
      sim.add_dir("A:\\DEEP");
      sim.set_endless_tree("A:\\DEEP", fanout);
      i++;
    } else if (a == "-flood" && v) {
      // This local rate hides the member rate, so -flood does not change the stream rate used in
      // the header. after is optional and defaults to 0, and !(seconds > 0) also rejects NaN.
      int rate = 0;
      double seconds = 0, after = 0;
      if (sscanf(v, "%d:%lf:%lf", &rate, &seconds, &after) < 2 || rate < 1 || rate > 100000 ||
          !(seconds > 0) || seconds > 3600 || !(after >= 0))
        return false;
      sim.set_flood(rate, seconds, after);
      i++;
    } else if (a == "-paced") {
      paced = true;
      sim.set_stream_paced(true);
    } else if (a == "-streamfaults" && v) {
      altussim::Sim::StreamFaults sf;
      // At least the four probabilities are required. The seed defaults to 1 when left out, and
      // line_drop_at keeps the StreamFaults default.
      int seed = 1;
      int got = sscanf(v, "%lf:%lf:%lf:%lf:%d:%d", &sf.drop, &sf.reorder, &sf.duplicate,
                       &sf.bad_crc, &seed, &sf.line_drop_at);
      if (got < 4) return false;
      sf.seed = (unsigned)seed;
      line_drop_at = sf.line_drop_at;
      sim.set_stream_faults(sf);
      i++;
    } else if (a == "-chunked") {
      sim.set_chunked(true);
    } else {
      fprintf(stderr, "altussim: unknown option '%s'\n", a.c_str());
      return false;
    }
  }
  return true;
}

int Unit::header(altussim::Bytes *out) const {
  // Returning 0 with out left empty means start() never calls set_params, so the simulator keeps
  // its own parameters.
  if (model.empty() && nstreams <= 0) return 0;
  // The model named "MtWhitney" gets 18 channels, and any other model gets 12.
  const int ismw = model == "MtWhitney" ? 1 : 0;
  AltusSimHeaderValues v;
  v.numbers["rw_misc.serialNumber"] = serial;
  v.numbers["rw_misc.nchannels"] = ismw ? 18 : 12;
  v.numbers["ro_misc.maxChannels"] = ismw ? 18 : 12;
  v.texts["rw_misc.stnID"] = station;
  if (nstreams > 0) {
    v.numbers["rw_stream.sps"] = rate;
    v.numbers["rw_stream.SampleRate"] = rate;
    // Sets one bit per stream. For example, 3 streams give 0b111, which is 7.
    v.numbers["rw_stream.TxChanMap"] = (1 << nstreams) - 1;
    v.numbers["rw_stream.BufferSize"] = stream_buffer > 0 ? stream_buffer : 100;
    v.numbers["rw_stream.TxBlkSize"] = 100;
    // For example, 3 streams give a timeout of 3*10+6 = 36.
    v.numbers["rw_stream.Timeout"] = nstreams * 10 + 6;
    v.numbers["rw_stream.DataFmt"] = 1;
  }
  std::vector<uint8_t> hdr;
  if (altussim_evt_header(ismw, 1, v, &hdr) < 0) {
    fprintf(stderr, "altussim: station '%s' does not fit the parameter header\n", station.c_str());
    return -1;
  }
  out->assign(hdr.begin(), hdr.end());
  return 0;
}

// The header is built first, so a failure returns before any line is opened. A dial line runs on
// its own thread and returns at once. Otherwise the unit's simulator is set up once and given one
// line, chosen in this order: pty, then connect, then TCP server.
int Unit::start() {
  altussim::Bytes params;
  if (header(&params) < 0) return -1;
  // Every call of a dial line meets a fresh simulator of the same datalogger, holding the
  // same files; the other lines serve this one.
  auto setup = [this, params](altussim::Sim &s) {
    s.set_serial(serial);
    s.set_station(station);
    if (!model.empty()) s.set_model(model);
    if (!params.empty()) s.set_params(params);
    // Event files are numbered 0 to events-1. -eventsize resizes each file's plan.
    for (int k = 0; k < events; k++) {
      AltusSimEvtPlan plan = altussim_event_plan(model, k);
      if (event_bytes > 0) altussim_event_size(&plan, event_bytes);
      s.add_event(altussim_event_path(k), plan);
    }
    // A dial line's datalogger streams as the unit's own does.
    if (dialing() && nstreams > 0) {
      s.set_streams(nstreams, stream_samples, rate, stream_timeout);
      if (stream_buffer > 0) s.set_stream_buffer(stream_buffer);
      s.set_stream_paced(paced);
    }
    // The outsized file takes the next number after the regular event files.
    if (outsized >= 0) {
      const std::string path = altussim_event_path(events);
      s.add_event(path, altussim_event_plan(model, events));
      s.outsize_file(path, (uint32_t)outsized);
    }
  };
  if (dialing()) {
    printf("altussim: unit %d serial %d dial line\n", index, serial);
    fflush(stdout);
    worker = std::thread([this, setup] {
      // If the dial line fails, the whole program stops; main's loop sees g_stop.
      if (altussim::altussim_dial_run(dial, setup, &g_stop) != 0) g_stop = true;
    });
    return 0;
  }
  setup(sim);
  if (pty) {
    // O_NOCTTY keeps the pty from becoming this process's controlling terminal. grantpt and
    // unlockpt must succeed before a peer can open the slave path that ptsname prints.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) {
      perror("altussim: posix_openpt");
      return -1;
    }
    printf("altussim: unit %d serial %d serving %s\n", index, serial, ptsname(master));
    sim.use_fd(master);
    // Serve again when a peer closes the line, for the pty and for the TCP server alike.
    sim.set_serve_again(true);
  } else if (connect_port > 0) {
    if (sim.connect_tcp(connect_port) < 0) {
      fprintf(stderr, "altussim: cannot connect to 127.0.0.1:%d\n", connect_port);
      return -1;
    }
    printf("altussim: unit %d serial %d connected to 127.0.0.1:%d\n", index, serial, connect_port);
  } else if (port >= 0) {
    sim.set_serve_again(true);
    // Every address on the port that the first one got.
    int p = port;
    for (const std::string &address : addresses) {
      p = sim.listen_tcp(p, address.c_str());
      if (p < 0) {
        fprintf(stderr, "altussim: cannot listen on %s:%d\n", address.c_str(), port);
        return -1;
      }
      printf("altussim: unit %d serial %d listening on %s:%d\n", index, serial, address.c_str(), p);
    }
  } else {
    fprintf(stderr, "altussim: unit %d has no line\n", index);
    return -1;
  }
  // Flushed so the announcement lines reach a pipe reader before any traffic.
  fflush(stdout);
  sim.start();
  if (record_after >= 0) {
    timer = std::thread([this] {
      // Sleeps in 0.1 s steps so a stop is noticed within about 0.1 s. The wait therefore rounds
      // up to a multiple of 0.1.
      for (double t = 0; t < record_after && !g_stop; t += 0.1) clock_sleep(0.1);
      if (g_stop) return;
      // For example, with events 3 and an outsized file, files 0–2 are regular, 3 is outsized and
      // 4 is recorded.
      const int k = events + (outsized >= 0 ? 1 : 0);  // after the files already there
      const std::string path = altussim_event_path(k);
      sim.record_event(path, altussim_event_plan(model, k), record_seconds);
      printf("altussim: unit %d recording %s\n", index, path.c_str());
      fflush(stdout);
    });
  }
  return 0;
}

// The timer returns once it sees g_stop or after it starts the recording, and it is joined before
// the simulator is stopped. Units that never started still pass through here safely, since their
// threads are not joinable and master stays -1.
void Unit::stop() {
  if (timer.joinable()) timer.join();
  if (worker.joinable()) worker.join();
  sim.stop();
  if (master >= 0) close(master);
}

// -poc ring,srcname,host:port,key=value[,key=value...][,after=seconds]
struct Poc {
  std::string ring, srcname, srcip;
  std::vector<std::pair<std::string, std::string>> keys;
  double after = 0;
};

// The first three comma fields are the ring, the source name and host:port, and fewer than three
// fails. Each further field needs '='. "after" sets the delay (atof gives 0 for a non-number), and
// every other key is kept in order. Values cannot contain commas.
bool parse_poc(const std::string &arg, Poc *p) {
  std::vector<std::string> parts;
  std::stringstream ss(arg);
  for (std::string s; std::getline(ss, s, ',');) parts.push_back(s);
  if (parts.size() < 3) return false;
  p->ring = parts[0];
  p->srcname = parts[1];
  p->srcip = parts[2];
  for (size_t i = 3; i < parts.size(); i++) {
    size_t eq = parts[i].find('=');
    if (eq == std::string::npos) return false;
    std::string k = parts[i].substr(0, eq), v = parts[i].substr(eq + 1);
    if (k == "after") {
      p->after = atof(v.c_str());
    } else {
      p->keys.emplace_back(k, v);
    }
  }
  return true;
}

}  // namespace

// Help is checked in its own pass, so -h anywhere wins over any bad option. groups starts with one
// empty group that takes the words before the first "--". Each config line becomes a group of its
// own. Command-line words after -config are added to the last group, which is the file's last line
// when it had any.
int main(int argc, char **argv) {
  std::vector<std::vector<std::string>> groups(1);
  std::vector<Poc> pocs;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      return 0;
    }
  }
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") {
      groups.emplace_back();
    } else if (a == "-poc" && i + 1 < argc) {
      Poc p;
      if (!parse_poc(argv[++i], &p)) {
        usage();
        return 1;
      }
      pocs.push_back(p);
    } else if (a == "-config" && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      if (!in) {
        fprintf(stderr, "altussim: cannot read '%s'\n", argv[i]);
        return 1;
      }
      for (std::string line; std::getline(in, line);) {
        // A '#' anywhere cuts off the rest of the line.
        line = line.substr(0, line.find('#'));
        std::stringstream ls(line);
        std::vector<std::string> words;
        for (std::string w; ls >> w;) words.push_back(w);
        if (!words.empty()) groups.push_back(words);
      }
    } else {
      groups.back().push_back(a);
    }
  }
  std::vector<std::unique_ptr<Unit>> units;
  for (auto &g : groups) {
    // Empty groups are skipped, for example one made by a leading "--", or the initial group when
    // only -config is used.
    if (g.empty()) continue;
    auto u = std::make_unique<Unit>();
    u->index = (int)units.size();
    if (!u->parse(g)) {
      usage();
      return 1;
    }
    units.push_back(std::move(u));
  }
  // A run with only -poc and no dataloggers is allowed.
  if (units.empty() && pocs.empty()) {
    usage();
    return 1;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  // With SIGPIPE ignored, writing to a closed socket or pty returns an error instead of killing
  // the process.
  signal(SIGPIPE, SIG_IGN);
  int rc = 0;
  for (auto &u : units) {
    // On the first failure the remaining units are not started. g_stop then skips the poc writes
    // and the main loop, and every unit is stopped at the end.
    if (u->start() < 0) {
      g_stop = true;
      rc = 1;
      break;
    }
  }
  // waited is shared across all the announcements, so each "after" counts from the start of the
  // program, not from the previous one. A later announcement with a smaller after is written right
  // away.
  double waited = 0;
  for (const Poc &p : pocs) {
    for (; waited < p.after && !g_stop; waited += 0.1) clock_sleep(0.1);
    if (g_stop) break;
    if (altussim_write_poc(p.ring, p.srcname, p.srcip, p.keys, clock_now()) < 0) {
      // A failed write only sets the exit code; the remaining announcements are still tried.
      rc = 1;
    } else {
      printf("altussim: point of contact %s written to %s\n", p.srcip.c_str(), p.ring.c_str());
      fflush(stdout);
    }
  }
  if (units.empty()) return rc;
  // Each unit says once that a peer talked to it in block mode, so that a caller can tell
  // which dataloggers were reached; a server says where it accepted each connection; a
  // stream says when its line was dropped, and when the peer first keeps it going (a
  // continue) on a connection; a counter reset is announced with the sample the clock
  // goes on from, so that a caller can tell where the streams were numbered afresh; each
  // file deleted on request is named.
  struct Seen {
    bool answered = false;
    size_t accepted = 0;
    long line_drops = 0;
    long continues = 0;
    size_t streaming_on = 0;  // the connection whose stream was last announced
    int resets = 0;
    size_t deleted = 0;
    size_t controls = 0;  // STRCTRL arguments reported
    int starts = 0;
  };
  // Holds per-unit counts of what has already been printed, so each item is announced once when it
  // appears at a 0.1 s tick.
  std::vector<Seen> seen(units.size());
  while (!g_stop) {
    clock_sleep(0.1);
    for (size_t k = 0; k < units.size(); k++) {
      Unit &u = *units[k];
      Seen &s = seen[k];
      if (!s.answered && !u.sim.commands().empty()) {
        s.answered = true;
        printf("altussim: unit %d: block-mode commands answered\n", u.index);
      }
      // Copies of the simulator's growing lists. Only the entries past the printed count are
      // announced.
      const std::vector<std::string> acc = u.sim.accepted();
      for (; s.accepted < acc.size(); s.accepted++)
        printf("altussim: unit %d: connection %zu accepted on %s\n", u.index, s.accepted + 1,
               acc[s.accepted].c_str());
      const std::vector<std::string> del = u.sim.deleted();
      for (; s.deleted < del.size(); s.deleted++)
        printf("altussim: unit %d: file %s deleted\n", u.index, del[s.deleted].c_str());
      const altussim::Sim::StreamCounts c = u.sim.stream_counts();
      // Prints one line per new line drop, each showing the configured line_drop_at.
      for (; s.line_drops < c.line_drops; s.line_drops++)
        printf("altussim: unit %d: line dropped at live packet %d\n", u.index, u.line_drop_at);
      // Announced only when the continue count grew and a connection has been accepted since the
      // last announcement, so at most once per connection. The continue count is updated on every
      // tick either way.
      if (c.continues > s.continues && s.streaming_on < s.accepted) {
        s.streaming_on = s.accepted;
        printf("altussim: unit %d: streaming on connection %zu\n", u.index, s.streaming_on);
      }
      s.continues = c.continues;
      const std::vector<int> ctl = u.sim.stream_controls();
      for (; s.controls < ctl.size(); s.controls++)
        if (ctl[s.controls] == 1)
          printf("altussim: unit %d: stream start %d\n", u.index, ++s.starts);
      // Resets are tracked only for units that stream. A change in the count prints the sample the
      // clock resumes from.
      if (u.nstreams > 0 && u.sim.stream_resets() != s.resets) {
        s.resets = u.sim.stream_resets();
        printf("altussim: unit %d: counters reset, samples from %u\n", u.index,
               (unsigned)u.sim.stream_reset_sample());
      }
    }
    fflush(stdout);
  }
  // Reached after a signal, a failed start or a failed dial line.
  for (auto &u : units) u->stop();
  return rc;
}
