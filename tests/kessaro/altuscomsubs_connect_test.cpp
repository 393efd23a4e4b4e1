// Opening and ending datalogger connections against the simulated datalogger (reached
// over a loopback TCP connection, starting in block mode), and the datalogger clock
// hand-off through a private shared-memory segment.
#include "altuscomsubs_connect.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "altuscom_link_fixture.h"
#include "altuscomthread.h"
#include "bytestream/fixtures.h"
#include "support/dlclock.h"

using altussim::Sim;

namespace {

// Linear search; used on the list of command codes the simulator received, where only presence
// matters and not order or count.
bool has(const std::vector<int> &v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// A link connected to a simulated datalogger of the given identity.
struct Connected : LinkProgram {
  // The simulated datalogger; it answers on its own thread between start() in the constructor and
  // stop() in the destructor.
  Sim sim;
  // Points into the LinkProgram's links; the fixture does not own it.
  Modem *modem = nullptr;
  // Owns the TCP client buffer; the modem borrows it through buf_handle for as long as the fixture
  // lives.
  bsfix::Record buf;

  // The defaults make a datalogger that matches the K2/1234 entries most tests register, so only
  // tests that need a mismatch pass other values.
  explicit Connected(const std::string &model = "K2", int serial = 1234) {
    // The identity must be set before the simulator starts, so its first status report already
    // carries this model and serial.
    sim_identity(sim, model, serial);
    int port = sim.listen_tcp();
    sim.start();
    // Registers a link named "tty1"; the log lines the tests look for are prefixed "opendl: tty1:"
    // because of this name.
    modem = link("tty1", 2);
    // The device text points the link at the loopback address with time-outs of 100 of the fast
    // clock's seconds, matching the 100000 ms passed to the buffer below.
    kessaro_copytext(modem->devname, "ip=127.0.0.1:to=100.0:toctrl=100.0");
    // Answers wait 100 s of the fast clock, 1 s of real time: the simulator's thread answers
    // within them however busy the machine.
    buf.reset(serialbuf_create_tcpclient("127.0.0.1", port, 8192, 100000, 100000, 2, idle_callback,
                                         modem, log_callback, modem, nullptr, datarate_callback,
                                         modem));
    // The connection is made once here, so each test starts with an open socket and the datalogger
    // still in the state the simulator starts in.
    EXPECT_EQ(serialbuf_connect(buf.get(), 0, nullptr), 0);
    // opendl reaches the socket through the modem, so the buffer must be attached before any
    // dial-out or dial-in.
    modem->buf_handle = buf.get();
  }
  ~Connected() {
    // The modem is detached before the buffer is freed, so nothing reached through the modem names
    // a freed buffer.
    modem->buf_handle = nullptr;
    buf.reset();
    // The simulator is stopped last, after its client socket has gone.
    sim.stop();
  }
  // A dial-out as the link thread makes it: both connection locks held.
  int dialout(AltusDatalogger *dl) {
    // opendl expects the caller to hold both locks and releases them itself; the two EXPECT_FALSE
    // checks below confirm that.
    lock_datalogger_connection(dl, "test", 0);
    lock_modem_connection(modem, "test", 0);
    // Set before the call because opendl works from the modem's connected datalogger as well as
    // from the pointer it is given.
    modem->connected_dl = dl;
    AltusDatalogger *d = dl;
    // The second argument 2 selects a dial-out; dialin below passes 1 for the same slot.
    int rc = opendl(modem, 2, nullptr, &d, 0, 0, 0);
    EXPECT_FALSE(datalogger_connection_held(dl));
    EXPECT_FALSE(modem_connection_held(modem));
    return rc;
  }
  // A dial-in whose banner named `dl` (none: not known yet).
  int dialin(AltusDatalogger *dl, char *tag, AltusDatalogger **found) {
    // A dial-in takes only the datalogger's lock and only when the datalogger is already known;
    // when it is null, opendl must find and claim one itself.
    if (dl != nullptr) lock_datalogger_connection(dl, "test", 0);
    modem->connected_dl = dl;
    *found = dl;
    // tag receives the datalogger's serial text (e.g. "E1234") and found receives the datalogger
    // that was matched; both stay unchanged on a refusal.
    int rc = opendl(modem, 1, tag, found, 0, 0, 0);
    if (dl != nullptr) {
      // Checked only for a known datalogger, since there is no lock to check when none was passed
      // in.
      EXPECT_FALSE(datalogger_connection_held(dl));
    }
    // The modem lock was never taken in a dial-in, so it must still be free afterwards.
    EXPECT_FALSE(modem_connection_held(modem));
    return rc;
  }
};

// The configured "K1" model and zero serial are overridden by any_model and any_serial, so the
// identity reported by the simulator (Etna, 777) is copied into the datalogger.
TEST(AltusOpendl, DialoutAnyModelAnySerialStoresTheReportAndClosesWithTheErrorRate) {
  Connected c("Etna", 777);
  AltusDatalogger *dl = c.datalogger("dlA", "K1", "", 0);
  dl->any_model = 1;
  dl->any_serial = 1;
  ASSERT_EQ(c.dialout(dl), 0);
  EXPECT_STREQ(dl->model, "Etna");
  EXPECT_STREQ(dl->verparams.model, "Etna");
  EXPECT_EQ(dl->serial, 777);
  EXPECT_EQ(dl->com_mode, 4);
  EXPECT_EQ(dl->lcom, 4);
  EXPECT_EQ(dl->connected_modem, c.modem);
  EXPECT_EQ(c.modem->connected_dl, dl);
  EXPECT_EQ(c.buf->userdata3, dl);
  EXPECT_GT(dl->open_time, 0);
  EXPECT_GT(dl->last_params_time, 0);
  EXPECT_EQ(dl->status.serialNumber, 777);
  // Command 28 is the one the password test expects to see, so its absence shows that an empty
  // password skips the password step.
  EXPECT_FALSE(has(sim_commands(c.sim), 28)) << "an empty password sends nothing";

  // The close derives the error rate from the buffer's counters: 5 errors over 200 packets gives
  // 5/200 = 0.025.
  c.buf->errors = 5;
  c.buf->packets = 200;
  // The close undoes every link made by opendl: both modem pointers, the modem's datalogger, the
  // buffer's userdata3, com_mode and open_time. It also stamps the close and end times.
  EXPECT_EQ(closedl(dl), 0);
  EXPECT_DOUBLE_EQ(dl->stat.lastcom_error_rate, 0.025);
  EXPECT_EQ(dl->connected_modem, nullptr);
  EXPECT_EQ(dl->connected_modem_status, nullptr);
  EXPECT_EQ(c.modem->connected_dl, nullptr);
  EXPECT_EQ(c.buf->userdata3, nullptr);
  EXPECT_EQ(dl->com_mode, 0);
  EXPECT_EQ(dl->open_time, 0);
  EXPECT_GT(dl->close_time, 0);
  EXPECT_GT(dl->last_connection_ended_time, 0);
}

// Without a status thread to make the reports the opening still ends: each of its two waits
// gives up after 11 s.
TEST(AltusOpendl, WaitsForTheStatusReportAreBounded) {
  // With the defaults, the simulator and the datalogger entry agree on K2/1234, so only the
  // missing reports can slow the opening.
  Connected c;
  AltusDatalogger *dl = c.datalogger("dlA", "K1234", "K2", 1234);
  c.silent = true;
  // Each sleep of 0.1 s counted here is one step of a wait: 11 s per wait is 110 steps, and two
  // waits need at least 220.
  ClockWatch watch(0.01, 100);  // the connection's time-outs: 1 s of real time
  EXPECT_EQ(c.dialout(dl), 0);
  EXPECT_GE(watch.sleeps(0.1), 2 * 110);
  // Reaching com_mode 4 shows the opening still succeeded after both waits gave up.
  EXPECT_EQ(dl->com_mode, 4);
  closedl(dl);
}

TEST(AltusOpendl, DialoutRefusesAnotherModelOrSerial) {
  // Each case changes one of model or serial against an Etna/1234 simulator and gives the log line
  // expected for that mismatch.
  struct Case {
    const char *model;
    int serial;
    const char *line;
  } cases[] = {
      {"K2", 1234,
       "opendl: tty1: Datalogger model 'Etna' does not match 'K2' in kessaro.pf file for dlname "
       "dlA."},
      {"Etna", 99, "opendl: tty1: Datalogger serial no. 1234 does not match 99 in kessaro.pf file"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.model);
    Connected c("Etna", 1234);
    AltusDatalogger *dl = c.datalogger("dlA", "E1234", k.model, k.serial);
    ElogCapture log;
    // A mismatch fails the dial-out with -1, but closedl must still end the half-open connection,
    // which the next three checks confirm.
    EXPECT_EQ(c.dialout(dl), -1);
    EXPECT_TRUE(log.contains(k.line)) << log.text();
    EXPECT_EQ(closedl(dl), 0);
    EXPECT_EQ(dl->com_mode, 0);
    EXPECT_EQ(dl->connected_modem, nullptr);
  }
}

TEST(AltusOpendl, DialoutNotAllowedOrHaltedLeavesTheLocks) {
  Connected c;
  AltusDatalogger *dl = c.datalogger("dlA", "K1234", "K2", 1234);
  // With dial-out disallowed, opendl refuses before it touches the link, and the datalogger lock
  // stays with the caller.
  dl->dialout = 0;
  lock_datalogger_connection(dl, "test", 0);
  AltusDatalogger *d = dl;
  EXPECT_EQ(opendl(c.modem, 2, nullptr, &d, 0, 0, 0), -1);
  EXPECT_TRUE(datalogger_connection_held(dl));
  EXPECT_EQ(dl->connected_modem_status, nullptr);
  dl->dialout = 1;
  // The halt flag makes opendl return 4 instead of -1, again before any command goes to the
  // simulator, as the empty command list shows.
  kessaro_halt = 1;
  EXPECT_EQ(opendl(c.modem, 2, nullptr, &d, 0, 0, 0), 4);
  kessaro_halt = 0;
  EXPECT_TRUE(datalogger_connection_held(dl));
  EXPECT_EQ(dl->connected_modem, nullptr);
  EXPECT_EQ(dl->com_mode, 0);
  EXPECT_TRUE(sim_commands(c.sim).empty());
  // The lock is released by hand because neither early return released it.
  unlock_datalogger_connection(dl, "test");
  AltusDatalogger *none = nullptr;
  // A null datalogger pointer on a dial-out is refused with -1.
  EXPECT_EQ(opendl(c.modem, 2, nullptr, &none, 0, 0, 0), -1);
}

TEST(AltusOpendl, PendingRebootIsConsumed) {
  Connected c;
  // The simulator is made to restart one second after it is asked to; opendl then sees the
  // restarted datalogger as no connection, so the return code is nonzero.
  c.sim.set_restart_seconds(1);
  AltusDatalogger *dl = c.datalogger("dlA", "K1234", "K2", 1234);
  dl->reboot = 1;
  int rc = c.dialout(dl);
  EXPECT_NE(rc, 0) << "a restarted datalogger is no connection";
  EXPECT_EQ(c.sim.restarts(), 1);
  // The reboot request is cleared whatever the outcome, so the next opening does not reboot the
  // datalogger again.
  EXPECT_EQ(dl->reboot, 0);
  closedl(dl);
}

TEST(AltusOpendl, PasswordSentAndRefused) {
  {
    Connected c;
    AltusDatalogger *dl = c.datalogger("dlA", "K1234", "K2", 1234);
    kessaro_copytext(dl->password, "secret");
    ElogCapture log;
    EXPECT_EQ(c.dialout(dl), 0);
    EXPECT_TRUE(has(sim_commands(c.sim), 28));
    EXPECT_TRUE(log.contains("password ok...")) << log.text();
    closedl(dl);
  }
  {
    Connected c;
    // The script replaces the simulator's answer to command 28 with a refusal.
    altussim::Script refuse{128, {{28, 0, 'n', 'o', 0}}, {}};
    c.sim.set_script(28, refuse);
    AltusDatalogger *dl = c.datalogger("dlA", "K1234", "K2", 1234);
    kessaro_copytext(dl->password, "wrong");
    ElogCapture log;
    EXPECT_EQ(c.dialout(dl), -1);
    EXPECT_TRUE(log.contains("opendl: tty1: get_block(password) error on")) << log.text();
    EXPECT_TRUE(log.contains("password not ok...")) << log.text();
    // A refused password leaves the link attached, so the caller's closedl is what detaches it.
    EXPECT_EQ(dl->connected_modem, c.modem) << "the connection stays for the caller to end";
    EXPECT_FALSE(has(sim_commands(c.sim), 1)) << "no parameters after a refused password";
    closedl(dl);
    EXPECT_EQ(dl->connected_modem, nullptr);
  }
}

TEST(AltusOpendl, DialinIdentifiesClaimsOrRefuses) {
  {
    SCOPED_TRACE("the banner's datalogger, dial-in allowed");
    Connected c("Etna", 1234);
    AltusDatalogger *dl = c.datalogger("dlE", "E1234", "Etna", 1234);
    // Starts empty so that the refusal case can check that a refused dial-in writes nothing into
    // it.
    char tag[32] = "";
    AltusDatalogger *found = nullptr;
    EXPECT_EQ(c.dialin(dl, tag, &found), 0);
    EXPECT_STREQ(tag, "E1234");
    EXPECT_EQ(found, dl);
    EXPECT_STREQ(dl->verparams.model, "Etna");
    closedl(dl);
  }
  {
    SCOPED_TRACE("dial-in off: refused after block mode, pointers cleared");
    Connected c("Etna", 1234);
    AltusDatalogger *dl = c.datalogger("dlE", "E1234", "Etna", 1234);
    // With dial-in off, the refusal comes only after block mode; the simulator having received
    // command 3 is taken as the sign of that. Every pointer opendl set is then cleared again.
    dl->dialin = 0;
    char tag[32] = "";
    AltusDatalogger *found = nullptr;
    ElogCapture log;
    EXPECT_EQ(c.dialin(dl, tag, &found), -1);
    EXPECT_TRUE(
        log.contains("opendl: tty1: No dialin allowed for datalogger serial number 'E1234'."))
        << log.text();
    EXPECT_TRUE(has(sim_commands(c.sim), 3)) << "refused after block mode";
    EXPECT_EQ(c.modem->connected_dl, nullptr);
    EXPECT_EQ(c.buf->userdata3, nullptr);
    EXPECT_EQ(dl->connected_modem, nullptr);
    EXPECT_EQ(dl->connected_modem_status, nullptr);
    EXPECT_EQ(dl->com_mode, 0);
    EXPECT_STREQ(tag, "");
  }
  {
    SCOPED_TRACE("unknown before block mode: identified from the status and claimed");
    Connected c("Etna", 1234);
    AltusDatalogger *dl = c.datalogger("dlE", "E1234", "Etna", 1234);
    char tag[32] = "";
    AltusDatalogger *found = nullptr;
    // With no datalogger named by the banner, opendl matches the serial in the status report to
    // the registered entry. It then claims that entry, locking and unlocking it itself.
    EXPECT_EQ(c.dialin(nullptr, tag, &found), 0);
    EXPECT_EQ(found, dl);
    EXPECT_EQ(dl->connected_modem, c.modem);
    EXPECT_EQ(dl->com_mode, 4);
    EXPECT_FALSE(datalogger_connection_held(dl));
    closedl(dl);
  }
  {
    SCOPED_TRACE("unknown before block mode, and connected on another link");
    Connected c("Etna", 1234);
    AltusDatalogger *dl = c.datalogger("dlE", "E1234", "Etna", 1234);
    Modem *other = c.link("tcp2", 2);
    // The entry already names another link, so the claim is refused and that link keeps it, while
    // this modem is left with no datalogger.
    dl->connected_modem = other;
    char tag[32] = "";
    AltusDatalogger *found = nullptr;
    ElogCapture log;
    EXPECT_EQ(c.dialin(nullptr, tag, &found), -1);
    EXPECT_TRUE(log.contains("Datalogger 'dlE' already connected")) << log.text();
    EXPECT_EQ(dl->connected_modem, other);
    EXPECT_EQ(c.modem->connected_dl, nullptr);
  }
  {
    SCOPED_TRACE("a serial number nobody has");
    // The simulator reports serial 4321 while the only entry has 1234, so no entry matches and the
    // dial-in fails.
    Connected c("Etna", 4321);
    c.datalogger("dlE", "E1234", "Etna", 1234);
    char tag[32] = "";
    AltusDatalogger *found = nullptr;
    ElogCapture log;
    EXPECT_EQ(c.dialin(nullptr, tag, &found), -1);
    EXPECT_TRUE(log.contains("opendl: tty1: Unregnized datalogger serial number 'E4321'."))
        << log.text();
  }
}

// A clock that stands still but for the pauses, each of which first runs the test's hook.
// Its time is under a lock (32-bit ARM has no lock-free 8-byte atomics).
struct HookedClock {
  std::mutex mutex;
  // Starts at 1000 s; the close test measures how long the close waited from this base.
  double time = 1000.0;
  std::function<void()> on_pause;
  double t() {
    std::lock_guard<std::mutex> g(mutex);
    return time;
  }
  // Both time readers return the same frozen value, so only the pause callback moves time.
  ClockDriver driver{[](void *u) { return static_cast<HookedClock *>(u)->t(); },
                     [](void *u) { return static_cast<HookedClock *>(u)->t(); },
                     [](double s, void *u) {
                       auto *c = static_cast<HookedClock *>(u);
                       // The hook runs before the mutex is taken, so a hook that blocks on another
                       // thread does not stop clock readers on that thread.
                       if (c->on_pause) c->on_pause();
                       std::lock_guard<std::mutex> g(c->mutex);
                       c->time += s;
                     },
                     this};
  // Installing the driver in the constructor and removing it in the destructor limits the fake
  // clock to one scope.
  HookedClock() { clock_set_driver(&driver); }
  ~HookedClock() { clock_set_driver(nullptr); }
};

// A close on the link's own thread while another thread holds the datalogger's connection
// lock, whether that one lets go while the close tries it or keeps it throughout, leaves
// the datalogger disconnected, so that it never names a link that has closed (a
// TCP-server connection's link is freed next). A datalogger that names a link another
// thread runs (that link took it) stays that link's.
TEST(AltusClosedl, ACloseWhileAnotherThreadHoldsTheDataloggerLeavesItDisconnected) {
  // kLetsGo releases the lock during the close's first pause; kKeepsIt holds it until the close
  // has returned.
  enum Holder { kLetsGo, kKeepsIt };
  const struct {
    const char *name;
    Holder holder;
    bool own_link;  // the closing thread runs the link the datalogger names
    bool disconnected;
    bool complaint;  // "datalogger lock busy"
  } cases[] = {
      {"the holder lets go while the close tries the lock", kLetsGo, true, true, false},
      {"the holder keeps the datalogger's lock", kKeepsIt, true, true, true},
      {"the datalogger names a link another thread runs", kKeepsIt, false, false, false},
  };
  const struct {
    const char *name;
    int (*close)(AltusDatalogger *);
  } closes[] = {{"closedl", closedl}, {"closedlnc", closedlnc}};
  // Every holder case runs against both closedl and closedlnc, six runs in all, each with its own
  // fresh program and link.
  for (const auto &c : cases) {
    for (const auto &cl : closes) {
      SCOPED_TRACE(std::string(c.name) + ", " + cl.name);
      LinkProgram p;
      AltusDatalogger *dl = p.datalogger("dlA", "K1", "K2", 1);
      // The link's name marks it as a TCP-server connection, the kind whose link is freed after
      // the close.
      Modem *m = p.link("tcpsrv_V001", 3);
      dl->connected_modem = m;
      dl->connected_modem_status = m;
      dl->com_mode = ALTUS_COM_BLOCKMODE;
      dl->open_time = 5;
      m->connected_dl = dl;
      // Without this, run_thread names no thread that is running here, so the closing thread is
      // not the link's runner and must leave the datalogger attached.
      if (c.own_link) m->run_thread = pthread_self();
      std::mutex mutex;
      std::condition_variable cond;
      // The phases rise in order and are only compared with >=, so a late reach() still sees a
      // phase that has already passed.
      int phase = 0;  // 1 holding, 2 asked to let go, 3 let go; under mutex
      auto set_phase = [&](int to) {
        std::lock_guard<std::mutex> g(mutex);
        phase = to;
        cond.notify_all();
      };
      // Waits (bounded, real time) for the phase; false when it never came.
      auto reach = [&](int want) {
        std::unique_lock<std::mutex> g(mutex);
        // The 60 s real-time bound turns a hang into a failed expectation instead of a stuck test.
        return cond.wait_for(g, std::chrono::seconds(60), [&] { return phase >= want; });
      };
      std::thread holder([&] {
        lock_datalogger_connection(dl, "holder", 0);
        set_phase(1);
        // In kKeepsIt the holder leaves this wait only after the main thread's set_phase(2)
        // following the close.
        reach(2);
        unlock_datalogger_connection(dl, "holder");
        set_phase(3);
      });
      // The close must start only once the holder really owns the lock.
      ASSERT_TRUE(reach(1));
      HookedClock clock;
      int pauses = 0;
      clock.on_pause = [&] {
        // Only the first pause acts; waiting here for phase 3 makes the close's next try find the
        // lock free.
        if (pauses++ == 0 && c.holder == kLetsGo) {
          set_phase(2);
          EXPECT_TRUE(reach(3)) << "the holder did not let go";
        }
      };
      ElogCapture log;
      EXPECT_EQ(cl.close(dl), 0);
      // Frees a holder that kept the lock, so the join below cannot hang.
      set_phase(2);
      holder.join();
      EXPECT_GT(pauses, 0) << "the close tried the lock again";
      EXPECT_EQ(log.contains("datalogger lock busy"), c.complaint) << log.text();
      if (c.disconnected) {
        EXPECT_EQ(dl->connected_modem, nullptr);
        EXPECT_EQ(dl->connected_modem_status, nullptr);
        EXPECT_EQ(m->connected_dl, nullptr);
        EXPECT_EQ(dl->com_mode, 0);
        EXPECT_EQ(dl->open_time, 0);
        EXPECT_GT(dl->last_connection_ended_time, 0);
        if (c.holder == kKeepsIt) {
          // The fake clock moves only through the close's pauses, so at most 2.5 s after 1000
          // shows the close gave up within its bound.
          EXPECT_LE(clock.t() - 1000.0, 2.5) << "the close waited for the lock within its bound";
        }
      } else {
        EXPECT_EQ(dl->connected_modem, m);
        EXPECT_EQ(m->connected_dl, dl);
        EXPECT_EQ(dl->com_mode, 4);
        EXPECT_EQ(dl->open_time, 5);
      }
      EXPECT_FALSE(datalogger_connection_held(dl));
      EXPECT_FALSE(modem_connection_held(m));
    }
  }
}

// The lock free: closedlnc ends the connection without the statistics; without a
// connection only the code is ended.
TEST(AltusClosedl, ClosesWithoutAConnectionOrWithoutCallMode) {
  LinkProgram p;
  AltusDatalogger *dl = p.datalogger("dlA", "K1", "K2", 1);
  Modem *m = p.link("tty1", 1);
  dl->connected_modem = m;
  dl->connected_modem_status = m;
  dl->com_mode = ALTUS_COM_BLOCKMODE;
  dl->open_time = 5;
  m->connected_dl = dl;
  // Starts with the lock free; closedlnc still clears every connection pointer and field, and
  // close_time equals the end time.
  EXPECT_EQ(closedlnc(dl), 0);
  EXPECT_EQ(dl->connected_modem, nullptr);
  EXPECT_EQ(dl->connected_modem_status, nullptr);
  EXPECT_EQ(m->connected_dl, nullptr);
  EXPECT_EQ(dl->com_mode, 0);
  EXPECT_EQ(dl->open_time, 0);
  EXPECT_GT(dl->close_time, 0);
  EXPECT_DOUBLE_EQ(dl->close_time, dl->last_connection_ended_time);
  // The datalogger now names no modem, so closedl only resets com_mode.
  dl->com_mode = ALTUS_COM_BLOCKMODE;
  EXPECT_EQ(closedl(dl), 0) << "no connection: only the code";
  EXPECT_EQ(dl->com_mode, 0);
  // A null datalogger is accepted and returns 0.
  EXPECT_EQ(closedl(nullptr), 0);
}

TEST(AltusDlclock, OnlySynchronisedClocksFromTheCutOffOn) {
  // A private key base gives this test its own shared-memory segment; the old base is restored at
  // the end.
  long old_base = dlclock_set_key_base(IPC_PRIVATE);
  _init_Dlclock(0);
  int shmid = -1;
  // shm points at the segment that altuscom_set_dlclock writes; its count rises by one for each
  // clock it publishes.
  Dlclock *shm = dlclock_attached(&shmid);
  ASSERT_NE(shm, nullptr);
  AltusDatalogger *dl = altusdatalogger_new();
  dl->target_name = strdup("dlA");
  const uint32_t cutoff = 1053105833u - 315532800u;  // Altus seconds of the cut-off
  struct Case {
    int dlclock;
    int source;
    uint32_t time;
    bool published;
  } cases[] = {
      {1, 3, cutoff, true},       {1, 3, cutoff - 1, false},  {1, 2, cutoff + 10, true},
      {1, 1, cutoff + 10, false}, {0, 3, cutoff + 10, false},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(testing::Message() << k.dlclock << " " << k.source << " " << k.time);
    dl->dlclock = k.dlclock;
    AltusBlockStatus st{};
    st.clockSource = (uint8_t)k.source;
    st.systemTime = k.time;
    int before = shm->count;
    EXPECT_EQ(altuscom_set_dlclock(dl, &st), 0);
    EXPECT_EQ(shm->count - before, k.published ? 1 : 0);
    if (k.published) {
      EXPECT_EQ(shm->clockTimeStampSec, (int32_t)(k.time + 315532800u));
    }
  }
  // Frees the datalogger along with its target_name, then detaches from the segment before the key
  // base is put back.
  altusdatalogger_free(dl);
  dlclock_detach();
  dlclock_set_key_base(old_base);
}

}  // namespace
