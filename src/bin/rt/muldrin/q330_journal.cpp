// q330_journal.cpp - the acknowledgement journal (see q330_journal.h).
#include "q330_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/bigendian.h"
#include "base/clock.h"
#include "base/elog.h"
#include "base/readfile.h"
#include "pwb.h"
#include "q330_data.h"
#include "q330_qdp.h"
#include "support/stdtime.h"

namespace {

constexpr uint32_t MAGIC = 0x514A4E32u;     // "QJN2"
constexpr uint32_t MAGIC_V1 = 0x514A4E31u;  // "QJN1": a whole view, the previous layout
constexpr size_t FRAME = 4 + 4 + 4;         // magic, length, checksum
constexpr unsigned char KIND_VIEW = 1, KIND_CHANGE = 2;
// Fixed bytes of the position: boot, sequences, record, time, flushed.
constexpr size_t MARK_BYTES = 4 + 4 + 2 + 2 + 4 + 8 + 2;
constexpr size_t COPY_FIXED = 2 + 1 + 2;
// Most bytes of one journal file read at start.
constexpr size_t READ_MAX = (size_t)256 << 20;
// How often a journal that cannot be written is tried again, and complained about.
constexpr double RETRY_INTERVAL = 1.0, COMPLAIN_INTERVAL = 60.0;

uint32_t fnv1a(const unsigned char *p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

// A packet's identity for the change encoding: its command and bytes.
uint64_t packet_hash(const Q330DataCopy &c) {
  uint64_t h = 14695981039346656037ull;
  auto add = [&h](unsigned char b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  add(static_cast<unsigned char>(c.command));
  for (unsigned char b : c.bytes) add(b);
  return h;
}

void put_bytes(std::string *out, const unsigned char *b, size_t n) {
  out->append(reinterpret_cast<const char *>(b), n);
}

void put16(std::string *out, unsigned v) {
  unsigned char b[2];
  be_put16(b, static_cast<uint16_t>(v));
  put_bytes(out, b, 2);
}

void put_mark(std::string *out, const Q330StreamMark &m) {
  unsigned char b[MARK_BYTES];
  be_put32(b, m.boot_reboots);
  be_put32(b + 4, m.boot_time);
  be_put16(b + 8, m.last_good_sequence);
  be_put16(b + 10, m.qdp_sequence);
  be_put32(b + 12, m.data_sequence);
  be_putf64(b + 16, m.ch98_time);
  be_put16(b + 24, static_cast<uint16_t>(m.record_flushed));
  put_bytes(out, b, sizeof b);
}

// One copy; by its sequence alone (length 0) when `named`.
void put_copy(std::string *out, const Q330DataCopy &c, bool named) {
  unsigned char b[COPY_FIXED];
  be_put16(b, c.sequence);
  b[2] = static_cast<unsigned char>(c.command);
  be_put16(b + 3, named ? 0 : static_cast<uint16_t>(c.bytes.size()));
  put_bytes(out, b, sizeof b);
  if (!named) put_bytes(out, c.bytes.data(), c.bytes.size());
}

// Reads `n` copies from [*p, end); false when one does not check out. Copies of no bytes
// only where `named` allows them.
bool get_copies(const unsigned char **p, const unsigned char *end, unsigned n, bool named,
                std::vector<Q330DataCopy> *out) {
  for (unsigned i = 0; i < n; i++) {
    if (static_cast<size_t>(end - *p) < COPY_FIXED) return false;
    Q330DataCopy c;
    c.sequence = be_get16(*p);
    c.command = (*p)[2];
    const size_t len = be_get16(*p + 3);
    *p += COPY_FIXED;
    if ((c.command != Q330_DT_DATA && c.command != Q330_DT_FILL) || (len == 0 && !named) ||
        len > static_cast<size_t>(Q330_QDP_DATA_MAX) || static_cast<size_t>(end - *p) < len)
      return false;
    c.bytes.assign(*p, *p + len);
    *p += len;
    out->push_back(std::move(c));
  }
  return true;
}

bool get_name(const unsigned char **p, const unsigned char *end, std::string *name) {
  if (end - *p < 1) return false;
  const size_t n = (*p)[0];
  if (n < 1 || n > Q330_JOURNAL_NAME_MAX || static_cast<size_t>(end - *p) < 1 + n) return false;
  name->assign(reinterpret_cast<const char *>(*p + 1), n);
  *p += 1 + n;
  return name->find('\0') == std::string::npos;
}

bool get_mark(const unsigned char *p, Q330StreamMark *m) {
  m->known = true;
  m->boot_reboots = be_get32(p);
  m->boot_time = be_get32(p + 4);
  m->last_good_sequence = be_get16(p + 8);
  m->qdp_sequence = be_get16(p + 10);
  m->data_sequence = be_get32(p + 12);
  m->ch98_time = be_getf64(p + 16);
  m->record_flushed = be_get16(p + 24);
  return std::isfinite(m->ch98_time);
}

bool get_handed(const unsigned char **p, const unsigned char *end, unsigned n, bool named,
                std::vector<Q330HandedRecord> *out) {
  for (unsigned i = 0; i < n; i++) {
    if (end - *p < 4) return false;
    Q330HandedRecord h;
    const unsigned npackets = be_get16(*p);
    h.flushed = be_get16(*p + 2);
    *p += 4;
    if (h.flushed > npackets || !get_copies(p, end, npackets, named, &h.packets)) return false;
    out->push_back(std::move(h));
  }
  return true;
}

// A body of the current layout into *e; false when it does not check out.
bool decode_body(const unsigned char *p, size_t n, Q330JournalEntry *e) {
  const unsigned char *end = p + n;
  if (n < 1 || (p[0] != KIND_VIEW && p[0] != KIND_CHANGE)) return false;
  e->change = p[0] == KIND_CHANGE;
  p++;
  if (!get_name(&p, end, &e->dlname)) return false;
  const size_t fixed = 8 + (e->change ? 8 : 0) + MARK_BYTES + 4 + (e->change ? 2 : 0) + 2;
  if (static_cast<size_t>(end - p) < fixed) return false;
  e->stamp = be_get64(p);
  p += 8;
  if (e->change) {
    e->base = be_get64(p);
    p += 8;
  }
  if (!get_mark(p, &e->mark)) return false;
  p += MARK_BYTES;
  const unsigned nrecord = be_get16(p), nheld = be_get16(p + 2);
  p += 4;
  if (e->change) {
    e->handed_dropped = be_get16(p);
    p += 2;
  }
  const unsigned nhanded = be_get16(p);
  p += 2;
  if (e->mark.record_flushed > nrecord || nhanded > Q330_HANDED_MAX) return false;
  return get_copies(&p, end, nrecord, e->change, &e->record) &&
         get_copies(&p, end, nheld, e->change, &e->held) &&
         get_handed(&p, end, nhanded, e->change, &e->handed) && p == end;
}

// A body of the previous layout (a whole view: name, stamp, position with the counts
// between, copies, handed records).
bool decode_body_v1(const unsigned char *p, size_t n, Q330JournalEntry *e) {
  const unsigned char *end = p + n;
  if (!get_name(&p, end, &e->dlname) || end - p < 38) return false;
  e->stamp = be_get64(p);
  unsigned char m[MARK_BYTES];
  memcpy(m, p + 8, 24);           // boot, sequences, record, time
  memcpy(m + 24, p + 8 + 28, 2);  // flushed
  if (!get_mark(m, &e->mark)) return false;
  const unsigned nrecord = be_get16(p + 32), nheld = be_get16(p + 34);
  p += 38;
  if (e->mark.record_flushed > nrecord || !get_copies(&p, end, nrecord, false, &e->record) ||
      !get_copies(&p, end, nheld, false, &e->held) || end - p < 2)
    return false;
  const unsigned nhanded = be_get16(p);
  p += 2;
  return nhanded <= Q330_HANDED_MAX && get_handed(&p, end, nhanded, false, &e->handed) && p == end;
}

// The frame at `e` of at most `left` bytes: its size when it checks out, else 0.
size_t sound_frame(const unsigned char *e, size_t left, Q330JournalEntry *entry) {
  if (left < FRAME) return 0;
  const uint32_t magic = be_get32(e);
  if (magic != MAGIC && magic != MAGIC_V1) return 0;
  const size_t body = be_get32(e + 4);
  if (body > Q330_JOURNAL_BODY_MAX || body > left - FRAME) return 0;
  if (be_get32(e + 8 + body) != fnv1a(e + 8, body)) return 0;
  const bool ok =
      magic == MAGIC ? decode_body(e + 8, body, entry) : decode_body_v1(e + 8, body, entry);
  return ok ? FRAME + body : 0;
}

// The copy of `sequence` in the view: in the record begun, else among those held.
const Q330DataCopy *named_copy(const Q330JournalEntry &v, uint16_t sequence) {
  for (const auto *list : {&v.record, &v.held})
    for (const Q330DataCopy &c : *list)
      if (c.sequence == sequence && !c.bytes.empty()) return &c;
  return nullptr;
}

// Replaces the copies of `list` that name a packet by that packet of `before`; those not
// found go, counted in *lost.
void resolve(std::vector<Q330DataCopy> *list, const Q330JournalEntry *before, size_t *lost) {
  size_t kept = 0;
  for (size_t i = 0; i < list->size(); i++) {
    Q330DataCopy &c = (*list)[i];
    if (c.bytes.empty()) {
      const Q330DataCopy *found = before ? named_copy(*before, c.sequence) : nullptr;
      if (!found || found->command != c.command) {
        ++*lost;
        continue;
      }
      c.bytes = found->bytes;
    }
    if (kept != i) (*list)[kept] = std::move(c);
    kept++;
  }
  list->resize(kept);
}

}  // namespace

std::string q330_journal_encode(const Q330JournalEntry &e) {
  std::string body;
  body.push_back(static_cast<char>(e.change ? KIND_CHANGE : KIND_VIEW));
  body.push_back(static_cast<char>(e.dlname.size()));
  body += e.dlname;
  unsigned char b[8];
  be_put64(b, e.stamp);
  put_bytes(&body, b, 8);
  if (e.change) {
    be_put64(b, e.base);
    put_bytes(&body, b, 8);
  }
  put_mark(&body, e.mark);
  put16(&body, static_cast<unsigned>(e.record.size()));
  put16(&body, static_cast<unsigned>(e.held.size()));
  if (e.change) put16(&body, e.handed_dropped);
  put16(&body, static_cast<unsigned>(e.handed.size()));
  for (const auto *list : {&e.record, &e.held})
    for (const Q330DataCopy &c : *list) put_copy(&body, c, c.bytes.empty());
  for (const Q330HandedRecord &h : e.handed) {
    put16(&body, static_cast<unsigned>(h.packets.size()));
    put16(&body, h.flushed);
    for (const Q330DataCopy &c : h.packets) put_copy(&body, c, c.bytes.empty());
  }
  std::string out(8, '\0');
  auto *head = reinterpret_cast<unsigned char *>(out.data());
  be_put32(head, MAGIC);
  be_put32(head + 4, static_cast<uint32_t>(body.size()));
  out += body;
  be_put32(b, fnv1a(reinterpret_cast<const unsigned char *>(body.data()), body.size()));
  put_bytes(&out, b, 4);
  return out;
}

size_t q330_journal_decode(const unsigned char *p, size_t n, std::vector<Q330JournalEntry> *out) {
  size_t at = 0, skipped = 0;
  while (at < n) {
    Q330JournalEntry entry;
    const size_t size = sound_frame(p + at, n - at, &entry);
    if (size > 0) {
      out->push_back(std::move(entry));
      at += size;
      continue;
    }
    // Damage: on to the next place where a sound entry begins.
    size_t next = at + 1;
    while (next < n) {
      const unsigned char *q = static_cast<const unsigned char *>(memchr(p + next, 'Q', n - next));
      if (!q) {
        next = n;
        break;
      }
      next = static_cast<size_t>(q - p);
      Q330JournalEntry probe;
      if (sound_frame(q, n - next, &probe) > 0) break;
      next++;
    }
    skipped += next - at;
    at = next;
  }
  return skipped;
}

void q330_journal_apply(std::map<std::string, Q330JournalEntry> *views, Q330JournalEntry e,
                        size_t *lost) {
  size_t none = 0;
  if (!lost) lost = &none;
  auto at = views->find(e.dlname);
  Q330JournalEntry *before = at == views->end() ? nullptr : &at->second;
  if (before && e.stamp <= before->stamp) return;  // older than what is known
  if (!e.change) {
    (*views)[e.dlname] = std::move(e);
    return;
  }
  resolve(&e.record, before, lost);
  resolve(&e.held, before, lost);
  for (Q330HandedRecord &h : e.handed) {
    const size_t had = h.packets.size();
    resolve(&h.packets, before, lost);
    if (h.packets.size() != had) h.flushed = 0;
  }
  e.mark.record_flushed =
      std::min<uint32_t>(e.mark.record_flushed, static_cast<uint32_t>(e.record.size()));
  std::vector<Q330HandedRecord> handed;
  if (before) {
    // The entry it changes is the one before: the records it no longer keeps go. Else
    // (that one was lost) all are kept: a restart drops those the ring holds.
    const size_t drop =
        before->stamp == e.base ? std::min<size_t>(e.handed_dropped, before->handed.size()) : 0;
    handed.assign(std::make_move_iterator(before->handed.begin() + static_cast<long>(drop)),
                  std::make_move_iterator(before->handed.end()));
  }
  for (Q330HandedRecord &h : e.handed)
    if (!h.packets.empty()) handed.push_back(std::move(h));
  if (handed.size() > Q330_HANDED_MAX)
    handed.erase(handed.begin(), handed.end() - static_cast<long>(Q330_HANDED_MAX));
  e.handed = std::move(handed);
  e.change = false;
  e.base = 0;
  e.handed_dropped = 0;
  (*views)[e.dlname] = std::move(e);
}

namespace {

// Reads one journal file into `views`; its age (by its time of change) in *age, the bytes
// of damage skipped added to *skipped. False when there is none.
bool read_file(const std::string &path, std::map<std::string, Q330JournalEntry> *views, double *age,
               size_t *skipped) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) elog_complain(1, "q330_journal_open: stat(%s) error.\n", path.c_str());
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    elog_complain(0, "q330_journal_open: %s is not a file - ignored.\n", path.c_str());
    return false;
  }
  std::string bytes;
  if (readfile(path.c_str(), &bytes, READ_MAX) != 0 && errno != EFBIG) {
    elog_complain(1, "q330_journal_open: read(%s) error.\n", path.c_str());
    return false;
  }
  std::vector<Q330JournalEntry> entries;
  *skipped += q330_journal_decode(reinterpret_cast<const unsigned char *>(bytes.data()),
                                  bytes.size(), &entries);
  size_t lost = 0;
  for (Q330JournalEntry &e : entries) q330_journal_apply(views, std::move(e), &lost);
  if (lost > 0)
    elog_complain(0, "q330_journal_open: %s: %zu packets named after damage not found.\n",
                  path.c_str(), lost);
  *age = std_now() - static_cast<double>(st.st_mtime);
  return true;
}

