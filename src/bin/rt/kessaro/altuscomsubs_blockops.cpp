// Block operations: file system, acquisition and parameter header of an Altus datalogger,
// each a short sequence of get_block transactions.
#include "altuscomsubs_blockops.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "altuscomsubs_getblock.h"
#include "altuscomsubs_log.h"
#include "altuscomsubs_stream.h"
#include "base/elog.h"

namespace {

// Added to a directory entry's time, which counts from that date, so the records of append_record
// and the lines of describe carry seconds since 1970.
constexpr double kAltusEpoch = 315532800.0;  // 1980-01-01 in seconds since 1970

// Frees a get_block reply when the scope ends.
struct Reply {
  // Filled by get_block through transact; block_getparams takes the buffer over by setting p to
  // null so the destructor leaves it alone.
  void *p = nullptr;
  int size = 0;
  ~Reply() { free(p); }
  // Null when nothing came back or the size is zero, which makes complain use its plain "error."
  // form instead of quoting a reply.
  const char *text() const { return p && size > 0 ? static_cast<const char *>(p) : nullptr; }
};

// Where an operation's complaints go: the system error log, or the link's log lines
// (prefixed with link and datalogger, forced to the error log and sent to the ring).
enum class Sink { SYSLOG, LINK };

// Texts hold what the datalogger named (paths, refusal texts): their control characters
// are escaped, the trailing line end kept.
void say(Sink sink, void *modem, void *dl, const std::string &raw) {
  // The trailing line end is taken off before escaping and put back after, so it stays a real line
  // end instead of an escaped one: "x\n" becomes the escaped "x" plus "\n".
  std::string text = raw;
  bool newline = !text.empty() && text.back() == '\n';
  if (newline) text.pop_back();
  text = elog_escape(text, true) + (newline ? "\n" : "");
  if (sink == Sink::LINK)
    altuscom_log_complain(static_cast<Modem *>(modem), static_cast<AltusDatalogger *>(dl), 1, 0,
                          "%s", text.c_str());
  else
    elog_complain(0, "%s", text.c_str());
}

// The complaint of a failed transaction: the "error." forms for negative results (with
// the reply text when one came back), the own texts of 1, 2 and 6. Other positive
// results are not complained about. `what` is e.g. "block_readdir: get_block(PKC_OPENDIR,x)".
void complain(const std::string &what, int status, const char *text, Sink sink = Sink::SYSLOG,
              void *modem = nullptr, void *dl = nullptr) {
  // Negative results name the reply text when there is one; results 1, 2 and 6 get their own
  // texts; any other positive result, such as a stop, says nothing.
  if (status < 0) {
    if (text)
      say(sink, modem, dl, what + " error - " + text + ".\n");
    else
      say(sink, modem, dl, what + " error.\n");
  } else if (status == BLOCK_EOF) {
    say(sink, modem, dl, what + " EOF on input.\n");
  } else if (status == BLOCK_TIMEOUT) {
    say(sink, modem, dl, what + " timeout on input.\n");
  } else if (status == BLOCK_OFFHOOK) {
    say(sink, modem, dl, what + " input offhook.\n");
  }
}

// For example ("block_readdir", "PKC_OPENDIR", "A:\DATA") gives "block_readdir:
// get_block(PKC_OPENDIR,A:\DATA)"; a null arg leaves out the comma and argument.
std::string call_text(const char *op, const char *cmd, const char *arg) {
  std::string s = std::string(op) + ": get_block(" + cmd;
  if (arg) s += std::string(",") + arg;
  return s + ")";
}

// One transaction plus the operation's own sequence advance.
int transact(SerialBuf *b, int command, void *data, unsigned char *seqno, Reply *reply, int size,
             void *modem, void *dl) {
  // The sequence number advances after every transaction whatever its result, so a failed exchange
  // does not reuse its number; the unsigned char wraps 255 to 0, matching the packet's modulo-256
  // field.
  int r = get_block(b, command, data, seqno, reply ? &reply->p : nullptr,
                    reply ? &reply->size : nullptr, size, modem, dl);
  (*seqno)++;
  return r;
}

// Sends a command whose only answer is an acknowledgement, complaining as `op` does.
int simple_command(SerialBuf *b, int command, const char *cmdname, char *arg, unsigned char *seqno,
                   void *modem, void *dl, const char *op, Sink sink = Sink::SYSLOG) {
  Reply reply;
  // The reply is freed when simple_command returns; only its text is used, and only in the
  // complaint.
  int r = transact(b, command, arg, seqno, &reply, 0, modem, dl);
  if (r != 0) complain(call_text(op, cmdname, arg), r, reply.text(), sink, modem, dl);
  return r;
}

// Continues the stream when the scope ends.
struct StreamPause {
  void *modem;
  // Pauses on construction and continues in the destructor, so every return path continues the
  // stream; declared before the first transaction, it outlasts all of them.
  explicit StreamPause(void *m) : modem(m) { altuscom_process_stream_pause(modem); }
  ~StreamPause() { altuscom_process_stream_continue(modem); }
};

void describe(SerialBuf *b, const char *path, uint32_t size, double t, int attr) {
  // With no log callback there is nothing to write to.
  if (b->log_callback == nullptr) return;
  time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  char when[32] = "";
  // The time shows as year, day of year and clock time in UTC; when gmtime_r fails the field stays
  // empty.
  if (gmtime_r(&tt, &tmv)) strftime(when, sizeof when, "%Y%j:%H:%M:%S", &tmv);
  char line[400];
  // The path is padded or cut to exactly 24 characters so the columns line up.
  snprintf(line, sizeof line, "readdir: %-24.24s %8u %s 0x%2.2X\n", path, (unsigned)size, when,
           attr);
  b->log_callback(b->userdata2, b->userdata3, line, ALTUSLOG_KIND_LINE);
}

// Only all-upper or all-lower ".EVT" counts: "X.EVT" and "x.evt" match, "x.Evt" does not.
bool ends_with_evt(const std::string &p) {
  if (p.size() < 4) return false;
  std::string e = p.substr(p.size() - 4);
  return e == ".EVT" || e == ".evt";
}

int append_record(AltusDirTree **altusdirt, int *nentries, int *altusdirtsize,
                  const std::string &path, const AltusBlockDirentry &d) {
  // A null table starts the count afresh, whatever the caller left in nentries and altusdirtsize.
  if (*altusdirt == nullptr) {
    *nentries = 0;
    *altusdirtsize = 0;
  }
  // mymem leaves slack, so most appends reuse the buffer instead of reallocating.
  void *p =
      mymem(static_cast<int>((*nentries + 1) * sizeof(AltusDirTree)), *altusdirt, altusdirtsize);
  if (p == nullptr) {
    elog_complain(1, "block_readdir: mymem(altusdirt) error.\n");
    return -1;
  }
  *altusdirt = static_cast<AltusDirTree *>(p);
  AltusDirTree &t = (*altusdirt)[*nentries];
  // Zeroed so the fields not set below hold 0.
  memset(&t, 0, sizeof t);
  snprintf(t.pathname, sizeof t.pathname, "%s", path.c_str());
  t.size = d.size;  // the claim as the listing gives it, up to 4294967295
  t.attr = d.attr;
  t.processed = ALTUS_FILE_LISTED;
  t.event = ends_with_evt(path) ? 1 : 0;
  t.time = d.time + kAltusEpoch;
  (*nentries)++;
  return 0;
}

// Declared here because TreeWalk::dir calls it before its definition further down.
int readdir_once(SerialBuf *bufhandle, char *dirpath, unsigned char *seqno,
                 AltusBlockDirentry **altusdir, int *nentries, int *altusdirsize, void *modem,
                 void *dl, bool *refused);

// One walk of a directory tree: where its records go, and what its bounds left out.
struct TreeWalk {
  SerialBuf *b;
  unsigned char *seqno;
  int dirents;
  AltusDirTree **altusdirt;
  int *nentries;
  int *altusdirtsize;
  void *modem;
  void *dl;
  int verbose;
  // Counted when a listing is attempted, the top directory included, so refused and failed
  // directories use up the bound of directories too.
  int listed = 0;        // directories listed
  int entries = 0;       // entries looked at ("." and ".." aside)
  int too_deep = 0;      // directories not entered: below the depth bound
  int dirs_over = 0;     // directories not entered: past the bound of directories
  int entries_over = 0;  // entries left out: past the bound of entries
  int too_long = 0;      // entries left out: the path does not fit the record
  int refused = 0;       // directories the datalogger would not open, skipped

