// Link threads running: a TCP-server link accepting loopback clients, reaped by the main
// loop; the orderly shutdown with a status and a write thread that never answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "altuscom_callers.h"
#include "altuscom_fixture.h"
#include "altuscom_link_fixture.h"
#include "altuscomsubs_output.h"
#include "altuscomthread.h"
#include "altussim_dial.h"
#include "base/arr.h"
#include "base/clock.h"
#include "base/pf.h"
#include "base/pmtfifo.h"
#include "base/tbl.h"
#include "kessaro_cmdqueue.h"
#include "kessaro_hooks.h"
#include "kessaro_program.h"
#include "kessaro_start.h"
#include "kessaro_stop.h"
#include "kessaro_threads.h"
#include "testkit/ports.h"
#include "testkit/strangers.h"
#include "testkit/testkit.h"

namespace {

int free_port() { return testkit_free_port(SOCK_STREAM); }

int connect_client(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The server opens its port on its own thread: tried for up to 30 s of real time,
  // whatever the clock's scale.
  const bool connected =
      wait_until([&] { return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0; }, 30);
  if (connected) return fd;
  close(fd);
  return -1;
}

// The program record of the tests, with the modem texts of the example file (a caller on a
// line without modem control says "RING" and is answered "CONNECT").
struct Program {
  Kessaro *altus = kessaro_new();
  Program() {
    altus->targetname = strdup("kes");
    altus->mtfifo_write = pmtfifo_create(0, 0, 0);
    altus->connect_listen_string = strdup("RING\r\n");
    altus->connect_response_string = strdup("CONNECT\r\n");
    kessaro_install(altus);
    kessaro_halt = 0;
  }
  ~Program() {
    lines();
    pmtfifo_destroy(altus->mtfifo_write, nullptr);
    free(altus->connect_listen_string);
    free(altus->connect_response_string);
    free(altus->targetname);
    free(altus->statefile_name);
    kessaro_test_free(altus);
    kessaro_halt = 0;
    kessaro_install(nullptr);
  }
  // The log texts queued so far (taken off the fifo).
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    void *item = nullptr;
    while (pmtfifo_pop(altus->mtfifo_write, &item) == 1) {
      auto *p = static_cast<AltusPacket *>(item);
      if (p == nullptr) continue;  // the write-thread stopper
      if (p->type == ALTUSPKT_LOG && p->data) out.push_back(reinterpret_cast<char *>(p->data));
      altuspacket_free(p);
    }
    return out;
  }
};

bool contains(const std::vector<std::string> &lines, const std::string &what) {
  for (const auto &l : lines) {
    if (l.find(what) != std::string::npos) return true;
  }
  return false;
}

TEST(AltusTcpServer, ConnectionsAreNamedByInstanceAndReapedByTheMainLoop) {
  ClockScale scale(0.01, 300);  // each connection thread is awaited 3000 looks 0.1 s apart
  Program p;
  Modem *srv = modem_new();
  srv->name = strdup("tcp7");
  srv->com_mode = 3;
  srv->port = free_port();
  srv->timeout = 5;
  srv->timeout_control = 5;
  srv->modem_control = 1;  // forced to none
  srv->dialout = 1;        // forced to no
  setarr(p.altus->modems_array, "tcp7", srv);
  ASSERT_EQ(altuscom_new_modem(p.altus, srv), 0);
  EXPECT_EQ(srv->modem_control, 0);
  EXPECT_EQ(srv->dialin, 1);
  EXPECT_EQ(srv->dialout, 0);
  EXPECT_EQ(p.altus->ntcpservers, 1);
  EXPECT_EQ(std::string(srv->com).substr(0, 5), "tcps:");
  EXPECT_NE(std::string(srv->com).find(":" + std::to_string(srv->port) + ":tcp7:none"),
            std::string::npos)
      << srv->com;

  std::vector<std::string> seen;
  for (int client = 1; client <= 3; client++) {
    int fd = connect_client(srv->port);
    ASSERT_GE(fd, 0);
    std::string name = "tcp7_V00" + std::to_string(client);
    // The connection thread runs its (immediate) dial-in cycle, closes and ends; the main
    // loop then joins and frees it.
    bool reaped = false;
    for (int i = 0; i < 3000 && !reaped; i++) {
      kessaro_reap_links(p.altus);
      for (const auto &l : p.lines()) seen.push_back(l);
      reaped = contains(seen, name + ": Modem thread finished.");
      if (!reaped) clock_sleep(0.1);
    }
    EXPECT_TRUE(reaped) << name;
    EXPECT_TRUE(contains(seen, "altuscom_run_tcpconnection: thread started for " + name));
    close(fd);
  }
  EXPECT_EQ(srv->instance, 3);
  {
    std::lock_guard<KessaroMutex> g(p.altus->modems_mutex);
    EXPECT_EQ(cntarr(p.altus->modems_array), 1);  // the server link alone is left
  }
  kessaro_halt = 1;
  pthread_join(srv->run_thread, nullptr);
  EXPECT_TRUE(contains(p.lines(), "altuscom_run_tcpserver: exiting"));
  // Once halted the main loop reaps nothing.
  srv->exit = 1;
  kessaro_reap_links(p.altus);
  EXPECT_EQ(cntarr(p.altus->modems_array), 1);
  delarr(p.altus->modems_array, "tcp7");
  altuscom_modem_free(srv);
}