std::string age_text(double seconds) {
  char b[64];
  if (seconds < 120)
    snprintf(b, sizeof b, "%.0f s", std::max(seconds, 0.0));
  else if (seconds < 7200)
    snprintf(b, sizeof b, "%.0f min", seconds / 60);
  else
    snprintf(b, sizeof b, "%.1f h", seconds / 3600);
  return b;
}

// The session's name as an entry carries it, or empty when it cannot.
std::string entry_name(const Q330 *q330) {
  std::string name = q330->params.dlname ? q330->params.dlname : "";
  return name.size() > Q330_JOURNAL_NAME_MAX ? std::string() : name;
}

// The packets the window holds beyond its bottom that the acknowledgement leaving marks
// (dack_sent), in its order.
std::vector<Q330DataCopy> window_held(const Q330 *q330) {
  std::vector<Q330DataCopy> held;
  const PWB *pwb = q330->pwb;
  for (int d = 0; pwb && d < pwb->size; d++) {
    const auto sequence = static_cast<uint16_t>(pwb->bottom + d);
    const unsigned char *bytes = nullptr;
    int nbytes = 0, command = 0;
    if (q330_data_acknowledged(q330, sequence) &&
        packet_window_buffer_peek(pwb, sequence, &bytes, &nbytes, &command))
      held.push_back({sequence, command, std::vector<unsigned char>(bytes, bytes + nbytes)});
  }
  return held;
}