  // One line on what the walk left out, when it left out anything.
  void report(const char *top) const {
    if (too_deep + dirs_over + entries_over + too_long + refused == 0) return;
    std::string t = std::string("block_readdirtree: the walk of ") + top + " left out";
    const char *sep = " ";
    auto part = [&](int n, const char *one, const char *many, const std::string &rest) {
      if (n == 0) return;
      t += sep + std::to_string(n) + " " + (n == 1 ? one : many) + rest;
      sep = ", ";
    };
    const std::string depth = std::to_string(ALTUS_DIRTREE_MAXDEPTH);
    part(too_deep, "directory", "directories", " deeper than " + depth + " levels");
    part(dirs_over, "directory", "directories",
         " past " + std::to_string(ALTUS_DIRTREE_MAXDIRS) + " directories listed");
    part(entries_over, "entry", "entries",
         " past " + std::to_string(ALTUS_DIRTREE_MAXENTRIES) + " entries");
    part(too_long, "entry", "entries", " whose path is too long");
    part(refused, "directory", "directories", " that would not open");
    say(Sink::SYSLOG, modem, dl, t + ".\n");
  }

  // Lists one directory and walks the directories in it. 0, or a failed transaction's
  // status; a sub-directory the datalogger refuses to open is skipped with one line.
  int dir(char *dirpath, int depth) {
    // fixpaths edits the path in place, so the caller's buffer is changed.
    fixpaths(dirpath);
    AltusBlockDirentry *d = nullptr;
    int n = 0, dirsize = 0;
    // Frees the listing on every return path, recursive failures included.
    struct Free {
      AltusBlockDirentry **d;
      ~Free() { free(*d); }
    } dir_free{&d};
    bool refusal = false;
    listed++;
    int r = readdir_once(b, dirpath, seqno, &d, &n, &dirsize, modem, dl, &refusal);
    if (r != 0) {
      // A refusal is skipped only below the top; when the top directory itself will not open, its
      // status is returned.
      if (refusal && depth > 0) {
        refused++;
        say(Sink::SYSLOG, modem, dl,
            std::string("block_readdirtree: directory ") + dirpath + " would not open, skipped.\n");
        return 0;
      }
      std::string what = std::string("block_readdirtree: block_readdir(") + dirpath + ")";
      // readdir_once has already complained about the transaction; this line names the directory
      // in the walk's own terms.
      if (r == BLOCK_EOF || r == BLOCK_TIMEOUT || r == BLOCK_OFFHOOK)
        complain(what, r, nullptr);
      else
        say(Sink::SYSLOG, modem, dl, what + " error.\n");
      return r;
    }
    std::string base = dirpath;
    // "A:\DATA" and "A:\DATA\" both give the base "A:\DATA\", to which each entry name is
    // appended.
    if (base.empty() || base.back() != '\\') base += '\\';
    for (int i = 0; i < n; i++) {
      const AltusBlockDirentry &e = d[i];
      std::string path = base + e.name;
      // An entry is a directory only with attribute bit 0x10 and a size of zero; a 0x10 entry with
      // a nonzero size is treated as a file.
      const bool isdir = (e.attr & 0x10) && e.size == 0;
      // "." and ".." are neither recorded nor counted toward the bound of entries.
      if (isdir && (strcmp(e.name, ".") == 0 || strcmp(e.name, "..") == 0)) continue;
      // Counted before the length check, so entries refused for their length still use up the
      // bound.
      if (++entries > ALTUS_DIRTREE_MAXENTRIES) {
        entries_over++;
        continue;
      }
      // Only files get their extension; a directory keeps its bare name.
      if (!isdir && e.ext[0]) path += std::string(".") + e.ext;
      // A directory needs one more place for the backslash its sub-walk path gets, and >= keeps
      // room for the terminator: with a pathname array of S bytes, a file path of S-1 characters
      // fits but a directory path of S-1 does not.
      if (path.size() + (isdir ? 1 : 0) >= sizeof(AltusDirTree::pathname)) {
        too_long++;
        continue;
      }
      // Files are always recorded; directories only when dirents is nonzero; a failed append ends
      // the whole walk with -1.
      if ((isdir ? dirents : 1) && append_record(altusdirt, nentries, altusdirtsize, path, e) < 0)
        return -1;
      if (verbose) {
        // When directories get no record of their own, the dump shows them with a trailing
        // backslash so they stand out from files.
        std::string shown = isdir && !dirents ? path + "\\" : path;
        describe(b, shown.c_str(), isdir ? 0 : e.size, e.time + kAltusEpoch, e.attr);
      }
      if (!isdir) continue;
      // The top is depth 0, so with a bound of D the deepest directory listed is at depth D-1;
      // deeper directories are counted, not entered.
      if (depth + 1 >= ALTUS_DIRTREE_MAXDEPTH) {
        too_deep++;
        continue;
      }
      if (listed >= ALTUS_DIRTREE_MAXDIRS) {
        dirs_over++;
        continue;
      }
      std::string sub = path + "\\";
      // dir takes a writable string because fixpaths edits it, so the path is copied into its own
      // buffer.
      std::vector<char> subbuf(sub.begin(), sub.end());
      subbuf.push_back('\0');
      // Each sub-walk shares the sequence number and every counter of this walk.
      r = dir(subbuf.data(), depth + 1);
      // A failure below ends the whole walk; refusals have already been skipped inside the
      // sub-walk's own call, so only failed transactions arrive here.
      if (r != 0) {
        std::string what = std::string("block_readdirtree: block_readdirtree(") + sub + ")";
        if (r == BLOCK_EOF || r == BLOCK_TIMEOUT || r == BLOCK_OFFHOOK)
          complain(what, r, nullptr);
        else
          say(Sink::SYSLOG, modem, dl, what + " error.\n");
        return r;
      }
    }
    return 0;
  }
};

// Copies `n` bytes into the caller's growing buffer.
int give_bytes(const void *src, int n, unsigned char **buf, int *bufsize, const char *op) {
  bool fresh = *buf == nullptr;
  // With no buffer yet, the stale size is cleared so mymem allocates afresh.
  if (fresh) *bufsize = 0;
  // At least one byte is asked for, so an empty result still leaves the caller a buffer.
  void *p = mymem(n > 0 ? n : 1, *buf, bufsize);
  if (p == nullptr) {
    elog_complain(1, "%s: %s() error.\n", op, fresh ? "malloc" : "realloc");
    return -1;
  }
  *buf = static_cast<unsigned char *>(p);
  if (n > 0) memcpy(*buf, src, n);
  return 0;
}

}  // namespace