// A link whose thread ended while a datalogger still named it (as connected, or in the
// status report): the main loop disconnects that datalogger before it frees the link.
TEST(AltusTcpServer, TheMainLoopLeavesNoDataloggerNamingAFreedLink) {
  Program p;
  Modem *m = modem_new();
  m->name = strdup("tcp7_V001");
  ASSERT_EQ(pthread_create(
                &m->run_thread, nullptr, [](void *) -> void * { return nullptr; }, nullptr),
            0);
  m->exit = 1;
  setarr(p.altus->modems_array, m->name, m);
  const struct {
    const char *name;
    bool connected, shown;  // names the link as connected_modem, connected_modem_status
  } cases[] = {{"dlA", true, true}, {"dlB", false, true}, {"dlC", false, false}};
  std::vector<AltusDatalogger *> dls;
  for (const auto &c : cases) {
    AltusDatalogger *dl = altusdatalogger_new();
    dl->target_name = strdup(c.name);
    dl->connected_modem = c.connected ? m : nullptr;
    dl->connected_modem_status = c.shown ? m : nullptr;
    dl->com_mode = c.shown ? ALTUS_COM_BLOCKMODE : ALTUS_COM_DISCONNECTED;
    setarr(p.altus->dltargets_array, c.name, dl);
    dls.push_back(dl);
  }
  ElogCapture cap;
  kessaro_reap_links(p.altus);
  EXPECT_EQ(cntarr(p.altus->modems_array), 0);
  for (size_t i = 0; i < dls.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(dls[i]->connected_modem, nullptr);
    EXPECT_EQ(dls[i]->connected_modem_status, nullptr);
    EXPECT_EQ(dls[i]->com_mode, 0);
    EXPECT_EQ(cap.contains(std::string(cases[i].name) + " still named the ended link"),
              cases[i].shown)
        << cap.text();
    delarr(p.altus->dltargets_array, cases[i].name);
    altusdatalogger_free(dls[i]);
  }
}

// Threads of this process now.
int thread_count() {
  std::string status = read_file("/proc/self/status");
  size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : atoi(status.c_str() + at + 8);
}

// Whether the peer has closed the connection: end of input within `seconds` of real time.
bool closed_by_peer(int fd, double seconds) {
  return wait_until(
      [fd] {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        char c;
        return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
      },
      seconds);
}

// How many of `fds` the server link has closed (their input read and dropped).
int closed_among(const std::vector<int> &fds) {
  int closed = 0;
  for (int fd : fds) {
    char buf[256];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    closed += n == 0;
  }
  return closed;
}