Q330JournalSeen::Record seen_record(const Q330HandedRecord &h) {
  return {h.handoff, h.flushed, h.packets.size(),
          h.packets.empty() ? 0 : packet_hash(h.packets.front()) ^ h.packets.front().sequence};
}

bool same_record(const Q330JournalSeen::Record &a, const Q330JournalSeen::Record &b) {
  return a.handoff == b.handoff && a.flushed == b.flushed && a.packets == b.packets &&
         a.first == b.first;
}

bool same_mark(const Q330StreamMark &a, const Q330StreamMark &b) {
  return a.boot_reboots == b.boot_reboots && a.boot_time == b.boot_time &&
         a.last_good_sequence == b.last_good_sequence && a.qdp_sequence == b.qdp_sequence &&
         a.data_sequence == b.data_sequence && a.ch98_time == b.ch98_time &&
         a.record_flushed == b.record_flushed;
}

// What the session's view is now, under data_copy_mutex: the entry's lists (copies of the
// packets) and what the next change compares with.
void view_locked(Q330 *q330, Q330JournalEntry *e, Q330JournalSeen *seen) {
  q330_prune_handed_locked(q330);
  e->mark = q330->data_mark;
  e->mark.record_flushed = static_cast<uint32_t>(q330->data_record_flushed);
  e->record = q330->data_record_copy;
  e->held = q330->data_held_copy;
  e->handed = q330->data_handed_copy;
  seen->valid = true;
  seen->record.clear();
  seen->held.clear();
  seen->handed.clear();
  for (const Q330DataCopy &c : e->record) seen->record.push_back({c.sequence, packet_hash(c)});
  for (const Q330DataCopy &c : e->held) seen->held.push_back({c.sequence, packet_hash(c)});
  for (const Q330HandedRecord &h : e->handed) seen->handed.push_back(seen_record(h));
  seen->mark = e->mark;
}