// Turns every '/' into '\' and upper-cases a drive letter a, b or c followed by ':';
// "c:/data/x.evt" becomes "C:\data\x.evt". A null path is accepted; the result is always 0.
int fixpaths(char *path) {
  if (path == nullptr) return 0;
  for (char *p = path; *p; p++)
    if (*p == '/') *p = '\\';
  if ((path[0] == 'a' || path[0] == 'b' || path[0] == 'c') && path[1] == ':')
    path[0] = static_cast<char>(toupper(static_cast<unsigned char>(path[0])));
  return 0;
}

// Returns the old buffer unchanged when it already holds the request; otherwise grows it to one
// and a half times the request (at least 1 byte) and zeroes every new byte. Request 100 with 40
// held gives 150 bytes with bytes 40 to 149 zeroed.
void *mymem(int total_requested, void *oldbuf, int *bufsize) {
  // A negative request gives null and leaves the old buffer as it was.
  if (total_requested < 0) return nullptr;
  // A null buffer ignores the stored size.
  int have = oldbuf ? *bufsize : 0;
  if (oldbuf && total_requested <= have) return oldbuf;
  long long want = total_requested + total_requested / 2LL;
  if (want < 1) want = 1;
  // When the extra half would pass the int range, exactly the request is allocated.
  if (want > 0x7fffffffLL) want = total_requested;
  void *p = realloc(oldbuf, static_cast<size_t>(want));
  // On failure realloc leaves the old buffer valid and *bufsize is not touched.
  if (p == nullptr) return nullptr;
  memset(static_cast<char *>(p) + have, 0, static_cast<size_t>(want - have));
  *bufsize = static_cast<int>(want);
  return p;
}

