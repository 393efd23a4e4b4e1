// Dial-in and dial-out against the simulated datalogger behind its line: a caller on a
// TCP-server connection or on a pseudo-terminal, a datalogger answering calls on a
// loopback port, and a scripted modem on a pseudo-terminal. The clock runs 100 times
// faster.
#include "altuscom_dial.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "altuscom_link_fixture.h"
#include "altuscomsubs_connect.h"
#include "altuscomsubs_getevents.h"
#include "altuscomsubs_output.h"
#include "altuscomsubs_stream.h"
#include "altuscomthread.h"
#include "altussim_dial.h"
#include "base/clock.h"
#include "base/elog.h"
#include "base/pf.h"
#include "bytestream/fakemodem.h"
#include "bytestream/fixtures.h"
#include "kessaro_cmdresp.h"
#include "ring/orb.h"
#include "ringsvc/cmdthread.h"
#include "ringsvc/dlcmpkt.h"
#include "support/hostid.h"
#include "testkit/testkit.h"

using altussim::CallScript;
using altussim::Drop;
using altussim::Line;
using altussim::Sim;

namespace {

using namespace std::chrono_literals;

// These tests look for and count the lines of calls that come seconds apart (moments, on
// the fast clock), many more a minute than the field sees: every flood gate lets them all
// through, so that no verdict depends on how many of them a minute of the machine's pace
// holds. The gates have tests of their own.
class OpenFloodGates : public ::testing::Environment {
 public:
  void SetUp() override { elog_flood_open_all(1); }
};
[[maybe_unused]] ::testing::Environment *const kOpenFloodGates =
    ::testing::AddGlobalTestEnvironment(new OpenFloodGates);

int count_of(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// Waits (real time, at most 30 s) until the log holds `needle` `times` times.
bool wait_log(const ElogCapture &log, const std::string &needle, int times = 1) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (count_of(log.text(), needle) >= times) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

void queue(AltusDatalogger *dl, const char *command) {
  Pf *req = pfnew(PFARR);
  pfput_string(req, "datalogger_target", dl->target_name);
  pfput_string(req, "command", command);
  post_command_queue(dl, req, 1);
  pffree(req);
}

// The GETSTATUS a call may send beyond those it asks for: the block-mode check waits a
// fixed 5 s for each answer, 50 ms of real time on the fast clock, and asks again after
// each time-out, which it logs; a loaded machine may make it do so.
int check_timeouts(const std::string &log) { return count_of(log, "get_block: timeout on input."); }

int count_cmd(Sim *sim, int code) {
  if (sim == nullptr) return 0;
  auto v = sim_commands(*sim);
  return (int)std::count(v.begin(), v.end(), code);
}

struct DialProgram : LinkProgram {
  DialProgram() {
    free(altus->connect_listen_string);
    free(altus->connect_response_string);
    altus->connect_listen_string = strdup("RING\r\n");
    altus->connect_response_string = strdup("CONNECT\r\n");
  }
  ~DialProgram() {
    free(altus->connect_listen_string);
    free(altus->connect_response_string);
    altus->connect_listen_string = altus->connect_response_string = nullptr;
  }
};

// A TCP-server link that takes one caller, as the server thread does: the accepted
// connection gets its own link record, on which modem_listen runs. Its time-outs are 100 s
// of the fast clock, 1 s of real time: the caller's thread speaks and answers within them
// however busy the machine.
struct ServerCall : DialProgram {
  static constexpr int kTimeout = 100;
  Modem *server = nullptr;
  bsfix::Record listening;

  ServerCall() {
    server = link("srv", 3);
    server->dialin = 1;
    server->timeout = server->timeout_connect = server->timeout_control = kTimeout;
    listening.reset(serialbuf_create_tcpserver(0, 1024, kTimeout * 1000, kTimeout * 1000, 2,
                                               idle_callback, server, log_callback, server, nullptr,
                                               datarate_callback, server));
    EXPECT_EQ(serialbuf_open(listening.get()), 0);
  }
  int port() { return bsfix::bound_port(listening->fdserver); }

  // Lets `line` call in and takes the call on a link of its own (owned here), named `name`.
  Modem *accept(Line &line, const CallScript &script, const char *name = "srv_V001") {
    EXPECT_EQ(line.call_tcp(port(), script), 0);
    SerialBuf *client = serialbuf_connect_tcpserver(listening.get());
    EXPECT_NE(client, nullptr);
    Modem *conn = altuscom_modem_copy(server);
    free(conn->name);
    conn->name = strdup(name);
    conn->buf_handle = client;
    kessaro_copytext(conn->devname, "tcps:listen");
    client->userdata1 = client->userdata2 = client->userdata4 = conn;
    links.push_back(conn);
    return conn;
  }

  // Lets `line` call in and serves the call; returns the connection's link (owned here).
  Modem *serve(Line &line, const CallScript &script) {
    Modem *conn = accept(line, script);
    modem_listen(conn);
    EXPECT_EQ(conn->buf_handle, nullptr) << "the connection is closed at the end";
    return conn;
  }
};

Line::Setup identity(const std::string &model, int serial) {
  return [=](Sim &s) { sim_identity(s, model, serial); };
}

// ---- the banner ----

TEST(AltusDialin, BannerValues) {
  struct Case {
    const char *model_text, *serial_text;
    int rc;
    const char *model;
    int serial;
  } cases[] = {
      {"Altus Etna", "01234", 0, "Etna", 1234},
      {"ROCK", "7", 0, "ROCK", 7},
      {"Altus K2", "1234", 0, "K2", 1234},
      {"Altus MtWhitney1234567890", "1", -1, "", 0},  // 24 characters: over the field
      {"Altus K2", "12a4", -1, "", 0},
      {"Altus K2", "", -1, "", 0},
      {"Altus K2", "1234567890123456", -1, "", 0},  // 16 characters
      {"Altus K2", "99999999999", -1, "", 0},       // no int
      {"Altus K2", "-5", -1, "", 0},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(std::string(k.model_text) + " / " + k.serial_text);
    char model[32] = "";
    int serial = 0;
    EXPECT_EQ(altuscom_banner_values(k.model_text, k.serial_text, model, sizeof model, &serial),
              k.rc);
    if (k.rc == 0) {
      EXPECT_STREQ(model, k.model);
      EXPECT_EQ(serial, k.serial);
    }
  }
  char tag[32];
  EXPECT_EQ(make_dlserial(nullptr, "Etna", 1234, tag), 0);
  EXPECT_STREQ(tag, "E1234");
}

// ---- dial-in over a TCP-server connection ----

TEST(AltusDialin, TcpServerCallerIdentifiedOpenedAndItsRequestsRun) {
  ServerCall p;
  AltusDatalogger *dl = p.datalogger("dlE", "E1234", "Etna", 1234);
  queue(dl, "status");
  Line line(identity("Etna", 1234));
  CallScript s;
  s.model = "Altus Etna";
  s.serial = "01234";
  ElogCapture log;
  Modem *conn = p.serve(line, s);
  EXPECT_TRUE(log.contains("MODEM RSP: Received dial string...")) << log.text();
  EXPECT_TRUE(log.contains("MODEM RSP: Model = Etna"));
  EXPECT_TRUE(log.contains("MODEM RSP: Serial no. = 1234"));
  EXPECT_TRUE(log.contains("MODEM RSP: Connecting to datalogger dlE"));
  EXPECT_TRUE(line.heard().find("CONNECT\r\n") != std::string::npos) << line.heard();
  EXPECT_EQ(number_command_queue(dl, 0), 0) << "the queued request ran before the close";
  // GETSTATUS: the block-mode check, the opening, and the "status" request.
  EXPECT_GE(count_cmd(line.sim(1), 3), 3);
  EXPECT_LE(count_cmd(line.sim(1), 3), 3 + check_timeouts(log.text())) << log.text();
  EXPECT_EQ(dl->status.serialNumber, 1234);
  EXPECT_GT(dl->last_connection_attempt_time, 0);
  EXPECT_EQ(dl->connected_modem, nullptr);
  EXPECT_EQ(conn->connected_dl, nullptr);
  EXPECT_EQ(dl->com_mode, 0);
  EXPECT_FALSE(datalogger_connection_held(dl));
}

TEST(AltusDialin, TcpServerRefusals) {
  struct Case {
    const char *name;
    const char *model, *serial;  // banner
    bool taken;                  // the datalogger is connected on another link
    const char *line;
  } cases[] = {
      {"unknown serial", "Altus Etna", "4321", false,
       "modem_listen: Unrecognized datalogger serial number 'E4321'."},
      {"unknown model", "Altus Nanga", "1234", false, "modem_listen: make_dlserial() error."},
      {"serial not a number", "Altus Etna", "12x4", false,
       "modem_listen: serialbuf_read_until_parse(SERIAL) error."},
      {"model over its field", "Altus Etna_with_a_long_name", "1234", false,
       "modem_listen: serialbuf_read_until_parse(MODEL) error."},
      {"connected on another link", "Altus Etna", "1234", true,
       "modem_listen: Datalogger 'dlE' already connected."},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    ServerCall p;
    AltusDatalogger *dl = p.datalogger("dlE", "E1234", "Etna", 1234);
    Modem *other = p.link("tcp2", 2);
    if (k.taken) dl->connected_modem = other;
    queue(dl, "status");
    Line line(identity("Etna", 1234));
    CallScript s;
    s.model = k.model;
    s.serial = k.serial;
    ElogCapture log;
    p.serve(line, s);
    EXPECT_TRUE(log.contains(k.line)) << log.text();
    EXPECT_EQ(count_cmd(line.sim(1), 3), 0) << "no block mode";
    EXPECT_EQ(number_command_queue(dl, 0), 1) << "its requests are left alone";
    EXPECT_EQ(dl->connected_modem, k.taken ? other : nullptr);
    EXPECT_FALSE(datalogger_connection_held(dl));
  }
}

TEST(AltusDialin, EventDetectedSkipsTheBannerAndIdentifiesInBlockMode) {
  ServerCall p;
  AltusDatalogger *dl = p.datalogger("dlE", "E1234", "Etna", 1234);
  Line line(identity("Etna", 1234));
  CallScript s;
  s.event_detected = true;
  ElogCapture log;
  p.serve(line, s);
  EXPECT_TRUE(log.contains("Connection to datalogger appears to be already active")) << log.text();
  EXPECT_FALSE(log.contains("MODEM RSP: Model ="));
  EXPECT_STREQ(dl->verparams.model, "Etna");
  EXPECT_GT(dl->status_time, 0);
  EXPECT_GT(dl->last_params_time, 0);
  EXPECT_FALSE(datalogger_connection_held(dl));
}

// ---- events, with the simulator's own event files ----

constexpr uint32_t kT0 = 1262304000u - 315532800u;  // 2010-01-01 as Altus time
const char *const kEventPaths[] = {"A:\\DATA\\EV0001.EVT", "A:\\DATA\\EV0002.EVT",
                                   "A:\\DATA\\EV0003.EVT"};

// A K2 holding its first `n` events on A:, in both byte orders and sample widths 2 to 4.
Line::Setup with_events(int n) {
  return [n](Sim &s) {
    sim_identity(s, "K2", 1234);
    for (int k = 0; k < n; k++) {
      AltusSimEvtPlan plan;
      plan.sample_bytes = 2 + k % 3;
      plan.bigendian = k % 2;
      plan.nchannels = 3;
      plan.sps = 100;
      plan.frame_scans = {100, 50};
      plan.start_time = kT0 + 3600u * (uint32_t)k;
      EXPECT_EQ(s.add_event(kEventPaths[k], plan), 0);
    }
  };
}

// The event files handed to the output since the last call, by path (the other queued
// elements are dropped).
std::map<std::string, altussim::Bytes> handed_files(Kessaro *altus) {
  std::map<std::string, altussim::Bytes> out;
  void *item = nullptr;
  while (pmtfifo_pop(altus->mtfifo_write, &item) == 1) {
    auto *pkt = static_cast<AltusPacket *>(item);
    if (pkt->type == ALTUSPKT_EVTFILE && pkt->pathname != nullptr) {
      out[pkt->pathname] = altussim::Bytes(pkt->data, pkt->data + pkt->nbytes);
    }
    altuspacket_free(pkt);
  }
  return out;
}

std::vector<int> processed_states(const AltusDatalogger *dl) {
  std::vector<int> v;
  for (int i = 0; i < dl->files_size; i++) v.push_back(dl->files[i].processed);
  return v;
}

// The program's event folder, where the datalogger's own folder is at first a file, so
// that no event file of it can be saved; mend() clears the way.
struct BlockedEventFolder {
  Kessaro *altus;
  TempDir dir;
  explicit BlockedEventFolder(Kessaro *a, AltusDatalogger *dl) : altus(a) {
    free(altus->evt_file_dir);
    altus->evt_file_dir = strdup(dir.file("events").c_str());
    EXPECT_EQ(mkdir(altus->evt_file_dir, 0755), 0);
    dir.write(std::string("events/") + dl->target_name, "");
    dl->save_evt_files = 1;
    dl->auto_delete = 1;
  }
  ~BlockedEventFolder() {
    free(altus->evt_file_dir);
    altus->evt_file_dir = nullptr;
  }
  void mend(AltusDatalogger *dl) {
    EXPECT_EQ(unlink(dir.file(std::string("events/") + dl->target_name).c_str()), 0);
  }
  // The bytes saved of a datalogger file, "" when none.
  std::string saved(AltusDatalogger *dl, const char *path) {
    const char *base = strrchr(path, '\\');
    FILE *f =
        fopen(dir.file(std::string("events/") + dl->target_name + "/" + (base + 1)).c_str(), "rb");
    if (f == nullptr) return "";
    std::string out;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) out.append(chunk, n);
    fclose(f);
    return out;
  }
};

std::string text_of(const altussim::Bytes &b) { return std::string(b.begin(), b.end()); }

// A "status" dial-in downloads when the event count changed, lists the files when they were
// never listed, and otherwise leaves the files alone.
TEST(AltusDialin, StatusCallDownloadsTheEventsOfAChangedCount) {
  struct Case {
    const char *name;
    int last_count;
    double last_listing;
    int handed;
    std::vector<int> states;
    const char *line;
  } cases[] = {
      {"count changed", 0, 1.0, 2, {2, 2}, "event count changed from 0 to 2: processing getevents"},
      {"count unchanged", 2, 1.0, 0, {}, nullptr},
      {"never listed", 2, 0.0, 0, {0, 0}, "NULL last_listing_time: processing getevents"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    ServerCall p;
    AltusDatalogger *dl = p.datalogger("dlK", "K1234", "K2", 1234);
    dl->auto_getevents = 1;
    dl->last_events_count = k.last_count;
    dl->last_listing_time = k.last_listing;
    Line line(with_events(2));
    ElogCapture log;
    p.serve(line, CallScript{});
    if (k.line != nullptr) {
      EXPECT_TRUE(log.contains(k.line)) << log.text();
    } else {
      EXPECT_FALSE(log.contains("processing getevents")) << log.text();
    }
    auto files = handed_files(p.altus);
    ASSERT_EQ((int)files.size(), k.handed);
    for (auto &f : files) EXPECT_EQ(f.second, line.sim(1)->file_data(f.first)) << f.first;
    EXPECT_EQ(processed_states(dl), k.states);
    EXPECT_EQ(dl->last_events_count, 2);
    EXPECT_EQ(dl->getevents_status, 0);
    EXPECT_FALSE(datalogger_connection_held(dl));
  }
}

// A datalogger that only calls in has files that wait for their saving: it is told they
// wait for its next call, not a time. Every call of it is a chance: after their pause, on
// the first call after a start (which names them), and within their pause when their
// folder takes files again. A call within the pause while the folder still refuses reads
// no file and ends as a status call does. Its "status" calls and an unchanged event count
// would give no other cause to download.
TEST(AltusDialin, EveryCallOfADataloggerThatOnlyCallsInIsAChanceForItsWaitingFiles) {
  struct Case {
    const char *what;
    double due_in;  // seconds until the files' pause is over, at the second call
    bool restart;   // the program starts again before the second call
    bool mended;    // the folder takes files at the second call
  } cases[] = {
      {"the call after the pause", -1.0, false, true},
      {"a call within the pause, the folder mended", 3000.0, false, true},
      {"a call within the pause, the folder still in the way", 3000.0, false, false},
      {"the first call after a start", 3000.0, true, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    ServerCall p;
    AltusDatalogger *dl = p.datalogger("dlK", "K1234", "K2", 1234);
    dl->dialout = 0;
    BlockedEventFolder folder(p.altus, dl);
    dl->auto_getevents = 1;
    Line line(with_events(2));
    ElogCapture first;
    p.serve(line, CallScript{});
    EXPECT_EQ(handed_files(p.altus).size(), 2u);
    EXPECT_EQ(processed_states(dl), (std::vector<int>{1, 1}));
    EXPECT_EQ(count_cmd(line.sim(1), PKC_DELETEFILE), 0);
    EXPECT_TRUE(
        first.contains("2 files in the ring wait for their saving, next try at its next "
                       "call"))
        << first.text();
    if (k.mended) folder.mend(dl);

    dl->save_retry_at = clock_monotonic() + k.due_in;
    ElogCapture log;
    if (k.restart) altuscom_name_waiting_files(dl);
    p.serve(line, CallScript{});
    EXPECT_EQ(log.contains("modem_listen: event files wait for their saving: processing getevents"),
              k.mended)
        << log.text();
    EXPECT_TRUE(handed_files(p.altus).empty()) << "the ring had them";
    // Saved and deleted: gone from the datalogger's list.
    EXPECT_EQ(processed_states(dl), (k.mended ? std::vector<int>{} : std::vector<int>{1, 1}));
    EXPECT_EQ(count_cmd(line.sim(2), PKC_DELETEFILE), k.mended ? 2 : 0);
    EXPECT_EQ(count_cmd(line.sim(2), PKC_GETFILE) > 0, k.mended);
    for (int f : {0, 1})
      EXPECT_TRUE(folder.saved(dl, kEventPaths[f]) ==
                  (k.mended ? text_of(line.sim(1)->file_data(kEventPaths[f])) : ""))
          << kEventPaths[f];
    EXPECT_FALSE(datalogger_connection_held(dl));
  }
}

// The dial-in commands besides "status".
TEST(AltusDialin, DialinCommandsRunOnTheOpenedConnection) {
  struct Case {
    const char *cmd;
    const char *line;
    int stream_status;
  } cases[] = {
      // No channel is streamed: the stream ends at once with its sample rate set to 0.
      {"strstart", "modem_listen: processing strstart command.", STRSTATUS_NOCHANNELS},
      {"getevents", "modem_listen: processing getevents command.", STRSTATUS_IDLE},
      {"restart", "modem_listen: Cannot recognize dialin_cmd 'restart'.", STRSTATUS_IDLE},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.cmd);
    ServerCall p;
    AltusDatalogger *dl = p.datalogger("dlK", "K1234", "K2", 1234);
    free(dl->dialin_cmd);
    dl->dialin_cmd = strdup(k.cmd);
    Line line(with_events(1));
    ElogCapture log;
    p.serve(line, CallScript{});
    EXPECT_TRUE(log.contains(k.line)) << log.text();
    EXPECT_GT(dl->last_params_time, 0);
    EXPECT_EQ(dl->stream_status.v, k.stream_status);
    EXPECT_EQ(handed_files(p.altus).size(), strcmp(k.cmd, "getevents") == 0 ? 1u : 0u);
    EXPECT_FALSE(datalogger_connection_held(dl));
  }
}

// A failed "getevents" dial-in download opens the connection anew for the next try; at the
// last try it gives up.
TEST(AltusDialin, FailedDownloadRetriesOnAFreshOpening) {
  struct Case {
    const char *name;
    int failures;  // summary answers lost before one comes through
    int retries, openings, handed;
  } cases[] = {
      {"second try downloads", 2, 1, 2, 1},  // the link's two tries lost
      {"every try fails", 100, 1, 2, 0},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    ServerCall p;
    AltusDatalogger *dl = p.datalogger("dlK", "K1234", "K2", 1234);
    free(dl->dialin_cmd);
    dl->dialin_cmd = strdup("getevents");
    Line line([&](Sim &s) {
      with_events(1)(s);
      for (int n = 1; n <= k.failures; n++) s.add_fault({27, n, altussim::Fault::DROP});
    });
    ElogCapture log;
    p.server->maxtries = 2;
    p.serve(line, CallScript{});
    std::string dev = "tcps:listen";
    EXPECT_EQ(count_of(log.text(), "modem_listen: getevents(" + dev + ") error...retrying."),
              k.retries)
        << log.text();
    EXPECT_EQ(count_of(log.text(), "modem_listen: getevents(" + dev + ") error.\n"), 1 - k.handed);
    EXPECT_EQ(line.sim(1)->escapes(), k.openings);
    EXPECT_EQ(handed_files(p.altus).size(), (size_t)k.handed);
    EXPECT_FALSE(datalogger_connection_held(dl));
  }
}

// The opening's results a dial-in handles itself: a second caller's ring during the
// opening (tried again). A pending reboot is not the business of a caller known by its
// banner alone: its opening neither restarts the datalogger nor uses the request up (the
// queued "reboot" request does, once a caller is identified in block mode).
TEST(AltusDialin, OpeningInterruptedOrARebootLeftForBlockMode) {
  struct Case {
    const char *name;
    bool ring, reboot;
    int maxtries;
    const char *line;
    int openings;
    bool opened;
  } cases[] = {
      {"ring, tried again", true, false, 2, ") interrupted by attempt to dialin.", 2, true},
      {"ring at the last try", true, false, 1, ") interrupted by attempt to dialin.", 1, false},
      {"reboot pending", false, true, 2, nullptr, 1, true},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    ServerCall p;
    AltusDatalogger *dl = p.datalogger("dlK", "K1234", "K2", 1234);
    dl->reboot = k.reboot ? 1 : 0;
    p.server->maxtries = k.maxtries;
    Line line([&](Sim &s) {
      sim_identity(s, "K2", 1234);
      if (k.ring) s.escape_answer(1, "\r\nRING\r\n");
    });
    ElogCapture log;
    Modem *conn = p.serve(line, CallScript{});
    if (k.line != nullptr) {
      EXPECT_TRUE(log.contains(std::string("modem_listen: opendl(tcps:listen") + k.line))
          << log.text();
    }
    EXPECT_FALSE(log.contains("Connection no longer active")) << log.text();
    EXPECT_EQ(line.sim(1)->escapes(), k.openings);
    EXPECT_EQ(line.sim(1)->restarts(), 0);
    EXPECT_EQ(dl->reboot, k.reboot ? 1 : 0);
    EXPECT_EQ(conn->dialin_pending, k.ring ? 1 : 0);
    EXPECT_EQ(dl->last_params_time > 0, k.opened);
    EXPECT_EQ(dl->connected_modem, nullptr);
    EXPECT_EQ(dl->com_mode, 0);
    EXPECT_FALSE(datalogger_connection_held(dl));
  }
}

// A caller known by its banner alone whose opening fails never held the datalogger: its
// queued requests are left to whichever link identifies it (another link that takes the
// datalogger meanwhile, or the next call), neither run nor answered by the failed call.
struct TakenAt {
  std::string line;  // the log line at which another link takes the datalogger
  AltusDatalogger *dl = nullptr;
  Modem *other = nullptr;
  std::promise<void> taken, release;
  std::thread taker;
  static void sink(const std::string &text, void *user) {
    auto *t = static_cast<TakenAt *>(user);
    if (text.find(t->line) == std::string::npos || t->taker.joinable()) return;
    t->taker = std::thread([t] {
      lock_datalogger_connection(t->dl, "other link", 0);
      t->dl->connected_modem = t->other;
      t->taken.set_value();
      t->release.get_future().wait();
      t->dl->connected_modem = nullptr;
      unlock_datalogger_connection(t->dl, "other link");
    });
    t->taken.get_future().wait();
  }
};

TEST(AltusDialin, FailedOpeningLeavesTheRequestsOfADataloggerTakenMeanwhile) {
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "taken by another link" : "not taken");
    ServerCall p;
    AltusDatalogger *dl = p.datalogger("dlK", "K1234", "K2", 1234);
    Modem *other = p.link("dlK_tcp", 2);
    queue(dl, "status");
    Line line([](Sim &s) {
      sim_identity(s, "K2", 1234);
      s.escape_answer(1, "\r\nRING\r\n");
    });
    TakenAt t;
    t.line = taken ? "modem_listen: opendl(tcps:listen) interrupted" : "never logged";
    t.dl = dl;
    t.other = other;
    elog_set_sink(TakenAt::sink, &t);
    p.serve(line, CallScript{});
    elog_set_sink(nullptr, nullptr);
    EXPECT_EQ(t.taker.joinable(), taken);
    EXPECT_EQ(number_command_queue(dl, 0), 1);
    EXPECT_EQ(dl->connected_modem, taken ? other : nullptr);
    EXPECT_EQ(count_cmd(line.sim(1), 3), 0) << "nothing ran on the line";
    if (t.taker.joinable()) {
      t.release.set_value();
      t.taker.join();
    }
    EXPECT_FALSE(datalogger_connection_held(dl));
  }
}