// The handed records the last entry held that are no longer kept, when what remains of
// them begins the current list; -1 when it does not (the list was taken apart).
long handed_dropped(const Q330JournalSeen &seen, const std::vector<Q330HandedRecord> &now) {
  for (size_t drop = 0; drop <= seen.handed.size(); drop++) {
    const size_t rest = seen.handed.size() - drop;
    if (rest > now.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < rest; i++)
      same = same_record(seen.handed[drop + i], seen_record(now[i]));
    if (same) return static_cast<long>(drop);
  }
  return -1;
}

// The change since the session's last entry, under data_copy_mutex, as its bytes; empty
// when nothing changed; a whole view when the last entry is not known or the handed list
// was taken apart. Updates what the session's entry holds.
std::string entry_locked(Q330 *q330, const std::string &name) {
  q330_prune_handed_locked(q330);
  Q330JournalSeen &seen = q330->journal_seen;
  const long dropped = seen.valid ? handed_dropped(seen, q330->data_handed_copy) : -1;
  Q330JournalEntry e;
  e.dlname = name;
  if (dropped < 0) {
    view_locked(q330, &e, &seen);
    e.stamp = seen.stamp = ++q330->data_stamp;
    return q330_journal_encode(e);
  }
  // A packet the last entry held by the same sequence with the same bytes is named.
  auto known = [&seen](const Q330DataCopy &c, uint64_t hash) {
    for (const auto *list : {&seen.record, &seen.held})
      for (const Q330JournalSeen::Packet &p : *list)
        if (p.sequence == c.sequence) return p.hash == hash;
    return false;
  };
  Q330JournalSeen next;
  next.valid = true;
  auto take = [&](const std::vector<Q330DataCopy> &from, std::vector<Q330DataCopy> *to,
                  std::vector<Q330JournalSeen::Packet> *seen_to) {
    for (const Q330DataCopy &c : from) {
      const uint64_t hash = packet_hash(c);
      if (seen_to) seen_to->push_back({c.sequence, hash});
      to->push_back(known(c, hash) ? Q330DataCopy{c.sequence, c.command, {}} : c);
    }
  };
  take(q330->data_record_copy, &e.record, &next.record);
  take(q330->data_held_copy, &e.held, &next.held);
  const auto &handed = q330->data_handed_copy;
  const size_t kept = seen.handed.size() - static_cast<size_t>(dropped);
  for (size_t i = kept; i < handed.size(); i++) {
    Q330HandedRecord h;
    h.flushed = handed[i].flushed;
    take(handed[i].packets, &h.packets, nullptr);
    e.handed.push_back(std::move(h));
  }
  for (const Q330HandedRecord &h : handed) next.handed.push_back(seen_record(h));
  e.mark = q330->data_mark;
  e.mark.record_flushed = static_cast<uint32_t>(q330->data_record_flushed);
  auto same_list = [](const std::vector<Q330JournalSeen::Packet> &a,
                      const std::vector<Q330JournalSeen::Packet> &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](auto &x, auto &y) {
             return x.sequence == y.sequence && x.hash == y.hash;
           });
  };
  const bool changed = dropped > 0 || !e.handed.empty() || !same_list(next.record, seen.record) ||
                       !same_list(next.held, seen.held) || !same_mark(e.mark, seen.mark);
  if (!changed) return {};
  e.change = true;
  e.base = seen.stamp;
  e.handed_dropped = static_cast<uint32_t>(dropped);
  e.stamp = next.stamp = ++q330->data_stamp;
  next.mark = e.mark;
  seen = std::move(next);
  return q330_journal_encode(e);
}

