// q330_journal.cpp - the acknowledgement journal (see q330_journal.h).
#include "q330_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/bigendian.h"
#include "base/elog.h"
#include "base/writefile.h"
#include "pwb.h"
#include "q330_data.h"
#include "q330_qdp.h"
#include "support/stdtime.h"

namespace {

constexpr uint32_t MAGIC = 0x514A4E31u;  // "QJN1"
constexpr size_t FRAME = 4 + 4 + 4;      // magic, length, checksum
// Fixed bytes of a body after the name: stamp, boot, sequences, record, time, three counts.
constexpr size_t BODY_FIXED = 8 + 4 + 4 + 2 + 2 + 4 + 8 + 2 + 2 + 2;
constexpr size_t COPY_FIXED = 2 + 1 + 2;
// A journal older than this is of another life of the program: not taken up.
constexpr double MAX_AGE = 86400.0;
// Most bytes of one journal file read at start.
constexpr off_t READ_MAX = (off_t)256 << 20;

uint32_t fnv1a(const unsigned char *p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

void put_copies(std::string *out, const std::vector<Q330DataCopy> &copies) {
  unsigned char b[COPY_FIXED];
  for (const Q330DataCopy &c : copies) {
    be_put16(b, c.sequence);
    b[2] = static_cast<unsigned char>(c.command);
    be_put16(b + 3, static_cast<uint16_t>(c.bytes.size()));
    out->append(reinterpret_cast<const char *>(b), sizeof b);
    out->append(reinterpret_cast<const char *>(c.bytes.data()), c.bytes.size());
  }
}

// Reads `n` copies from [*p, end); false when one does not check out.
bool get_copies(const unsigned char **p, const unsigned char *end, unsigned n,
                std::vector<Q330DataCopy> *out) {
  for (unsigned i = 0; i < n; i++) {
    if (static_cast<size_t>(end - *p) < COPY_FIXED) return false;
    Q330DataCopy c;
    c.sequence = be_get16(*p);
    c.command = (*p)[2];
    const size_t len = be_get16(*p + 3);
    *p += COPY_FIXED;
    if ((c.command != Q330_DT_DATA && c.command != Q330_DT_FILL) || len == 0 ||
        len > static_cast<size_t>(Q330_QDP_DATA_MAX) || static_cast<size_t>(end - *p) < len)
      return false;
    c.bytes.assign(*p, *p + len);
    *p += len;
    out->push_back(std::move(c));
  }
  return true;
}

// One body into *e; false when it does not check out.
bool decode_body(const unsigned char *p, size_t n, Q330JournalEntry *e) {
  const unsigned char *end = p + n;
  if (n < 1) return false;
  const size_t name = p[0];
  if (name < 1 || name > Q330_JOURNAL_NAME_MAX || n < 1 + name + BODY_FIXED) return false;
  e->dlname.assign(reinterpret_cast<const char *>(p + 1), name);
  if (e->dlname.find('\0') != std::string::npos) return false;
  p += 1 + name;
  e->stamp = be_get64(p);
  e->mark.known = true;
  e->mark.boot_reboots = be_get32(p + 8);
  e->mark.boot_time = be_get32(p + 12);
  e->mark.last_good_sequence = be_get16(p + 16);
  e->mark.qdp_sequence = be_get16(p + 18);
  e->mark.data_sequence = be_get32(p + 20);
  e->mark.ch98_time = be_getf64(p + 24);
  const unsigned nrecord = be_get16(p + 32), nheld = be_get16(p + 34);
  e->mark.record_flushed = be_get16(p + 36);
  p += BODY_FIXED;
  if (!std::isfinite(e->mark.ch98_time) || e->mark.record_flushed > nrecord) return false;
  if (!get_copies(&p, end, nrecord, &e->record) || !get_copies(&p, end, nheld, &e->held) ||
      end - p < 2)
    return false;
  const unsigned nhanded = be_get16(p);
  p += 2;
  if (nhanded > Q330_HANDED_MAX) return false;
  for (unsigned i = 0; i < nhanded; i++) {
    if (end - p < 4) return false;
    Q330HandedRecord h;
    const unsigned npackets = be_get16(p);
    h.flushed = be_get16(p + 2);
    p += 4;
    if (h.flushed > npackets || !get_copies(&p, end, npackets, &h.packets)) return false;
    e->handed.push_back(std::move(h));
  }
  return p == end;
}

// Reads one journal file's entries into `found`, the newest per datalogger.
void read_file(const std::string &path, std::map<std::string, Q330JournalEntry> *found) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) elog_complain(1, "q330_journal_open: open(%s) error.\n", path.c_str());
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    elog_complain(0, "q330_journal_open: %s is not a file - ignored.\n", path.c_str());
    close(fd);
    return;
  }
  if (std_now() - static_cast<double>(st.st_mtime) > MAX_AGE) {
    elog_complain(0, "q330_journal_open: %s too old - ignored.\n", path.c_str());
    close(fd);
    return;
  }
  std::string bytes;
  char buf[65536];
  ssize_t got;
  while (static_cast<off_t>(bytes.size()) < READ_MAX && (got = read(fd, buf, sizeof buf)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      elog_complain(1, "q330_journal_open: read(%s) error.\n", path.c_str());
      break;
    }
    bytes.append(buf, static_cast<size_t>(got));
  }
  close(fd);
  std::vector<Q330JournalEntry> entries;
  const size_t taken = q330_journal_decode(reinterpret_cast<const unsigned char *>(bytes.data()),
                                           bytes.size(), &entries);
  if (taken < bytes.size())
    elog_complain(0, "q330_journal_open: %s: %zu bytes after the last sound entry - ignored.\n",
                  path.c_str(), bytes.size() - taken);
  for (Q330JournalEntry &e : entries) {
    auto at = found->find(e.dlname);
    if (at == found->end() || e.stamp > at->second.stamp) (*found)[e.dlname] = std::move(e);
  }
}

