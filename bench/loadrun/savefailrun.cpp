// savefailrun - kessaro downloading event files while it streams, when the datalogger's
// folder takes the files and when it does not. Not a test: it runs the kessaro and altussim
// it is given (by default this build's), measures and prints a table, so that one run
// measures a build from before a change and one from after it.
//
// Every part starts, in a folder of its own (--keep keeps them), altussim serving the
// example's K1234 (three paced streams of 20-sample packets at --stream-rate samples a
// second, --events event files) and kessaro on the example file: its TCP-client link to the
// simulator through a relay that carries --rate bytes a second each way (none with
// --rate 0), dialout_if_getevents_incomplete yes, auto_delete yes.
//
//   stream   --seconds (150) with the datalogger's folder writable, then the same with the
//            folder unwritable: the stream samples each channel delivered to the ring, the
//            event files deleted on the datalogger, the tries that failed to save (lines
//            "not saved" kessaro logged, and those its flood gate held back) and the files
//            saved. Then the folder is mended without a command: seconds until every file
//            is saved (at most --mend-seconds).
//   restart  the folder unwritable until a download left every file in the ring but not
//            saved, kessaro stopped, the folder mended, kessaro started again: whether its
//            start names the files, and seconds until they are saved.
//   tries    --tries-seconds (90) on the loopback (no relay) with the folder unwritable:
//            the failed tries logged.
//   links    on the loopback, each kind of link with files that failed to save (folder
//            blocked, then mended --links-mend (30) seconds after the first failure): the
//            dial-out K1234 with dialout_if_getevents_incomplete no and yes (seconds from
//            the failure until the files are saved; the pause's next step is at 60), an
//            operator's getevents right after the mend (seconds until saved, and the
//            answer), and the example's E5678 that only calls in ("status"), calling again
//            after the pause, calling after a restart of kessaro, and calling 45 s after its
//            first call (folder mended at 30 s, within the pause), alone and beside two
//            strangers that give its banner on the same server link and call again at once
//            (seconds from the call; for the call at 45 s also the lines of E5678 that
//            kessaro's flood gate held back, read 65 s after the call).
//
// How the folder is made unwritable (--block): "file", a file where the datalogger's folder
// should be (works for the superuser too); "readonly", the folder's mode 0555 (the superuser
// writes anyway); "full:<dir>", the event directory on the file system mounted at <dir>,
// filled up by a file of this program (e.g. a small tmpfs, mounted by the operator in a
// mount namespace of the run). Mending removes the file, gives the mode 0755, or removes
// the filler.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "kessarorun.h"
#include "muldrin_e2ekit.h"
#include "testkit/e2e_process.h"
#include "testkit/paced_relay.h"

namespace {

struct Options : KessaroRunOptions {
  bool stream = true, restart = true, tries = true, links = true;
  double rate = 600, seconds = 150, mend_seconds = 600, tries_seconds = 90, links_mend = 30;
  std::string ringtool = RINGTOOL_BIN;
  int stream_rate = 20, events = 4;
  std::string block = "file";
};

void usage() {
  fprintf(stderr,
          "usage: savefailrun [--only stream|restart|tries|links] [--rate B] [--seconds S]\n"
          "                   [--stream-rate R] [--events N] [--block file|readonly|full:DIR]\n"
          "                   [--mend-seconds S] [--tries-seconds S] [--links-mend S]\n"
          "                   [--kessaro path] [--altussim path] [--pf path] [--keep folder]\n"
          "  --rate B           bytes a second of the line each way (600; 0: the loopback)\n"
          "  --seconds S        length of each stream part (150)\n"
          "  --stream-rate R    samples a second of each of the three streams (20)\n"
          "  --events N         event files on the datalogger (4)\n"
          "  --block how        how the datalogger's folder is made unwritable (file)\n"
          "  --mend-seconds S   longest wait for the files once the folder is mended (600)\n"
          "  --tries-seconds S  length of the tries part (90)\n"
          "  --links-mend S     seconds from the first failure to the mend, links part (30)\n"
          "  --kessaro, --altussim, --pf  the programs and the example file (this build's)\n"
          "  --keep folder      keep each part's files below this folder\n");
}

bool parse_args(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) return false;
    i++;
    if (a == "--only") {
      o->stream = !strcmp(v, "stream");
      o->restart = !strcmp(v, "restart");
      o->tries = !strcmp(v, "tries");
      o->links = !strcmp(v, "links");
      if (!o->stream && !o->restart && !o->tries && !o->links) return false;
    } else if (a == "--rate") {
      o->rate = atof(v);
    } else if (a == "--seconds") {
      o->seconds = atof(v);
    } else if (a == "--stream-rate") {
      o->stream_rate = atoi(v);
    } else if (a == "--events") {
      o->events = atoi(v);
    } else if (a == "--block") {
      o->block = v;
    } else if (a == "--mend-seconds") {
      o->mend_seconds = atof(v);
    } else if (a == "--tries-seconds") {
      o->tries_seconds = atof(v);
    } else if (a == "--links-mend") {
      o->links_mend = atof(v);
    } else if (!kessarorun_option(a, v, o)) {
      return false;
    }
  }
  const bool block_ok = o->block == "file" || o->block == "readonly" ||
                        (o->block.rfind("full:", 0) == 0 && o->block.size() > 5);
  return block_ok && o->rate >= 0 && o->seconds > 0 && o->stream_rate >= 1 && o->events >= 1 &&
         o->events <= 99 && o->mend_seconds >= 0 && o->tries_seconds > 0;
}

