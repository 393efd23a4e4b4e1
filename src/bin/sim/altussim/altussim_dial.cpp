// altussim_dial.cpp - dial-in, dial-out and the modem front of the simulated datalogger.
#include "altussim_dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/clock.h"

namespace altussim {

// Per-connection state: the line fd, the simulator that answers on it through a Unix socket pair,
// and the thread that serves them. Conn objects are only ever appended to conns_ in this code, so
// the raw pointers handed to threads stay valid until the Line is destroyed.
struct Line::Conn {
  int fd = -1;  // the line
  // True when the Line opened the fd itself (an outgoing TCP call or an accepted socket), so serve
  // shuts it down and closes it; fds given to call_fd or answer_fd are left open for their owner.
  bool own = false;
  // Selects the datalogger's own call dialogue (script, banner) rather than a plain answered line.
  bool dialin = false;
  // Compared with drop_nth_ in drops, so a drop can be aimed at one connection.
  int index = 0;  // 1 = first connection
  CallScript script;
  int inner = -1;  // the socket-pair end the relay uses; the simulator has the other
  std::unique_ptr<Sim> sim;
  std::thread thread;
  // Written by the connection thread without mutex_ while finished() reads it under the lock,
  // hence atomic; set last, after every close.
  std::atomic<bool> done{false};
  bool line_closed = false;
  bool started = false;  // the simulator runs (it serves every call of the line)
};

namespace {

// Port 0 lets the kernel pick a port; the port is given in host order and converted here.
sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons((uint16_t)port);
  return sa;
}

// Loops over short writes and EINTR. send with MSG_NOSIGNAL keeps a closed peer from raising
// SIGPIPE; on a pty send fails with ENOTSOCK and plain write is used instead. Any other error, or
// a zero-byte write, returns false.
bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

}  // namespace

Line::Line(Setup setup) : setup_(std::move(setup)) {}

Line::~Line() { stop(); }