bool still_open(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

struct ServerLink {
  Program &p;
  Modem *srv = modem_new();
  ServerLink(Program &program, double timeout) : p(program) {
    srv->name = strdup("srv");
    srv->com_mode = 3;
    srv->port = free_port();
    srv->timeout = timeout;
    srv->timeout_control = 5;
    setarr(p.altus->modems_array, "srv", srv);
    EXPECT_EQ(altuscom_new_modem(p.altus, srv), 0);
  }
  // Callers holding places, and callers closed or ended whose threads are not joined yet.
  int kept() {
    int k = 0, c = 0;
    altuscom_callers_held(srv, &k, &c);
    return k;
  }
  int closing() {
    int k = 0, c = 0;
    altuscom_callers_held(srv, &k, &c);
    return c;
  }
  // Kept callers whose threads have begun to wait for them.
  int heard() {
    int k = 0, c = 0, h = 0;
    altuscom_callers_held(srv, &k, &c, &h);
    return h;
  }
  // Reaps the ended connections until the server link alone is left, with no caller in its
  // record (a connection accepted last enters the list on its own thread).
  bool reaped() {
    return wait_until([&] {
      kessaro_reap_links(p.altus);
      std::lock_guard<KessaroMutex> g(p.altus->modems_mutex);
      return cntarr(p.altus->modems_array) == 1 && kept() == 0 && closing() == 0;
    });
  }
  ~ServerLink() {
    kessaro_halt = 1;
    if (!pthread_equal(srv->run_thread, pthread_t())) pthread_join(srv->run_thread, nullptr);
    delarr(p.altus->modems_array, "srv");
    altuscom_modem_free(srv);
  }
};

// A client socket connected to 127.0.0.1:port from the loopback address `from`, or -1. The
// server opens its port on its own thread: tried for up to 30 s of real time, as
// connect_client.
int connect_from(const char *from, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      !wait_until([&] { return connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0; },
                  30)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// The log lines that say how many callers the server link closed to make room.
std::vector<std::string> closed_lines(const std::vector<std::string> &lines, int port) {
  std::vector<std::string> out;
  for (const auto &l : lines) {
    if (l.find(" on tcps:pt=" + std::to_string(port) + ":") != std::string::npos &&
        l.find("closed to make room") != std::string::npos)
      out.push_back(l);
  }
  return out;
}

// Callers that connect and say nothing hold a thread each until they identify: the server
// link keeps a bounded number of them, and takes every further caller at once instead of
// leaving it in the listen backlog. The caller that makes room goes at once: here, with
// every kept caller as fresh as the newcomer, the oldest, never the newcomer. The line a
// minute names the address.
TEST(AltusTcpServer, EveryCallerIsTakenAtOnceAndOneMakesRoomWhenTheBoundIsFull) {
  ClockScale scale(0.05, 3600);  // the minute of the line: 3 s of real time
  Program p;
  ServerLink s(p, 3600);
  const int bound = ALTUSCOM_CALLERS_WAITING_MIN;  // no datalogger may call in
  std::vector<std::string> seen;
  auto started = [&](int caller) {
    char name[48];
    snprintf(name, sizeof name, "thread started for srv_V%03d", caller);
    for (const auto &l : p.lines()) seen.push_back(l);
    return contains(seen, name);
  };
  // One after the other, so that the newest is known.
  std::vector<int> crowd;
  for (int i = 0; i < bound; i++) {
    crowd.push_back(connect_from("127.0.0.2", s.srv->port));
    ASSERT_GE(crowd.back(), 0);
    ASSERT_TRUE(wait_until([&] { return started(i + 1); }));
  }
  ASSERT_EQ(s.kept(), bound);
  // Every kept caller has its thread by now. A count taken before the link could include a
  // thread of an earlier test that was joined but had not yet left the kernel.
  const int threads_full = thread_count();

  // From an address of its own: one of the crowded address makes room for it, never the
  // newcomer. Which one depends on the clock: with every kept caller as fresh as the
  // newcomer, the oldest of the crowd; on a slow machine the silence of the first may
  // already count as stalled (it runs on the scaled clock from kessaro's prompt), and a
  // stalled one goes first.
  int other = connect_from("127.0.0.3", s.srv->port);
  ASSERT_GE(other, 0);
  EXPECT_TRUE(wait_until([&] { return closed_among(crowd) == 1; }, 60))
      << closed_among(crowd) << " of the crowded address closed";
  EXPECT_TRUE(wait_until([&] { return started(bound + 1); }));
  EXPECT_TRUE(still_open(other));
  // While the link is full, newcomers of the crowded address are braked for a moment after
  // one of its connections ended. Once that is over, one more from it: one of its callers
  // goes at once (its address holds most places), and the caller from the other address
  // stays.
  const double closed_at = clock_monotonic();
  EXPECT_TRUE(wait_until([&] { return clock_monotonic() >= closed_at + ALTUSCOM_CALLER_BRAKE; }));
  int late = connect_from("127.0.0.2", s.srv->port);
  ASSERT_GE(late, 0);
  crowd.push_back(late);
  EXPECT_TRUE(wait_until([&] { return closed_among(crowd) == 2; }, 60))
      << closed_among(crowd) << " of the crowded address closed";
  EXPECT_TRUE(still_open(other));
  EXPECT_EQ(s.kept(), bound);
  // The closed caller's thread ends and is joined; the threads are back where they were.
  EXPECT_TRUE(wait_until([&] {
    kessaro_reap_links(p.altus);
    return s.closing() == 0 && thread_count() <= threads_full;
  })) << thread_count()
      << " threads, " << threads_full << " with the bound full";
  // The line says the first at once; the one closed within the same minute, once the minute
  // has passed, though no further caller comes.
  std::vector<std::string> said;
  EXPECT_TRUE(wait_until([&] {
    for (const auto &l : p.lines()) seen.push_back(l);
    said = closed_lines(seen, s.srv->port);
    return said.size() == 2;
  })) << testing::PrintToString(said);
  for (const std::string &line : said)
    EXPECT_NE(line.find("callers from 127.0.0.2 on tcps:pt=" + std::to_string(s.srv->port) +
                        ":to=3600.0:toctrl=5.0:listen: 1 closed to make room"),
              std::string::npos)
        << line;
  for (const std::string &line : seen)
    EXPECT_FALSE(line.find("srv_V") != std::string::npos &&
                 line.find("closing connection") != std::string::npos)
        << "a closed caller is quiet: " << line;

  for (int fd : crowd) close(fd);
  close(other);
  EXPECT_TRUE(s.reaped());
}

// Dataloggers that may call in, each known by its serial tag "K<serial>".
struct DialinDataloggers {
  Program &p;
  std::vector<AltusDatalogger *> dls;
  DialinDataloggers(Program &program, int n, int first_serial) : p(program) {
    for (int k = 0; k < n; k++) {
      AltusDatalogger *dl = altusdatalogger_new();
      const std::string serial = std::to_string(first_serial + k);
      dl->target_name = strdup(("XX_" + serial).c_str());
      dl->serial_name = strdup(("K" + serial).c_str());
      kessaro_copytext(dl->model, "K2");
      dl->serial = first_serial + k;
      dl->dialin = 1;
      dl->dialin_cmd = strdup("status");
      dl->userdata = p.altus;
      setarr(p.altus->dltargets_array, dl->target_name, dl);
      setarr(p.altus->dlserials_array, dl->serial_name, dl);
      dls.push_back(dl);
    }
  }
  ~DialinDataloggers() {
    for (AltusDatalogger *dl : dls) {
      delarr(p.altus->dltargets_array, dl->target_name);
      delarr(p.altus->dlserials_array, dl->serial_name);
      altusdatalogger_free(dl);
    }
  }
};

// Every datalogger that may call in finds a place at once, however many are configured:
// a call-in of a whole network after an earthquake.
TEST(AltusTcpServer, EveryDataloggerThatMayCallInHasAPlace) {
  Program p;
  DialinDataloggers configured(p, 40, 2001);
  ServerLink s(p, 3600);
  std::vector<int> callers;
  for (int i = 0; i < 40; i++) {
    callers.push_back(connect_client(s.srv->port));
    ASSERT_GE(callers.back(), 0);
  }
  EXPECT_TRUE(wait_until([&] { return s.kept() == 40; })) << s.kept() << " of 40 callers kept";
  for (int fd : callers) close(fd);
  EXPECT_TRUE(s.reaped());
}

// A caller that keeps sending without ever showing its banner is closed once the link's
// time-out has passed since it connected, whatever the limits of the single waits allow.
TEST(AltusTcpServer, ACallerThatDoesNotIdentifyIsClosedAtTheLinksTimeOut) {
  Program p;
  ServerLink s(p, 2);
  int fd = connect_client(s.srv->port);
  ASSERT_GE(fd, 0);
  const char dial[] = "RING\r\nATD\rFROM:";
  ASSERT_EQ(send(fd, dial, sizeof dial - 1, MSG_NOSIGNAL), (ssize_t)(sizeof dial - 1));
  // A byte every 0.2 s keeps every single wait of the banner going.
  bool closed = wait_until(
      [fd] {
        send(fd, "x", 1, MSG_NOSIGNAL);
        return closed_by_peer(fd, 0.2);
      },
      60);
  EXPECT_TRUE(closed);
  close(fd);
  EXPECT_TRUE(s.reaped());
  std::vector<std::string> seen = p.lines();
  EXPECT_TRUE(contains(seen, "serialbuf_get_byte: time limit of the connection reached."));
  EXPECT_TRUE(contains(seen, "modem_listen: serialbuf_read_until_parse(MODEL) error."));
}

// Makes every status report a connection asks for, as the status thread does.
struct StatusStandIn {
  Kessaro *altus;
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit StatusStandIn(Kessaro *a) : altus(a) {
    thread = std::thread([this] {
      while (!stop) {
        altus->status_report_now = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~StatusStandIn() {
    stop = true;
    thread.join();
  }
};

// A datalogger that calls in with "EVENT DETECTED" identifies itself only once its
// connection is open in block mode, which takes longer than the link's time-out (the
// console's own pauses alone do): it has the whole opening. An outsider that sends the
// same 14 bytes and nothing more, or the datalogger's banner and nothing more, keeps its
// place among the waiting callers all the while: a banner is not an identification. The
// one that sent the banner is closed once the datalogger is identified; the other stays
// until its opening fails.
TEST(AltusTcpServer, AnEventCallerHasTheWholeOpeningAndKeepsItsPlaceUntilIdentified) {
  const struct {
    const char *name;
    const char *words;
    bool closed_at_identification;
  } cases[] = {
      {"EVENT DETECTED", "EVENT DETECTED\r\n", false},
      {"the datalogger's banner",
       "RING\r\nATDT1\rFROM: 1\r\n Kinemetrics Altus K2\r\nS/N 1234\r\n"
       "Press any key to go to command line\r\n",
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ClockScale scale(0.1, 10);  // the link's 10 s time-out: 1 s of real time
    Program p;
    StatusStandIn status(p.altus);
    DialinDataloggers configured(p, 1, 1234);
    AltusDatalogger *dl = configured.dls.front();
    ServerLink s(p, 10);
    int outsider = connect_client(s.srv->port);
    ASSERT_GE(outsider, 0);
    const ssize_t n = static_cast<ssize_t>(strlen(c.words));
    ASSERT_EQ(send(outsider, c.words, static_cast<size_t>(n), MSG_NOSIGNAL), n);
    ASSERT_TRUE(wait_until([&] { return s.kept() == 1; }));
    if (c.closed_at_identification) {
      ASSERT_TRUE(wait_until([&] { return contains(p.lines(), "Connecting to datalogger"); }))
          << testing::PrintToString(p.lines());
      EXPECT_EQ(s.kept(), 1) << "its banner leaves it among the callers not identified";
      EXPECT_EQ(dl->last_connection_attempt_time, 0) << "nor touches the datalogger";
    }
    altussim::Line line([](altussim::Sim &sim) { sim_identity(sim, "K2", 1234); });
    altussim::CallScript script;
    script.event_detected = true;
    ASSERT_EQ(line.call_tcp(s.srv->port, script), 0);

    // The call ends once the datalogger has been identified and served.
    ASSERT_TRUE(wait_until([&] { return line.connections() == 1 && line.finished(); }, 120))
        << testing::PrintToString(p.lines());
    EXPECT_GT(dl->last_params_time, 0);
    EXPECT_EQ(dl->status.serialNumber, 1234);
    if (c.closed_at_identification) {
      EXPECT_TRUE(closed_by_peer(outsider, 10)) << "closed when the datalogger was identified";
    } else {
      EXPECT_EQ(s.kept(), 1) << "the outsider, past the link's time-out, still counts";
      EXPECT_TRUE(closed_by_peer(outsider, 120)) << "the outsider's opening fails";
    }
    close(outsider);
    line.stop();
    EXPECT_TRUE(s.reaped());
    std::vector<std::string> seen = p.lines();
    EXPECT_TRUE(contains(seen, "opendl: BLOCKMODE enabled"));
    EXPECT_EQ(contains(seen, "other caller(s) giving the banner of"), c.closed_at_identification);
    EXPECT_FALSE(contains(seen, "serialbuf_get_byte: time limit of the connection reached."))
        << "no opening is cut by the link's time-out";
  }
}

// The field case: strangers hold places of the server link, or hang up and call again at
// once, or answer the first prompts and trickle, from one address or from many; a
// datalogger that calls (with "EVENT DETECTED" or with its banner, from an address of its
// own or from theirs) is taken at once, keeps its place through its opening, and is served
// on its first call. Strangers closed to make room for it, or ending by themselves, have
// their address held back: their newcomers are refused at once and cannot displace it.
TEST(AltusTcpServer, ADataloggerCallingBesideStrangersIsServed) {
  const std::vector<std::string> sixteen = [] {
    std::vector<std::string> h;
    for (int k = 0; k < 16; k++) h.push_back("127.0.0." + std::to_string(10 + k));
    return h;
  }();
  const std::vector<std::string> twenty_four = [] {
    std::vector<std::string> h;
    for (int k = 0; k < 24; k++) h.push_back("127.0.0." + std::to_string(10 + k));
    return h;
  }();
  const struct {
    const char *name;
    std::vector<Strangers::Kind> kinds;
    int count;                       // 0: twice the bound
    std::vector<std::string> hosts;  // theirs (none: 127.0.0.2)
    bool reconnect;
    double pace;           // clock seconds between two new connections of theirs
    double hang_up_after;  // clock seconds they hold a connection (0: until closed)
    bool full;             // they hold every place before the call
    double warmup;         // clock seconds of strangers before the call
    const char *from;      // the datalogger's address
    bool event;            // it calls with "EVENT DETECTED" (else its banner)
  } attacks[] = {
      {"silent, one-byte and \"EVENT DETECTED\" strangers calling again at once",
       {Strangers::SILENT, Strangers::ONE_BYTE, Strangers::EVENT},
       0,
       {},
       true,
       0,
       0,
       true,
       0,
       "127.0.0.1",
       true},
      // Each of them gives its first words at once and then nothing.
      {"\"EVENT DETECTED\" strangers from one address calling again every 5 s",
       {Strangers::EVENT},
       0,
       {},
       true,
       5,
       0,
       true,
       40,
       "127.0.0.1",
       true},
      {"16 silent strangers of the datalogger's own address, once, 5 s before its call",
       {Strangers::SILENT},
       16,
       {"127.0.0.1"},
       false,
       0,
       0,
       true,
       5,
       "127.0.0.1",
       false},
      {"16 silent strangers of its own address, once, 12 s before its call, as they wind down",
       {Strangers::SILENT},
       16,
       {"127.0.0.1"},
       false,
       0,
       0,
       true,
       12,
       "127.0.0.1",
       true},
      {"hang-ups at 50 a second from one address",
       {Strangers::HANG_UP},
       16,
       {},
       true,
       0.02,
       0,
       false,
       5,
       "127.0.0.1",
       true},
      {"hang-ups at 50 a second from 16 addresses, beside a banner call from 127.0.0.3",
       {Strangers::HANG_UP},
       16,
       sixteen,
       true,
       0.02,
       0,
       false,
       5,
       "127.0.0.3",
       false},
      {"16 prompt-answering tricklers from one address calling again at once",
       {Strangers::TRICKLE},
       16,
       {},
       true,
       0,
       0,
       true,
       5,
       "127.0.0.1",
       true},
      {"24 tricklers from 24 addresses calling again at once",
       {Strangers::TRICKLE},
       24,
       twenty_four,
       true,
       0,
       0,
       true,
       5,
       "127.0.0.1",
       false},
      {"32 \"EVENT DETECTED\" from 127.0.0.1 calling again at once, the datalogger from 127.0.0.3",
       {Strangers::EVENT},
       32,
       {"127.0.0.1"},
       true,
       0,
       0,
       true,
       5,
       "127.0.0.3",
       true},
      {"16 \"EVENT DETECTED\" from 16 addresses hanging up after 9 s and calling again",
       {Strangers::EVENT},
       16,
       sixteen,
       true,
       0,
       9,
       true,
       12,
       "127.0.0.1",
       true},
  };
  for (const auto &a : attacks) {
    SCOPED_TRACE(a.name);
    ClockScale scale(0.5, 10);  // the link's 10 s time-out: 5 s of real time
    Program p;
    StatusStandIn status(p.altus);
    DialinDataloggers configured(p, 1, 1234);
    AltusDatalogger *dl = configured.dls.front();
    ServerLink s(p, 10);
    const int bound = altuscom_callers_bound(1);
    Strangers::Options o;
    o.port = s.srv->port;
    o.count = a.count > 0 ? a.count : 2 * bound;
    o.hosts = a.hosts;
    o.kinds = a.kinds;
    o.reconnect = a.reconnect;
    o.pace = a.pace;
    o.hang_up_after = a.hang_up_after;
    auto strangers = std::make_unique<Strangers>(o);
    // The strangers hold every place, and their threads wait for them: a caller whose thread
    // has not begun yet is no candidate to make room, and a datalogger calling within
    // moments of the whole crowd's arrival would be the one to go (it calls again later).
    const int full = std::min(o.count, bound);
    ASSERT_TRUE(wait_until([&] {
      if (!a.full) return strangers->connected() >= o.count;
      return s.kept() == full && s.heard() == full && (o.count <= bound || strangers->closed() > 0);
    })) << s.kept()
        << " kept, " << s.heard() << " heard, " << strangers->closed() << " closed";
    const double began = clock_monotonic();
    ASSERT_TRUE(wait_until([&] { return clock_monotonic() >= began + a.warmup; }, 120));
    altussim::Line line([](altussim::Sim &sim) { sim_identity(sim, "K2", 1234); });
    altussim::CallScript script;
    script.event_detected = a.event;
    script.source = a.from;
    ASSERT_EQ(line.call_tcp(s.srv->port, script), 0);
    // The connection's thread writes them under the status lock.
    std::vector<std::string> seen;
    auto served = [&] {
      for (const auto &l : p.lines()) seen.push_back(l);
      std::lock_guard<KessaroMutex> g(p.altus->status_mutex);
      return dl->last_params_time > 0 && dl->status.serialNumber == 1234;
    };
    ASSERT_TRUE(wait_until(served, 120)) << testing::PrintToString(seen);
    EXPECT_EQ(line.connections(), 1) << "served on its first call";
    EXPECT_TRUE(a.hang_up_after > 0 || !contains(seen, "modem_listen: opendl("))
        << "a stranger's opening gave up first";
    EXPECT_LE(s.kept() + s.closing(), 2 * bound) << "the strangers' threads stay bounded";
    strangers.reset();
    line.stop();
    EXPECT_TRUE(s.reaped());
  }
}

// A clock that moves only when a thread pauses, by the length of the pause. The status and
// write threads of a shutdown are played by the pauses themselves: each answers a report
// asked for and ends a write thread asked to stop, so that the shutdown's own waits for
// them take one slice of clock time whatever the machine's pace.
struct ShutdownClock {
  Kessaro *altus;
  std::mutex mutex;
  double now = 1577836800.0;
  ClockDriver driver{};
  explicit ShutdownClock(Kessaro *a) : altus(a) {
    driver.now = [](void *u) {
      auto *c = static_cast<ShutdownClock *>(u);
      std::lock_guard<std::mutex> g(c->mutex);
      return c->now;
    };
    driver.monotonic = driver.now;
    driver.sleep = [](double seconds, void *u) {
      auto *c = static_cast<ShutdownClock *>(u);
      if (c->altus->status_report_now == 1) c->altus->status_report_now = 0;
      if (c->altus->kill == KESSARO_KILL_REQUESTED) c->altus->kill = KESSARO_KILL_WRITER_ENDED;
      std::lock_guard<std::mutex> g(c->mutex);
      c->now += seconds;
    };
    driver.user = this;
    clock_set_driver(&driver);
  }
  ~ShutdownClock() { clock_set_driver(nullptr); }
  double time() {
    std::lock_guard<std::mutex> g(mutex);
    return now;
  }
};

// A stop while callers are in their openings (waiting for their first words, for the
// monitor-mode answer, in the console's pauses): every wait and pause of an opening ends at
// the halt, so the shutdown takes moments of clock time, not the openings' own limits.
// Time is driven: a wait on a connection that did not end at the halt would hold the stop
// until the test moves time on.
TEST(AltusShutdown, EndsPromptlyWithOpeningsUnderWay) {
  TempDir dir;
  Program p;
  ShutdownClock clock(p.altus);
  p.altus->statefile_name = strdup(dir.file("state").c_str());
  ServerLink s(p, 3600);
  Strangers::Options o;
  o.port = s.srv->port;
  o.count = 12;
  o.kinds = {Strangers::SILENT, Strangers::EVENT, Strangers::EVENT};
  o.reconnect = true;  // until the server listens
  Strangers strangers(o);
  std::vector<std::string> seen;
  auto count = [&](const std::string &what) {
    for (const auto &l : p.lines()) seen.push_back(l);
    return std::count_if(seen.begin(), seen.end(),
                         [&](const std::string &l) { return l.find(what) != std::string::npos; });
  };
  ASSERT_TRUE(wait_until([&] { return count("Altus CTRL: initiate monitormode") >= 8; }))
      << testing::PrintToString(seen);
  ASSERT_EQ(s.kept(), 12);
  const double start = clock.time();
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    kessaro_stop(p.altus, 0);
    stopped = true;
  });
  const bool ended = wait_until([&] { return stopped.load(); }, 60);
  // A wait that did not end at the halt: time moves on until the stop is over.
  while (!stopped) clock_sleep(1);
  stop.join();
  EXPECT_TRUE(ended) << "an opening's wait outlasted the halt";
  EXPECT_LT(clock.time() - start, 10.0) << "clock time of the stop";
  // The stop joins every link left: the server and each caller kept then (callers whose
  // openings ended before it were joined by the server link's own reaping).
  count("");
  const auto stop_began = std::find_if(seen.begin(), seen.end(), [](const std::string &l) {
    return l.find("kessaro_stop: waiting for modem threads to exit") != std::string::npos;
  });
  ASSERT_NE(stop_began, seen.end()) << testing::PrintToString(seen);
  const auto joined = std::count_if(stop_began, seen.end(), [](const std::string &l) {
    return l.find("Modem thread finished.") != std::string::npos;
  });
  EXPECT_EQ(joined, cntarr(p.altus->modems_array)) << testing::PrintToString(seen);
  // The stop joined the links; the test frees the connections' copies.
  s.srv->run_thread = pthread_t();
  Tbl *links = valsarr(p.altus->modems_array);
  for (long i = 0; i < maxtbl(links); i++) {
    auto *m = static_cast<Modem *>(gettbl(links, i));
    if (m == s.srv) continue;
    altuscom_caller_gone(m);
    delarr(p.altus->modems_array, m->name);
    altuscom_modem_free(m);
  }
  freetbl(links, nullptr);
}

// Out of descriptors, every accept fails at once while the caller stays in the listen
// backlog: the server link pauses a second after each failure instead of spinning, and
// takes the caller once a descriptor is free. Time moves only by the pauses, so the
// failures logged by any moment are at most one more than the seconds passed, whatever the
// machine's pace.
TEST(AltusTcpServer, AFailedAcceptPausesInsteadOfSpinning) {
  Program p;
  ShutdownClock clock(p.altus);
  elog_flood_open_all(1);  // the line of every failure
  ServerLink s(p, 3600);
  std::vector<std::string> seen;
  auto count = [&](const std::string &what) {
    for (const auto &l : p.lines()) seen.push_back(l);
    return std::count_if(seen.begin(), seen.end(),
                         [&](const std::string &l) { return l.find(what) != std::string::npos; });
  };
  ASSERT_TRUE(wait_until([&] { return count("listening for connection on") > 0; }));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // No descriptor left below the limit: it is the lowest free one.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit none = old;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const double start = clock.time();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(s.srv->port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
  long failures = 0;
  double passed = 0;
  const bool failing = connected && wait_until([&] {
                         failures = count("altuscom_run_tcpserver: serialbuf_connect(tcps:");
                         passed = clock.time() - start;  // read after the lines
                         return failures >= 5;
                       });
  setrlimit(RLIMIT_NOFILE, &old);
  elog_flood_open_all(0);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(failing) << failures << " failed accepts";
  EXPECT_LE(failures, passed + 1.5)
      << failures << " failed accepts in " << passed << " s of clock time";
  EXPECT_TRUE(wait_until([&] { return s.kept() == 1; })) << "the caller is taken";
  close(fd);
  EXPECT_TRUE(s.reaped());
}

// A write thread that does not end keeps its buffers: the shutdown does not flush them
// under it (their packets stay pending in the state file it wrote).
TEST(AltusShutdown, WaitsForSilentStatusAndWriteThreadsAndLeavesABusyWritersBuffers) {
  AltusDrivenClock clock;
  TempDir dir;
  Program p;
  p.altus->statefile_name = strdup(dir.file("state").c_str());
  double start = clock_now();
  ElogCapture cap;
  kessaro_stop(p.altus, 0);
  double waited = clock_now() - start;
  // 11 s for the status report, 0.1 s, then 100 s for the write thread.
  EXPECT_NEAR(waited, 11.0 + 0.1 + 100.0, 0.5);
  EXPECT_EQ(kessaro_halt.load(), 1);
  std::vector<std::string> lines = p.lines();
  EXPECT_TRUE(contains(lines, "kessaro_stop: modem threads finished"));
  EXPECT_FALSE(contains(lines, "kessaro_stop: Write thread done."));
  EXPECT_TRUE(cap.contains("kessaro_stop: Data write thread exited.")) << cap.text();
  EXPECT_FALSE(cap.contains("kessaro_stop: Flushing output buffers.")) << cap.text();
  EXPECT_TRUE(cap.contains("kessaro_stop: the write thread did not end: output buffers left"))
      << cap.text();
  EXPECT_EQ(access(dir.file("state").c_str(), F_OK), 0);  // state file written anyway
}

// Waits (at most 20 s) until `done` holds.
template <class F>
bool within_a_while(F done) {
  for (int i = 0; i < 2000; i++) {
    if (done()) return true;
    clock_sleep(0.01);
  }
  return done();
}

// A scheduling thread with nothing to do waits for changes instead of looking every
// 0.1 s: each change that concerns it must still be taken up (here, without a signal
// it would wait for ever), and the halt must end it.
TEST(AltusScheduling, AnIdleDataloggerThreadTakesUpEachChange) {
  Program p;
  AltusDatalogger *dl = altusdatalogger_new();
  dl->target_name = strdup("dlA");
  dl->dialout = 1;
  dl->auto_stream = 1;
  dl->auto_getevents = 1;
  dl->dialout_if_getevents_incomplete = 1;
  dl->dialout_modems = newtbl(0);
  Modem *link = modem_new();
  link->name = strdup("out1");
  link->dialout = 1;
  pushtbl(dl->dialout_modems, link);
  setarr(p.altus->modems_array, link->name, link);
  ASSERT_EQ(altuscom_new_datalogger(p.altus, dl), 0);
  auto queued = [dl] { return altuscom_test_queued(dl); };
  // The first pass posts the stream start, and the queued request wakes the free link.
  ASSERT_TRUE(within_a_while([&] { return link->interrupt == 1; }))
      << testing::PrintToString(queued());
  EXPECT_EQ(queued(), std::vector<std::string>{"strstart"});

  const struct {
    const char *why;
    void (*change)(AltusDatalogger *);
    const char *posted;  // the internal request the change makes, or none
  } cases[] = {
      {"a stream gone idle", [](AltusDatalogger *d) { d->stream_status = STRSTATUS_IDLE; },
       "strstart"},
      {"an alarm", [](AltusDatalogger *d) { d->alarm = 1; }, "getevents"},
      {"a request",
       [](AltusDatalogger *d) {
         Pf *req = pfnew(PFARR);
         pfput_string(req, "command", "status");
         post_command_queue(d, req, 0);
         pffree(req);
       },
       nullptr},
      // Nothing signals the end of the pause: the thread wakes for it.
      {"the end of the pause of files waiting for their saving",
       [](AltusDatalogger *d) {
         d->save_wait = 1;
         d->saving_files = 1;
         d->save_retry_at = clock_monotonic() + 0.5;
         d->getevents_status = GETEVENTS_INCOMPLETE;
       },
       "getevents"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    clear_command_queue(dl, 1, 1);
    // Idle once it has seen the queue empty: the stream marked posted, no download due.
    clock_sleep(0.3);
    link->interrupt = 0;
    clock_sleep(0.3);
    ASSERT_EQ(link->interrupt, 0);
    c.change(dl);
    ASSERT_TRUE(within_a_while([&] { return link->interrupt == 1; }))
        << testing::PrintToString(queued());
    if (c.posted != nullptr) {
      EXPECT_EQ(queued(), std::vector<std::string>{c.posted});
    }
    dl->alarm = 0;  // the download done
    dl->getevents_status = GETEVENTS_IDLE;
  }
  clear_command_queue(dl, 1, 1);
  kessaro_halt = 1;
  pthread_join(dl->run_thread, nullptr);
  delarr(p.altus->modems_array, link->name);
  modem_free(link);
  altusdatalogger_free(dl);
}

}  // namespace