// Another link holds the datalogger's lock without a claim from a banner, as a dial-out
// does while it dials: a caller giving its banner is refused, not kept waiting for the
// dial-out's outcome, and the holder keeps the lock.
TEST(AltusDialin, ACallerIsRefusedWhileADialoutHoldsTheDatalogger) {
  ServerCall p;
  AltusDatalogger *dl = p.datalogger("dlK", "K1234", "K2", 1234);
  std::promise<void> taken, release;
  std::thread dialout([&] {
    lock_datalogger_connection(dl, "dial-out", 0);
    taken.set_value();
    release.get_future().wait();
    unlock_datalogger_connection(dl, "dial-out");
  });
  taken.get_future().wait();
  Line line(identity("K2", 1234));
  ElogCapture log;
  p.serve(line, CallScript{});
  release.set_value();
  dialout.join();
  EXPECT_TRUE(log.contains("modem_listen: Datalogger 'dlK' already connected.")) << log.text();
  EXPECT_EQ(count_cmd(line.sim(1), 3), 0) << "nothing ran on the line";
  EXPECT_FALSE(log.contains("yields")) << log.text();
}

TEST(AltusDialin, LineDropsInEveryPhaseEndTheCallCleanly) {
  struct Case {
    Drop where;
    const char *line;
  } cases[] = {
      {Drop::AFTER_LISTEN, "modem_listen: serialbuf_send_modem_string() error."},
      {Drop::AFTER_RESPONSE, "modem_listen: serialbuf_send_modem_string() error."},
      {Drop::IN_BANNER, "modem_listen: serialbuf_read_until_parse(SERIAL) error."},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.line);
    ServerCall p;
    AltusDatalogger *dl = p.datalogger("dlK", "K1234", "K2", 1234);
    queue(dl, "status");
    Line line(identity("K2", 1234));
    line.drop(k.where);
    ElogCapture log;
    p.serve(line, CallScript{});
    EXPECT_TRUE(log.contains(k.line)) << log.text();
    EXPECT_EQ(number_command_queue(dl, 0), 1);
    EXPECT_EQ(dl->com_mode, 0);
    EXPECT_FALSE(datalogger_connection_held(dl));
  }
}