int open_append(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
  if (fd < 0) elog_complain(1, "q330_journal: open(%s) error.\n", path.c_str());
  return fd;
}

std::string old_path(const Q330Journal *j) { return j->path + "-old"; }

// The packets the window holds beyond its bottom, in its order.
std::vector<Q330DataCopy> window_held(const Q330 *q330) {
  std::vector<Q330DataCopy> held;
  const PWB *pwb = q330->pwb;
  for (int d = 0; pwb && d < pwb->size; d++) {
    const auto sequence = static_cast<uint16_t>(pwb->bottom + d);
    const unsigned char *bytes = nullptr;
    int nbytes = 0, command = 0;
    if (packet_window_buffer_peek(pwb, sequence, &bytes, &nbytes, &command))
      held.push_back({sequence, command, std::vector<unsigned char>(bytes, bytes + nbytes)});
  }
  return held;
}

}  // namespace

std::string q330_journal_encode(const Q330JournalEntry &e) {
  std::string body;
  body.push_back(static_cast<char>(e.dlname.size()));
  body += e.dlname;
  unsigned char b[BODY_FIXED];
  be_put64(b, e.stamp);
  be_put32(b + 8, e.mark.boot_reboots);
  be_put32(b + 12, e.mark.boot_time);
  be_put16(b + 16, e.mark.last_good_sequence);
  be_put16(b + 18, e.mark.qdp_sequence);
  be_put32(b + 20, e.mark.data_sequence);
  be_putf64(b + 24, e.mark.ch98_time);
  be_put16(b + 32, static_cast<uint16_t>(e.record.size()));
  be_put16(b + 34, static_cast<uint16_t>(e.held.size()));
  be_put16(b + 36, static_cast<uint16_t>(e.mark.record_flushed));
  body.append(reinterpret_cast<const char *>(b), sizeof b);
  put_copies(&body, e.record);
  put_copies(&body, e.held);
  unsigned char n[4];
  be_put16(n, static_cast<uint16_t>(e.handed.size()));
  body.append(reinterpret_cast<const char *>(n), 2);
  for (const Q330HandedRecord &h : e.handed) {
    be_put16(n, static_cast<uint16_t>(h.packets.size()));
    be_put16(n + 2, static_cast<uint16_t>(h.flushed));
    body.append(reinterpret_cast<const char *>(n), 4);
    put_copies(&body, h.packets);
  }
  std::string out(8, '\0');
  auto *head = reinterpret_cast<unsigned char *>(out.data());
  be_put32(head, MAGIC);
  be_put32(head + 4, static_cast<uint32_t>(body.size()));
  out += body;
  unsigned char sum[4];
  be_put32(sum, fnv1a(reinterpret_cast<const unsigned char *>(body.data()), body.size()));
  out.append(reinterpret_cast<const char *>(sum), 4);
  return out;
}

size_t q330_journal_decode(const unsigned char *p, size_t n, std::vector<Q330JournalEntry> *out) {
  size_t at = 0;
  while (n - at >= FRAME) {
    const unsigned char *e = p + at;
    if (be_get32(e) != MAGIC) break;
    const size_t body = be_get32(e + 4);
    if (body > Q330_JOURNAL_BODY_MAX || body > n - at - FRAME) break;
    if (be_get32(e + 8 + body) != fnv1a(e + 8, body)) break;
    Q330JournalEntry entry;
    if (!decode_body(e + 8, body, &entry)) break;
    out->push_back(std::move(entry));
    at += FRAME + body;
  }
  return at;
}

Q330Journal *q330_journal_open(const char *statefile) {
  auto *j = new Q330Journal;
  j->path = std::string(statefile) + "-journal";
  read_file(old_path(j), &j->found);
  read_file(j->path, &j->found);
  j->fd = open_append(j->path);
  if (j->fd < 0) {
    delete j;
    return nullptr;
  }
  return j;
}

void q330_journal_close(Q330Journal *j) {
  if (!j) return;
  if (j->fd >= 0) close(j->fd);
  delete j;
}

