// muldrin_datastatus.cpp - status channels: stored values, one-sample waveforms, log lines.
#include "muldrin_datastatus.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/arr.h"
#include "base/elog.h"
#include "base/timetext.h"
#include "muldrin_genc.h"
#include "muldrin_run.h"
#include "muldrin_write.h"
#include "parse_pf.h"
#include "q330_dblk.h"
#include "q330_repkt.h"
#include "ringsvc/linkoverlap.h"
#include "support/stdtime.h"

// Function table that put_sample writes status samples through: without create or put no status
// waveform is written, and flush is called only when set.
MuldrinRepkt muldrin_repkt = {q330_repkt_create, q330_repkt_put, q330_repkt_flush};

namespace {

// The writer's own repeat-suppression slots, per session (write thread only).
std::map<const Q330 *, std::vector<Q330LogBufferEntry>> g_slots;

// True only when p points at the start of an element inside table. The remainder test rejects
// pointers into the middle of an element: with 24-byte elements, lo+48 is element 2, but lo+50
// fails.
template <typename T, size_t N>
bool in_table(const void *p, const T (&table)[N]) {
  auto a = reinterpret_cast<uintptr_t>(p);
  auto lo = reinterpret_cast<uintptr_t>(&table[0]);
  auto hi = reinterpret_cast<uintptr_t>(&table[N]);
  return a >= lo && a < hi && (a - lo) % sizeof(T) == 0;
}

// epoch2str hands back an allocated string, which is freed here; a null result gives an empty
// string.
std::string timestr(double t, const char *fmt) {
  char *s = epoch2str(t, fmt);
  std::string r = s != nullptr ? s : "";
  free(s);
  return r;
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf cuts the result to 1023 characters, so an overlong name cannot overrun buf.
std::string fmt(const char *f, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// Name of enumeration entry `value`, or the number when the table names none.
std::string enum_name(const Q330DataStatusDef *def, uint32_t value) {
  // Only entries 0 to 15 are looked at, the same range muldrin_status_bit_names walks. A larger
  // value, or an unnamed entry, prints as its decimal number.
  if (value < 16 && def->entries[value].name != nullptr) return def->entries[value].name;
  return std::to_string(value);
}

// Writes one sample of `sc` through its definition's repackager. Skipped without a seam
// or an orbtag.
void put_sample(Q330StatusChan *sc, double time, double samptime, double dt, double calib,
                const char *segtype, int sample, Q330 *record_of = nullptr) {
  PacketDef *pd = sc->output_wf_pdef;
  if (muldrin_repkt.create == nullptr || muldrin_repkt.put == nullptr || pd->orbtag == nullptr)
    return;
  // The repackager buffer is made on the first sample and kept in the PacketDef for every later
  // one; failing to make it ends the program.
  if (pd->rbuf == nullptr) {
    pd->rbuf = muldrin_repkt.create(pd->suffix, pd->subcode, pd->orbtag->orbw);
    if (pd->rbuf == nullptr) elog_die(0, "q330_write_datastatus: q330_repkt_create() error.\n");
  }
  char seg[4];
  // Only the first three characters of segtype reach the repackager.
  snprintf(seg, sizeof seg, "%s", segtype);
  if (muldrin_repkt.put(pd->rbuf, time, pd->twin, sc->net, sc->sta, sc->chan, sc->loc, samptime, dt,
                        calib, -1.0, seg, 1, &sample) < 0)
    elog_complain(0, "q330_write_datastatus: q330_repkt_put() error.\n");
  // A sample of the data stream belongs to the record that comes next: that record counts
  // as written once the sample's window is out.
  if (record_of) q330_genc_window_put(record_of, pd->rbuf);
  // While shutting down, each sample is flushed at once so none stays buffered.
  if (myshutdown.load() != 0 && muldrin_repkt.flush != nullptr) muldrin_repkt.flush(pd->rbuf);
}

// Two-bit rate code from the configuration: 1 gives 1 s, 2 gives 10 s, and anything else gives 0.
// A dt of 0 fails the dt > 0 test below, so no sample is written for it.
double sampling_interval(int bits) { return bits == 1 ? 1.0 : bits == 2 ? 10.0 : 0.0; }

std::string data_entry(Q330 *q330, Q330StatusChan *sc, const Q330DataStatusEntry &e,
                       const Q330DataStatusDef *def, uint16_t rates) {
  const char *units, *segtype;
  muldrin_status_units(def->type, &units, &segtype);
  std::string unit_text = units;
  double calib = def->calib;
  double samptime = sc->time;
  double dt = def->dt;
  if (sc->output_wf_pdef != nullptr) {
    // dt -2 takes bits 0-1 of rates and -1 takes bits 8-9. With rates 0x0201, -2 gives 1 s and -1
    // gives 10 s.
    if (def->dt == -2) dt = sampling_interval(rates & 0x3);
    if (def->dt == -1) dt = sampling_interval((rates >> 8) & 0x3);
    // dt -3 takes the interval, delay, calibration and segment type from the entry itself;
    // samptime is moved back by the delay.
    if (def->dt == -3) {
      dt = e.dt;
      samptime = sc->time - e.delay;
      calib = e.calib;
      segtype = e.segtype;
      // The unit follows the segment type's first letter. Otherwise the segment type text itself
      // is shown, bounded by the field size because it may lack a terminator.
      switch (e.segtype[0]) {
        case 'P':
          unit_text = "mbar";
          break;
        case 'K':
          unit_text = "KPa";
          break;
        case 't':
          unit_text = "C";
          break;
        default:
          unit_text = std::string(e.segtype, strnlen(e.segtype, sizeof e.segtype));
      }
    }
    // Without a positive interval no waveform sample is written, but the log text below is still
    // built.
    if (dt > 0) {
      const char *key = sc->pfkey[0] != '\0' ? sc->pfkey : def->name;
      // The checks run in order: a link overlap first, then a time at or before the restart end,
      // and only then a write.
      if (q330->params.trim_link_overlaps && link_overlap(sc->last_link_time, sc->time)) {
        if (q330->params.verbose_log > 1)
          q330_output(q330, Q330_OUT_LOG, "DEBUGT: link overlap at %s for %s - dropped.\n",
                      timestr(sc->time, "%Y%j %H:%M:%S").c_str(), key);
      } else if (sc->time <= sc->restart_end) {
        // Sent again after a restart: the ring holds it (or a later one) already.
        if (q330->params.verbose_log > 1)
          q330_output(q330, Q330_OUT_LOG,
                      "DEBUGT: written before the restart at %s for %s - dropped.\n",
                      timestr(sc->time, "%Y%j %H:%M:%S").c_str(), key);
      } else {
        // Zero means nothing has been output yet. q330_write_flush sets it back to zero, so the
        // first-output note is logged again after a flush.
        if (sc->first_output_time == 0) {
          sc->first_output_time = sc->time;
          if (q330->params.verbose_log > 1)
            q330_output(q330, Q330_OUT_LOG, "DEBUGT: first data output at %s for %s\n",
                        timestr(sc->time, "%Y%j %H:%M:%S").c_str(), key);
        }
        sc->last_output_time = sc->time;
        put_sample(sc, sc->time, samptime, dt, calib, segtype, static_cast<int>(e.value), q330);
      }
    }
  }
  // An empty string tells q330_write_datastatus that this channel adds nothing to the log line.
  if (!sc->outputthischan_log) return "";
  switch (def->type) {
    case 1:
    case 2:
    case 17:
    case 18:
    case 19:
      return fmt("%s = %d", def->name, static_cast<int>(e.value));
    case 3:
      return fmt("%s = %s", def->name, enum_name(def, e.value).c_str());
    case 4:
      return std::string(def->name) + " =" + muldrin_status_bit_names(def, e.value);
    case 6:
      return def->name;
    case 11:
      // The value is read as a signed 32-bit count so that negative temperatures show. For
      // example, -10 with calib 0.1 prints "-1.000 C".
      return fmt("%s = %.3f %s", def->name, static_cast<int32_t>(e.value) * calib,
                 unit_text.c_str());
    case 13:
      // Rates are printed rounded to whole units.
      return fmt("%s = %ld %s", def->name, std::lround(e.value * calib), unit_text.c_str());
    default:
      return fmt("%s = %.3f %s", def->name, e.value * calib, unit_text.c_str());
  }
}

std::string program_entry(Q330 *q330, Q330StatusChan *sc, const Q330DataStatusEntry &e,
                          const Q330StatusDef *def) {
  const char *units, *segtype;
  muldrin_status_units(def->type, &units, &segtype);
  int interval = q330->params.statusreport_interval;
  if (sc->output_wf_pdef != nullptr && interval > 0) {
    // The sample is dvalue divided by calib, rounded, so sample times calib gives the value back:
    // 12.6 with calib 0.1 gives 126. A calib of 0 writes 0 and avoids the division. The sample
    // interval is the status report interval in seconds.
    int sample = def->calib != 0 ? static_cast<int>(std::lround(e.dvalue / def->calib)) : 0;
    put_sample(sc, sc->time, sc->time, interval, def->calib, segtype, sample);
  }
  if (!sc->outputthischan_log) return "";
  switch (def->type) {
    case 1:
    case 2:
      return fmt("%s = %ld", def->name, std::lround(e.dvalue));
    case 6:
      return def->name;
    case 13:
      return fmt("%s = %ld %s", def->name, std::lround(e.dvalue), units);
    default:
      return fmt("%s = %.3f %s", def->name, e.dvalue, units);
  }
}

}  // namespace

// Maps a definition type to its unit text and a one-letter segment type. Every other type gets
// empty units and "c".
void muldrin_status_units(int deftype, const char **units, const char **segtype) {
  switch (deftype) {
    case 7:
    case 8:
      *units = "sec";
      *segtype = "T";
      break;
    case 9:
      *units = "volt";
      *segtype = "v";
      break;
    case 10:
      *units = "amp";
      *segtype = "i";
      break;
    case 11:
      *units = "C";
      *segtype = "t";
      break;
    case 12:
      *units = "%";
      *segtype = "p";
      break;
    case 13:
      *units = "bps";
      *segtype = "b";
      break;
    default:
      *units = "";
      *segtype = "c";
      break;
  }
}

// 1 for a program status definition, 2 for a data status definition, and 0 for null or anything
// else; callers cast e.stdef by this result.
int muldrin_status_kind(const void *stdef) {
  if (stdef == nullptr) return 0;
  if (in_table(stdef, q330_status_defs)) return 1;
  if (in_table(stdef, q330_data_status_defs)) return 2;
  return 0;
}

// Forgets every session's repeat slots, so the next line for any slot is logged even if it
// repeats.
void muldrin_datastatus_reset(void) { g_slots.clear(); }

void q330_write_datastatus(Q330 *q330, Q330DataStatus *dstat) {
  if (q330 == nullptr || dstat == nullptr) return;
  // A zero time tag marks an untagged status, which is dropped whole.
  if (dstat->time == 0) {
    elog_complain(0, "q330_write_datastatus: status with no time tag - dropped.\n");
    return;
  }
  uint16_t rates;
  {
    // The rate codes are copied under the configuration mutex and used for the whole call.
    std::lock_guard<std::mutex> lock(q330->config.config_mutex);
    rates = q330->config.config_pkt.glob.aux_stat_sampling_rates;
  }
  std::string line;
  // n is clamped to 0..Q330_DATA_STATUS_ENTRIES so the loop never reads past entries.
  int n = dstat->n < 0                          ? 0
          : dstat->n > Q330_DATA_STATUS_ENTRIES ? Q330_DATA_STATUS_ENTRIES
                                                : dstat->n;
  for (int i = 0; i < n; i++) {
    const Q330DataStatusEntry &e = dstat->entries[i];
    // Only types 1 to 3 are handled. Type 3 stores its values with a zero time and adds no output.
    if (e.type < 1 || e.type > 3) continue;
    // The kind comes from the definition's table, the validity from the entry's type, so
    // an invalid program entry is never read as a data definition.
    int kind = muldrin_status_kind(e.stdef);
    if (kind == 0) continue;
    const char *name = kind == 1 ? static_cast<const Q330StatusDef *>(e.stdef)->name
                                 : static_cast<const Q330DataStatusDef *>(e.stdef)->name;
    // The status channel is found by the definition's name; entries without a configured channel
    // are skipped.
    auto *sc = static_cast<Q330StatusChan *>(getarr(q330->params.status_chan_arr, name));
    if (sc == nullptr) continue;
    {
      std::lock_guard<std::mutex> lock(q330->status.status_mutex);
      sc->time = dstat->time;
      sc->value = e.value;
      sc->dvalue = e.dvalue;
      if (e.type == 3) sc->time = 0;
    }
    if (e.type == 3) continue;
    std::string text =
        kind == 2 ? data_entry(q330, sc, e, static_cast<const Q330DataStatusDef *>(e.stdef), rates)
                  : program_entry(q330, sc, e, static_cast<const Q330StatusDef *>(e.stdef));
    if (text.empty()) continue;
    // The texts of all entries are joined with ", " into one log line.
    if (!line.empty()) line += ", ";
    line += text;
  }
  if (line.empty()) return;
  // Each session's slots are made on first use. An out-of-range index falls back to slot 0.
  auto &slots = g_slots[q330];
  if (slots.empty()) slots.resize(Q330_LOG_BUFFER_SIZE);
  int index = dstat->index;
  if (index < 0 || index >= Q330_LOG_BUFFER_SIZE) index = 0;
  Q330LogBufferEntry &slot = slots[static_cast<size_t>(index)];
  // Text equal to the slot's last text is only counted, with no new log line. New text replaces it
  // and restarts the count at 0.
  if (slot.msg == line) {
    slot.count++;
    return;
  }
  slot.msg = line;
  slot.count = 0;
  slot.time = dstat->time;
  // The message carries the current time, target name, dlname and the status time rounded to a
  // second; snprintf cuts it to Q330_OUTPUT_MSG_MAX.
  char msg[Q330_OUTPUT_MSG_MAX];
  snprintf(msg, sizeof msg, "%s: %s: %s: LOG: %s: %s",
           timestr(std_now(), "%Y%j %H:%M:%S.%s").c_str(),
           q330->target_name != nullptr ? q330->target_name : "",
           q330->params.dlname != nullptr ? q330->params.dlname : "",
           timestr(std::round(dstat->time), "%Y%j %H:%M:%S").c_str(), line.c_str());
  // q330_write is given a heap copy rather than the stack buffer, which ends with this call.
  char *copy = strdup(msg);
  if (copy == nullptr) elog_die(1, "q330_write_datastatus: malloc() error.\n");
  q330_write(q330, Q330_OUT_LOG, copy, 0);
}

std::string muldrin_status_bit_names(const Q330DataStatusDef *def, uint32_t value) {
  std::string s;
  for (int bit = 0; bit < 16; bit++) {
    const char *name = def->entries[bit].name;
    if (name == nullptr || name[0] == '\0' || (value & (1u << bit)) == 0) continue;
    s += ' ';
    s += name;
  }
  return s;
}