// Two callers give the same banner, the second while the first is in its opening or just
// after its line dropped. Each has an opening of its own; the one identified in block mode
// takes the datalogger and the other is closed, or, coming once the datalogger is held in
// block mode, refused as already connected.
TEST(AltusDialin, TwoCallersWithTheSameBannerOpenSideBySide) {
  enum class First { DROPS, SAYS_NOTHING, ANSWERS };
  constexpr int kEither = -1;  // the first may have reached block mode before the second came
  struct Case {
    const char *name;
    First first;
    double drop_after;  // DROPS: seconds into the opening (the fast clock's)
    int refused;        // "already connected": 1, 0 or kEither
    int closed;         // the other caller closed once one is identified: 1, 0 or kEither
  } cases[] = {
      {"the datalogger's line drops 2 s into the opening and it calls again", First::DROPS, 2.0, 0,
       0},
      {"the datalogger's line drops 5 s into the opening and it calls again", First::DROPS, 5.0, 0,
       0},
      {"a stranger gives the datalogger's banner and says nothing", First::SAYS_NOTHING, 0, 0, 1},
      {"the datalogger opens and a stranger gives its banner", First::ANSWERS, 0, kEither, kEither},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    ServerCall p;
    AltusDatalogger *dl = p.datalogger("dlK", "K1234", "K2", 1234);
    Line first(identity("K2", 1234)), second(identity("K2", 1234));
    CallScript first_script, second_script;
    if (k.first == First::DROPS) first.drop(Drop::IN_OPENING, 1, 0, k.drop_after);
    if (k.first == First::SAYS_NOTHING) first_script.banner_only = true;
    if (k.first == First::ANSWERS) second_script.banner_only = true;
    ElogCapture log;
    Modem *a = p.accept(first, first_script, "srv_V001");
    auto first_done = std::async(std::launch::async, [&] { return modem_listen(a); });
    ASSERT_TRUE(wait_log(log, "MODEM RSP: Connecting to datalogger dlK")) << log.text();
    EXPECT_EQ(dl->last_connection_attempt_time, 0) << "a banner touches nothing of the record";
    // The datalogger calls again at once after its drop; the others call while the first
    // caller is in its opening.
    if (k.first == First::DROPS) {
      auto end = std::chrono::steady_clock::now() + 30s;
      while (!first.finished() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(first.finished()) << log.text();
    }
    Modem *b = p.accept(second, second_script, "srv_V002");
    auto second_done = std::async(std::launch::async, [&] { return modem_listen(b); });
    EXPECT_EQ(second_done.get(), 0);
    EXPECT_EQ(first_done.get(), 0);
    Line &real = k.first == First::ANSWERS ? first : second;
    EXPECT_GE(count_cmd(real.sim(1), 3), 1) << "the datalogger reached block mode\n" << log.text();
    EXPECT_EQ(dl->status.serialNumber, 1234);
    EXPECT_GT(dl->last_connection_attempt_time, 0);
    if (k.refused != kEither) {
      EXPECT_EQ(log.contains("modem_listen: Datalogger 'dlK' already connected."), k.refused == 1)
          << log.text();
    }
    if (k.closed != kEither) {
      EXPECT_EQ(log.contains("1 other caller(s) giving the banner of 'dlK' closed."), k.closed == 1)
          << log.text();
    }
    if (k.first == First::DROPS) {
      // The first saw its line go during its own pauses, not a write after the hang-up.
      EXPECT_TRUE(log.contains("initiate_monitormode: line hung up.")) << log.text();
      EXPECT_FALSE(log.contains("initiate_monitormode: serialbuf_write() error.")) << log.text();
    }
    EXPECT_EQ(dl->connected_modem, nullptr);
    EXPECT_EQ(a->buf_handle, nullptr);
    EXPECT_EQ(b->buf_handle, nullptr);
    EXPECT_FALSE(datalogger_connection_held(dl));
  }
}

// The banner names one datalogger, block mode shows another: the connection belongs to the
// one block mode identified, claimed like any caller, and the banner's is let go.
TEST(AltusDialin, BlockModeIdentityOverridesTheBanner) {
  ServerCall p;
  AltusDatalogger *named = p.datalogger("dlK", "K1234", "K2", 1234);
  AltusDatalogger *real = p.datalogger("dlE", "E1234", "Etna", 1234);
  Line line(identity("Etna", 1234));
  CallScript s;  // the banner says K2
  ElogCapture log;
  p.serve(line, s);
  EXPECT_TRUE(log.contains("MODEM RSP: Connecting to datalogger dlK")) << log.text();
  EXPECT_STREQ(real->verparams.model, "Etna");
  EXPECT_GT(real->last_params_time, 0);
  EXPECT_EQ(named->last_params_time, 0);
  EXPECT_EQ(named->com_mode, 0);
  EXPECT_EQ(named->connected_modem_status, nullptr);
  EXPECT_FALSE(datalogger_connection_held(named));
  EXPECT_FALSE(datalogger_connection_held(real));
}

// A caller from a new address moves its datalogger's own TCP-client link there; that link
// takes the address over on its own thread. A link configured without a port ("-", -1)
// takes the caller's port; one with a port keeps it.
TEST(AltusDialin, NewCallerAddressIsHandedToTheDataloggersOwnLink) {
  struct Case {
    int port;
  } cases[] = {{-1}, {5000}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.port);
    ServerCall p;
    AltusDatalogger *dl = p.datalogger("dlE", "E1234", "Etna", 1234);
    Modem *own = p.link("dlE_tcp", 2);
    own->ipaddr = strdup("10.1.2.3");
    own->port = k.port;
    kessaro_copytext(own->com, "tcp:10.1.2.3:x:dlE_tcp");
    dl->single_modem = own;
    dl->accept_pocs_from_dialin = 1;
    Line line(identity("Etna", 1234));
    CallScript s;
    s.model = "Altus Etna";
    ElogCapture log;
    p.serve(line, s);
    EXPECT_STREQ(own->ipaddr, "10.1.2.3") << "not before the link's own thread takes it";
    EXPECT_EQ(own->reset_ipaddress, 1);
    std::thread link_thread([&] { EXPECT_EQ(altuscom_apply_address(own), 1); });
    link_thread.join();
    EXPECT_STREQ(own->ipaddr, "127.0.0.1");
    if (k.port >= 0)
      EXPECT_EQ(own->port, k.port);
    else
      EXPECT_GT(own->port, 0) << "the caller's port";
    char expect[200];
    snprintf(expect, sizeof expect,
             "modem_listen: Change in datalogger dlE ipaddress - resetting from 10.1.2.3:%d to "
             "127.0.0.1:%d.",
             k.port, own->port);
    EXPECT_TRUE(log.contains(expect)) << log.text();
    EXPECT_EQ(std::string(own->com), "tcp:127.0.0.1:" + std::to_string(own->port) + ":dlE_tcp");
    EXPECT_EQ(own->reset_ipaddress, 0);
    EXPECT_EQ(altuscom_apply_address(own), 0);
    SCOPED_TRACE("the same caller again changes nothing");
    EXPECT_EQ(altuscom_post_address(own, "127.0.0.1", -1, nullptr), 0);
  }
}