// One part's kessaro, altussim and line, stopped at the end.
struct Rig : KessaroRig {
  const Options &o;
  std::string evt, folder, filler;
  pid_t sim = -1;
  std::unique_ptr<PacedRelay> relay;
  int starts = 0;
  int server_port = 0;
  std::string key = "yes";      // dialout_if_getevents_incomplete
  std::string who = "K2_1234";  // whose folder is blocked
  pid_t caller = -1;            // E5678's last call
  int calls = 0;
  std::vector<pid_t> strangers;  // callers that give E5678's banner and nothing more

  Rig(const Options &opts, const std::string &name)
      : KessaroRig(opts.keep, name, "savefailrun"), o(opts) {}
  ~Rig() {
    stop_kessaro();
    if (sim > 0) e2e_stop(sim, SIGTERM, 10);
    if (caller > 0) e2e_stop(caller, SIGTERM, 10);
    for (pid_t p : strangers) e2e_stop(p, SIGTERM, 10);
    mend();
  }

  std::string kessaro_out() const { return dir.file("kessaro" + std::to_string(starts) + ".out"); }

  // altussim, the line, and the example file pointed at them, with the folder of saved
  // files writable or not. False (note set) on failure.
  bool setup(double rate, bool writable) {
    int port = 0;
    if (!make_ring() || !start_k1234(o.altussim, "3:20:" + std::to_string(o.stream_rate) + ":30",
                                     {"-events", std::to_string(o.events)},
                                     dir.file("altussim.out"), "altussim", &sim, &port))
      return false;
    if (rate > 0) {
      relay = std::make_unique<PacedRelay>(port, rate);
      port = relay->port();
    }
    server_port = e2e_free_port(SOCK_STREAM);
    if (!example_links(o.pf, port, server_port)) return false;
    evt = o.block.rfind("full:", 0) == 0 ? o.block.substr(5) : dir.file("evt");
    folder = evt + "/" + who;
    e2e_pf_set(&pf, "evt_file_dir", evt);
    e2e_pf_set(&pf, "dialout_if_getevents_incomplete", key);
    e2e_pf_set(&pf, "auto_delete", "yes");
    e2e_pf_set(&pf, "samprate", std::to_string(o.stream_rate));
    if (system(("mkdir -p '" + evt + "' && rm -rf '" + folder + "'").c_str()) != 0) {
      note = "cannot make the event directory";
      return false;
    }
    return (writable || block()) && write_pf();
  }