int block_readdir(SerialBuf *bufhandle, char *dirpath, unsigned char *seqno,
                  AltusBlockDirentry **altusdir, int *nentries, int *altusdirsize, void *modem,
                  void *dl) {
  // Same as readdir_once but without reporting refusals to the caller.
  return readdir_once(bufhandle, dirpath, seqno, altusdir, nentries, altusdirsize, modem, dl,
                      nullptr);
}

namespace {

int readdir_once(SerialBuf *bufhandle, char *dirpath, unsigned char *seqno,
                 AltusBlockDirentry **altusdir, int *nentries, int *altusdirsize, void *modem,
                 void *dl, bool *refused) {
  fixpaths(dirpath);
  // The stream stays paused across the open, the listing and the close.
  StreamPause pause(modem);
  {
    Reply reply;
    // The open's reply is freed at the closing brace, before the listing is asked for.
    int r = transact(bufhandle, PKC_OPENDIR, dirpath, seqno, &reply, 0, modem, dl);
    if (r != 0) {
      complain(call_text("block_readdir", "PKC_OPENDIR", dirpath), r, reply.text());
      // Only a BLOCK_FAILED open counts as a refusal; the flag is set only on a failed open, so
      // the caller starts it at false.
      if (refused != nullptr) *refused = r == BLOCK_FAILED;
      return r;
    }
  }
  Reply listing;
  int r = transact(bufhandle, PKC_GETDIR, nullptr, seqno, &listing, 0, modem, dl);
  if (r != 0) {
    complain(call_text("block_readdir", "PKC_GETDIR", dirpath), r, nullptr);
    return r;
  }
  // Only whole records count: a listing holding two and a half records' bytes gives 2, and the
  // rest is dropped.
  int n = listing.p ? listing.size / static_cast<int>(sizeof(AltusBlockDirentry)) : 0;
  // With no records the caller's buffer is left as it was and *nentries becomes 0.
  if (n > 0) {
    bool fresh = *altusdir == nullptr;
    if (fresh) *altusdirsize = 0;
    void *p = mymem(static_cast<int>(n * sizeof(AltusBlockDirentry)), *altusdir, altusdirsize);
    if (p == nullptr) {
      elog_complain(
          1, fresh ? "block_readdir: malloc() error.\n" : "block_readdir: realloc() error.\n");
      return -1;
    }
    *altusdir = static_cast<AltusBlockDirentry *>(p);
    memcpy(*altusdir, listing.p, n * sizeof(AltusBlockDirentry));
  }
  *nentries = n;
  Reply reply;
  r = transact(bufhandle, PKC_CLOSEDIR, nullptr, seqno, &reply, 0, modem, dl);
  // The listing has already been handed over by now; a negative close still fails the call, while
  // a positive close result other than a stop or offhook is ignored and 0 is returned.
  if (r < 0) {
    complain(call_text("block_readdir", "PKC_CLOSEDIR", dirpath), r, reply.text());
    return r;
  }
  if (r == BLOCK_STOPPED || r == BLOCK_OFFHOOK) return r;
  return 0;
}

}  // namespace