// ---- dial-in on a pseudo-terminal ----

struct PtyCall : DialProgram {
  bsfix::Pty pty;
  Modem *modem = nullptr;
  PtyCall() {
    modem = link("tty1", 1);
    modem->dev = strdup(pty.path.c_str());
    modem->dialin = 1;
  }
};

TEST(AltusDialin, PtyCallerServedThenUnknownCallerRefusedAndListenedForAgain) {
  {
    SCOPED_TRACE("served, and with test on the link leaves after it");
    PtyCall p;
    ASSERT_TRUE(p.pty.ok());
    AltusDatalogger *dl = p.datalogger("dlK", "K1234", "K2", 1234);
    p.modem->test = 1;
    Line line(identity("K2", 1234));
    ElogCapture log;
    auto done = std::async(std::launch::async, [&] { return modem_listen(p.modem); });
    ASSERT_TRUE(wait_log(log, "MODEM RSP: Listening for dial string..."));
    line.call_fd(p.pty.master, CallScript{});
    EXPECT_EQ(done.get(), 0);
    EXPECT_TRUE(log.contains("MODEM RSP: Model = K2")) << log.text();
    EXPECT_TRUE(log.contains("opening connection to " + p.pty.path +
                             ":bd=9600:to=100.0:toctrl=100.0:listen"))
        << log.text();
    EXPECT_EQ(p.modem->mode, 1);
    EXPECT_EQ(dl->status.serialNumber, 1234);
    EXPECT_EQ(dl->connected_modem, nullptr);
    EXPECT_EQ(p.modem->buf_handle, nullptr);
  }
  {
    SCOPED_TRACE("unknown: refused, listened for again, until interrupted");
    PtyCall p;
    ASSERT_TRUE(p.pty.ok());
    p.datalogger("dlK", "K1234", "K2", 1234);
    Line line(identity("K2", 99));
    ElogCapture log;
    auto done = std::async(std::launch::async, [&] { return modem_listen(p.modem); });
    ASSERT_TRUE(wait_log(log, "MODEM RSP: Listening for dial string..."));
    CallScript s;
    s.serial = "99";
    line.call_fd(p.pty.master, s);
    ASSERT_TRUE(wait_log(log, "MODEM RSP: Listening for dial string...", 2)) << log.text();
    EXPECT_TRUE(log.contains("modem_listen: Unrecognized datalogger serial number 'K99'."));
    p.modem->interrupt = 1;
    EXPECT_EQ(done.get(), 0);
    EXPECT_TRUE(log.contains("interrupted")) << log.text();
  }
}

// A TCP-client link listening for callers: it connects to the terminal server in front of
// the datalogger and waits there for the call.
TEST(AltusDialin, TcpClientLinkConnectsAndIsCalledOnItsConnection) {
  DialProgram p;
  AltusDatalogger *dl = p.datalogger("dlK", "K1234", "K2", 1234);
  Modem *m = p.link("tcp1", 2);
  m->dialin = 1;
  m->test = 1;
  Line line(identity("K2", 1234));
  int port = line.answer_tcp_dialin(CallScript{});
  ASSERT_GT(port, 0);
  m->ipaddr = strdup("127.0.0.1");
  m->port = port;
  queue(dl, "status");
  ElogCapture log;
  EXPECT_EQ(modem_listen(m), 0);
  EXPECT_TRUE(log.contains("opening connection to ip=127.0.0.1:pt=" + std::to_string(port) +
                           ":to=100.0:toctrl=100.0:listen"))
      << log.text();
  EXPECT_TRUE(log.contains("MODEM RSP: Received dial string..."));
  EXPECT_TRUE(log.contains("MODEM RSP: Connecting to datalogger dlK"));
  EXPECT_NE(line.heard().find("CONNECT\r\n"), std::string::npos) << line.heard();
  // Called on a connection it opened: every connection the terminal server took is one the
  // link opened (a call that failed by the machine's pace is made again on a new one).
  EXPECT_GE(line.connections(), 1);
  EXPECT_EQ(line.connections(), count_of(log.text(), "opening connection to ip=127.0.0.1:pt="))
      << log.text();
  EXPECT_EQ(dl->status.serialNumber, 1234);
  EXPECT_GT(dl->last_params_time, 0);
  EXPECT_EQ(number_command_queue(dl, 0), 0) << "its request ran before the close";
  EXPECT_EQ(m->buf_handle, nullptr);
  EXPECT_EQ(dl->connected_modem, nullptr);
  EXPECT_FALSE(datalogger_connection_held(dl));
}

// The same call from the simulator program's terminal-server mode, as its options set it.
TEST(AltusDialin, SimulatorProgramCallsInOnTheConnectionsItAnswers) {
  DialProgram p;
  AltusDatalogger *dl = p.datalogger("dlE", "E1234", "Etna", 1234);
  Modem *m = p.link("tcp1", 2);
  m->dialin = 1;
  m->test = 1;
  m->ipaddr = strdup("127.0.0.1");
  m->port = bsfix::free_port();
  std::string port = std::to_string(m->port);
  const char *args[] = {"altussim",   "-dialin-answer", port.c_str(), "-banner-model",
                        "Altus Etna", "-banner-serial", "01234"};
  int argc = (int)(sizeof args / sizeof args[0]);
  altussim::DialOptions o;
  for (int i = 1; i < argc; i++) {
    ASSERT_TRUE(altussim::altussim_dial_option(argc, const_cast<char **>(args), &i, &o)) << i;
  }
  std::atomic<bool> stop{false};
  auto sim = std::async(std::launch::async, [&] {
    return altussim::altussim_dial_run(o, identity("Etna", 1234), &stop);
  });
  ElogCapture log;
  // Until the simulator listens the opening fails and is tried again a minute later.
  EXPECT_EQ(modem_listen(m), 0);
  stop = true;
  EXPECT_EQ(sim.get(), 0);
  EXPECT_TRUE(log.contains("MODEM RSP: Model = Etna")) << log.text();
  EXPECT_TRUE(log.contains("MODEM RSP: Connecting to datalogger dlE"));
  EXPECT_STREQ(dl->verparams.model, "Etna");
  EXPECT_GT(dl->last_params_time, 0);
  EXPECT_EQ(m->buf_handle, nullptr);
}

