// altussim_events.cpp - the simulated datalogger's events: event files with their
// summaries, the event count and trigger state of STATUS, drive readiness, functional
// tests and damaged file transfers.
#include <cstdio>
#include <cstring>

#include "altussim_block.h"
#include "base/clock.h"

namespace altussim {

namespace {

// Appends v's low 16 bits high byte first, so 0x1234 goes out as 0x12 then 0x34; every payload
// built in this file is big-endian.
void put16(Bytes &b, unsigned v) {
  b.push_back((unsigned char)(v >> 8));
  b.push_back((unsigned char)v);
}
// Sends the high half and then the low half, so 0x01020304 gives the bytes 01 02 03 04.
void put32(Bytes &b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}
// Sends the float's IEEE-754 bit pattern through put32, so floats keep the same big-endian order
// as the integers.
void put_float(Bytes &b, float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  put32(b, u);
}

// Matches a path whose second character onward reads ":\TMP\", such as "A:\TMP\EV00001.EVT".
// Position 0 is not checked, so a path on any drive matches.
bool under_tmp(const std::string &p) { return p.compare(1, 6, ":\\TMP\\") == 0; }

// Builds the per-channel field names of the event-file table, e.g. ("ro_channel", 3, "maxPeak")
// gives "ro_channel[3].maxPeak".
std::string chan_field(const char *rec, int k, const char *member) {
  char t[64];
  snprintf(t, sizeof t, "%s[%d].%s", rec, k, member);
  return t;
}

// The header values an event of `plan` carries: those the plan gives, and for the rest
// what a datalogger would fill in (the peaks from the very samples written).
AltusSimHeaderValues event_values(const AltusSimEvtPlan &plan) {
  // dflt uses emplace, which leaves an existing key alone, so any value the plan already gives
  // wins over the default filled in below.
  AltusSimHeaderValues v = plan.values;
  auto dflt = [&](const std::string &k, double x) { v.numbers.emplace(k, x); };
  const int nch = plan.nchannels;
  long total = 0;
  for (int n : plan.frame_scans) total += n;
  dflt("ro_misc.a2dBits", plan.sample_bytes * 8);
  dflt("ro_stream.triggerTime", plan.start_time + 1.0);
  dflt("ro_stream.triggerBitMap", 1);
  // Sets one bit per channel, so 12 channels give 0xFFF. 32 or more channels take all ones,
  // because shifting a 32-bit 1 by 32 is undefined.
  dflt("rw_misc.channel_bitmap", nch >= 32 ? 0xFFFFFFFFu : (1u << nch) - 1);
  // Stops at the 12 or 18 channel slots of the header table. altussim_evt_header rejects a name
  // such as "ro_channel[12].maxPeak" that the table lacks.
  for (int c = 0; c < nch && c < (plan.ismw ? 18 : 12); c++) {
    int32_t hi = 0, lo = 0;
    long hi_at = 0, lo_at = 0;
    for (long s = 0; s < total; s++) {
      // Samples are stored channel-major, so channel c's scan s sits at c * total + s. Without
      // explicit samples, the same generator altussim_evt_file writes with is called, so the peaks
      // match the written data.
      int32_t x = plan.samples.empty() ? altussim_evt_sample(c, s, plan.sample_bytes)
                                       : plan.samples[(size_t)(c * total + s)];
      // The first scan seeds both extremes. The strict comparisons keep the earliest offset on
      // ties, e.g. samples 5, 9, 9 give maxPeak 9 at offset 1.
      if (s == 0 || x > hi) hi = x, hi_at = s;
      if (s == 0 || x < lo) lo = x, lo_at = s;
    }
    dflt(chan_field("ro_channel", c, "maxPeak"), hi);
    dflt(chan_field("ro_channel", c, "maxPeakOffset"), (double)hi_at);
    dflt(chan_field("ro_channel", c, "minPeak"), lo);
    dflt(chan_field("ro_channel", c, "minPeakOffset"), (double)lo_at);
    dflt(chan_field("rw_channel", c, "fullscale"), 2.5);
    dflt(chan_field("rw_channel", c, "sensitivity"), 1.25);
    dflt(chan_field("rw_channel", c, "gain"), 1);
    char id[16];
    snprintf(id, sizeof id, "CH%d", c);
    v.texts.emplace(chan_field("rw_channel", c, "id"), id);
  }
  return v;
}

// The PKR_EVENTSUMMARY payload of the header values.
Bytes summary_of(const AltusSimEvtPlan &plan, const AltusSimHeaderValues &v) {
  auto num = [&](const std::string &k) {
    auto it = v.numbers.find(k);
    return it == v.numbers.end() ? 0.0 : it->second;
  };
  long total = 0;
  for (int n : plan.frame_scans) total += n;
  int nch = plan.nchannels < 18 ? plan.nchannels : 18;
  Bytes b;
  // The summary is a 32-byte block followed by 32 bytes per channel, for at most 18 channels.
  // Twelve channels give 32 + 12*32 = 416 bytes.
  put16(b, (unsigned)nch);
  put16(b, (unsigned)num("ro_misc.a2dBits"));
  put16(b, (unsigned)num("ro_stream.flags"));
  put16(b, (unsigned)plan.sps);
  // A header_nscans of 0 or more replaces the real scan count, as altussim_evt_file does in the
  // header.
  put32(b, (uint32_t)(plan.header_nscans >= 0 ? plan.header_nscans : total));
  put32(b, (uint32_t)num("ro_stream.triggerTime"));
  put16(b, (unsigned)num("ro_stream.triggerTimeMsec"));
  put32(b, plan.start_time);
  put16(b, (unsigned)num("ro_stream.startTimeMsec"));
  put32(b, (uint32_t)num("ro_stream.triggerBitMap"));
  put32(b, (uint32_t)num("rw_misc.channel_bitmap"));
  for (int c = 0; c < nch; c++) {
    // Going through int32_t keeps negative peaks as two's complement, e.g. -5 becomes 0xFFFFFFFB.
    put32(b, (uint32_t)(int32_t)num(chan_field("ro_channel", c, "maxPeak")));
    put32(b, (uint32_t)num(chan_field("ro_channel", c, "maxPeakOffset")));
    put32(b, (uint32_t)(int32_t)num(chan_field("ro_channel", c, "minPeak")));
    put32(b, (uint32_t)num(chan_field("ro_channel", c, "minPeakOffset")));
    put_float(b, (float)num(chan_field("rw_channel", c, "sensitivity")));
    put_float(b, (float)num(chan_field("rw_channel", c, "fullscale")));
    put16(b, (unsigned)num(chan_field("rw_channel", c, "gain")));
    auto it = v.texts.find(chan_field("rw_channel", c, "id"));
    // Pads the id with NULs and keeps exactly five bytes. "CH3" goes out as "CH3\0\0", and longer
    // ids are cut.
    std::string id = ((it == v.texts.end() ? std::string() : it->second) + std::string(5, '\0'));
    b.insert(b.end(), id.begin(), id.begin() + 5);
    b.push_back(0);
  }
  return b;
}

}  // namespace

// Builds the file before the mutex is taken. A build failure returns -1 and leaves the file system
// unchanged.
int Sim::add_event(const std::string &path, const AltusSimEvtPlan &plan) {
  AltusSimEvtPlan p = plan;
  p.values = event_values(plan);
  std::vector<uint8_t> file;
  if (altussim_evt_file(p, &file) < 0) return -1;
  std::lock_guard<std::mutex> l(mutex_);
  std::string key = norm(path);
  // Removes any node with the same normalized path first, so adding again replaces the file. The
  // i-- rechecks the index that the erase shifted into.
  for (size_t i = 0; i < fs_.size(); i++)
    if (fs_[i].path == key) fs_.erase(fs_.begin() + (long)i--);
  // The directories on the way are made as a datalogger makes them.
  for (size_t at = key.find('\\', 3); at != std::string::npos; at = key.find('\\', at + 1)) {
    // The search starts at index 3 to pass the root separator of "A:\". For "A:\TMP\EV1.EVT" it
    // visits only "A:\TMP".
    std::string dir = key.substr(0, at);
    bool have = false;
    for (auto &n : fs_)
      if (n.path == dir) have = true;
    if (have) continue;
    Node d;
    d.path = dir;
    d.dir = true;
    d.attr = 0x10;
    d.time = plan.start_time;
    fs_.push_back(d);
  }
  put_event_file(key, p, file);
  return 0;
}

// The caller must hold mutex_, as add_event and event_command do. Setting events_counted_ switches
// event_count from its default of 2 to a real count.
void Sim::put_event_file(const std::string &key, const AltusSimEvtPlan &plan,
                         const std::vector<uint8_t> &file) {
  Node n;
  n.path = key;
  n.size = (uint32_t)file.size();
  n.attr = 0x20;
  n.time = plan.start_time;
  n.data.assign(file.begin(), file.end());
  fs_.push_back(n);
  events_[key].summary = summary_of(plan, plan.values);
  events_counted_ = true;
}

int Sim::record_event(const std::string &path, const AltusSimEvtPlan &plan, double seconds) {
  std::string key = norm(path);
  std::string drive = key.substr(0, 2);
  std::string tmp = drive + "\\TMP\\" + key.substr(key.rfind('\\') + 1);
  if (add_event(tmp, plan) != 0) return -1;
  std::lock_guard<std::mutex> l(mutex_);
  recordings_.push_back({key, tmp, clock_now() + seconds});
  return 0;
}

// The caller holds mutex_. This runs lazily from event_count and event_command rather than on a
// timer. Each recording whose deadline has passed has its node renamed and its summary moved to
// the final path.
void Sim::finish_recordings() {
  double now = clock_now();
  for (size_t i = 0; i < recordings_.size(); i++) {
    const Recording &r = recordings_[i];
    if (now < r.until) continue;
    for (auto &n : fs_)
      if (n.path == r.tmp_path) n.path = r.path;
    events_[r.path] = events_[r.tmp_path];
    events_.erase(r.tmp_path);
    recordings_.erase(recordings_.begin() + (long)i--);
  }
}

void Sim::set_event_count(int n) {
  std::lock_guard<std::mutex> l(mutex_);
  fixed_events_ = n;
}

int Sim::event_count() {
  std::lock_guard<std::mutex> l(mutex_);
  finish_recordings();
  // A count set with set_event_count(n >= 0) overrides everything. Until an event has been added,
  // the count is 2.
  if (fixed_events_ >= 0) return fixed_events_;
  if (!events_counted_) return 2;
  int k = 0;
  for (auto &n : fs_)
    if (events_.count(n.path) && !under_tmp(n.path)) k++;
  return k;
}

void Sim::set_drive_status(int drive, int status) {
  std::lock_guard<std::mutex> l(mutex_);
  // Only drives 0 and 1 are stored; any other number is ignored.
  if (drive == 0 || drive == 1) drive_status_[drive] = status;
}

void Sim::set_ft_plan(const AltusSimEvtPlan &plan) {
  std::lock_guard<std::mutex> l(mutex_);
  ft_plan_ = plan;
}

int Sim::ft_events() {
  std::lock_guard<std::mutex> l(mutex_);
  return ft_events_;
}

Bytes Sim::file_data(const std::string &path) {
  std::lock_guard<std::mutex> l(mutex_);
  std::string key = norm(path);
  for (auto &n : fs_)
    if (n.path == key && !n.dir) return n.data;
  return {};
}

void Sim::damage_file(const std::string &path, Damage kind, int times, int arg) {
  std::lock_guard<std::mutex> l(mutex_);
  std::string key = norm(path);
  // WRONG_SIZE changes the node's claimed size at once, to arg bytes beyond its data. Every other
  // kind is queued and only acts when the file is opened.
  if (kind == Damage::WRONG_SIZE) {
    for (auto &n : fs_)
      if (n.path == key && !n.dir) n.size = (uint32_t)n.data.size() + (uint32_t)arg;
    return;
  }
  damage_[key].push_back({kind, times, arg});
}

void Sim::outsize_file(const std::string &path, uint32_t claimed, size_t at_most) {
  std::lock_guard<std::mutex> l(mutex_);
  std::string key = norm(path);
  // Every matching file claims `claimed` bytes and is marked endless. The OPENFILE branch of
  // event_command copies these flags into the open state.
  for (auto &n : fs_)
    if (n.path == key && !n.dir) {
      n.size = claimed;
      n.endless = true;
      n.endless_at_most = at_most;
    }
}

int Sim::opens(const std::string &path) {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = opens_.find(norm(path));
  return it == opens_.end() ? 0 : it->second;
}

Bytes Sim::status_payload() {
  // event_count locks mutex_ itself, so it must run before the lock_guard below, because
  // std::mutex is not recursive.
  int events = event_count();
  std::lock_guard<std::mutex> l(mutex_);
  Bytes b;
  put32(b, 1000000);
  put16(b, (unsigned)serial_);
  put16(b, (unsigned)events);
  put16(b, 0);                                  // recording errors
  // Bit 0x02 is added while any recording is pending. The list was just refreshed by event_count.
  put16(b, recordings_.empty() ? 0x01 : 0x03);  // acquisition on; an event recording
  b.push_back(125);
  b.push_back(0);
  put16(b, (unsigned)drive_status_[0]);
  put16(b, (unsigned)drive_status_[1]);
  // Pads the station with blanks and cuts it to exactly five bytes.
  std::string s = (station_ + "     ").substr(0, 5);
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(3);
  return b;
}

// The commands that involve events. false: not one of them (or left to fs_command).
bool Sim::event_command(int cmd, const Bytes &data, int *type, Bytes *payload) {
  // Only commands 14, 21 and 27 are handled here; any other command returns false to the caller.
  if (cmd != 14 && cmd != 21 && cmd != 27) return false;
  std::string arg(data.begin(), data.end());
  arg = norm(arg.c_str());
  std::lock_guard<std::mutex> l(mutex_);
  finish_recordings();
  *type = 128;
  switch (cmd) {
    case 27: {  // GETEVENTSUMMARY
      auto it = events_.find(arg);
      bool present = false;
      for (auto &n : fs_)
        if (n.path == arg) present = true;
      // A summary is sent only while both the summary and a node of that path exist. Otherwise the
      // reply is a negative ack of type 128.
      if (it == events_.end() || !present) {
        *payload = ack(cmd, false, "no event summary");
        return true;
      }
      *type = 155;
      *payload = it->second.summary;
      return true;
    }
    case 21: {  // FT: the functional test records an event of its own
      AltusSimEvtPlan p = ft_plan_;
      // Each functional test starts 60 s after the previous one. The first starts at
      // ft_plan_.start_time and is named FT0001, because ft_events_ is read before the ++ in the
      // name.
      p.start_time = ft_plan_.start_time + 60u * (uint32_t)ft_events_;
      // Sets the flags before event_values runs, so the default is skipped and the value reaches
      // both the header and the summary.
      p.values.numbers["ro_stream.flags"] = 1;
      p.values = event_values(p);
      std::vector<uint8_t> file;
      if (altussim_evt_file(p, &file) < 0) {
        *payload = ack(cmd, false, "functional test failed");
        return true;
      }
      char name[32];
      snprintf(name, sizeof name, "A:\\FT%04d.EVT", ++ft_events_);
      put_event_file(name, p, file);
      *payload = ack(cmd, true);
      return true;
    }
    default:
      break;
  }
  // OPENFILE, with the file's damage.
  opens_[arg]++;
  // The open was already counted, so refused and missing files still show in opens(). refuse_open_
  // or an unknown path returns false, leaving the command to fs_command.
  if (refuse_open_) return false;
  const Node *node = nullptr;
  for (auto &n : fs_)
    if (n.path == arg && !n.dir) node = &n;
  if (node == nullptr) return false;
  // Damage is applied to a copy, so the stored file stays intact for later opens.
  Bytes d = node->data;
  auto &list = damage_[arg];
  for (size_t i = 0; i < list.size(); i++) {
    DamageRec &r = list[i];
    switch (r.kind) {
      case Damage::REFUSE_OPEN:
        *payload = ack(cmd, false);
        break;
      case Damage::CORRUPT:
        if (!d.empty()) d.back() ^= 0x5A;
        break;
      case Damage::TRUNCATE:
        if ((size_t)r.arg < d.size()) d.resize((size_t)r.arg);
        break;
      case Damage::DROP_LINE:
        // DROP_LINE places the drop r.arg commands after the number handled so far.
        drop_after_ = (int)commands_.size() + r.arg;
        break;
      case Damage::WRONG_SIZE:
        break;
    }
    bool refused = r.kind == Damage::REFUSE_OPEN;
    // A times value above 0 counts down and removes the entry at zero; 0 or less keeps it for
    // every open. REFUSE_OPEN returns right after its negative ack, so later entries do not act on
    // that open.
    if (r.times > 0 && --r.times == 0) list.erase(list.begin() + (long)i--);
    if (refused) return true;
  }
  // Each successful open resets the read position to the start of the (possibly damaged) copy.
  open_data_ = d;
  open_pos_ = 0;
  open_endless_ = node->endless;
  open_at_most_ = node->endless_at_most;
  *payload = ack(cmd, true);
  return true;
}

}  // namespace altussim