int block_readdirtree(SerialBuf *bufhandle, char *dirpath, unsigned char *seqno, int dirents,
                      AltusDirTree **altusdirt, int *nentries, int *altusdirtsize, void *modem,
                      void *dl, int verbose) {
  // The walk starts at depth 0 with every counter at zero.
  TreeWalk walk{bufhandle, seqno, dirents, altusdirt, nentries, altusdirtsize, modem, dl, verbose};
  // Copied before the walk, whose fixpaths rewrites dirpath, so the report names the top as the
  // caller spelled it.
  std::string top = dirpath != nullptr ? dirpath : "";
  int r = walk.dir(dirpath, 0);
  // Reports even after a failed walk, so what was left out before the failure is still told.
  walk.report(top.c_str());
  return r;
}

int block_readfile(SerialBuf *bufhandle, char *filepath, unsigned char *seqno, unsigned char **file,
                   int *nbytes, int *bufsize, int size, void *modem, void *dl) {
  fixpaths(filepath);
  // The stream is continued on every path, the successful one too: left paused, the
  // stream handler would drop every packet after the file.
  StreamPause pause(modem);
  {
    Reply reply;
    int r = transact(bufhandle, PKC_OPENFILE, filepath, seqno, &reply, 0, modem, dl);
    if (r != 0) {
      complain(call_text("block_readfile", "PKC_OPENFILE", filepath), r, reply.text(), Sink::LINK,
               modem, dl);
      // A negative open without reply text becomes ALTUS_OPENFILE_REFUSED; with a text, the
      // negative status itself is returned.
      if (r < 0 && reply.text() == nullptr) return ALTUS_OPENFILE_REFUSED;
      return r;
    }
  }
  Reply data;
  int r = transact(bufhandle, PKC_GETFILE, nullptr, seqno, &data, size, modem, dl);
  if (r != 0) {
    // On a positive result the byte count received is still reported, but nothing is copied into
    // *file.
    if (r > 0) *nbytes = data.p ? data.size : 0;
    complain(call_text("block_readfile", "PKC_GETFILE", filepath), r, nullptr, Sink::LINK, modem,
             dl);
    return r;
  }
  int n = data.p ? data.size : 0;
  // The reply is freed at the end of the scope; the caller keeps its own copy in *file.
  if (give_bytes(data.p, n, file, bufsize, "block_readfile") < 0) return -1;
  *nbytes = n;
  Reply reply;
  r = transact(bufhandle, PKC_CLOSEFILE, nullptr, seqno, &reply, 0, modem, dl);
  if (r < 0) {
    complain(call_text("block_readfile", "PKC_CLOSEFILE", filepath), r, reply.text(), Sink::LINK,
             modem, dl);
    return r;
  }
  // A stop or offhook during the close is passed up even though the file was read; other positive
  // close results give 0.
  if (r == BLOCK_STOPPED || r == BLOCK_OFFHOOK) return r;
  return 0;
}