// Behind a modem the caller's banner comes after the modem's RING and CONNECT, without the
// leading blank of a line that has no modem.
TEST(AltusDialin, ModemRingsAndTheCallerIsServed) {
  PtyCall p;
  ASSERT_TRUE(p.pty.ok());
  bsfix::FakeLines control;
  AltusDatalogger *dl = p.datalogger("dlK", "K1234", "K2", 1234);
  Modem *m = p.modem;
  m->test = 1;
  m->modem_control = 1;
  m->attention_string = strdup("AT\r");
  m->hangup_string = strdup("ATH\r");
  m->listen_string = strdup("ATS0=1\r");
  m->attention_rec_string = strdup("OK");
  m->ring_rec_string = strdup("RING");
  m->connect_rec_string = strdup("CONNECT");
  m->busy_rec_string = strdup("BUSY");
  m->offhook_rec_string = strdup("NO CARRIER");
  Line line(identity("K2", 1234));
  altussim::ModemFront front;
  front.on = true;
  line.set_modem(front);
  line.call_fd(p.pty.master, CallScript{});
  ElogCapture log;
  EXPECT_EQ(modem_listen(m), 0);
  EXPECT_TRUE(log.contains("MODEM RSP: Model = K2")) << log.text();
  EXPECT_FALSE(log.contains("Listening for dial string"));
  EXPECT_NE(line.heard().find("ATS0=1\r"), std::string::npos) << line.heard();
  EXPECT_EQ(dl->status.serialNumber, 1234);
  EXPECT_GT(dl->last_params_time, 0);
  line.stop();
}

// A modem that reports "NO CARRIER" right after the caller's banner ends the opening at
// once, whatever off-hook text the link is set for, and the link tells the modem to listen
// again without waiting for its time-out; the datalogger's next call is served.
TEST(AltusDialin, NoCarrierAfterTheBannerEndsTheOpeningAndTheLineListensAgain) {
  PtyCall p;
  ASSERT_TRUE(p.pty.ok());
  bsfix::FakeLines control;
  AltusDatalogger *dl = p.datalogger("dlK", "K1234", "K2", 1234);
  Modem *m = p.modem;
  m->modem_control = 1;
  m->attention_string = strdup("AT\r");
  m->hangup_string = strdup("ATH\r");
  m->listen_string = strdup("ATS0=1\r");
  m->attention_rec_string = strdup("OK");
  m->ring_rec_string = strdup("RING");
  m->connect_rec_string = strdup("CONNECT");
  m->busy_rec_string = strdup("BUSY");
  m->offhook_rec_string = strdup("OK");
  Line line(identity("K2", 1234));
  altussim::ModemFront front;
  front.on = true;
  line.set_modem(front);
  line.drop(Drop::AFTER_BANNER, 1);
  line.call_fd(p.pty.master, CallScript{});
  ElogCapture log;
  auto done = std::async(std::launch::async, [&] { return modem_listen(m); });
  const bool served = wait_log(log, "parameters received...");
  kessaro_halt = 1;  // the link would go on listening
  EXPECT_EQ(done.get(), 0);
  kessaro_halt = 0;
  line.stop();
  ASSERT_TRUE(served) << log.text();
  EXPECT_TRUE(log.contains("initiate_monitormode: line hung up.")) << log.text();
  EXPECT_FALSE(log.contains("initiate_monitormode: Trying again...")) << log.text();
  // Told to listen again well before the link's time-out (100 s) would have ended the
  // opening: about 4 s here, the rest of the half a margin for a busy machine, since the
  // clock runs 100 times faster than the pseudo-terminal's real exchanges.
  EXPECT_GE(line.relisten_seconds(), 0);
  EXPECT_LT(line.relisten_seconds(), m->timeout / 2.0) << log.text();
  EXPECT_EQ(dl->status.serialNumber, 1234);
}

// ---- dial-out ----

struct Dialer : DialProgram {
  Modem *modem = nullptr;
  AltusDatalogger *dl = nullptr;
  explicit Dialer(int com_mode) {
    modem = link("out1", com_mode);
    modem->dialout = 1;
    dl = datalogger("dlK", "K1234", "K2", 1234);
    dl->phone_number = strdup("5551234");
  }
  // As the link thread calls it.
  void dialout() {
    lock_datalogger_connection(dl, "test", 0);
    lock_modem_connection(modem, "test", 0);
    modem->connected_dl = dl;
    modem_dialout(modem, dl);
    unlock_modem_connection(modem, "test");
    unlock_datalogger_connection(dl, "test");
    modem->connected_dl = nullptr;
  }
};

TEST(AltusDialout, TcpCallServesTheQueuedRequests) {
  Dialer p(2);
  Line line(identity("K2", 1234));
  int port = line.answer_tcp();
  ASSERT_GT(port, 0);
  p.modem->ipaddr = strdup("127.0.0.1");
  p.modem->port = port;
  queue(p.dl, "status");
  queue(p.dl, "getstatus");
  ElogCapture log;
  p.dialout();
  EXPECT_TRUE(log.contains("placing call with out1(ip=127.0.0.1:pt=" + std::to_string(port) +
                           ":to=100.0:toctrl=100.0)..."))
      << log.text();
  EXPECT_EQ(p.modem->mode, 2);
  EXPECT_EQ(number_command_queue(p.dl, 0), 0);
  EXPECT_GE(count_cmd(line.sim(1), 3), 4);
  EXPECT_LE(count_cmd(line.sim(1), 3), 4 + check_timeouts(log.text())) << log.text();
  EXPECT_EQ(p.dl->com_mode, 0);
  EXPECT_EQ(p.dl->connected_modem, nullptr);
  EXPECT_EQ(p.modem->buf_handle, nullptr);
}

// The addresses a dial-out log opened, in order.
std::vector<std::string> opened_hosts(const std::string &log) {
  std::vector<std::string> hosts;
  const std::string key = "opening dialout connection to ip=";
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    const size_t from = at + key.size();
    hosts.push_back(log.substr(from, log.find(':', from) - from));
  }
  return hosts;
}

// A loopback address that takes connections and never says a word.
struct SilentHost {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SilentHost(const char *host, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, host, &sa.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(fd, 8), 0);
  }
  ~SilentHost() { close(fd); }
};

