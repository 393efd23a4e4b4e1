// Link threads running: a TCP-server link accepting loopback clients, reaped by the main
// loop; the orderly shutdown with a status and a write thread that never answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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
#include "testkit/testkit.h"

namespace {

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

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

struct Program {
  Kessaro *altus = kessaro_new();
  Program() {
    altus->targetname = strdup("kes");
    altus->mtfifo_write = pmtfifo_create(0, 0, 0);
    kessaro_install(altus);
    kessaro_halt = 0;
  }
  ~Program() {
    lines();
    pmtfifo_destroy(altus->mtfifo_write, nullptr);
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
  // Reaps the ended connections until the server link alone is left, with no caller
  // waiting (a connection accepted last enters the list on its own thread).
  bool reaped() {
    return wait_until([&] {
      kessaro_reap_links(p.altus);
      std::lock_guard<KessaroMutex> g(p.altus->modems_mutex);
      return cntarr(p.altus->modems_array) == 1 && srv->callers_waiting == 0;
    });
  }
  ~ServerLink() {
    kessaro_halt = 1;
    pthread_join(srv->run_thread, nullptr);
    delarr(p.altus->modems_array, "srv");
    altuscom_modem_free(srv);
  }
};

// The log lines that say the server link's bound of waiting callers is full.
int full_lines(const std::vector<std::string> &lines, int port) {
  int n = 0;
  for (const auto &l : lines) {
    n += l.find("callers on tcps:pt=" + std::to_string(port)) != std::string::npos &&
         l.find("further callers wait") != std::string::npos;
  }
  return n;
}

// Callers that connect and say nothing hold a thread each until they identify: the server
// link keeps a bounded number of them. A caller beyond them is not turned away but waits
// in the listen backlog, costing no thread, until a kept caller leaves; a full bound is
// logged once a minute at most. Once they all leave their threads are gone.
TEST(AltusTcpServer, CallersBeyondTheBoundWaitInTheBacklogUntilAPlaceFrees) {
  Program p;
  ServerLink s(p, 3600);
  const int bound = ALTUSCOM_CALLERS_WAITING_MIN;  // no datalogger may call in
  std::vector<int> kept;
  for (int i = 0; i < bound; i++) {
    kept.push_back(connect_client(s.srv->port));
    ASSERT_GE(kept.back(), 0);
  }
  ASSERT_TRUE(wait_until([&] { return s.srv->callers_waiting == bound; }))
      << s.srv->callers_waiting;
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_until([&] {
    for (const auto &l : p.lines()) seen.push_back(l);
    return full_lines(seen, s.srv->port) > 0;
  }));
  const double first_line = clock_monotonic();
  // Every kept caller has its thread by now: the server started it before it found the
  // bound full. A count taken before the link could include a thread of an earlier test
  // that was joined but had not yet left the kernel.
  const int threads_waiting = thread_count();
  std::vector<int> held;
  for (int i = 0; i < 3; i++) {
    held.push_back(connect_client(s.srv->port));
    ASSERT_GE(held.back(), 0);
  }
  // A kept caller leaves: its place goes to the first caller held back, once its thread
  // has been joined.
  close(kept.front());
  kept.erase(kept.begin());
  // The connection's thread names it by the number of its caller (srv_V017 the 17th).
  auto started = [&](int caller) {
    char name[32];
    snprintf(name, sizeof name, "thread started for srv_V%03d", caller);
    for (const auto &l : p.lines()) seen.push_back(l);
    return contains(seen, name);
  };
  ASSERT_TRUE(wait_until([&] {
    kessaro_reap_links(p.altus);
    return started(bound + 1);
  }));
  EXPECT_EQ(s.srv->callers_waiting, bound);
  for (int fd : held) EXPECT_TRUE(still_open(fd)) << "a caller held back is not turned away";
  for (int fd : kept) EXPECT_TRUE(still_open(fd));
  EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_waiting; }))
      << thread_count() << " threads, " << threads_waiting << " before callers were held back";
  EXPECT_FALSE(started(bound + 2)) << "the other two still wait";
  // The bound filled again when the held caller was taken: no second line within the
  // minute.
  const int minutes = (int)((clock_monotonic() - first_line) / 60.0);
  EXPECT_GE(full_lines(seen, s.srv->port), 1);
  EXPECT_LE(full_lines(seen, s.srv->port), 1 + minutes) << "one line a minute at most";
  EXPECT_FALSE(contains(seen, "callers refused"));

  // All leave: the callers still held back are taken in turn, and every thread ends.
  for (int fd : kept) close(fd);
  for (int fd : held) close(fd);
  ASSERT_TRUE(wait_until([&] {
    kessaro_reap_links(p.altus);
    return started(bound + 3);
  }));
  EXPECT_TRUE(s.reaped());
  EXPECT_EQ(s.srv->callers_waiting, 0);
  EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_waiting - bound; }))
      << thread_count() << " threads, " << threads_waiting << " while the callers waited";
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
  EXPECT_TRUE(wait_until([&] { return s.srv->callers_waiting == 40; }))
      << s.srv->callers_waiting << " of 40 callers kept";
  for (int fd : callers) close(fd);
  EXPECT_TRUE(s.reaped());
  EXPECT_EQ(s.srv->callers_waiting, 0);
}