// Setting stop_ ends every poll loop within about 20 ms. The accept thread is joined first so no
// Conn is added afterwards; the pointers are copied under the lock and joined outside it, because
// the connection threads take mutex_ themselves. A second call, as from the destructor, finds
// nothing joinable and listen_fd_ already -1.
void Line::stop() {
  stop_ = true;
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<Conn *> all;
  {
    std::lock_guard<std::mutex> l(mutex_);
    for (auto &c : conns_) all.push_back(c.get());
  }
  for (Conn *c : all) {
    if (c->thread.joinable()) c->thread.join();
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

void Line::set_modem(const ModemFront &m) {
  std::lock_guard<std::mutex> l(mutex_);
  modem_ = m;
}

// nth 0 applies the drop to every connection, otherwise only to the connection with that 1-based
// index. drops() reads these under the same mutex, so they can change while calls run.
void Line::drop(Drop where, int nth, size_t bytes, double seconds) {
  std::lock_guard<std::mutex> l(mutex_);
  drop_ = where;
  drop_nth_ = nth;
  drop_bytes_ = bytes;
  drop_seconds_ = seconds;
}

// Seconds between reporting NO CARRIER after the banner and the modem being told to listen again,
// as measured in dialin_dialogue.
double Line::relisten_seconds() {
  std::lock_guard<std::mutex> l(mutex_);
  return relisten_;
}

int Line::connections() {
  std::lock_guard<std::mutex> l(mutex_);
  return (int)conns_.size();
}

int Line::hangups() {
  std::lock_guard<std::mutex> l(mutex_);
  return hangups_;
}

// Also true with no connections, since the loop then has nothing to reject.
bool Line::finished() {
  std::lock_guard<std::mutex> l(mutex_);
  for (auto &c : conns_) {
    if (!c->done) return false;
  }
  return true;
}

// A copy of the bytes read by wait_for and modem_front on every line so far; relayed traffic is
// not added.
std::string Line::heard() {
  std::lock_guard<std::mutex> l(mutex_);
  return heard_;
}

// n is 1-based; out of range gives nullptr.
Sim *Line::sim(int n) {
  std::lock_guard<std::mutex> l(mutex_);
  if (n < 1 || n > (int)conns_.size()) return nullptr;
  return conns_[(size_t)n - 1]->sim.get();
}

int Line::call_tcp(int port, const CallScript &script) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(port);
  bool bound = true;
  if (fd >= 0 && !script.source.empty()) {
    sockaddr_in from = loopback(0);
    bound = inet_pton(AF_INET, script.source.c_str(), &from.sin_addr) == 1 &&
            (ntohl(from.sin_addr.s_addr) >> 24) == 127 &&
            bind(fd, (sockaddr *)&from, sizeof from) == 0;
  }
  if (fd < 0 || !bound || connect(fd, (sockaddr *)&sa, sizeof sa) < 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  start_conn(fd, true, true, script);
  return 0;
}

// own is false, so the Line never closes this fd.
void Line::call_fd(int fd, const CallScript &script) { start_conn(fd, false, true, script); }

void Line::answer_fd(int fd) { start_conn(fd, false, false, CallScript{}); }

// host must be a 127.x.x.x address; nullptr listens on 127.0.0.1.
int Line::answer_tcp(int port, const char *host) {
  return accept_on(port, false, CallScript{}, host);
}

int Line::answer_tcp_dialin(const CallScript &script, int port) {
  return accept_on(port, true, script);
}

// Opens the listener and starts a thread that turns each accepted socket into an owned connection
// sharing a copy of the script. Returns the bound port, or -1.
int Line::accept_on(int port, bool dialin, const CallScript &script, const char *host) {
  sockaddr_in sa = loopback(port);
  if (host != nullptr) {
    in_addr a{};
    if (inet_pton(AF_INET, host, &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) return -1;
    sa.sin_addr = a;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return -1;
  int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listen_fd_, (sockaddr *)&sa, sizeof sa) < 0 || listen(listen_fd_, 4) < 0) return -1;
  socklen_t len = sizeof sa;
  // Reads back the port the kernel chose, so a requested port 0 still returns the real number.
  getsockname(listen_fd_, (sockaddr *)&sa, &len);
  accept_thread_ = std::thread([this, dialin, script] {
    while (!stop_) {
      pollfd p = {listen_fd_, POLLIN, 0};
      // The 20 ms timeout lets the loop see stop_; accept4 runs only after poll reports a pending
      // connection, so it does not block.
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) start_conn(fd, true, dialin, script);
    }
  });
  return ntohs(sa.sin_port);
}

// Each connection gets its own Sim, configured by setup_, and a socket pair: sv[0] for the relay,
// sv[1] for the simulator. The index is the list size plus one under the lock, so the first
// connection is 1. The thread stops the Sim and closes its end after serve, and sets done last, so
// finished() sees the cleanup complete.
void Line::start_conn(int fd, bool own, bool dialin, const CallScript &script) {
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  c->own = own;
  c->dialin = dialin;
  c->script = script;
  c->sim = std::make_unique<Sim>();
  if (setup_) setup_(*c->sim);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
    c->inner = sv[0];
    c->sim->use_fd(sv[1]);
    // The simulator's end stays open until the Line ends, as use_fd does not close it.
    std::lock_guard<std::mutex> l(mutex_);
    c->index = (int)conns_.size() + 1;
    Conn *raw = c.get();
    conns_.push_back(std::move(c));
    raw->thread = std::thread([this, raw, sim_end = sv[1]] {
      serve(raw);
      raw->sim->stop();
      close(sim_end);
      raw->done = true;
    });
  } else if (own) {
    close(fd);
  }
}

// True when the configured drop is at this phase and either targets every connection (nth 0) or
// this one.
bool Line::drops(Conn *c, Drop where) {
  std::lock_guard<std::mutex> l(mutex_);
  return drop_ == where && (drop_nth_ == 0 || drop_nth_ == c->index);
}