  bool block() {
    if (o.block == "file") {
      FILE *f = fopen(folder.c_str(), "w");
      if (f == nullptr) {
        note = "cannot block the folder";
        return false;
      }
      fclose(f);
      return true;
    }
    if (o.block == "readonly") {
      if (mkdir(folder.c_str(), 0755) != 0 || chmod(folder.c_str(), 0555) != 0) {
        note = "cannot make the folder read-only";
        return false;
      }
      return true;
    }
    // A full file system: the folder, then a filler up to the last byte it takes.
    filler = evt + "/filler";
    int fd = mkdir(folder.c_str(), 0755) == 0
                 ? open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                 : -1;
    if (fd < 0) {
      note = "cannot make the folder and its filler";
      return false;
    }
    std::vector<char> bytes(65536, 'x');
    for (size_t size = bytes.size(); size > 0;) {
      if (write(fd, bytes.data(), size) < 0) size /= 2;
    }
    close(fd);
    return true;
  }

  void mend() {
    if (folder.empty()) return;
    if (o.block == "file") {
      struct stat st {};
      if (lstat(folder.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(folder.c_str());
    } else if (o.block == "readonly") {
      chmod(folder.c_str(), 0755);
    } else if (!filler.empty()) {
      unlink(filler.c_str());
    }
  }

  bool start() {
    starts++;
    start_kessaro(o.kessaro, kessaro_out());
    if (kessaro <= 0) note = "kessaro did not start";
    return kessaro > 0;
  }

  // E5678 calls kessaro's server link from 127.0.0.1, again until its call is taken (the
  // altussim of its last call is stopped first); with `event` it reports a detected event.
  void call(bool event) {
    if (caller > 0) e2e_stop(caller, SIGTERM, 10);
    // The banner names it too, as the field's E5678 does.
    std::vector<std::string> argv = {o.altussim,       "-dialin", std::to_string(server_port),
                                     "-serial",        "5678",    "-station",
                                     "E5678",          "-model",  "Etna",
                                     "-banner-serial", "5678",    "-banner-model",
                                     "Etna",           "-events", std::to_string(o.events)};
    if (event) argv.push_back("-event");
    caller = e2e_start(argv, dir.path, dir.file("call" + std::to_string(++calls) + ".out"));
  }

  // A stranger that gives E5678's banner on the server link and says nothing more, calling
  // again at once whenever its line is closed.
  void stranger() {
    const int k = (int)strangers.size() + 1;
    strangers.push_back(
        e2e_start({o.altussim, "-dialin", std::to_string(server_port), "-banner-only",
                   "-banner-serial", "5678", "-banner-model", "Etna"},
                  dir.path, dir.file("stranger" + std::to_string(k) + ".out")));
  }

  // Event files saved (EV00001.EVT is saved as 001.EVT).
  int saved() const {
    int n = 0;
    for (int k = 1; k <= o.events; k++) {
      char name[16];
      snprintf(name, sizeof name, "/%03d.EVT", k);
      n += kessarorun_exists(folder + name);
    }
    return n;
  }
  int deleted() const { return e2e_count_text(dir.file("altussim.out"), "deleted"); }
  // Rows of the state file in the ring but not saved.
  int waiting() const { return e2e_count_text(dir.file("state"), " 1 ring\n"); }
};

// Failed tries in kessaro's output: the lines logged, and those the flood gate held back
// (a folded text no longer reads "not saved (").
KessaroLines tries_in(const std::string &out) { return kessarorun_lines(out, "not saved"); }

// The fewest samples a stream channel of K1234 delivered to the ring.
long stream_samples(const std::string &ring) {
  E2eSamples s;
  if (e2e_read_ring(ring, &s, "K2_1234_HH") != 0) return -1;
  long fewest = -1;
  for (const auto &[name, c] : s.channels) {
    const long n = static_cast<long>(c.seen.size());
    if (fewest < 0 || n < fewest) fewest = n;
  }
  return fewest < 0 ? 0 : fewest;
}

// ---- stream ----

struct StreamResult {
  long samples = -1;
  int deleted = 0, saved = 0;
  KessaroLines tries;
  double mended_after = -1;  // seconds from mending until every file was saved
  int saved_after_mend = 0;
  std::string note;
};

StreamResult stream_part(const Options &o, bool writable) {
  StreamResult r;
  Rig rig(o, writable ? "stream-writable" : "stream-unwritable");
  if (!rig.setup(o.rate, writable) || !rig.start()) {
    r.note = rig.note;
    return r;
  }
  clock_sleep(o.seconds);
  r.samples = stream_samples(rig.ring);
  r.deleted = rig.deleted();
  r.saved = rig.saved();
  r.tries = tries_in(rig.kessaro_out());
  if (writable) return r;
  rig.mend();
  const double start = clock_monotonic();
  while (clock_monotonic() - start < o.mend_seconds && rig.saved() < o.events) clock_sleep(0.5);
  r.saved_after_mend = rig.saved();
  if (r.saved_after_mend == o.events) r.mended_after = clock_monotonic() - start;
  return r;
}

// ---- restart ----

struct RestartResult {
  int waiting = 0;  // files in the ring but not saved at the stop
  bool named = false;
  int saved = 0;
  double seconds = -1;  // from the second start until every file was saved
  std::string note;
};

RestartResult restart_part(const Options &o) {
  RestartResult r;
  Rig rig(o, "restart");
  if (!rig.setup(o.rate, false) || !rig.start()) {
    r.note = rig.note;
    return r;
  }
  const double start = clock_monotonic();
  while (clock_monotonic() - start < 600 && rig.waiting() < o.events) clock_sleep(0.5);
  r.waiting = rig.waiting();
  rig.stop_kessaro();
  if (r.waiting < o.events) {
    r.note = "the files did not all reach the ring";
    return r;
  }
  rig.mend();
  const double again = clock_monotonic();
  if (!rig.start()) {
    r.note = rig.note;
    return r;
  }
  while (clock_monotonic() - again < o.mend_seconds && rig.saved() < o.events) clock_sleep(0.5);
  r.saved = rig.saved();
  if (r.saved == o.events) r.seconds = clock_monotonic() - again;
  r.named = e2e_count_text(rig.kessaro_out(), "in the ring but not saved") > 0;
  return r;
}

// ---- tries ----

KessaroLines tries_part(const Options &o, std::string *note) {
  Options loop = o;
  loop.rate = 0;
  Rig rig(loop, "tries");
  if (!rig.setup(0, false) || !rig.start()) {
    *note = rig.note;
    return {};
  }
  clock_sleep(o.tries_seconds);
  return tries_in(rig.kessaro_out());
}

// ---- links ----

struct LinkResult {
  std::string what;
  int saved = 0;
  double seconds = -1;  // from the reference moment until every file was saved
  std::string from;     // the reference moment
  std::string extra;    // what else was seen
  std::string note;
};

// Waits (at most `limit` s) until kessaro logs a failed saving; false (note set) when not.
bool wait_failure(Rig &rig, double limit) {
  if (e2e_wait_text(rig.kessaro_out(), "not saved (", 1, limit)) return true;
  rig.note = "no failed saving logged";
  return false;
}

// Waits (at most `limit` s from `start`) until every file is saved: the seconds, or -1.
double wait_saved(Rig &rig, double start, double limit) {
  while (clock_monotonic() - start < limit) {
    if (rig.saved() >= rig.o.events) return clock_monotonic() - start;
    clock_sleep(0.2);
  }
  return rig.saved() >= rig.o.events ? clock_monotonic() - start : -1;
}

// The dial-out K1234 (key on or off), mended after --links-mend seconds; with `ask`, an
// operator's getevents right after the mend.
LinkResult dialout_link(const Options &o, const std::string &key, bool ask) {
  LinkResult r;
  r.what =
      ask ? "dial-out, key " + key + ", operator getevents after the mend" : "dial-out, key " + key;
  r.from = ask ? "the mend" : "the failure";
  Rig rig(o, ask ? "links-ask" : "links-dialout-" + key);
  rig.key = key;
  if (!rig.setup(0, false) || !rig.start() || !wait_failure(rig, 120)) {
    r.note = rig.note;
    return r;
  }
  const double failed = clock_monotonic();
  clock_sleep(o.links_mend);
  rig.mend();
  const double mended = clock_monotonic();
  if (ask) {
    const std::string answer = rig.dir.file("answer.out");
    pid_t pid = e2e_start(
        {o.ringtool, "command", "-d", "K2_1234", "-w", "60", rig.ring, "kes", "getevents"},
        rig.dir.path, answer);
    r.seconds = wait_saved(rig, mended, 200);
    e2e_stop(pid, 0, 60);  // its final answer, or killed
    r.extra = "answer: " + std::to_string(e2e_count_text(answer, " saved\n")) + " \"saved\", " +
              std::to_string(e2e_count_text(answer, "not saved")) + " \"not saved\", " +
              std::to_string(e2e_count_text(answer, "response ")) + " responses";
  } else {
    r.seconds = wait_saved(rig, failed, o.links_mend + 200);
    r.extra =
        std::to_string(e2e_count_text(rig.kessaro_out(), "not saved (")) + " failed tries logged";
  }
  r.saved = rig.saved();
  return r;
}

// Lines of `source` that kessaro's flood gate held back, by its summary lines.
int held_back(const std::string &out, const std::string &source) {
  const std::string text = e2e_read_text(out);
  const std::string tail = " lines of " + source + " held back";
  int n = 0;
  for (size_t at = text.find(tail); at != std::string::npos; at = text.find(tail, at + 1)) {
    size_t begin = text.rfind(' ', at - 1);
    n += atoi(text.c_str() + (begin == std::string::npos ? 0 : begin + 1));
  }
  return n;
}

// Lines in the ring's log of the last connection that E5678 called on (the server link's
// connection of the highest number that names it).
int last_call_lines(const std::string &ring) {
  E2eSamples s;
  if (e2e_read_ring(ring, &s, "XX_5678") != 0) return -1;
  std::map<std::string, int> per_link;
  std::istringstream in(s.log);
  for (std::string line; std::getline(in, line);) {
    const size_t arrow = line.find("<-XX_5678: ");
    if (arrow == std::string::npos) continue;
    const size_t begin = line.rfind(' ', arrow);
    per_link[line.substr(begin + 1, arrow - begin - 1)]++;
  }
  return per_link.empty() ? 0 : per_link.rbegin()->second;
}

enum class Callin { AFTER_PAUSE, RESTART, AT_45, AT_45_STRANGERS };

// E5678, which only calls in: its first call reports an event, its files fail to save; the
// folder is mended; it calls again after the pause, after kessaro started again, or 45 s
// after the first call (the folder mended at 30 s), alone or beside two strangers.
LinkResult callin_link(const Options &o, Callin how) {
  LinkResult r;
  const bool restart = how == Callin::RESTART;
  const bool at45 = how == Callin::AT_45 || how == Callin::AT_45_STRANGERS;
  r.what = restart                      ? "call-in only, first call after a restart"
           : how == Callin::AFTER_PAUSE ? "call-in only, call after the pause"
           : how == Callin::AT_45       ? "call-in only, call at 45 s, mended at 30 s"
                                        : "call-in only, call at 45 s, beside 2 strangers";
  r.from = "the call";
  Rig rig(o, restart                      ? "links-callin-restart"
             : how == Callin::AFTER_PAUSE ? "links-callin"
             : how == Callin::AT_45       ? "links-callin-45"
                                          : "links-callin-45-strangers");
  rig.who = "XX_5678";
  if (!rig.setup(0, false) || !rig.start()) {
    r.note = rig.note;
    return r;
  }
  if (how == Callin::AT_45_STRANGERS) {
    rig.stranger();
    rig.stranger();
  }
  const double first = clock_monotonic();
  rig.call(true);
  if (!wait_failure(rig, 60)) {
    r.note = rig.note;
    return r;
  }
  const double failed = clock_monotonic();
  if (at45) {
    clock_sleep(std::max(0.0, first + 30 - clock_monotonic()));
    rig.mend();
    clock_sleep(std::max(0.0, first + 45 - clock_monotonic()));
    const double call = clock_monotonic();
    rig.call(false);
    r.seconds = wait_saved(rig, call, 30);
    r.saved = rig.saved();
    clock_sleep(std::max(0.0, call + 65 - clock_monotonic()));  // the gate's minute line
    r.extra = std::to_string(last_call_lines(rig.ring)) + " lines of the call in the log, " +
              std::to_string(held_back(rig.kessaro_out(), "XX_5678")) +
              " lines of XX_5678 held back by the flood gate";
    return r;
  }
  rig.mend();
  if (restart) {
    rig.stop_kessaro();
    if (!rig.start()) {
      r.note = rig.note;
      return r;
    }
  } else {
    clock_sleep(std::max(0.0, failed + 62 - clock_monotonic()));  // the pause is 60 s
  }
  const double call = clock_monotonic();
  rig.call(false);
  r.seconds = wait_saved(rig, call, 30);
  r.saved = rig.saved();
  if (restart)
    r.extra = std::string("named at start: ") +
              (e2e_count_text(rig.kessaro_out(), "in the ring but not saved") > 0 ? "yes" : "no");
  return r;
}

void print_link(const LinkResult &r, int events) {
  printf("  %-58s %d of %d saved", r.what.c_str(), r.saved, events);
  if (r.seconds >= 0)
    printf(", %.1f s after %s", r.seconds, r.from.c_str());
  else
    printf(", not all in the wait");
  if (!r.extra.empty()) printf("; %s", r.extra.c_str());
  if (!r.note.empty()) printf("; note: %s", r.note.c_str());
  printf("\n");
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse_args(argc, argv, &o)) {
    usage();
    return 2;
  }
  kessarorun_begin("savefailrun", o);
  printf("K1234: 3 streams at %d samples/s, %d event files, line %s, folder blocked by %s\n",
         o.stream_rate, o.events,
         o.rate > 0 ? (std::to_string((int)o.rate) + " B/s").c_str() : "loopback", o.block.c_str());
  fflush(stdout);
  if (o.stream) {
    printf("\nstream for %.0f s (at most %ld samples a channel)\n", o.seconds,
           static_cast<long>(o.seconds * o.stream_rate));
    printf("  %-11s %9s %8s %6s %13s %s\n", "folder", "samples", "deleted", "saved", "tries logged",
           "(held back)");
    long writable = 0;
    for (bool w : {true, false}) {
      StreamResult r = stream_part(o, w);
      if (w) writable = r.samples;
      printf("  %-11s %9ld %8d %6d %13d %d", w ? "writable" : "unwritable", r.samples, r.deleted,
             r.saved, r.tries.logged, r.tries.held);
      if (!w && writable > 0)
        printf("   %.1f %% of writable", 100.0 * static_cast<double>(r.samples) / writable);
      printf("%s%s\n", r.note.empty() ? "" : "  note: ", r.note.c_str());
      if (!w)
        printf("  mended: %d of %d files saved%s", r.saved_after_mend, o.events,
               r.mended_after >= 0 ? "" : " (not all)\n");
      if (!w && r.mended_after >= 0) printf(" %.1f s after, without a command\n", r.mended_after);
      fflush(stdout);
    }
  }
  if (o.restart) {
    RestartResult r = restart_part(o);
    printf("\nrestart with %d files in the ring but not saved, folder mended\n", r.waiting);
    if (!r.note.empty()) printf("  note: %s\n", r.note.c_str());
    printf("  named at start: %s; saved %d of %d", r.named ? "yes" : "no", r.saved, o.events);
    if (r.seconds >= 0) printf(", %.1f s after the start", r.seconds);
    printf("\n");
    fflush(stdout);
  }
  if (o.tries) {
    std::string note;
    KessaroLines t = tries_part(o, &note);
    printf("\nloopback, folder unwritable, %.0f s: %d failed tries logged, %d held back%s%s\n",
           o.tries_seconds, t.logged, t.held, note.empty() ? "" : "; note: ", note.c_str());
  }
  if (o.links) {
    printf("\nlinks on the loopback, folder mended %.0f s after the first failure\n", o.links_mend);
    for (const char *key : {"no", "yes"}) print_link(dialout_link(o, key, false), o.events);
    print_link(dialout_link(o, "no", true), o.events);
    for (Callin how :
         {Callin::AFTER_PAUSE, Callin::RESTART, Callin::AT_45, Callin::AT_45_STRANGERS})
      print_link(callin_link(o, how), o.events);
  }
  return 0;
}