// A caller that keeps sending without ever showing its banner is closed once the link's
// time-out has passed since it connected, whatever the limits of the single waits allow.
TEST(AltusTcpServer, ACallerThatDoesNotIdentifyIsClosedAtTheLinksTimeOut) {
  Program p;
  p.altus->connect_listen_string = strdup("RING\r\n");
  p.altus->connect_response_string = strdup("CONNECT\r\n");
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
  EXPECT_EQ(s.srv->callers_waiting, 0);
  free(p.altus->connect_listen_string);
  free(p.altus->connect_response_string);
  p.altus->connect_listen_string = p.altus->connect_response_string = nullptr;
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
// same 14 bytes and nothing more keeps its place among the waiting callers all the while,
// until its opening fails.
TEST(AltusTcpServer, AnEventCallerHasTheWholeOpeningAndKeepsItsPlaceUntilIdentified) {
  ClockScale scale(0.1, 10);  // the link's 10 s time-out: 1 s of real time
  Program p;
  StatusStandIn status(p.altus);
  p.altus->connect_listen_string = strdup("RING\r\n");
  p.altus->connect_response_string = strdup("CONNECT\r\n");
  DialinDataloggers configured(p, 1, 1234);
  AltusDatalogger *dl = configured.dls.front();
  ServerLink s(p, 10);
  int outsider = connect_client(s.srv->port);
  ASSERT_GE(outsider, 0);
  const char event[] = "EVENT DETECTED\r\n";
  ASSERT_EQ(send(outsider, event, sizeof event - 1, MSG_NOSIGNAL), (ssize_t)(sizeof event - 1));
  ASSERT_TRUE(wait_until([&] { return s.srv->callers_waiting == 1; }));
  altussim::Line line([](altussim::Sim &sim) { sim_identity(sim, "K2", 1234); });
  altussim::CallScript script;
  script.event_detected = true;
  ASSERT_EQ(line.call_tcp(s.srv->port, script), 0);

  // The call ends once the datalogger has been identified and served.
  ASSERT_TRUE(wait_until([&] { return line.connections() == 1 && line.finished(); }, 120))
      << testing::PrintToString(p.lines());
  EXPECT_GT(dl->last_params_time, 0);
  EXPECT_EQ(dl->status.serialNumber, 1234);
  EXPECT_EQ(s.srv->callers_waiting, 1) << "the outsider, past the link's time-out, still counts";
  EXPECT_TRUE(closed_by_peer(outsider, 120)) << "the outsider's opening fails";
  close(outsider);
  line.stop();
  EXPECT_TRUE(s.reaped());
  EXPECT_EQ(s.srv->callers_waiting, 0);
  std::vector<std::string> seen = p.lines();
  EXPECT_TRUE(contains(seen, "opendl: BLOCKMODE enabled"));
  EXPECT_FALSE(contains(seen, "serialbuf_get_byte: time limit of the connection reached."))
      << "no opening is cut by the link's time-out";
  free(p.altus->connect_listen_string);
  free(p.altus->connect_response_string);
  p.altus->connect_listen_string = p.altus->connect_response_string = nullptr;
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