// Failure is not reported here; a closed line shows up at the next read.
void Line::put(Conn *c, const std::string &text) { write_all(c->fd, text.data(), text.size()); }

// Reads the line until `text` arrived (kept in heard_) or `seconds` of clock time passed.
bool Line::wait_for(Conn *c, const std::string &text, double seconds) {
  // got holds only this wait's bytes, so earlier text in heard_ cannot satisfy it, and since the
  // whole of got is searched, a match split across two reads is still found. A read of 0 or an
  // error ends the wait with false.
  std::string got;
  double end = clock_monotonic() + seconds;
  while (!stop_ && clock_monotonic() < end) {
    pollfd p = {c->fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char tmp[512];
    ssize_t n = read(c->fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    got.append(tmp, (size_t)n);
    {
      std::lock_guard<std::mutex> l(mutex_);
      heard_.append(tmp, (size_t)n);
    }
    if (got.find(text) != std::string::npos) return true;
  }
  return false;
}

// The modem between the line and the datalogger. True once the call is made.
bool Line::modem_front(Conn *c) {
  // A snapshot taken under the lock, so a set_modem during the call cannot change it halfway.
  ModemFront m;
  {
    std::lock_guard<std::mutex> l(mutex_);
    m = modem_;
  }
  // Bytes build a command line ended by CR, with LF ignored; "+++" is answered at once without
  // waiting for CR.
  std::string line;
  while (!stop_) {
    pollfd p = {c->fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char tmp[256];
    ssize_t n = read(c->fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    {
      std::lock_guard<std::mutex> l(mutex_);
      heard_.append(tmp, (size_t)n);
    }
    for (ssize_t i = 0; i < n; i++) {
      char ch = tmp[i];
      if (ch == '\n') continue;
      if (ch != '\r') {
        line.push_back(ch);
        // The escape to its commands, already there: answered as a command.
        if (line == "+++") {
          line.clear();
          put(c, "\r\nOK\r\n");
        }
        continue;
      }
      std::string cmd = line;
      line.clear();
      // An empty dial_answer says nothing and keeps listening; only an answer beginning with
      // CONNECT ends the front with true, while BUSY or NO CARRIER leave the caller to dial again.
      // Lines not starting with AT get no reply.
      if (cmd.compare(0, 3, "ATD") == 0) {
        if (m.dial_answer.empty()) continue;  // silence
        put(c, "\r\n" + m.dial_answer + "\r\n");
        if (m.dial_answer.compare(0, 7, "CONNECT") == 0) {
          printf("altussim: modem call connected\n");
          fflush(stdout);
          return true;
        }
      } else if (cmd.compare(0, 2, "AT") == 0) {
        put(c, "\r\nOK\r\n");
        // The listen command: the caller rings and the modem answers.
        if (c->dialin && m.ring && cmd.find("S0=") != std::string::npos) {
          put(c, "\r\nRING\r\n");
          put(c, "\r\nCONNECT 9600\r\n");
          return true;
        }
      }
    }
  }
  return false;
}

// The call's dialogue on the line. True when the relay follows.
bool Line::dialogue(Conn *c) {
  // Read under the lock since set_modem may run on another thread.
  bool modem;
  {
    std::lock_guard<std::mutex> l(mutex_);
    modem = modem_.on;
  }
  if (modem && !modem_front(c)) return false;
  // An answered line says nothing of its own; only an AFTER_CALL drop stops it before the relay.
  if (!c->dialin) return !drops(c, Drop::AFTER_CALL);
  return dialin_dialogue(c, modem);
}

// Order of the call: with the emulated dialogue and no modem front, the listen and dial strings,
// up to 60 s waiting for the response, then the from string; then model, serial and prompt. Each
// drop phase is checked just after its step, and false makes serve close the line. An event call
// sends only its one line.
bool Line::dialin_dialogue(Conn *c, bool modem) {
  const CallScript &s = c->script;
  if (s.event_detected) {
    put(c, "EVENT DETECTED\r\n");
    return true;
  }
  if (s.emulated && !modem) {
    put(c, s.listen + s.dial);
    if (drops(c, Drop::AFTER_LISTEN)) return false;
    if (!wait_for(c, s.response, 60.0)) return false;
    if (drops(c, Drop::AFTER_RESPONSE)) return false;
    put(c, s.from);
  }
  // The leading blank appears only after the emulated dialogue.
  std::string blank = (s.emulated && !modem) ? " " : "";
  put(c, blank + "Kinemetrics " + s.model + "\r\n");
  if (drops(c, Drop::IN_BANNER)) return false;
  put(c, "S/N " + s.serial + "\r\n");
  put(c, "Press any key to go to command line\r\n");
  // Without a modem the line simply drops. Behind one, NO CARRIER is reported, drop_ is cleared so
  // the repeat is not dropped too, modem_front waits to be told to listen again, the delay goes
  // into relisten_, and the whole dialogue repeats on the same connection; clearing drop_ limits
  // this to one repeat.
  if (drops(c, Drop::AFTER_BANNER)) {
    if (!modem) return false;
    // The modem reports the hang-up, and the program is to tell it to listen again.
    put(c, "\r\nNO CARRIER\r\n");
    const double dropped = clock_monotonic();
    {
      std::lock_guard<std::mutex> l(mutex_);
      drop_ = Drop::NONE;  // the next call goes through
    }
    if (!modem_front(c)) return false;
    {
      std::lock_guard<std::mutex> l(mutex_);
      relisten_ = clock_monotonic() - dropped;
    }
    printf("altussim: NO CARRIER after the banner; told to listen again after %.1f s\n",
           clock_monotonic() - dropped);
    fflush(stdout);
    return dialin_dialogue(c, modem);
  }
  return true;
}

// A caller that gave its banner and says nothing more: what comes is read and dropped
// until the line closes.
void Line::say_nothing(Conn *c) {
  // Ends on stop_ or when a read returns 0 or an error.
  while (!stop_) {
    pollfd p = {c->fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char tmp[512];
    if (read(c->fd, tmp, sizeof tmp) <= 0) return;
  }
}

// Pumps bytes between the line and the simulator until either side closes, a drop fires, or,
// behind a modem, ATH hangs up; only the ATH case returns true, letting serve wait for the next
// call.
bool Line::relay(Conn *c) {
  size_t limit = 0;
  // limit counts datalogger bytes let onto the line before it drops; 0 means no limit.
  if (drops(c, Drop::AFTER_BYTES)) {
    std::lock_guard<std::mutex> l(mutex_);
    limit = drop_bytes_;
  }
  double drop_at = 0;  // clock_monotonic() at which the line drops; 0 never
  // The IN_OPENING drop fires drop_seconds after the relay begins.
  if (drops(c, Drop::IN_OPENING)) {
    std::lock_guard<std::mutex> l(mutex_);
    drop_at = clock_monotonic() + drop_seconds_;
  }
  size_t sent = 0;
  // The first relay starts the simulator; after a hang-up the same simulator keeps running, and
  // only what it wrote meanwhile is drained, with a zero timeout so the drain stops once nothing
  // is waiting.
  if (!c->started) {
    c->sim->start();
  } else {
    // What the datalogger said after the last call hung up went nowhere.
    char drop[4096];
    pollfd q = {c->inner, POLLIN, 0};
    while (poll(&q, 1, 0) > 0 && (q.revents & POLLIN) && read(c->inner, drop, sizeof drop) > 0) {
    }
  }
  c->started = true;
  bool modem;
  {
    std::lock_guard<std::mutex> l(mutex_);
    modem = modem_.on;
  }
  // Behind the modem front "+++" takes the modem to its commands, where ATH hangs up.
  int pluses = 0;
  bool command = false;
  std::string cmd;
  while (!stop_) {
    if (drop_at > 0 && clock_monotonic() >= drop_at) return false;  // the line drops
    pollfd p[2] = {{c->fd, POLLIN, 0}, {c->inner, POLLIN, 0}};
    if (poll(p, 2, 20) <= 0) continue;
    char tmp[4096];
    // POLLHUP and POLLERR are included so a closed peer is read, returns 0 or -1, and ends the
    // relay instead of spinning.
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read(c->fd, tmp, sizeof tmp);
      if (n <= 0) return false;
      // Without a modem the bytes pass through unchanged.
      if (!modem) {
        if (!write_all(c->inner, tmp, (size_t)n)) return false;
        continue;
      }
      std::string online;  // the bytes for the datalogger
      for (ssize_t i = 0; i < n; i++) {
        const char ch = tmp[i];
        if (!command) {
          online.push_back(ch);
          pluses = ch == '+' ? pluses + 1 : 0;
          if (pluses < 3) continue;
          command = true;
          cmd.clear();
          put(c, "\r\nOK\r\n");
          continue;
        }
        if (ch == '\n') continue;
        if (ch != '\r') {
          cmd.push_back(ch);
          continue;
        }
        if (cmd.compare(0, 3, "ATH") == 0) {
          if (!online.empty()) write_all(c->inner, online.data(), online.size());
          put(c, "\r\nOK\r\n");
          printf("altussim: modem hung up\n");
          fflush(stdout);
          std::lock_guard<std::mutex> l(mutex_);
          hangups_++;
          return true;
        }
        if (cmd.compare(0, 2, "AT") == 0) put(c, "\r\nOK\r\n");
        if (cmd.compare(0, 3, "ATO") == 0) {
          command = false;
          pluses = 0;
        }
        cmd.clear();
      }
      // The online bytes of one read are written together after the scan.
      if (!online.empty() && !write_all(c->inner, online.data(), online.size())) return false;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read(c->inner, tmp, sizeof tmp);
      if (n <= 0) return false;
      size_t k = (size_t)n;
      // With limit 100, sent 90 and a 30-byte read, only 10 bytes are written before the drop, so
      // the line sees exactly 100; reaching the limit exactly also drops.
      if (limit > 0 && sent + k >= limit) {
        write_all(c->fd, tmp, limit - sent);
        return false;  // the line drops
      }
      sent += k;
      // Its commands hold the modem: the datalogger's bytes do not reach the line.
      if (!command && !write_all(c->fd, tmp, k)) return false;
    }
  }
  return false;
}

// After a successful dialogue, a banner-only dial-in caller goes silent; otherwise each ATH
// hang-up is followed by modem_front waiting for the next dial on the same fd and Sim. Then the
// relay end is closed, and an owned line is shut down before closing so the peer sees the end.
void Line::serve(Conn *c) {
  if (dialogue(c)) {
    if (c->dialin && c->script.banner_only && !c->script.event_detected) {
      say_nothing(c);
    } else {
      // A modem that hung up waits for the next call on the same line: the datalogger
      // keeps its files between the calls.
      while (relay(c) && !stop_ && modem_front(c)) {
      }
    }
  }
  if (c->inner >= 0) close(c->inner);
  c->inner = -1;
  if (c->own && c->fd >= 0) {
    shutdown(c->fd, SHUT_RDWR);
    close(c->fd);
  }
  c->fd = -1;
}

// ---- the program's dial modes ----

const char *altussim_dial_usage() {
  // Keep this text in step with the options parsed by altussim_dial_option.
  return "       altussim -dialin port | -dialin-pty | -dialout port | -dialout-pty |\n"
         "                -dialin-answer port\n"
         "                [-nomodemlisten] [-event] [-banner-model text] [-banner-serial text]\n"
         "                [-modem answer|busy|silent|nocarrier] [-linedrop phase[:bytes]]\n"
         "                [-refuse-password] [-banner-only] [-dialin-from address]\n"
         "  -dialin/-dialin-pty - a modem that calls kessaro's TCP port or pty\n"
         "  -dialout/-dialout-pty - a modem that kessaro dials on a TCP port or pty\n"
         "  -dialin-answer - dialled out to, then calls back\n"
         "  -nomodemlisten - no emulated modem dialogue on the line\n"
         "  -event - the call reports a detected event\n"
         "  -banner-model/-banner-serial - the model and serial the banner shows\n"
         "  -modem - how the modem answers a dial\n"
         "  -linedrop - the line drops at that phase (after `bytes` bytes)\n"
         "  -refuse-password - the console refuses the password\n"
         "  -dialin-from - the loopback address -dialin calls from (127.0.0.0/8)\n"
         "  -banner-only - the call gives its banner and then says nothing; it calls\n"
         "                 again at once whenever its line is closed\n"
         "  phase - listen, response, banner, call, bytes, afterbanner (behind a modem:\n"
         "          NO CARRIER), or opening:S (S seconds after the banner); the last two\n"
         "          drop the first call only, and a caller then calls again at once\n";
}

// Parses the one option at argv[*i]; a valued option advances *i past its value through take, and
// one given last without a value falls through to false. False also marks an unknown option.
// Numbers go through atoi, so bad text gives 0.
bool altussim_dial_option(int argc, char **argv, int *i, DialOptions *o) {
  std::string a = argv[*i];
  const char *v = *i + 1 < argc ? argv[*i + 1] : nullptr;
  auto take = [&]() {
    (*i)++;
    return std::string(v);
  };
  if (a == "-dialin" && v) {
    o->dialin_port = atoi(take().c_str());
  } else if (a == "-dialin-pty") {
    o->dialin_pty = true;
  } else if (a == "-dialout" && v) {
    o->dialout_port = atoi(take().c_str());
  } else if (a == "-dialin-answer" && v) {
    // Listens like -dialout but marks the line dial-in, so each accepted connection runs the
    // datalogger's call dialogue.
    o->dialout_port = atoi(take().c_str());
    o->dialin_on_answer = true;
  } else if (a == "-dialout-pty") {
    o->dialout_pty = true;
  } else if (a == "-nomodemlisten") {
    o->script.emulated = false;
  } else if (a == "-dialin-from" && v) {
    o->script.source = take();
  } else if (a == "-refuse-password") {
    o->refuse_password = true;
  } else if (a == "-event") {
    o->script.event_detected = true;
  } else if (a == "-banner-model" && v) {
    o->script.model = take();
  } else if (a == "-banner-serial" && v) {
    o->script.serial = take();
  } else if (a == "-modem" && v) {
    std::string m = take();
    o->modem.on = true;
    o->modem.dial_answer = m == "busy"        ? "BUSY"
                           : m == "nocarrier" ? "NO CARRIER"
                           : m == "silent"    ? ""
                                              : "CONNECT 9600";
  } else if (a == "-banner-only") {
    o->script.banner_only = true;
  } else if (a == "-linedrop" && v) {
    // The text after the colon is parsed both ways: "bytes:500" sets 500 bytes and 500.0 seconds,
    // "opening:2.5" sets 2.5 seconds and 2 bytes, since atol stops at the dot; only the field the
    // phase uses matters. An unknown phase gives NONE.
    std::string d = take();
    std::string phase = d.substr(0, d.find(':'));
    if (d.find(':') != std::string::npos) {
      o->drop_bytes = (size_t)atol(d.c_str() + d.find(':') + 1);
      o->drop_seconds = atof(d.c_str() + d.find(':') + 1);
    }
    o->drop = phase == "listen"        ? Drop::AFTER_LISTEN
              : phase == "response"    ? Drop::AFTER_RESPONSE
              : phase == "banner"      ? Drop::IN_BANNER
              : phase == "call"        ? Drop::AFTER_CALL
              : phase == "bytes"       ? Drop::AFTER_BYTES
              : phase == "afterbanner" ? Drop::AFTER_BANNER
              : phase == "opening"     ? Drop::IN_OPENING
                                       : Drop::NONE;
  } else {
    return false;
  }
  return true;
}

// The wrapper applies the caller's setup first, then, with -refuse-password, installs the fixed
// script given here over the simulator's own. Runs the chosen mode until *stop is set.
int altussim_dial_run(const DialOptions &o, Line::Setup setup, const std::atomic<bool> *stop) {
  Line line([setup = std::move(setup), refuse = o.refuse_password](Sim &s) {
    if (setup) setup(s);
    if (refuse) s.set_script(28, Script{128, {{28, 0, 'n', 'o', 0}}, {}});
  });
  line.set_modem(o.modem);
  // A drop after the banner or in the opening takes the first call only: the datalogger
  // calls again at once, and that call goes through.
  const bool drop_once = o.drop == Drop::AFTER_BANNER || o.drop == Drop::IN_OPENING;
  // nth 1 limits the one-shot drops to the first connection; other drops apply to every
  // connection.
  line.drop(o.drop, drop_once ? 1 : 0, o.drop_bytes, o.drop_seconds);
  int master = -1;
  int slave = -1;
  if (o.dialin_pty || o.dialout_pty) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) {
      perror("altussim: posix_openpt");
      return -1;
    }
    printf("altussim: line on %s\n", ptsname(master));
    fflush(stdout);
    // Behind a modem (one that reports a dropped call, or that is hung up and called
    // again) the line stays up while the program closes and opens its device again.
    if (o.drop == Drop::AFTER_BANNER || o.modem.on)
      slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (o.dialin_pty) {
      // call_fd and answer_fd do not own the master, so it is closed here after line.stop().
      line.call_fd(master, o.script);
    } else {
      line.answer_fd(master);
    }
  } else if (o.dialin_port > 0) {
    // A datalogger calls again until its call is taken.
    auto call = [&]() {
      bool told = false;
      while (line.call_tcp(o.dialin_port, o.script) < 0) {
        if (!told) fprintf(stderr, "altussim: cannot call 127.0.0.1:%d yet\n", o.dialin_port);
        told = true;
        if (*stop) return false;
        clock_sleep(0.5);
      }
      printf("altussim: call %d\n", line.connections());
      fflush(stdout);
      return true;
    };
    if (!call()) return 0;
    // Calls again at once when its line was closed: after its dropped first call, or for
    // ever as a caller that only gives its banner.
    bool again = drop_once;
    while (!*stop && (again || o.script.banner_only)) {
      if (!line.finished()) {
        clock_sleep(0.01);
        continue;
      }
      again = false;
      if (!call()) return 0;
    }
    // The end of its last call is told, served or not: a caller that is closed early and
    // calls no more is seen at once.
    while (!*stop && !line.finished()) clock_sleep(0.01);
    if (!*stop) {
      printf("altussim: line of call %d ended\n", line.connections());
      fflush(stdout);
    }
  } else if (o.dialout_port >= 0) {
    // A port of 0 binds a kernel-chosen port, printed below as p.
    int p = o.dialin_on_answer ? line.answer_tcp_dialin(o.script, o.dialout_port)
                               : line.answer_tcp(o.dialout_port);
    if (p < 0) {
      fprintf(stderr, "altussim: cannot answer on 127.0.0.1:%d\n", o.dialout_port);
      return -1;
    }
    printf(o.dialin_on_answer ? "altussim: calling in on connections to 127.0.0.1:%d\n"
                              : "altussim: answering calls on 127.0.0.1:%d\n",
           p);
    fflush(stdout);
  }
  while (!*stop) clock_sleep(0.1);
  // Joins every thread before the pty fds close, so no connection thread still reads the master.
  line.stop();
  if (slave >= 0) close(slave);
  if (master >= 0) close(master);
  return 0;
}

}  // namespace altussim