int block_delfile(SerialBuf *bufhandle, char *filepath, unsigned char *seqno, void *modem,
                  void *dl) {
  fixpaths(filepath);
  StreamPause pause(modem);
  return simple_command(bufhandle, PKC_DELETEFILE, "PKC_DELETEFILE", filepath, seqno, modem, dl,
                        "block_delfile");
}

int block_deldir(SerialBuf *bufhandle, char *dirpath, unsigned char *seqno, void *modem, void *dl) {
  fixpaths(dirpath);
  StreamPause pause(modem);
  return simple_command(bufhandle, PKC_RMDIR, "PKC_RMDIR", dirpath, seqno, modem, dl,
                        "block_deldir");
}

int block_acqstop(SerialBuf *bufhandle, unsigned char *seqno, void *modem, void *dl) {
  // Flushes the stream packet before the stop command is sent.
  altuscom_flush_stream_packet(modem, dl, 1, 1);
  return simple_command(bufhandle, PKC_ACQSTOP, "PKC_ACQSTOP", nullptr, seqno, modem, dl,
                        "block_acqstop", Sink::LINK);
}

int block_acqstart(SerialBuf *bufhandle, unsigned char *seqno, void *modem, void *dl) {
  return simple_command(bufhandle, PKC_ACQSTART, "PKC_ACQSTART", nullptr, seqno, modem, dl,
                        "block_acqstart", Sink::LINK);
}