// Counts an acknowledgement sent without an entry, complaining once a minute.
void count_unjournalled(Q330Journal *j) {
  std::lock_guard<std::mutex> lock(j->fail_mutex);
  j->unjournalled++;
  j->unjournalled_all++;
  const double now = clock_now();
  if (j->complained != 0 && now - j->complained < COMPLAIN_INTERVAL) return;
  elog_complain(0,
                "q330_journal: %s cannot be written: %llu acknowledgements sent without it "
                "since the last complaint - a process killed outright loses what they freed "
                "and the ring did not hold yet.\n",
                j->path.c_str(), static_cast<unsigned long long>(j->unjournalled));
  j->unjournalled = 0;
  j->complained = now;
}

// True when a checkpoint may be tried now (at most once a second after a failure).
bool retry_due(Q330Journal *j) {
  std::lock_guard<std::mutex> lock(j->fail_mutex);
  const double now = clock_now();
  if (j->retry_at != 0 && now < j->retry_at) return false;
  j->retry_at = now + RETRY_INTERVAL;
  return true;
}

// One write of the whole entry; false (complained once per failure run) when it did not go.
bool write_entry(Q330Journal *j, const std::string &bytes) {
  ssize_t n;
  do {
    n = write(j->fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(bytes.size())) {
    j->size.fetch_add(static_cast<uint32_t>(bytes.size()));
    return true;
  }
  const int err = n < 0 ? errno : ENOSPC;
  if (!j->failed.exchange(true)) {
    errno = err;
    elog_complain(1, "q330_journal_append: write(%s) error.\n", j->path.c_str());
  }
  return false;
}

}  // namespace