int q330_journal_append(Q330Journal *j, const std::string &bytes) {
  {
    // Sessions append side by side: the file is open for appending, so each entry is one
    // write at its end, whole. Only the rotation and a re-open need the journal alone.
    std::shared_lock<std::shared_mutex> lock(j->mutex);
    if (j->fd >= 0 &&
        write(j->fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()))
      return 0;
  }
  std::unique_lock<std::shared_mutex> lock(j->mutex);
  if (j->fd < 0) j->fd = open_append(j->path);
  if (j->fd < 0) return -1;
  if (writefile_all(j->fd, bytes.data(), bytes.size()) < 0) {
    elog_complain(1, "q330_journal_append: write(%s) error.\n", j->path.c_str());
    close(j->fd);
    j->fd = -1;
    return -1;
  }
  return 0;
}

void q330_journal_rotate(Q330Journal *j) {
  if (!j) return;
  std::unique_lock<std::shared_mutex> lock(j->mutex);
  const std::string old = old_path(j);
  // An old journal still there: the write after it failed, and its entries may be newer
  // than the state file in place. The current journal then goes on.
  if (access(old.c_str(), F_OK) == 0) return;
  if (rename(j->path.c_str(), old.c_str()) != 0 && errno != ENOENT) {
    elog_complain(1, "q330_journal_rotate: rename(%s) error.\n", j->path.c_str());
    return;
  }
  if (j->fd >= 0) close(j->fd);
  j->fd = open_append(j->path);
}

void q330_journal_retire(Q330Journal *j) {
  if (!j) return;
  std::unique_lock<std::shared_mutex> lock(j->mutex);
  unlink(old_path(j).c_str());
}

namespace {

// The session's view as an entry, under data_copy_mutex: false when its position is not
// known yet.
bool view_locked(Q330 *q330, Q330JournalEntry *e) {
  if (!q330->data_mark.known) return false;
  e->mark = q330->data_mark;
  e->record = q330->data_record_copy;
  e->held = q330->data_held_copy;
  q330_prune_handed_locked(q330);
  e->handed = q330->data_handed_copy;
  for (Q330HandedRecord &h : e->handed) h.handoff = 0;  // the same view while unchanged
  return true;
}

// The session's name as an entry carries it, or empty when it cannot.
std::string entry_name(const Q330 *q330) {
  std::string name = q330->params.dlname ? q330->params.dlname : "";
  return name.size() > Q330_JOURNAL_NAME_MAX ? std::string() : name;
}

}  // namespace

void q330_journal_ack(Q330 *q330) {
  if (!q330->journal) return;
  Q330JournalEntry e;
  e.dlname = entry_name(q330);
  if (e.dlname.empty()) return;
  std::vector<Q330DataCopy> held = window_held(q330);
  {
    std::lock_guard<std::mutex> lock(q330->data_copy_mutex);
    // The held packets are acknowledged now: kept as the state file writes them.
    q330->data_held_copy.swap(held);
    if (!view_locked(q330, &e)) return;
    // The same view as the last entry: nothing new to keep.
    std::string bytes = q330_journal_encode(e);
    if (bytes == q330->journal_last) return;
    q330->journal_last = std::move(bytes);
    e.stamp = ++q330->data_stamp;
  }
  q330_journal_append(q330->journal, q330_journal_encode(e));
}

std::string q330_journal_state_entry_locked(Q330 *q330) {
  if (!q330->journal) return {};
  Q330JournalEntry e;
  e.dlname = entry_name(q330);
  if (e.dlname.empty() || !view_locked(q330, &e) || e.handed.empty()) return {};
  e.stamp = ++q330->data_stamp;
  return q330_journal_encode(e);
}

bool q330_journal_take(Q330 *q330, uint64_t state_stamp) {
  if (!q330->journal || !q330->params.dlname) return false;
  auto at = q330->journal->found.find(q330->params.dlname);
  if (at == q330->journal->found.end()) return false;
  const Q330JournalEntry &e = at->second;
  if (e.stamp <= state_stamp) return false;
  q330->data_boot_known = true;
  q330->data_boot_reboots = e.mark.boot_reboots;
  q330->data_boot_time = e.mark.boot_time;
  q330->last_good_sequence = e.mark.last_good_sequence;
  q330->ch98_time_qdp_sequence = e.mark.qdp_sequence;
  q330->ch98_time_data_sequence = e.mark.data_sequence;
  q330->ch98_time = e.mark.ch98_time;
  std::lock_guard<std::mutex> lock(q330->data_copy_mutex);
  q330->data_record_copy = e.record;
  q330->data_record_flushed = e.mark.record_flushed;
  q330->data_held_copy = e.held;
  q330->data_handed_copy = e.handed;
  for (Q330HandedRecord &h : q330->data_handed_copy) h.restored = true;
  q330->data_record_restored = true;
  q330->data_stamp = e.stamp;
  return true;
}