int block_getparams(SerialBuf *bufhandle, unsigned char *seqno, AltusBlockParams **altusparams,
                    void *modem, void *dl) {
  StreamPause pause(modem);
  Reply reply;
  int r = transact(bufhandle, PKC_GETPARAMS, nullptr, seqno, &reply, 0, modem, dl);
  // Only a reply of exactly the header's size is accepted; the buffer then passes to the caller,
  // who frees it.
  if (r == 0 && reply.p && reply.size == static_cast<int>(sizeof(AltusBlockParams))) {
    *altusparams = static_cast<AltusBlockParams *>(reply.p);
    reply.p = nullptr;
    return 0;
  }
  *altusparams = nullptr;
  // A transaction that succeeds but brings no header of the right size counts as an error.
  if (r == 0) r = -1;  // an acknowledgement where the header was due
  // Positive results without their own text, such as a stop, get this generic line instead of
  // silence.
  if (r < 0 || r == BLOCK_EOF || r == BLOCK_TIMEOUT || r == BLOCK_OFFHOOK)
    complain("block_getparams: get_block(PKC_GETPARAMS)", r, nullptr, Sink::LINK, modem, dl);
  else
    say(Sink::LINK, modem, dl, "block_getparams: get_block(PKC_GETPARAMS) error on input.\n");
  return r;
}

int block_setparams(SerialBuf *bufhandle, AltusBlockParams *altuspin, Pf *params,
                    unsigned char *seqno, void *modem, void *dl, char *error) {
  const int ismw = altuscom_ismw(modem, dl);
  Reply current;
  // The current header is read first, both as the base to edit and to tell whether anything would
  // change.
  int r = transact(bufhandle, PKC_GETPARAMS, nullptr, seqno, &current, 0, modem, dl);
  if (r == 0 &&
      (current.p == nullptr || current.size != static_cast<int>(sizeof(AltusBlockParams))))
    r = -1;
  if (r != 0) {
    complain("block_setparams: get_block(PKC_GETPARAMS)", r, nullptr, Sink::LINK, modem, dl);
    return r;
  }
  auto *cur = static_cast<AltusBlockParams *>(current.p);
  auto *fresh = static_cast<AltusBlockParams *>(malloc(sizeof(AltusBlockParams)));
  if (fresh == nullptr) {
    elog_complain(1, "block_setparams: malloc() error.\n");
    return -1;
  }
  struct Free {
    AltusBlockParams *p;
    ~Free() { free(p); }
  } fresh_free{fresh};
  // A header given by the caller replaces everything and params is not read; otherwise the current
  // header is edited by evt_parseparams.
  if (altuspin) {
    *fresh = *altuspin;
  } else {
    *fresh = *cur;
    if (evt_parseparams(fresh, ismw, params, error) < 0) {
      say(Sink::LINK, modem, dl, "block_setparams: evt_parseparams() error.\n");
      return ALTUS_SETPARAMS_BADPARAMS;
    }
  }
  // An identical header returns 0 without stopping acquisition at all.
  if (evt_samealtusheader(fresh, cur, ismw)) {
    altuscom_log_message(modem, dl, 0,
                         "block_setparams: Existing parameters same as input...parameters "
                         "unchanged\n");
    return 0;
  }
  if (error) error[0] = '\0';
  // The new header is sent only when acquisition stopped.
  int failed = block_acqstop(bufhandle, seqno, modem, dl);
  if (failed == 0) {
    // Zero-filled to the header size of this layout before the encoder writes into it.
    std::string buf(static_cast<size_t>(altus_hdr_size(ismw)), '\0');
    auto *bytes = reinterpret_cast<unsigned char *>(&buf[0]);
    evt_encodealtusfilehdr(fresh, bytes, 1, ismw);
    Reply reply;
    failed = transact(bufhandle, PKC_SETPARAMS, bytes, seqno, &reply, 0, modem, dl);
    if (failed != 0)
      complain("block_setparams: get_block(PKC_SETPARAMS)", failed, reply.text(), Sink::LINK, modem,
               dl);
  }
  // The restart is tried whether the stop or the set failed, so a failure does not leave
  // acquisition stopped by this call.
  r = block_acqstart(bufhandle, seqno, modem, dl);
  // A restart that fails in one of these ways takes precedence; otherwise the result of the stop
  // or the set is returned.
  if (r == BLOCK_EOF || r == BLOCK_TIMEOUT || r == BLOCK_OFFHOOK || r < 0) return r;
  return failed;
}