Q330Journal *q330_journal_open(const char *statefile) {
  auto *j = new Q330Journal;
  j->path = std::string(statefile) + "-journal";
  double age = 0;
  bool any = false;
  // The journal moved aside by a state-file write of the previous release, then the journal.
  for (const std::string &path : {j->path + "-old", j->path})
    if (read_file(path, &j->found, &age, &j->found_skipped)) {
      any = true;
      j->found_age = age;
    }
  if (!any) return j;
  std::string skipped;
  if (j->found_skipped > 0)
    skipped = ", " + std::to_string(j->found_skipped) + " bytes of damage skipped";
  elog_notify(0, "q330_journal_open: %s: views of %zu dataloggers found, written %s ago%s\n",
              j->path.c_str(), j->found.size(), age_text(j->found_age).c_str(), skipped.c_str());
  return j;
}

void q330_journal_close(Q330Journal *j) {
  if (!j) return;
  if (j->fd >= 0) close(j->fd);
  delete j;
}

void q330_journal_attach(Q330Journal *j, Q330 *q330) {
  q330->journal = j;
  if (j) j->sessions.push_back(q330);
}

int q330_journal_checkpoint(Q330Journal *j) {
  if (!j) return 0;
  std::unique_lock<std::shared_mutex> lock(j->mutex);
  std::string bytes;
  for (Q330 *q330 : j->sessions) {
    const std::string name = entry_name(q330);
    if (name.empty()) continue;
    Q330JournalEntry e;
    {
      std::lock_guard<std::mutex> copy_lock(q330->data_copy_mutex);
      if (q330->data_mark.known) {
        view_locked(q330, &e, &q330->journal_seen);
        e.stamp = q330->journal_seen.stamp = ++q330->data_stamp;
      } else {
        // Not started yet: the view found, if any, stays the newest.
        q330->journal_seen.valid = false;
        auto at = j->found.find(name);
        if (at == j->found.end()) continue;
        e = at->second;
      }
    }
    e.dlname = name;
    bytes += q330_journal_encode(e);
  }
  const std::string fresh = j->path + "-new";
  int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0664);
  ssize_t n = -1;
  if (fd >= 0) {
    do {
      n = write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
  }
  if (fd < 0 || n != static_cast<ssize_t>(bytes.size()) ||
      rename(fresh.c_str(), j->path.c_str()) != 0) {
    const int err = fd < 0 || n < 0 ? errno : n >= 0 ? ENOSPC : errno;
    if (fd >= 0) close(fd);
    unlink(fresh.c_str());
    if (!j->failed.exchange(true)) {
      errno = err;
      elog_complain(1, "q330_journal_checkpoint: cannot write %s.\n", fresh.c_str());
    }
    return -1;
  }
  if (j->fd >= 0) close(j->fd);
  j->fd = fd;
  j->size.store(static_cast<uint32_t>(bytes.size()));
  j->bound = Q330_JOURNAL_SLACK + 2 * static_cast<uint64_t>(bytes.size());
  // The journal of the previous release, moved aside by its state-file write, is in this
  // checkpoint too.
  unlink((j->path + "-old").c_str());
  if (j->failed.exchange(false)) {
    std::lock_guard<std::mutex> fail_lock(j->fail_mutex);
    elog_notify(0,
                "q330_journal: %s written again (a checkpoint) after %llu acknowledgements "
                "sent without it.\n",
                j->path.c_str(), static_cast<unsigned long long>(j->unjournalled_all));
    j->unjournalled = j->unjournalled_all = 0;
    j->complained = j->retry_at = 0;
  }
  return 0;
}