// After an announcement the calls alternate between the announced address and the last one
// where the datalogger identified (here 127.0.0.1, on the same port), the last one at once
// after a failure at the announced one, until the datalogger identifies at one of them;
// the link keeps that one and calls it straight from then on. A datalogger that really
// moved drops its first call at the new address; a forged announcement names an address
// that takes the call and never answers. The calls listed fail or succeed by design; on a
// loaded machine one that should succeed may still fail and the calls alternate on, so
// what is checked holds at any pace: the first calls in their order, the alternation, the
// last call at the address kept, one line for each try at the announced address that did
// not identify, and no connection to the datalogger but these calls'.
TEST(AltusDialout, AnnouncedAndConfirmedAddressesAlternateUntilOneIdentifies) {
  struct Case {
    const char *name;
    std::vector<const char *> announced;  // in order: the last comes during the others' trial
    const char *moved_to;                 // where the datalogger answers now; none: unmoved
    const char *forged;                   // an address that never answers, or none
    std::vector<std::string> calls;       // the addresses the dial-out opens
    const char *kept;
  } cases[] = {
      {"a real move whose first call fails",
       {"127.0.0.2"},
       "127.0.0.2",
       nullptr,
       {"127.0.0.2", "127.0.0.1", "127.0.0.2"},
       "127.0.0.2"},
      {"a forged announcement that never answers",
       {"127.0.0.2"},
       nullptr,
       "127.0.0.2",
       {"127.0.0.2", "127.0.0.1"},
       "127.0.0.1"},
      {"a second announcement during the trial",
       {"127.0.0.2", "127.0.0.3"},
       "127.0.0.3",
       "127.0.0.2",
       {"127.0.0.3", "127.0.0.1", "127.0.0.3"},
       "127.0.0.3"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    Dialer p(2);
    auto home = std::make_unique<Line>(identity("K2", 1234));
    // The datalogger moves between these addresses on one port.
    const int port = testkit_free_port(SOCK_STREAM, {"127.0.0.1", "127.0.0.2", "127.0.0.3"});
    ASSERT_GT(port, 0);
    ASSERT_EQ(home->answer_tcp(port), port);
    p.modem->ipaddr = strdup("127.0.0.1");
    p.modem->port = port;
    queue(p.dl, "status");
    p.dialout();
    ASSERT_EQ(home->connections(), 1);

    std::unique_ptr<Line> moved;
    if (k.moved_to != nullptr) {
      home->stop();
      home.reset();
      moved = std::make_unique<Line>(identity("K2", 1234));
      ASSERT_EQ(moved->answer_tcp(port, k.moved_to), port);
      moved->drop(Drop::AFTER_BYTES, 1, 1);
    }
    std::unique_ptr<SilentHost> forged;
    if (k.forged != nullptr) forged = std::make_unique<SilentHost>(k.forged, port);
    for (size_t i = 0; i < k.announced.size(); i++) {
      ASSERT_EQ(altuscom_post_address(p.modem, k.announced[i], -1, nullptr), 1);
      if (i + 1 < k.announced.size()) {
        EXPECT_EQ(altuscom_apply_address(p.modem), 1);
      }
    }
    queue(p.dl, "status");
    ElogCapture log;
    p.dialout();
    const std::vector<std::string> calls = opened_hosts(log.text());
    ASSERT_GE(calls.size(), k.calls.size()) << log.text();
    EXPECT_TRUE(std::equal(k.calls.begin(), k.calls.end(), calls.begin())) << log.text();
    for (size_t i = 0; i < calls.size(); i++) EXPECT_EQ(calls[i], k.calls[i % 2]) << i;
    EXPECT_EQ(calls.back(), k.kept) << log.text();
    const auto calls_to = [&calls](const std::string &host) {
      return (int)std::count(calls.begin(), calls.end(), host);
    };
    const std::string announced = k.calls[0];
    EXPECT_EQ(count_of(log.text(), "did not identify at the announced address"),
              calls_to(announced) - (announced == k.kept ? 1 : 0))
        << log.text();
    EXPECT_EQ(number_command_queue(p.dl, 0), 0) << "served in this call";
    if (moved) {
      EXPECT_EQ(moved->connections(), calls_to(k.moved_to));
    } else {
      EXPECT_EQ(home->connections(), 1 + calls_to("127.0.0.1"));
    }
    EXPECT_STREQ(p.modem->ipaddr, k.kept);
    EXPECT_EQ(p.modem->port, port);

    queue(p.dl, "status");
    log.clear();
    p.dialout();
    const std::vector<std::string> after = opened_hosts(log.text());
    EXPECT_FALSE(after.empty()) << log.text();
    for (const std::string &host : after) EXPECT_EQ(host, k.kept) << log.text();
    EXPECT_EQ(number_command_queue(p.dl, 0), 0);
    if (moved) moved->stop();
    if (home) home->stop();
  }
}

// Where the datalogger answers at neither address, the opens alternate, the confirmed
// address right after the announced one and the pause of 10 s after each pair; the
// requests are then answered as after any dial-out that found nobody.
TEST(AltusDialout, AnAnnouncementWhereNobodyAnswersPausesAfterEachPairOfCalls) {
  Dialer p(2);
  p.modem->ipaddr = strdup("127.0.0.1");
  p.modem->port = bsfix::free_port();
  altuscom_confirm_address(p.modem);
  ASSERT_EQ(altuscom_post_address(p.modem, "127.0.0.2", -1, nullptr), 1);
  queue(p.dl, "status");
  ClockWatch watch(0.01, LinkProgram::kLinkTimeout);
  ElogCapture log;
  p.dialout();
  std::vector<std::string> calls;
  for (int n = 0; n < 11; n++) calls.push_back(n % 2 == 0 ? "127.0.0.2" : "127.0.0.1");
  EXPECT_EQ(opened_hosts(log.text()), calls) << log.text();
  EXPECT_EQ(watch.sleeps(1.0), 5 * 10) << "a pause after each pair of calls";
  EXPECT_EQ(count_of(log.text(), "did not identify at the announced address 127.0.0.2"), 6);
  EXPECT_EQ(count_of(log.text(), "either - trying the announced address 127.0.0.2:"), 5);
  EXPECT_EQ(number_command_queue(p.dl, 0), 0) << "answered \"problem with dialout\"";
}

TEST(AltusDialout, RefusalsLeaveTheRequestsQueued) {
  struct Case {
    const char *name;
    int dl_dialout, link_dialout, com_mode;
    const char *line;
  } cases[] = {
      {"datalogger", 0, 1, 2, "modem_dialout: not allowed to dial out to datalogger dlK."},
      {"link", 1, 0, 2, "modem_dialout: not allowed to dial on "},
      {"tcp server", 1, 1, 3, "modem_dialout: tcpserver not allowed to dial on "},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    Dialer p(k.com_mode);
    p.dl->dialout = k.dl_dialout;
    p.modem->dialout = k.link_dialout;
    p.modem->ipaddr = strdup("127.0.0.1");
    queue(p.dl, "status");
    ElogCapture log;
    p.dialout();
    EXPECT_TRUE(log.contains(k.line)) << log.text();
    EXPECT_EQ(number_command_queue(p.dl, 0), 1);
  }
}

TEST(AltusDialout, NoAddressComplainsOnceAndWaitsASecond) {
  Dialer p(2);
  queue(p.dl, "status");
  ClockWatch watch(0.01, kPausesOnly);  // no address: nothing is called
  ElogCapture log;
  p.dialout();
  p.dialout();
  EXPECT_EQ(count_of(log.text(), "undefined ip-address on"), 1) << log.text();
  EXPECT_EQ(watch.sleeps(1.0), 2);
  EXPECT_EQ(p.modem->ipaddr_count, 2u);
  EXPECT_EQ(number_command_queue(p.dl, 0), 1);
}

TEST(AltusDialout, ElevenFailedOpensTenSecondsApartThenProblem) {
  Dialer p(2);
  p.modem->ipaddr = strdup("127.0.0.1");
  p.modem->port = bsfix::free_port();
  queue(p.dl, "status");
  ClockWatch watch(0.01, LinkProgram::kLinkTimeout);
  ElogCapture log;
  p.dialout();
  EXPECT_EQ(count_of(log.text(), "serialbuf_open(ip=127.0.0.1:pt="), 11 * 1) << log.text();
  EXPECT_EQ(count_of(log.text(), "error...retrying"), 11);
  EXPECT_EQ(watch.sleeps(1.0), 10 * 10) << "ten pauses of 10 s between eleven opens";
  EXPECT_EQ(number_command_queue(p.dl, 0), 0) << "answered \"problem with dialout\"";
}

TEST(AltusDialout, LineDropsDuringTheCallAndTheCommandsAreSurvived) {
  Dialer p(2);
  int n = 0;
  Line line([&n](Sim &s) {
    sim_identity(s, "K2", 1234);
    // The second call drops in its first request: after the block-mode check, the
    // opening's status and the parameter header.
    if (++n == 2) s.drop_line_after(4);
  });
  line.drop(Drop::AFTER_CALL, 1);
  int port = line.answer_tcp();
  p.modem->ipaddr = strdup("127.0.0.1");
  p.modem->port = port;
  p.dl->stream_status = STRSTATUS_POSTED;
  queue(p.dl, "status");
  queue(p.dl, "status");
  ElogCapture log;
  p.dialout();
  EXPECT_TRUE(log.contains("modem_dialout: opendl(")) << log.text();
  EXPECT_EQ(number_command_queue(p.dl, 0), 0) << "answered \"problem with dialout\"";
  EXPECT_EQ(p.dl->stream_status, STRSTATUS_IDLE);
  queue(p.dl, "status");
  queue(p.dl, "status");
  p.dialout();
  EXPECT_EQ(line.connections(), 2);
  EXPECT_EQ(number_command_queue(p.dl, 0), 0) << "served (and failed) in the connection";
  EXPECT_EQ(p.dl->connected_modem, nullptr);
  EXPECT_EQ(p.dl->com_mode, 0);
  EXPECT_EQ(p.modem->buf_handle, nullptr);
  EXPECT_FALSE(datalogger_connection_held(p.dl));
}

// The opening's results a dial-out gives up on: a caller's ring on the line during the
// opening, and a connection no longer active after a pending reboot. The requests are
// answered "problem with dialout".
TEST(AltusDialout, OpeningInterruptedOrNoLongerActiveIsNotRetried) {
  struct Case {
    const char *name;
    bool ring, reboot;
    const char *line;
  } cases[] = {
      {"ring", true, false, ") interrupted by attempt to dialin."},
      {"reboot", false, true, ") error: Connection no longer active."},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    Dialer p(2);
    Line line([&](Sim &s) {
      sim_identity(s, "K2", 1234);
      if (k.ring) s.escape_answer(1, "\r\nRING\r\n");
    });
    p.modem->ipaddr = strdup("127.0.0.1");
    p.modem->port = line.answer_tcp();
    p.dl->reboot = k.reboot ? 1 : 0;
    p.dl->stream_status = STRSTATUS_POSTED;
    queue(p.dl, "status");
    ElogCapture log;
    p.dialout();
    EXPECT_TRUE(log.contains("modem_dialout: opendl(ip=127.0.0.1:pt=" +
                             std::to_string(p.modem->port) + ":to=100.0:toctrl=100.0" + k.line))
        << log.text();
    EXPECT_EQ(line.connections(), 1);
    EXPECT_EQ(line.sim(1)->escapes(), 1);
    EXPECT_EQ(line.sim(1)->restarts(), k.reboot ? 1 : 0);
    EXPECT_EQ(p.dl->reboot, 0);
    EXPECT_EQ(p.modem->dialin_pending, k.ring ? 1 : 0);
    EXPECT_EQ(number_command_queue(p.dl, 0), 0) << "answered \"problem with dialout\"";
    EXPECT_EQ(p.dl->stream_status, STRSTATUS_IDLE);
    EXPECT_EQ(p.dl->connected_modem, nullptr);
    EXPECT_EQ(p.modem->buf_handle, nullptr);
  }
}

TEST(AltusDialout, EventCheckAfterTheRequests) {
  struct Case {
    int last_count;
    std::vector<int> processed;  // the file list's states
    const char *line;
  } cases[] = {
      {0, {}, "modem_dialout: event count changed from 0 to 2: processing getevents"},
      {2, {0, 1, 2}, "modem_dialout: 2 unprocessed events: processing getevents"},
      {2, {2}, "modem_dialout: no new events found..."},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.line);
    Dialer p(2);
    Line line(identity("K2", 1234));  // its status reports 2 events
    p.modem->ipaddr = strdup("127.0.0.1");
    p.modem->port = line.answer_tcp();
    p.dl->auto_getevents = 1;
    p.dl->last_events_count = k.last_count;
    p.dl->files_size = (int)k.processed.size();
    p.dl->files = static_cast<AltusDirTree *>(calloc(k.processed.size() + 1, sizeof(AltusDirTree)));
    for (size_t i = 0; i < k.processed.size(); i++) {
      snprintf(p.dl->files[i].pathname, sizeof p.dl->files[i].pathname, "A:\\DATA\\E%zu.EVT", i);
      p.dl->files[i].processed = k.processed[i];
    }
    queue(p.dl, "status");
    ElogCapture log;
    p.dialout();
    EXPECT_TRUE(log.contains("modem_dialout: old event count " + std::to_string(k.last_count) +
                             ", new event count 2"))
        << log.text();
    EXPECT_TRUE(log.contains(k.line)) << log.text();
  }
}