int block_readfileinfo(SerialBuf *bufhandle, char *filepath, unsigned char *seqno, AltusEvtTag *tag,
                       AltusEvtFile *fhdr, void *modem, void *dl) {
  fixpaths(filepath);
  StreamPause pause(modem);
  const int ismw = altuscom_ismw(modem, dl);
  {
    Reply reply;
    int r = transact(bufhandle, PKC_OPENFILE, filepath, seqno, &reply, 0, modem, dl);
    if (r != 0) {
      complain(call_text("block_readfileinfo", "PKC_OPENFILE", filepath), r, reply.text());
      return r;
    }
  }
  Reply data;
  // The negative count, 16 bytes plus the header size of this layout, is what get_block is asked
  // for; the tag and file header are parsed from the bytes it returns.
  const int want = -(16 + altus_hdr_size(ismw));
  int r = transact(bufhandle, PKC_GETFILE, nullptr, seqno, &data, want, modem, dl);
  std::string what = call_text("block_readfileinfo", "PKC_GETFILE", filepath);
  if (r != 0) {
    complain(what, r, nullptr);
    return r;
  }
  if (data.p == nullptr || data.size <= 0) {
    elog_complain(0, "%s returned 0 length file.\n", what.c_str());
    return -1;
  }
  auto *p = static_cast<unsigned char *>(data.p);
  const unsigned char *end = p + data.size;
  int bigendian = 0, tsize = 0, datasize = 0;
  unsigned short chk = 0, computed = 0;
  // The tag's parse yields the byte order, tag size and stored checksum that the header parse
  // below needs.
  if (evt_readtag(nullptr, &p, end, tag, &bigendian, &tsize, &datasize, &chk) < 0) {
    elog_complain(0, "block_readfileinfo: evt_readtag() error.\n");
    return -1;
  }
  int nframes = 0;
  if (evt_readaltusfilehdr(nullptr, &p, end, fhdr, tsize, bigendian, ismw, &computed, &nframes) <
      0) {
    elog_complain(0, "block_readfileinfo: evt_readaltusfilehdr() error.\n");
    return -1;
  }
  // The checksum computed over the header must equal the one the tag holds; a mismatch is told
  // both to the link callback, as kind 8, and to the error log.
  if (computed != chk) {
    if (bufhandle->log_callback)
      bufhandle->log_callback(bufhandle->userdata2, bufhandle->userdata3,
                              "block_readfileinfo: checksum error on Altus file header.\n",
                              ALTUSLOG_KIND_BADCHKSUM);
    elog_complain(0, "block_readfileinfo: checksum error on Altus file header.\n");
    return -1;
  }
  Reply reply;
  r = transact(bufhandle, PKC_CLOSEFILE, nullptr, seqno, &reply, 0, modem, dl);
  if (r < 0) {
    complain(call_text("block_readfileinfo", "PKC_CLOSEFILE", filepath), r, reply.text());
    return r;
  }
  if (r == BLOCK_STOPPED || r == BLOCK_OFFHOOK) return r;
  return 0;
}

int block_ping(SerialBuf *bufhandle, char *string, unsigned char *seqno, char **resp, int *nbytes,
               int *bufsize, void *modem, void *dl) {
  StreamPause pause(modem);
  Reply reply;
  int r = transact(bufhandle, PKC_PING, string, seqno, &reply, 0, modem, dl);
  if (r != 0) {
    complain(call_text("block_ping", "PKC_PING", string), r, reply.text());
    return r;
  }
  int n = reply.p ? reply.size : 0;
  bool fresh = *resp == nullptr;
  if (fresh) *bufsize = 0;
  // One byte more than the reply, for the terminator that makes the response a string even when
  // the reply is empty.
  void *p = mymem(n + 1, *resp, bufsize);
  if (p == nullptr) {
    elog_complain(1, fresh ? "block_ping: malloc() error.\n" : "block_ping: realloc() error.\n");
    return -1;
  }
  *resp = static_cast<char *>(p);
  if (n > 0) memcpy(*resp, reply.p, n);
  (*resp)[n] = '\0';
  *nbytes = n;
  return 0;
}