void q330_journal_ack(Q330 *q330) {
  Q330Journal *j = q330->journal;
  if (!j) return;
  const std::string name = entry_name(q330);
  std::vector<Q330DataCopy> held = window_held(q330);
  {
    std::lock_guard<std::mutex> lock(q330->data_copy_mutex);
    // The held packets are acknowledged now: kept as the state file writes them.
    q330->data_held_copy.swap(held);
    if (name.empty() || !q330->data_mark.known) return;
  }
  {
    std::shared_lock<std::shared_mutex> lock(j->mutex);
    if (j->fd >= 0 && !j->failed.load() && j->size.load() <= j->bound) {
      std::string bytes;
      {
        std::lock_guard<std::mutex> copy_lock(q330->data_copy_mutex);
        bytes = entry_locked(q330, name);
      }
      if (bytes.empty() || write_entry(j, bytes)) return;
    }
  }
  // The journal passed its bound, or cannot be written: a checkpoint holds this view too.
  if ((j->failed.load() && !retry_due(j)) || q330_journal_checkpoint(j) < 0) {
    {
      // Newer than the journal: a state file written now is taken up before it.
      std::lock_guard<std::mutex> lock(q330->data_copy_mutex);
      ++q330->data_stamp;
    }
    count_unjournalled(j);
  }
}

bool q330_journal_take(Q330 *q330, uint64_t state_stamp) {
  if (!q330->journal || !q330->params.dlname) return false;
  auto at = q330->journal->found.find(q330->params.dlname);
  if (at == q330->journal->found.end()) return false;
  const Q330JournalEntry &e = at->second;
  if (e.stamp < state_stamp) return false;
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