// Files a download could not fetch are counted by the next call with the event count
// unchanged and fetched then; a third call finds nothing left.
TEST(AltusDialout, FilesLeftByADownloadAreFetchedByTheNextCall) {
  Dialer p(2);
  int call = 0;
  Line line([&call](Sim &s) {
    with_events(3)(s);
    // The first call meets a datalogger that cannot open two of its files.
    if (++call == 1) {
      for (int k : {0, 2}) s.damage_file(kEventPaths[k], Sim::Damage::REFUSE_OPEN);
    }
  });
  p.modem->ipaddr = strdup("127.0.0.1");
  p.modem->port = line.answer_tcp();
  p.dl->auto_getevents = 1;
  ElogCapture log;

  queue(p.dl, "status");
  p.dialout();
  EXPECT_TRUE(log.contains("modem_dialout: event count changed from 0 to 3: processing getevents"))
      << log.text();
  auto first = handed_files(p.altus);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[kEventPaths[1]], line.sim(1)->file_data(kEventPaths[1]));
  EXPECT_EQ(processed_states(p.dl), (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(p.dl->last_events_count, 3);
  EXPECT_EQ(p.dl->getevents_status, 2) << "left incomplete";

  queue(p.dl, "status");
  p.dialout();
  EXPECT_TRUE(log.contains("modem_dialout: old event count 3, new event count 3")) << log.text();
  EXPECT_TRUE(log.contains("modem_dialout: 2 unprocessed events: processing getevents"))
      << log.text();
  auto second = handed_files(p.altus);
  ASSERT_EQ(second.size(), 2u);
  for (int k : {0, 2}) EXPECT_EQ(second[kEventPaths[k]], line.sim(2)->file_data(kEventPaths[k]));
  EXPECT_EQ(processed_states(p.dl), (std::vector<int>{2, 2, 2}));
  EXPECT_EQ(p.dl->getevents_status, 0);

  queue(p.dl, "status");
  p.dialout();
  EXPECT_TRUE(log.contains("modem_dialout: no new events found...")) << log.text();
  EXPECT_TRUE(handed_files(p.altus).empty());
  EXPECT_EQ(line.connections(), 3);
}

// Files that could not be saved wait on the datalogger for their pause; once it is over,
// their retry is asked for and made on the next dial-out, whether the key for downloads cut
// by the line is on or off, and whatever auto_getevents says. Nothing is deleted on the
// datalogger before it is saved.
TEST(AltusDialout, FilesWaitingForTheirSavingAreSavedByTheCallAfterTheirPause) {
  for (int key : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "dialout_if_getevents_incomplete " << key);
    Dialer p(2);
    Line line(with_events(2));
    p.modem->ipaddr = strdup("127.0.0.1");
    p.modem->port = line.answer_tcp();
    p.dl->dialout_if_getevents_incomplete = key;
    BlockedEventFolder folder(p.altus, p.dl);
    ElogCapture log;

    queue(p.dl, "getevents");
    p.dialout();
    EXPECT_EQ(handed_files(p.altus).size(), 2u);  // to the ring, not saved
    EXPECT_EQ(processed_states(p.dl), (std::vector<int>{1, 1}));
    EXPECT_EQ(count_cmd(line.sim(1), PKC_DELETEFILE), 0);
    EXPECT_EQ(p.dl->getevents_status, 2);
    folder.mend(p.dl);
    EXPECT_FALSE(altuscom_post_getevents(p.dl)) << "within the pause";
    EXPECT_EQ(number_command_queue(p.dl, 0), 0);

    p.dl->save_retry_at = clock_monotonic();  // the pause is over
    EXPECT_TRUE(altuscom_post_getevents(p.dl));
    p.dialout();
    EXPECT_TRUE(handed_files(p.altus).empty()) << "the ring had them";
    EXPECT_EQ(processed_states(p.dl), std::vector<int>{});  // saved, deleted, gone from the list
    EXPECT_EQ(count_cmd(line.sim(2), PKC_DELETEFILE), 2);
    for (int k : {0, 1})
      EXPECT_TRUE(folder.saved(p.dl, kEventPaths[k]) ==
                  text_of(line.sim(1)->file_data(kEventPaths[k])))
          << kEventPaths[k];
    EXPECT_EQ(p.dl->getevents_status, 0);
    EXPECT_FALSE(altuscom_post_getevents(p.dl));
  }
}

// A serial line with a modem that uses its control lines; the modem answers the dial.
struct ModemDialer : Dialer {
  bsfix::Pty pty;
  bsfix::FakeLines lines;
  ModemDialer() : Dialer(1) {
    modem->dev = strdup(pty.path.c_str());
    modem->modem_control = 1;
    modem->attention_string = strdup("AT\r");
    modem->hangup_string = strdup("ATH\r");
    modem->listen_string = strdup("ATS0=1\r");
    modem->nolisten_string = strdup("ATS0=0\r");
    modem->dialout_string_prefix = strdup("ATDT");
    modem->dialout_string_suffix = strdup("\r");
    modem->attention_rec_string = strdup("OK");
    modem->ring_rec_string = strdup("RING");
    modem->busy_rec_string = strdup("BUSY");
    modem->connect_rec_string = strdup("CONNECT");
    modem->offhook_rec_string = strdup("NO CARRIER");
  }
};

// A modem driven by its texts alone: each call ends with "+++" and ATH0, on which the
// modem hangs up, and the next call on the same line reaches the same datalogger.
TEST(AltusDialout, AModemDrivenByItsTextsHangsUpEachCall) {
  ModemDialer p;
  ASSERT_TRUE(p.pty.ok());
  p.modem->modem_control = 2;
  free(p.modem->attention_string);
  free(p.modem->hangup_string);
  p.modem->attention_string = strdup("+++");
  p.modem->hangup_string = strdup("ATH0\r");
  Line line(identity("K2", 1234));
  altussim::ModemFront m;
  m.on = true;
  line.set_modem(m);
  line.answer_fd(p.pty.master);
  for (int call = 1; call <= 2; call++) {
    SCOPED_TRACE(call);
    queue(p.dl, "getstatus");
    p.dialout();
    EXPECT_EQ(number_command_queue(p.dl, 0), 0);
    EXPECT_EQ(line.hangups(), call);
  }
  EXPECT_EQ(line.connections(), 1);  // one line, two calls
  EXPECT_EQ(count_of(line.heard(), "ATDT5551234\r"), 2) << line.heard();
  EXPECT_GE(count_cmd(line.sim(1), 3), 2);  // each call reached the datalogger
  line.stop();
}

TEST(AltusDialout, ModemAnswers) {
  struct Case {
    const char *answer;
    bool served;
    const char *line;
  } cases[] = {
      {"BUSY", false, "serialbuf_connect("},
      {"NO CARRIER", false, "serialbuf_connect("},
      {"", false, "serialbuf_connect("},  // a modem that stays silent
      {"CONNECT 9600", true, "placing call with out1("},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.answer);
    ModemDialer p;
    ASSERT_TRUE(p.pty.ok());
    Line line(identity("K2", 1234));
    altussim::ModemFront m;
    m.on = true;
    m.dial_answer = k.answer;
    line.set_modem(m);
    line.answer_fd(p.pty.master);
    p.dl->stream_status = STRSTATUS_POSTED;
    queue(p.dl, "status");
    queue(p.dl, "getstatus");
    ElogCapture log;
    p.dialout();
    EXPECT_TRUE(log.contains(k.line)) << log.text();
    EXPECT_NE(line.heard().find("ATDT5551234\r"), std::string::npos) << line.heard();
    EXPECT_EQ(number_command_queue(p.dl, 0), 0);
    EXPECT_EQ(count_cmd(line.sim(1), 3) > 0, k.served);
    if (!k.served) {
      EXPECT_TRUE(log.contains(strcmp(k.answer, "BUSY") == 0 ? ") busy." : ") timeout."))
          << log.text();
      EXPECT_EQ(p.dl->stream_status, STRSTATUS_IDLE);
    }
    line.stop();
  }
}

// A call that fails with an error (here a dial text the modem step refuses) is placed
// again, 2 s after the last, for as long as the program runs: not a fixed count of times.
TEST(AltusDialout, AFailingCallIsPlacedAgainUntilTheProgramHalts) {
  ModemDialer p;
  ASSERT_TRUE(p.pty.ok());
  free(p.dl->phone_number);
  p.dl->phone_number = strdup("555<sl=x>");
  Line line(identity("K2", 1234));
  altussim::ModemFront m;
  m.on = true;
  line.set_modem(m);
  line.answer_fd(p.pty.master);
  queue(p.dl, "status");
  ClockWatch watch(0.01, LinkProgram::kLinkTimeout);
  ElogCapture log;
  std::thread t([&p] { p.dialout(); });
  // Counted by the calls that failed, not by the pauses: a modem slow to echo, as under an
  // emulator, adds 2 s pauses of its own between the tries of one call.
  const bool placed = wait_log(log, "modem_dialout: serialbuf_connect(", 5);
  kessaro_halt = 1;
  t.join();
  kessaro_halt = 0;
  line.stop();
  // More than the four calls the old fixed count allowed, each after a 2 s pause.
  ASSERT_TRUE(placed) << log.text();
  EXPECT_GE(count_of(log.text(), "placing call with out1("), 5) << log.text();
  EXPECT_GE(watch.sleeps(2.0), 4);
  EXPECT_EQ(p.modem->buf_handle, nullptr);
}

// Bytes the link has written so far.
unsigned written(Modem *m) {
  std::lock_guard<KessaroMutex> g(m->count_mutex);
  return m->nbwrite;
}

// Bytes the link has written, the write under way (if any) counted: the far end may read
// the bytes of a write before its count is made, and a write and its count are one step
// under the record's read-write lock.
unsigned written_settled(Modem *m) {
  written(m);  // the count's lock: the record as the call thread made it is seen here
  if (m->buf_handle != nullptr) {
    std::lock_guard<std::mutex> g(m->buf_handle->mutex_readwrite);
  }
  return written(m);
}

// The clock of a call stopped while the far end holds its reply. Wall and monotonic time
// stand but for pauses, each of which moves them on by its length (and lasts its scaled real
// time), so that no time-out of the call can end a wait, whatever the machine's pace. A
// pause of kHold seconds is the far end holding its reply: counted, and over at release().
// run() lets every time-out end: from then on each reading of the clock moves it on by a
// minute.
class StandingClock {
 public:
  static constexpr double kHold = 86400;
  StandingClock() : now_(clock_now()) {
    driver_ = {read, read, pause, this};
    clock_set_driver(&driver_);
  }
  ~StandingClock() {
    release();
    clock_set_driver(nullptr);
  }
  StandingClock(const StandingClock &) = delete;
  StandingClock &operator=(const StandingClock &) = delete;

  double now() { return read(this); }
  // Waits, at most `seconds` of real time, until the far end holds its reply.
  bool wait_hold(double seconds) {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, std::chrono::duration<double>(seconds),
                             [this] { return holds_ > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> g(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void run() {
    std::lock_guard<std::mutex> g(mutex_);
    running_ = true;
  }

 private:
  static double read(void *user) {
    auto *c = static_cast<StandingClock *>(user);
    std::lock_guard<std::mutex> g(c->mutex_);
    if (c->running_) c->now_ += 60;
    return c->now_;
  }
  static void pause(double seconds, void *user) {
    auto *c = static_cast<StandingClock *>(user);
    if (seconds == kHold) {
      std::unique_lock<std::mutex> g(c->mutex_);
      c->holds_++;
      c->changed_.notify_all();
      c->changed_.wait(g, [c] { return c->released_; });
      return;
    }
    if (!(seconds > 0)) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(clock_real_seconds(seconds)));
    std::lock_guard<std::mutex> g(c->mutex_);
    c->now_ += seconds;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  double now_;
  int holds_ = 0;
  bool released_ = false;
  bool running_ = false;
  ClockDriver driver_{};
};

// A stop (the halt) at any moment of a modem call: while the modem says nothing, while the
// dial waits for a CONNECT that never comes, in the opening (its block-mode check awaits the
// answer) and in an event download (a piece of a file awaits its answer). Each wait of the
// call ends at the halt, within a wait slice and without a pause, and the line hears nothing
// more but the hang-up text, once and unanswered: no modem text tried again, no hang-up
// dialogue, nothing more to the datalogger. The halt comes while the call waits for the far
// end (the modem heard the command, the datalogger holds its reply) on a clock that stands,
// so that nothing of the call is under way when it comes, however slow the machine.
TEST(AltusDialout, AStopEndsTheCallWithTheHangupAlone) {
  enum Far { MODEM, DATALOGGER };
  const struct {
    const char *name;
    Far far;
    const char *quiet;  // a command the modem never answers
    const char *dial_answer;
    size_t heard;  // MODEM: the halt once the modem heard this many commands
    int held;      // DATALOGGER: the halt once this command's reply is held
    int nth;       //   at its nth occurrence
  } cases[] = {
      {"silent modem", MODEM, "AT", "", 1, 0, 0},
      {"dial never connected", MODEM, nullptr, "", 4, 0, 0},
      {"opening", DATALOGGER, nullptr, "CONNECT 9600", 0, PKC_GETSTATUS, 1},
      {"download", DATALOGGER, nullptr, "CONNECT 9600", 0, PKC_GETFILE, 2},
  };
  // Real seconds within which the call ends after the halt: it sees the halt at the end of
  // a wait slice (10 ms of real time on the fixture's clock), which a loaded machine may
  // hold back for seconds.
  constexpr double kEnds = 20;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ModemDialer p;
    ASSERT_TRUE(p.pty.ok());
    StandingClock clock;
    p.dl->auto_getevents = 1;
    p.dl->stream_status = STRSTATUS_POSTED;
    queue(p.dl, "status");
    std::unique_ptr<bsfix::FakeModem> modem;
    std::unique_ptr<Line> line;
    std::function<bool()> far_end_waits;
    if (c.far == MODEM) {
      modem = std::make_unique<bsfix::FakeModem>(p.pty.master);
      modem->dial_answer(c.dial_answer);
      if (c.quiet) modem->silent(c.quiet);
      far_end_waits = [&] { return modem->wait_commands(c.heard, 60); };
    } else {
      line = std::make_unique<Line>([&c](Sim &s) {
        with_events(1)(s);
        s.add_fault(altussim::Fault{c.held, c.nth, altussim::Fault::DELAY, StandingClock::kHold});
      });
      altussim::ModemFront m;
      m.on = true;
      m.dial_answer = c.dial_answer;
      line->set_modem(m);
      line->answer_fd(p.pty.master);
      far_end_waits = [&] { return clock.wait_hold(60); };
    }
    ElogCapture log;
    std::atomic<bool> ended{false};
    std::thread call([&p, &ended] {
      p.dialout();
      ended = true;
    });
    const bool waiting = far_end_waits();
    const unsigned before = written_settled(p.modem);
    const double stopped = clock.now();
    kessaro_halt = 1;
    const bool ends = wait_until([&] { return ended.load(); }, kEnds);
    const double ended_at = clock.now();
    if (!ends) {
      ADD_FAILURE() << "the call went on " << kEnds << " s after the halt\n" << log.text();
      clock.run();  // lets the call end by its time-outs
      clock.release();
    }
    call.join();
    const unsigned after = written(p.modem);
    kessaro_halt = 0;
    EXPECT_TRUE(waiting) << log.text();
    EXPECT_EQ(after - before, strlen("ATH\r")) << log.text();
    EXPECT_LT(ended_at - stopped, 1.0) << "paused on the way out\n" << log.text();
    EXPECT_EQ(p.modem->buf_handle, nullptr);
    if (modem) {
      EXPECT_TRUE(wait_until([&] { return modem->commands().size() > c.heard; }, 10));
      std::vector<std::string> heard = modem->commands();
      EXPECT_EQ(std::vector<std::string>(heard.begin() + (long)c.heard, heard.end()),
                std::vector<std::string>{"ATH"});
    }
    clock.release();
    if (line) line->stop();
  }
}

// ---- the answers a dial-out gives to remote requests ----

int any_host(const char *, unsigned *address, std::string *official) {
  *address = htonl(0x7f000001);
  *official = "svchost";
  return 0;
}
int no_name(unsigned, std::string *) { return -1; }
const HostResolver kResolver = {any_host, no_name};
int ignore_callback(CmdThread *, void *, int, ...) { return 0; }

// A dial-out program with a command service on a ring file: remote requests are queued as
// the command callback queues them, and their answers are read back from the reply ring.
struct Answered : Dialer {
  TempDir dir;
  int orbcmd = -1, orbrsp = -1, listener = -1;
  explicit Answered(int com_mode) : Dialer(com_mode) {
    hostid_set_resolver(&kResolver);
    hostid_reset();
    std::string path = dir.file("cmd.ring");
    EXPECT_EQ(orbcreate(path.c_str(), 1 << 20), 0);
    orbcmd = orbopen(path.c_str(), "r");
    orbrsp = orbopen(path.c_str(), "w");
    listener = orbopen(path.c_str(), "r");
    EXPECT_EQ(orbselect(listener, "op/pf/rsp"), 0);
    altus->cmdthr =
        cmdthread_new(nullptr, orbcmd, orbrsp, "kes", "altus", ignore_callback, nullptr);
  }
  ~Answered() {
    {
      // The stop waits 10 s for the service's threads: 1 s of real time on this clock.
      ClockScale stop_clock(0.1, 10);
      cmdthread_destroy(altus->cmdthr);
    }
    altus->cmdthr = nullptr;
    for (int orb : {orbcmd, orbrsp, listener}) orbclose(orb);
    hostid_set_resolver(nullptr);
    hostid_reset();
  }
  void request(const std::string &command, const std::string &seq, const std::string &extra = "") {
    std::string text = "command " + command + "\nusername op\nhostname ophost\nsequence " + seq +
                       "\nreply op/pf/rsp\ndatalogger_target dlK\n" + extra;
    Pf *pf = nullptr;
    ASSERT_EQ(pfcompile(text.c_str(), &pf), 0);
    pending_cmd_add(altus, seq.c_str(), {dl});
    post_command_queue(dl, pf, 0);
    pffree(pf);
  }
  // The final answers (disposition, log) up to a marker sent last.
  std::vector<std::pair<std::string, std::string>> finals() {
    Pf *m = nullptr;
    pfcompile("sequence marker\nreply op/pf/rsp\n", &m);
    altus_cmd_pending(altus, nullptr, m, nullptr, "marker");
    pffree(m);
    std::vector<std::pair<std::string, std::string>> out;
    char *buf = nullptr;
    int nbytes = 0, bufsize = 0, pktid;
    double t;
    char src[ORBSRCNAME_SIZE];
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (orbreap_nd(listener, &pktid, src, &t, &buf, &nbytes, &bufsize) != 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      std::string text;
      EXPECT_EQ(dlcm_decode(buf, nbytes, &text), 1);
      Pf *pf = nullptr;
      EXPECT_EQ(pfcompile(text.c_str(), &pf), 0);
      char *d = pfget_string(pf, "disposition");
      char *l = pfget_string(pf, "log");
      std::string disp = d ? d : "", log = l ? l : "";
      pffree(pf);
      if (log == "marker") break;
      if (disp != "pending") out.emplace_back(disp, log);
    }
    free(buf);
    return out;
  }
};

TEST(AltusDialout, BusyCallAnswersEveryRequestProblemWithDialout) {
  Answered p(1);
  bsfix::Pty pty;
  bsfix::FakeLines lines;
  ASSERT_TRUE(pty.ok());
  Modem *m = p.modem;
  m->dev = strdup(pty.path.c_str());
  m->modem_control = 2;
  m->attention_string = strdup("AT\r");
  m->hangup_string = strdup("ATH\r");
  m->nolisten_string = strdup("ATS0=0\r");
  m->dialout_string_prefix = strdup("ATDT");
  m->dialout_string_suffix = strdup("\r");
  m->attention_rec_string = strdup("OK");
  m->busy_rec_string = strdup("BUSY");
  m->connect_rec_string = strdup("CONNECT");
  Line line(identity("K2", 1234));
  altussim::ModemFront front;
  front.on = true;
  front.dial_answer = "BUSY";
  line.set_modem(front);
  line.answer_fd(pty.master);
  p.dl->stream_status = STRSTATUS_POSTED;
  p.request("status", "s1");
  p.request("getevents", "s2");
  p.dialout();
  auto got = p.finals();
  ASSERT_EQ(got.size(), 2u);
  for (auto &a : got) {
    EXPECT_EQ(a.first, "error");
    EXPECT_EQ(a.second, "problem with dialout");
  }
  EXPECT_EQ(p.dl->stream_status, STRSTATUS_IDLE);
  EXPECT_EQ(number_command_queue(p.dl, 0), 0);
  line.stop();
}

// Remote requests queued for the dispatcher, served by a real dial-out to the simulator.
TEST(AltusDialout, DispatcherRequestsRunInTheCall) {
  Answered p(2);
  Line line(identity("K2", 1234));
  int port = line.answer_tcp();
  p.modem->ipaddr = strdup("127.0.0.1");
  p.modem->port = port;
  p.request("status", "s1");
  p.request("ping", "s2", "string hello\n");
  p.request("nosuchword", "s3");
  p.dialout();
  auto got = p.finals();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "done");
  EXPECT_EQ(got[1].first, "done");
  EXPECT_EQ(got[2].first, "error");
  EXPECT_EQ(count_cmd(line.sim(1), 8), 1) << "the ping reached the datalogger";
}

}  // namespace
