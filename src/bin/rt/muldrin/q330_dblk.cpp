// q330_dblk.cpp - data blockettes into per-second data records and state-of-health blocks;
// the rate codes and channel definitions. See q330_dblk.h for the record layout and locks.
#include "q330_dblk.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/arr.h"
#include "base/bigendian.h"
#include "base/elog.h"
#include "base/tbl.h"
#include "base/timetext.h"
#include "q330.h"
#include "q330_opcmds.h"
#include "q330pkt.h"
#include "support/byteorder.h"

namespace {

// Codes 0x84-0x8A (low 4 bits 4-10) and their rates.
const double kHighRates[] = {200, 250, 300, 400, 500, 800, 1000};

// The rate of a code without a complaint. 0 or -1.
int byte_rate(unsigned char byte, double *samprate) {
  // Only 0xFF gives a rate below one sample a second: 0.1, one sample every ten seconds.
  if (byte == 0xFF) {
    *samprate = 0.1;
    return 0;
  }
  // Codes 0 to 125 are the rate itself in samples per second; 0 comes back as rate 0 with success,
  // which q330_samprate2byte mirrors by mapping rate 0 to code 0.
  if (byte <= 125) {
    *samprate = byte;
    return 0;
  }
  // Above 125 only the top bit and the low nibble are tested, and the nibble indexes kHighRates
  // from 4. For example, 0x86 has low nibble 6, which gives kHighRates[2] = 300. Codes 126-127,
  // 0x80-0x83 and low nibbles 11-15 give -1.
  int low = byte & 0x0F;
  if ((byte & 0x80) && low >= 4 && low <= 10) {
    *samprate = kHighRates[low - 4];
    return 0;
  }
  return -1;
}

// The row of q330_dblk for each channel byte, filled once by build_tables. A null entry is a
// channel without a row: q330_process_dblk complains about it and q330_dblk_handled refuses it.
Q330Dblk *dblk_index[256];
// The status definitions by name, looked up by q330_get_status_from_name: data status first (type
// 2), then unit status (type 1).
Arr *data_status_defs_arr = nullptr;
Arr *status_defs_arr = nullptr;
// Makes build_tables run once even when several threads reach a lookup first; a second run would
// shift every q330_status_defs index again.
std::once_flag dblk_once;

// Largest joined split block, in 32-bit words (map and data).
constexpr int SPLIT_WORDS_MAX = 1000;

// epoch2str's string is copied and freed here, so callers get a std::string they own; a null
// result becomes an empty string.
std::string time_text(double epoch, const char *format) {
  char *s = epoch2str(epoch, format);
  std::string out = s ? s : "";
  free(s);
  return out;
}

// Makes room for `bytes` more behind data_out_offset, growing data_out by x1.2; a failed
// allocation ends the program with `who`'s message.
void reserve_out(Q330 *q330, int bytes, const char *who) {
  // The record buffer grows only when the entry would pass its end. Every size is in bytes.
  int need = q330->data_out_offset + bytes;
  if (need <= q330->data_out_size) return;
  // Starts at 2000 bytes and grows by a factor of 1.2 until it fits; for example, 2000 bytes
  // needing 2500 go to 2400, then 2880. The +1 for sizes below 5 keeps a tiny size growing, since
  // 1 * 1.2 truncates back to 1.
  int size = q330->data_out_size > 0 ? q330->data_out_size : 2000;
  while (size < need) size = static_cast<int>(size * 1.2) + (size < 5 ? 1 : 0);
  // realloc may move the buffer, so any pointer into data_out taken before this call is stale;
  // callers take their pointers after reserve_out returns.
  auto *p = static_cast<unsigned char *>(realloc(q330->data_out, static_cast<size_t>(size)));
  if (!p) elog_die(0, "%s: realloc() error.\n", who);
  // New bytes are zeroed, so header words never written read as 0; fill_serial relies on that to
  // tell an unset serial number.
  memset(p + q330->data_out_size, 0, static_cast<size_t>(size - q330->data_out_size));
  q330->data_out = p;
  q330->data_out_size = size;
}

// Appends an entry with its fixed fields and `body` map-and-data bytes; returns it.
unsigned char *add_entry(Q330 *q330, int channel, int stream, uint32_t filter_delay, int nsamp,
                         int data_offset, int32_t value, const void *body, int body_size,
                         const char *who) {
  // An entry is 16 fixed bytes, then the body, then the 2-byte QDP sequence at its end. With no
  // body it is 18 bytes, with the sequence at offset 16.
  int size = 18 + body_size;
  reserve_out(q330, size, who);
  unsigned char *e = q330->data_out + q330->data_out_offset;
  e[0] = static_cast<unsigned char>(channel);
  e[1] = static_cast<unsigned char>(stream);
  // The entry's own size, which q330_record_mark uses to step from one entry to the next.
  be_put16(e + 2, static_cast<unsigned int>(size));
  be_put32(e + 4, filter_delay);
  // Masked to 16 bits, so the negative counts of single values at rates below 1 are stored in
  // two's complement; for example, -10 is stored as 0xFFF6.
  be_put16(e + 8, static_cast<unsigned int>(nsamp) & 0xFFFF);
  be_put16(e + 10, static_cast<unsigned int>(data_offset));
  // The value field at offset 12: a single sample, or the compressed block's previous sample. A
  // data offset of 12 points a reader at it.
  be_put32(e + 12, static_cast<uint32_t>(value));
  if (body_size > 0) memcpy(e + 16, body, static_cast<size_t>(body_size));
  // The sequence of the QDP packet the blockette came in, taken from qdp_sequence as it stands
  // now.
  be_put16(e + size - 2, q330->qdp_sequence);
  // Counted into the record's header only when q330_flush_data delivers the record.
  q330->data_out_nchans++;
  q330->data_out_offset += size;
  return e;
}

// Physical channels 0-2 read the first delay table and 3-5 the second; `stream` indexes within the
// table.
uint32_t fix_delay(const Q330FIXPkt &fix, int physical, int stream) {
  return physical > 2 ? fix.chans_4to6_bit_frequency_delay[stream]
                      : fix.chans_1to3_bit_frequency_delay[stream];
}

// The serial number parameter (16 hex digits) into the header words, when both are 0.
void fill_serial(Q330 *q330) {
  // Header bytes 4-11 hold the serial number. They are written only when both words are still 0,
  // so a serial number set earlier stays. For example, "0100000012345678" is split into 0x01000000
  // and 0x12345678; text that is not hex gives 0.
  unsigned char *h = q330->data_out;
  if (be_get32(h + 4) != 0 || be_get32(h + 8) != 0) return;
  const char *sn = q330->params.q330_serial_number;
  if (!sn) return;
  unsigned long long v = strtoull(sn, nullptr, 16);
  be_put32(h + 4, static_cast<uint32_t>(v >> 32));
  be_put32(h + 8, static_cast<uint32_t>(v & 0xFFFFFFFFu));
}

// Gives each row its index and the table of status definitions whose dblk_channel matches the row,
// and indexes the row by its channel byte.
void build_tables() {
  for (int i = 0; i < Q330_DBLK_ROWS; i++) {
    Q330Dblk &row = q330_dblk[i];
    row.index = i;
    row.status_defs_tbl = newtbl(0);
    if (!row.status_defs_tbl) elog_die(0, "q330_dblk_init: newtbl() error for %d\n", i);
    for (const Q330DataStatusDef &d : q330_data_status_defs)
      if (d.dblk_channel == row.channel)
        pushtbl(row.status_defs_tbl, const_cast<Q330DataStatusDef *>(&d));
    dblk_index[row.channel] = &row;
  }
  data_status_defs_arr = newarr(nullptr);
  if (!data_status_defs_arr)
    elog_die(0, "q330_dblk_init: newarr(q330_data_status_defs_arr) error.\n");
  for (const Q330DataStatusDef &d : q330_data_status_defs)
    setarr(data_status_defs_arr, d.name, const_cast<Q330DataStatusDef *>(&d));
  status_defs_arr = newarr(nullptr);
  if (!status_defs_arr) elog_die(0, "q330_dblk_init: newarr(q330_status_defs_arr) error.\n");
  for (Q330StatusDef &d : q330_status_defs) {
    // Unit status indices are moved past the rows, so rows and unit status definitions share one
    // index space. This is why the function may run only once.
    d.index += Q330_DBLK_ROWS;
    setarr(status_defs_arr, d.name, &d);
  }
}

// The parameter par1..par4 (param_number 0..3) of a decoded blockette of layout 1-5.
uint32_t blockette_param(int type, const void *v, int param_number) {
  // Layouts 1 and 4 have three parameters, layout 2 has two, and layouts 3 and 5 have four. A
  // missing parameter reads as 0, and other layouts give 0. `& 3` keeps the index inside the
  // array; for example, param_number 5 reads par2.
  switch (type) {
    case 1: {
      auto *b = static_cast<const Q330DATABLK1Pkt *>(v);
      const uint32_t p[4] = {b->par1, b->par2, b->par3, 0};
      return p[param_number & 3];
    }
    case 2: {
      auto *b = static_cast<const Q330DATABLK2Pkt *>(v);
      const uint32_t p[4] = {b->par1, b->par2, 0, 0};
      return p[param_number & 3];
    }
    case 3: {
      auto *b = static_cast<const Q330DATABLK3Pkt *>(v);
      const uint32_t p[4] = {b->par1, b->par2, b->par3, b->par4};
      return p[param_number & 3];
    }
    case 4: {
      auto *b = static_cast<const Q330DATABLK4Pkt *>(v);
      const uint32_t p[4] = {b->par1, b->par2, b->par3, 0};
      return p[param_number & 3];
    }
    case 5: {
      auto *b = static_cast<const Q330DATABLK5Pkt *>(v);
      const uint32_t p[4] = {b->par1, b->par2, b->par3, b->par4};
      return p[param_number & 3];
    }
    default:
      return 0;
  }
}

// `bits` must be 1 to 32. For example, 0xFF with 8 bits: sign is 0x80 and mask is 0xFF, so the
// result is 0xFFFFFFFF, or -1; 0x7F stays 0x7F.
uint32_t sign_extend(uint32_t value, int bits) {
  uint32_t sign = 1u << (bits - 1);
  uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  value &= mask;
  return (value & sign) ? (value | ~mask) : value;
}

// Fills the state-of-health block of row `row` from the decoded blockette.
void build_status(Q330 *q330, const Q330Dblk &row, int type, const void *data, Q330DataStatus *ds) {
  *ds = Q330DataStatus{};
  // Definitions past Q330_DATA_STATUS_ENTRIES are left out of the block.
  long ndefs = maxtbl(row.status_defs_tbl);
  ds->n = static_cast<int>(ndefs < Q330_DATA_STATUS_ENTRIES ? ndefs : Q330_DATA_STATUS_ENTRIES);
  // Every block is stamped with the time of the record begun, from the last time tag.
  ds->time = q330->ch98_time;
  ds->index = row.index;
  for (int l = 0; l < ds->n; l++) {
    auto *def = static_cast<const Q330DataStatusDef *>(gettbl(row.status_defs_tbl, l));
    Q330DataStatusEntry &e = ds->entries[l];
    e.stdef = def;
    // Each entry starts as type 2 with value 0; type 6 definitions keep that value.
    e.type = 2;
    e.value = 0;
    if (def->type == 6) continue;
    // Type 15 carries the clock quality times ten, rounded; for example, ch98_lcq 87.5 gives 875.
    if (def->type == 15) {
      e.value = static_cast<uint32_t>(std::lround(q330->ch98_lcq * 10.0));
      continue;
    }
    // The parameter is masked and then shifted; a shift of 32 or more gives 0 rather than an
    // undefined shift.
    uint32_t value = blockette_param(type, data, def->param_number) & def->bitmask;
    if (def->bitshift > 0) value = def->bitshift >= 32 ? 0 : value >> def->bitshift;
    // Types 2 and 11 are signed at the width their mask implies; masks of other widths stay
    // unsigned.
    if (def->type == 2 || def->type == 11) {
      if (def->bitmask == 0xFF)
        value = sign_extend(value, 8);
      else if (def->bitmask == 0xFFFF)
        value = sign_extend(value, 16);
      else if (def->bitmask == 0xFFFFFF)
        value = sign_extend(value, 24);
    }
    // Type 8 values above 500000 count back from 1000000; for example, 999990 becomes -10 as a
    // wrapped unsigned value, the same rule the time tag uses for its drift.
    if (def->type == 8 && value > 500000) value -= 1000000;
    // Types 17, 18 and 19 each read a 2-bit flag from par1, at bits 0-1, 2-3 and 4-5. Flag 2 makes
    // the value signed 16-bit, flag 1 keeps it unsigned, and any other flag marks the entry as
    // type 3.
    if (def->type >= 17 && def->type <= 19) {
      uint32_t flag = (blockette_param(type, data, 0) >> (2 * (def->type - 17))) & 3;
      if (flag == 2)
        value = sign_extend(value, 16);
      else if (flag != 1)
        e.type = 3;
    }
    // The low byte of par1 becomes dt, and par2 counts 5 ms steps; for example, 200 gives a delay
    // of 1.0.
    if (def->dt == -3) {
      uint32_t par1 = blockette_param(type, data, 0), par2 = blockette_param(type, data, 1);
      e.dt = static_cast<double>(par1 & 0xFF);
      e.delay = par2 * 0.005;
      e.calib = 0.0;
      snprintf(e.segtype, sizeof e.segtype, "-");
      // The low bit of code picks the subblock, and code >> 1 picks the calibration. For example,
      // channel 0x95: code 5, subblock 1, index 2, so calibH and segtypeH.
      int code = row.channel - 0x90;  // 0-7
      int sub = code & 1;
      {
        // Held only while the last status answer is read, so an answer being written is never read
        // half done.
        std::lock_guard<std::mutex> lock(q330->status.status_pkt_mutex);
        const Q330SCHANSTATPkt &sc = q330->status.status_pkt.schan;
        // Only a slot the last answer filled counts; a stale or absent one is not used.
        if (sc.number_of_subblocks >= 1 && sc.filled[sub] && sc.subblock[sub].sensor_type == 1) {
          const Q330SCHANSTATSubblock &sb = sc.subblock[sub];
          const double calibs[4] = {sb.calibP, sb.calibT, sb.calibH, sb.calibET};
          const char *segs[4] = {sb.segtypeP, sb.segtypeT, sb.segtypeH, sb.segtypeET};
          e.calib = calibs[code >> 1];
          snprintf(e.segtype, sizeof e.segtype, "%.3s", segs[code >> 1]);
        }
      }
      if (q330->params.debug_data > 2)
        q330_output(q330, Q330_OUT_LOG, "DEBUGD: %2.2X(serial%d): calib=%.4f, segtype=%s data=%d\n",
                    row.channel, code, e.calib, e.segtype,
                    static_cast<int>(blockette_param(type, data, 2)));
    }
    e.value = value;
    // The value names an entry of the definition's table only when it is below 16; unless that
    // entry's name is "cs", the block carries one entry fewer.
    if (row.channel == 0x00 && strcmp(def->name, "data_gps") == 0) {
      const char *name = value < 16 ? def->entries[value].name : nullptr;
      if (!name || strcmp(name, "cs") != 0) ds->n--;
    }
  }
  // Reads the first two entries as built above.
  if (row.channel == 0xA8 && q330->params.debug_data > 3)
    q330_output(q330, Q330_OUT_LOG, "DEBUGD: %2.2X(calstat): abort=%d, status=0x%X\n", row.channel,
                static_cast<int>(ds->entries[0].value), ds->entries[1].value);
}

// Adds one compressed block as a channel entry; shared by layout 6 and joined split blocks.
int add_compressed(Q330 *q330, int code, int channel, int stream, int32_t previous,
                   int size_of_cmap, int size_of_data, const unsigned int *data) {
  // A negative count from q330_nsamps rejects the block, and nothing is added to the record.
  int nsamp =
      q330_nsamps(static_cast<uint16_t>(size_of_data), static_cast<uint16_t>(size_of_cmap), data);
  if (nsamp < 0) {
    elog_complain(0, "q330_process_DBLK_DATA_COMPR: bad compressed block.\n");
    return -1;
  }
  uint32_t delay;
  {
    // Read under the configuration lock, since a configuration change arriving on the data port
    // rewrites the same FIX packet.
    std::lock_guard<std::mutex> lock(q330->config.config_mutex);
    delay = fix_delay(q330->config.config_pkt.fix, channel, stream);
  }
  // The samples start after the map in the entry body, so the data offset is 16 plus the map size;
  // the previous sample goes into the value field.
  add_entry(q330, channel, stream, delay, nsamp, 16 + size_of_cmap, previous, data,
            size_of_cmap + size_of_data, "q330_process_DBLK_DATA_COMPR");
  if (q330->params.debug_data > 2)
    q330_output(q330, Q330_OUT_LOG,
                "DEBUGD: %2.2X(datacmp): channel=%d, stream=%d, nsamp=%d, nchannels=%d\n", code,
                channel, stream, nsamp, q330->data_out_nchans);
  return 0;
}

// Segment buffers stay allocated for reuse; only their lengths and the received bits are cleared.
// data_record_sequence is left as it was.
void reset_assembly(Q330ChannelDat &cd) {
  cd.nsegs = 0;
  cd.nsegs_expected = 0;
  cd.received = 0;
  for (Q330ChannelDatSegment &s : cd.segment) s.nbytes = 0;
}

}  // namespace

// ---- Tables and lookups ------------------------------------------------------------------

int q330_dblk_init() {
  // Every lookup calls this first, so the tables exist before any of them is read.
  std::call_once(dblk_once, build_tables);
  return 0;
}

// A name found in both tables is returned as data status (type 2). `type` may be null.
const void *q330_get_status_from_name(const char *name, int *type) {
  q330_dblk_init();
  if (!name) return nullptr;
  if (void *d = getarr(data_status_defs_arr, name)) {
    if (type) *type = 2;
    return d;
  }
  if (void *d = getarr(status_defs_arr, name)) {
    if (type) *type = 1;
    return d;
  }
  return nullptr;
}

// Returns the row's own table, or null for a channel without a row.
Tbl *q330_channel2stdefs(unsigned char channel) {
  q330_dblk_init();
  Q330Dblk *row = dblk_index[channel];
  return row ? row->status_defs_tbl : nullptr;
}

// Data channels pass only when their low three bits are below the unit's channel count, or while
// that count is not known (0 or less). For example, 0xE4 on a unit of 3 channels gives false;
// channels that are not data pass whenever they have a row.
bool q330_dblk_handled(const Q330 *q330, unsigned char channel) {
  q330_dblk_init();
  if (!dblk_index[channel]) return false;
  // 0xE0-0xF5: single, compressed and split compressed data, the physical channel below.
  const bool data = channel >= 0xE0 && channel < 0xF8;
  return !data || q330->unit_nchannels <= 0 || (channel & 7) < q330->unit_nchannels;
}

// ---- Dispatch --------------------------------------------------------------------------------

int q330_process_dblk(Q330 *q330, unsigned char channel, int type, void *data) {
  // The tables are built on first use.
  q330_dblk_init();
  if (q330->params.debug_data > 3)
    q330_output(q330, Q330_OUT_LOG, "DEBUGD: q330_process_dblk: processing channel %2.2X\n",
                channel);
  Q330Dblk *row = dblk_index[channel];
  // A channel without a row fails the blockette with -1.
  if (!row) {
    char msg[128];
    snprintf(msg, sizeof msg,
             "q330_process_dblk: %s: Processing for channel 0x%2.2x not defined.\n",
             q330->params.dlname ? q330->params.dlname : "", channel);
    elog_complain(0, "%s", msg);
    return -1;
  }
  // Channel 0xA1 on a unit of 3 channels or fewer is taken as processed, with no processing and no
  // status block.
  if (channel == 0xA1 && q330->unit_nchannels <= 3) return 0;
  if (row->process) {
    int r = row->process(type, data, q330);
    // Busy is passed up unchanged, so the caller (q330_pass_on waits on it) hands the same packet
    // in again.
    if (r == Q330_OUT_BUSY) return Q330_OUT_BUSY;
    if (r < 0) return -1;
  }
  // The status block is built after the processing, so a time tag just processed dates its own
  // block and sets the clock quality.
  if (maxtbl(row->status_defs_tbl) > 0 && q330->out_callback) {
    Q330DataStatus ds;
    build_status(q330, *row, type, data, &ds);
    q330->out_callback(q330, Q330_OUT_DATASTATUS, &ds, static_cast<int>(sizeof ds));
  }
  return 0;
}

// ---- Time tag and record delivery ---------------------------------------------------------

namespace {

// The boot a record delivered belongs to: the stream's, or, for a record dated before that
// boot started (what the datalogger kept of the boots before and sends after its reboot),
// the boot before it. A new boot may number its records afresh, below those of the boot
// before: marked with the new boot, an old record sent again would rank after the new
// boot's own records and be taken for new data.
uint32_t record_boot(const Q330 *q330) {
  // For example, with data_boot_reboots 3, a boot time T and a record dated T-100, the difference
  // is negative and the record is marked with boot 2. A boot count of 0 is never lowered.
  const uint32_t boot = q330->data_boot_reboots;
  const bool before = boot > 0 && q330->data_boot_time != 0 &&
                      static_cast<int32_t>(q330->ch98_time_q330 - q330->data_boot_time) < 0;
  return before ? boot - 1 : boot;
}

}  // namespace

// `out` delivers the record when it holds entries; `flush` also clears it for the next time tag.
int q330_flush_data(Q330 *q330, int out, int flush) {
  // Data is delivered only when it was asked for, a callback is set and the record holds at least
  // one entry.
  bool deliver = out && q330->out_callback && q330->data_out_nchans > 0;
  if (deliver) {
    int busy = 0;
    // Asks the consumer up to 11 times, sleeping 0.1 s after each busy answer, about one second in
    // all. A busy return changes nothing, so a caller that retries loses no record.
    while (q330->out_callback(q330, Q330_OUT_QUERY, nullptr, 0) == Q330_OUT_BUSY) {
      if (++busy >= 11) return Q330_OUT_BUSY;
      myusleep(0.1);
    }
    // The serial number and the entry count go into the header only when the record is delivered.
    fill_serial(q330);
    be_put16(q330->data_out, q330->data_out_nchans);
    // The mark goes behind the entries, where the next entry would go.
    reserve_out(q330, Q330_DATA_RECORD_MARK, "q330_flush_data");
    // Taken after reserve_out, which may have moved data_out.
    unsigned char *mark = q330->data_out + q330->data_out_offset;
    be_put32(mark, q330->ch98_time_data_sequence);
    be_put32(mark + 4, record_boot(q330));
    q330->out_callback(q330, Q330_OUT_DATA, q330->data_out,
                       q330->data_out_offset + Q330_DATA_RECORD_MARK);
    q330->data_handed++;
    if (!flush) {
      // Delivered but kept open: drop the entries so that the next time tag does not
      // deliver them a second time; the time stays.
      q330->data_out_offset = Q330_DATA_RECORD_HEADER;
      q330->data_out_nchans = 0;
    }
  }
  // Throughput and gap statistics run whenever `out` is set and a time is known, even if nothing
  // was delivered.
  if (out && q330->ch98_time > 0) {
    std::lock_guard<std::mutex> lock(q330->status.status_mutex);
    if (q330->status.ta_tput) taverage_put(q330->status.ta_tput, 1.0);
    // A gap is counted only when the record starts more than 1 ms after the expected second; for
    // example, expected 100.0 and started 103.0 add 3 s to datagap and to both averages.
    if (q330->ch98_time_next > 0 && q330->ch98_time > q330->ch98_time_next + 0.001) {
      double gap = q330->ch98_time - q330->ch98_time_next;
      q330->status.datagap += gap;
      if (q330->status.ta_datagap_24h) taverage_put(q330->status.ta_datagap_24h, gap);
      if (q330->status.ta_datagap_1h) taverage_put(q330->status.ta_datagap_1h, gap);
    }
    // Records are per second, so the next one is expected one second later.
    q330->ch98_time_next = q330->ch98_time + 1.0;
  }
  // Clears bytes 0-3 (the count and quality) and everything from byte 12 on (time and entries),
  // keeping bytes 4-11, so the serial number carries over to the next record.
  if (flush && q330->ch98_time > 0) {
    fill_serial(q330);
    memset(q330->data_out, 0, 4);
    memset(q330->data_out + 12, 0, static_cast<size_t>(q330->data_out_size - 12));
  }
  return 0;
}

// Walks the entries by their size fields. Each must be at least 18 bytes and inside `size`, and
// exactly the mark's bytes must be left after the last one.
bool q330_record_mark(const unsigned char *rec, int size, Q330RecordMark *mark) {
  if (!rec || size < Q330_DATA_RECORD_HEADER) return false;
  int at = Q330_DATA_RECORD_HEADER;
  // The entry count in the first two bytes drives the walk; a count of 0 leaves the mark right
  // after the header.
  for (int k = be_get16(rec); k > 0; k--) {
    if (at + 18 > size) return false;
    const int entry_size = be_get16(rec + at + 2);
    if (entry_size < 18 || at + entry_size > size) return false;
    at += entry_size;
  }
  if (size - at != Q330_DATA_RECORD_MARK) return false;
  mark->record = be_get32(rec + at);
  mark->boot = be_get32(rec + at + 4);
  return true;
}

// A time tag closes the record before it and opens the next one.
int q330_process_DBLK_DSAMP_TIME(int type, void *vdblk, Q330 *q330) {
  (void)type;
  auto *b = static_cast<Q330DATABLK5Pkt *>(vdblk);
  // The record before is delivered and cleared first; a busy consumer returns before anything
  // changes, so the same blockette can be processed again whole.
  if (q330_flush_data(q330, 1, 1) == Q330_OUT_BUSY) return Q330_OUT_BUSY;
  // Split blocks still being assembled for the record before are dropped.
  for (Q330ChannelDat &cd : q330->chan_dats) reset_assembly(cd);
  // One unsigned 32-bit sum, so the header and ch98_time agree after a wrap.
  uint32_t seconds = q330->data_record_sequence + b->par3;
  unsigned char *h = q330->data_out;
  // Header: seconds at 12, microseconds (par4) at 16, quality (par1) in byte 3.
  be_put32(h + 12, seconds);
  be_put32(h + 16, b->par4);
  h[3] = b->par1;
  q330->data_out_offset = Q330_DATA_RECORD_HEADER;
  q330->data_out_nchans = 0;
  // A double with no wrap; record_begun_seconds turns it back into seconds after 2000.
  q330->ch98_time = q330->epoch_2000 + seconds + b->par4 * 0.000001;
  q330->ch98_time_data_sequence = q330->data_record_sequence;
  // par4 may carry up to 4295 s, so the rounded sum wraps like the header's seconds.
  double q330_seconds = std::floor(seconds + b->par4 * 0.000001 + 0.5);
  if (q330_seconds >= 4294967296.0) q330_seconds -= 4294967296.0;
  q330->ch98_time_q330 = static_cast<uint32_t>(q330_seconds);
  // The QDP sequence of the packet the record began in.
  q330->ch98_time_qdp_sequence_first = q330->qdp_sequence;

  // par4 above 500000 reads as a negative drift; for example, 999000 gives -1000 µs, so d is 1000.
  int64_t drift = b->par4;
  if (b->par4 > 500000) drift -= 1000000;
  int64_t d = drift < 0 ? -drift : drift;
  const Q330DLParams &p = q330->params;
  // With bit 0x80 or any of bits 0x0E set, the top two bits choose the quality. 0xC0 gives
  // lcq_locked, 0x40 lcq_hold, 0x00 lcq_off, and 0x80 alone scales with the drift.
  if ((b->par1 & 0x80) || (b->par1 & 0x0E)) {
    switch (b->par1 & 0xC0) {
      case 0xC0:
        q330->ch98_lcq = p.lcq_locked;
        break;
      case 0x40:
        q330->ch98_lcq = p.lcq_hold;
        break;
      case 0x00:
        q330->ch98_lcq = p.lcq_off;
        break;
      default:
        // The quality is track + 0.9·(locked - track) up to 5 µs of drift and track beyond 100 µs,
        // linear in between. For example, d = 24 gives a factor of 1 - 19/95 = 0.8, so track +
        // 0.72·(locked - track).
        if (d <= 5)
          q330->ch98_lcq = p.lcq_track + (p.lcq_locked - p.lcq_track) * 0.9;
        else if (d > 100)
          q330->ch98_lcq = p.lcq_track;
        else
          q330->ch98_lcq = p.lcq_track + (p.lcq_locked - p.lcq_track) * 0.9 *
                                             (1.0 - static_cast<double>(d - 5) / 95.0);
        break;
    }
  } else if (b->par1 & 0x14) {
    // Otherwise, with bits 0x14 set, lcq_high is lowered by par2 divided by lcq_degrade_time, down
    // to no less than lcq_low. For example, high 60, par2 600 and degrade time 60 give 50.
    double lcq = p.lcq_high;
    if (p.lcq_degrade_time != 0) lcq -= b->par2 / p.lcq_degrade_time;
    q330->ch98_lcq = lcq < p.lcq_low ? p.lcq_low : lcq;
  } else {
    q330->ch98_lcq = p.lcq_never;
  }
  if (p.debug_data > 2)
    q330_output(q330, Q330_OUT_LOG, "DEBUGD: 98(timetag): time=%s, qual=%d, loss=%d, drft=%d\n",
                time_text(std::floor(q330->ch98_time + 0.5), "%Y%j %H:%M:%S").c_str(), b->par1,
                b->par2, static_cast<int>(d > INT32_MAX ? INT32_MAX : d));
  return 0;
}

// ---- Sample blockettes ---------------------------------------------------------------------

int q330_process_DBLK_DATA_SINGLE(int type, void *vdblk, Q330 *q330) {
  (void)type;
  // A single value is placed by its rate: par1 == 1 wants a stream of exactly 1 sample a second,
  // and any other par1 the first stream slower than that.
  auto *b = static_cast<Q330DATABLK4Pkt *>(vdblk);
  int channel = b->channel & 7;
  int stream = -1;
  double rate = 0;
  uint32_t delay = 0;
  {
    std::lock_guard<std::mutex> lock(q330->config.config_mutex);
    const Q330FIXPkt &fix = q330->config.config_pkt.fix;
    // The first of the eight streams with a valid code and a matching rate is used. Codes
    // byte_rate rejects are skipped without a complaint.
    for (int s = 0; s < 8 && stream < 0; s++) {
      double r;
      if (byte_rate(fix.bit_frequency[s], &r) != 0) continue;
      if ((b->par1 == 1 && r == 1.0) || (b->par1 != 1 && r > 0 && r < 1.0)) {
        stream = s;
        rate = r;
      }
    }
    if (stream >= 0) delay = fix_delay(fix, channel, stream);
  }
  // With no stream of its rate the value is logged in slot 31 and dropped, but the blockette still
  // counts as processed.
  if (stream < 0) {
    q330_output_log(q330, 31, "Single value for c=%d dropped: no stream of its rate.\n", channel);
    return 0;
  }
  // Below 1 sample a second the count is negative, the sample period in seconds; for example, 0.1
  // gives -(10 + 0.1), truncated to -10.
  int nsamp = rate < 1.0 ? static_cast<int>(-(1.0 / rate + 0.1)) : 1;
  add_entry(q330, channel, stream, delay, nsamp, 12, static_cast<int32_t>(b->par3), nullptr, 0,
            "q330_process_DBLK_DATA_SINGLE");
  if (q330->params.debug_data > 2)
    q330_output(q330, Q330_OUT_LOG,
                "DEBUGD: %2.2X(singlec): channel=%d, srate=%d, data=%d, nchannels=%d\n", b->channel,
                channel, static_cast<int>(rate), static_cast<int32_t>(b->par3),
                q330->data_out_nchans);
  return 0;
}

int q330_process_DBLK_DATA_COMPR(int type, void *vdblk, Q330 *q330) {
  (void)type;
  auto *b = static_cast<Q330DATABLK6Pkt *>(vdblk);
  // The channel byte's low three bits are the physical channel, and the frequency byte's low three
  // bits are the stream.
  return add_compressed(q330, b->channel, b->channel & 7, b->frequency & 7, b->previous_sample,
                        b->size_of_cmap, b->size_of_data, b->data);
}

int q330_process_DBLK_DATA_COMPR_CONT(int type, void *vdblk, Q330 *q330) {
  (void)type;
  auto *b = static_cast<Q330DATABLK7Pkt *>(vdblk);
  // The frequency byte's bits above the stream number the segment, and the size's top bit marks
  // the last segment.
  int channel = b->channel & 7, stream = b->frequency & 7, seg = b->frequency >> 3;
  int last = (b->blockette_size & 0x8000) != 0;
  if (q330->params.debug_data > 2) {
    q330_output(q330, Q330_OUT_LOG,
                "DEBUGD: %2.2X(datacmm): channel=%d, stream=%d, seg=%d, last=%d\n", b->channel,
                channel, stream, seg, last);
  }
  // chan_dats is indexed channel*8 + stream, so only physical channels 0-5 are kept.
  if (channel > 5) {
    elog_complain(0, "q330_process_DBLK_COMPR_CONT: channel %d out of range.\n", channel);
    return -1;
  }
  Q330ChannelDat &cd = q330->chan_dats[channel * 8 + stream];
  if (q330->params.debug_data > 2)
    q330_output(q330, Q330_OUT_LOG,
                "DEBUGD: %2.2X(datacmm): channel=%d, stream=%d, seg=%d, last=%d %d %d\n",
                b->channel, channel, stream, seg, last, q330->data_record_sequence,
                cd.data_record_sequence);
  // At least two slots exist, and the slots grow to hold the highest segment seen.
  if (cd.segment.size() < 2) cd.segment.resize(2);
  if (static_cast<size_t>(seg) >= cd.segment.size())
    cd.segment.resize(static_cast<size_t>(seg) + 1);
  // Segments from an earlier record are dropped, with a log line when any were held, so that
  // segments of two records are never joined.
  if (cd.data_record_sequence != q330->data_record_sequence) {
    if (cd.nsegs != 0)
      q330_output_log(q330, 31, "Split data for c=%d st=%d discarded due to missing segments.\n",
                      channel, stream);
    reset_assembly(cd);
  }
  cd.data_record_sequence = q330->data_record_sequence;
  // Each segment sets its bit once: a repeat is not counted again, but its bytes replace the
  // slot's.
  uint32_t bit = 1u << seg;
  if (!(cd.received & bit)) {
    cd.received |= bit;
    cd.nsegs++;
  }
  // Only the last segment tells how many segments there are; until it comes, nothing is joined.
  if (last) cd.nsegs_expected = static_cast<uint16_t>(seg + 1);
  Q330ChannelDatSegment &slot = cd.segment[static_cast<size_t>(seg)];
  if (slot.data.size() < b->size_of_data) slot.data.resize(b->size_of_data, 0);
  slot.nbytes = b->size_of_data;
  if (b->size_of_data > 0) memcpy(slot.data.data(), b->data, b->size_of_data);

  // Complete once the last segment is known and every slot before it is held.
  if (cd.nsegs_expected == 0) return 0;
  // For example, 3 segments expected gives want = 0b111, so segments 0, 1 and 2 must all be held.
  uint32_t want = cd.nsegs_expected >= 32 ? 0xFFFFFFFFu : (1u << cd.nsegs_expected) - 1;
  if ((cd.received & want) != want) return 0;
  int nsegs = cd.nsegs_expected;

  int total = 0;
  for (int i = 0; i < nsegs; i++) total += cd.segment[static_cast<size_t>(i)].nbytes;
  const Q330ChannelDatSegment &s0 = cd.segment[0];
  int32_t previous = 0;
  int o = 0, size_of_data = -1;
  // Slot 0 starts with the previous sample (4 bytes) and the data offset o (2 bytes), then map
  // bytes 6 to o-4, then data. For example, total 300 and o 14 give a 4-byte map and 290 data
  // bytes.
  if (s0.nbytes >= 6) {
    previous = static_cast<int32_t>(be_get32(s0.data.data()));
    o = be_get16(s0.data.data() + 4);
    size_of_data = total + 4 - o;
  }
  // The data offset must lie inside slot 0 and leave no more map bytes than the block has.
  if (s0.nbytes < 6 || o < 10 || o - 4 > s0.nbytes || size_of_data < 0 ||
      o - 10 > q330_cmap_size(size_of_data)) {
    reset_assembly(cd);
    q330_output_log(q330, 31, "Split data for c=%d st=%d dropped: bad data offset.\n", channel,
                    stream);
    return -1;
  }
  // The map size follows from the data size. Map bytes the block did not send stay zero from the
  // buffer's initial value.
  int size_of_cmap = q330_cmap_size(size_of_data);
  int words = (size_of_cmap + size_of_data) / 4;
  // The joined map and data must fit the 1000-word buffer, or the block is dropped.
  if (words > SPLIT_WORDS_MAX || size_of_cmap + size_of_data > SPLIT_WORDS_MAX * 4) {
    reset_assembly(cd);
    q330_output_log(q330, 31, "q330_process_DBLK_COMPR_CONT: data buffer too small for %d.\n",
                    words);
    elog_complain(0, "q330_process_DBLK_COMPR_CONT: data buffer too small for %d.\n", words);
    return -1;
  }
  std::vector<unsigned int> buf(SPLIT_WORDS_MAX, 0);
  auto *bytes = reinterpret_cast<unsigned char *>(buf.data());
  memcpy(bytes, s0.data.data() + 6, static_cast<size_t>(o - 10));
  int at = size_of_cmap;
  // Data from slot 0 goes right after the full map size, and the later slots follow it in segment
  // order.
  memcpy(bytes + at, s0.data.data() + (o - 4), static_cast<size_t>(s0.nbytes - (o - 4)));
  at += s0.nbytes - (o - 4);
  for (int i = 1; i < nsegs; i++) {
    const Q330ChannelDatSegment &s = cd.segment[static_cast<size_t>(i)];
    if (s.nbytes > 0) memcpy(bytes + at, s.data.data(), s.nbytes);
    at += s.nbytes;
  }
  // The assembly is cleared before the block is added, so a failure in add_compressed does not
  // leave it half full.
  reset_assembly(cd);
  int r = add_compressed(q330, b->channel, channel, stream, previous, size_of_cmap, size_of_data,
                         buf.data());
  if (cd.nsegs != 0) q330_output_log(q330, 31, "ERROR: nsegs got overwritten!.\n");
  return r;
}

// Type 13 is EP1; every other type goes to EP2.
int q330_process_DBLK_SPECIAL_EP_DATA(int type, void *vdblk, Q330 *q330) {
  return type == 13 ? q330_process_DBLK_SPECIAL_EP1_DATA(vdblk, q330)
                    : q330_process_DBLK_SPECIAL_EP2_DATA(vdblk, q330);
}

int q330_process_DBLK_SPECIAL_EP1_DATA(void *vdblk, Q330 *q330) {
  auto *b = static_cast<Q330DATABLKEP1Pkt *>(vdblk);
  // A channel with no EP parameters still gets an entry, with a filter delay of 0. Stream 10 marks
  // EP entries.
  const Q330Chan *ep = q330->params.ep_channels[b->epchannel];
  uint32_t delay = ep ? ep->filter_delay : 0;
  add_entry(q330, b->epchannel, 10, delay, 1, 12, b->data, nullptr, 0,
            "q330_process_DBLK_SPECIAL_EP1_DATA");
  if (q330->params.debug_data > 2)
    q330_output(q330, Q330_OUT_LOG,
                "DEBUGD: %2.2X(ep): epchannel=%d, srate=1, data=%d, nchannels=%d, delay=%d\n",
                b->channel, b->epchannel, b->data, q330->data_out_nchans, static_cast<int>(delay));
  return 0;
}

int q330_process_DBLK_SPECIAL_EP2_DATA(void *vdblk, Q330 *q330) {
  auto *b = static_cast<Q330DATABLKEP2Pkt *>(vdblk);
  const Q330Chan *ep = q330->params.ep_channels[b->epchannel];
  // EP2 needs the configured channel for its sample count; without one the blockette fails with
  // -1.
  if (!ep) return -1;
  // An EP2 block holds one second of the channel: its count is the configured rate of the
  // parameter file's EP channel (a reader that expands a different count skips the entry).
  add_entry(q330, b->epchannel, 10, ep->filter_delay, ep->samprate, 16 + b->size_of_cmap,
            b->previous_sample, b->data, b->size_of_cmap + b->size_of_data,
            "q330_process_DBLK_DATA_COMPR");
  if (q330->params.debug_data > 2)
    q330_output(q330, Q330_OUT_LOG,
                "DEBUGD: %2.2X(ep): epchannel=%d, srate=%d, nchannels=%d, delay=%d\n", b->channel,
                b->epchannel, ep->samprate & 0xFFFF, q330->data_out_nchans,
                static_cast<int>(ep->filter_delay));
  return 0;
}

// ---- Calibration, CNP and configuration changes ----------------------------------------------

namespace {

// Rows for every stream with a valid rate and every channel of the parameters that is
// produced and has a packet definition.
void cal_rows(Q330 *q330, const char *who, const Q330CalRow &proto, unsigned int monitor_bitmap) {
  // The rate codes are copied under the lock, so the loop below runs without holding it.
  uint8_t codes[8];
  {
    std::lock_guard<std::mutex> lock(q330->config.config_mutex);
    memcpy(codes, q330->config.config_pkt.fix.bit_frequency, sizeof codes);
  }
  for (int stream = 0; stream < 8; stream++) {
    double rate;
    // A stream whose code does not convert is complained about and skipped; the others still get
    // rows.
    if (q330_byte2samprate(codes[stream], &rate) != 0) {
      elog_complain(0, "%s: q330_byte2samprate() error.\n", who);
      continue;
    }
    for (int physical = 0; physical < 6; physical++) {
      const Q330Chan &c = q330->params.data_chan[stream][physical];
      if (!c.outputthischan || !c.user_data) continue;
      Q330CalRow row = proto;
      row.net = c.net;
      row.sta = c.sta;
      row.chan = c.chan;
      row.loc = c.loc;
      // The input is "d" when the channel's bit in the monitor bitmap is set, and "s" otherwise.
      row.input = (monitor_bitmap >> physical) & 1 ? "d" : "s";
      row.physical = physical;
      row.samprate = rate;
      q330->cal_rows.push_back(row);
    }
  }
}

}  // namespace

int q330_process_DBLK_SPECIAL_CAL(int type, void *vdblk, Q330 *q330) {
  (void)type;
  auto *b = static_cast<Q330DATABLK8Pkt *>(vdblk);
  // Rows from an earlier calibration are dropped before new ones are built.
  q330->cal_rows.clear();
  q330_output_log(q330, -1,
                  "Calibration start: waveform=0x%X, amplitude=%d, duration=%d, calbitmap=0x%X, "
                  "monbitmap=0x%X, period=%d\n",
                  b->waveform, b->amplitude, b->duration, b->calibration_bitmap, b->monitor_bitmap,
                  b->frequency_divider);
  if (q330->params.debug_data > 3)
    q330_output(q330, Q330_OUT_LOG,
                "DEBUGD: %2.2X(calstart): waveform=0x%X, amplitude=%d, duration=%d, "
                "calbitmap=0x%X, monbitmap=0x%X, period=%d\n",
                b->channel, b->waveform, b->amplitude, b->duration, b->calibration_bitmap,
                b->monitor_bitmap, b->frequency_divider);
  // Before the first time tag no rows are written; only the log line goes out.
  if (q330->ch98_time <= 0) return 0;
  Q330CalRow row{};
  row.time = q330->ch98_time;
  row.endtime = row.time + b->duration;
  row.settle = row.trailer = -1.0;
  // Cached settle and trailer times apply only when the cache starts at this record's second with
  // the same waveform; otherwise both stay -1.
  if (q330->ch98_time_q330 == q330->calcache.starting_time &&
      b->waveform == q330->calcache.waveform) {
    row.settle = q330->calcache.settling_time;
    row.trailer = q330->calcache.trailer_time;
  }
  // dlname-yyyyddd:hh:mm:ss, cut to 25 characters.
  std::string calseq = std::string(q330->params.dlname ? q330->params.dlname : "") + "-" +
                       time_text(std::floor(q330->ch98_time + 0.5), "%Y%j:%H:%M:%S");
  if (calseq.size() > 25) calseq.resize(25);
  snprintf(q330->lastcal_calseq, sizeof q330->lastcal_calseq, "%s", calseq.c_str());
  // Kept so that an abort can refer to this calibration.
  q330->lastcal_endtime = row.endtime;
  static const char *const kinds[] = {"sine", "red", "white", "step", "rbc"};
  // The low three bits pick the kind, and values 5-7 give "?"; bits 0x40 and 0x80 add suffixes.
  row.type = (b->waveform & 7) < 5 ? kinds[b->waveform & 7] : "?";
  if (b->waveform & 0x40) row.type += ",neg";
  if (b->waveform & 0x80) row.type += ",auto";
  char bm[16];
  snprintf(bm, sizeof bm, "0x%X", b->calibration_bitmap);
  row.bitmap = bm;
  row.calseq = calseq;
  row.error = "ok";
  // A divider of 0 gives a frequency of 0 instead of dividing by zero.
  row.frequency = b->frequency_divider ? 1.0 / b->frequency_divider : 0.0;
  // For example, amplitude code 3 gives 5/8 = 0.625.
  row.amplitude = 5.0 / std::pow(2.0, b->amplitude);
  cal_rows(q330, "q330_process_DBLK_SPECIAL_CAL", row, b->monitor_bitmap);
  q330_output_cal_rows(q330, "q330_process_DBLK_SPECIAL_CAL");
  return 0;
}

int q330_process_DBLK_SPECIAL_CAL_ABORT(int type, void *vdblk, Q330 *q330) {
  (void)type;
  auto *b = static_cast<Q330DATABLK9Pkt *>(vdblk);
  q330->cal_rows.clear();
  q330_output_log(q330, -1, "Calibration aborted: calbitmap=0x%X, monbitmap=0x%X\n",
                  b->calibration_bitmap, b->monitor_bitmap);
  if (q330->params.debug_data > 3)
    q330_output(q330, Q330_OUT_LOG, "DEBUGD: %2.2X(calabort): calbitmap=0x%X, monbitmap=0x%X\n",
                b->channel, b->calibration_bitmap, b->monitor_bitmap);
  // Without a time the calibration remembered is kept for a later abort.
  if (q330->ch98_time <= 0) return 0;
  if (q330->lastcal_calseq[0] == '\0') return 0;
  // Error rows are written only when the abort comes within 60 s after the last calibration's end;
  // the calibration is forgotten either way.
  if (q330->ch98_time <= q330->lastcal_endtime + 60.0) {
    Q330CalRow row{};
    row.time = q330->ch98_time;
    row.endtime = q330->lastcal_endtime;
    row.calseq = q330->lastcal_calseq;
    row.type = "-";
    row.error = "err";
    char bm[16];
    snprintf(bm, sizeof bm, "0x%X", b->calibration_bitmap);
    row.bitmap = bm;
    row.settle = row.trailer = -1.0;
    cal_rows(q330, "q330_process_DBLK_SPECIAL_CAL_ABORT", row, b->monitor_bitmap);
    q330_output_cal_rows(q330, "q330_process_DBLK_SPECIAL_CAL_ABORT");
  }
  q330->lastcal_calseq[0] = '\0';
  q330->lastcal_endtime = 0;
  return 0;
}

int q330_process_DBLK_SPECIAL_CNP_DATA(int type, void *vdblk, Q330 *q330) {
  (void)type;
  (void)vdblk;
  q330_output_log(q330, 34, "CNP data block received.\n");
  return 0;
}

int q330_process_DBLK_SPECIAL_CONFIG_CHANGE(int type, void *vdblk, Q330 *q330) {
  (void)type;
  auto *b = static_cast<Q330DATABLKBPkt *>(vdblk);
  int verbose = q330->params.verbose_log > 1;
  // The payload is the blockette size less 4 bytes, and no more than Q330_BLK_DATA_MAX.
  int size = b->blockette_size > 4 ? b->blockette_size - 4 : 0;
  if (size > Q330_BLK_DATA_MAX) size = Q330_BLK_DATA_MAX;
  unsigned char *cursor = b->data;
  switch (b->structure_type) {
    case 1: {
      if (verbose) {
        q330_output_log(q330, 35, "Data port configuration change received: GLOB.\n");
        q330_output_log(q330, 35, "Resetting C1_GLOB config structure.\n");
      }
      std::lock_guard<std::mutex> lock(q330->config.config_mutex);
      Q330GLOBPkt glob = q330->config.config_pkt.glob;
      // Unstuffed into a copy and stored only on success, so a packet that fails to parse leaves
      // the configuration as it was.
      if (q330_unstuff_qpkt(0xA6, &glob, size < 160 ? size : 160, &cursor) == 0)
        q330->config.config_pkt.glob = glob;
      break;
    }
    case 2: {
      if (verbose) {
        q330_output_log(q330, 35, "Data port configuration change received: FIX.\n");
        q330_output_log(q330, 35, "Resetting C1_FIX config structure.\n");
      }
      std::lock_guard<std::mutex> lock(q330->config.config_mutex);
      Q330FLGSPkt &cp = q330->config.config_pkt;
      Q330FIXPkt fix = cp.fix;
      if (q330_unstuff_qpkt(0xA7, &fix, size < 188 ? size : 188, &cursor) == 0) cp.fix = fix;
      // The channel count is 6 when qapchp_2_serial_number is not zero, else 3. The channel
      // definitions are rebuilt from the new FIX under the same lock.
      q330->unit_nchannels = cp.fix.qapchp_2_serial_number != 0 ? 6 : 3;
      int n = 0;
      for (int physical = 0; physical < q330->unit_nchannels; physical++)
        for (int stream = 0; stream < 8; stream++) {
          Q330ChannelDef def{};
          if (q330_get_channel_def_from_LOG(q330, &cp.fix, &cp.log, physical, stream, &def) == 1)
            q330->chan_defs[n++] = def;
        }
      q330->nchans = n;
      break;
    }
    // Structure types 3-5 and unknown types are only logged; elog_clear_register runs only after
    // GLOB or FIX.
    default: {
      static const char *const names[] = {"AUX", "SER1", "SER2"};
      int st = b->structure_type;
      if (verbose)
        q330_output_log(q330, 35, "Data port configuration change received: %s.\n",
                        st >= 3 && st <= 5 ? names[st - 3] : "Unknown");
      return 0;
    }
  }
  elog_clear_register(0);
  return 0;
}

// ---- Log lines --------------------------------------------------------------------------------

int q330_output_log(Q330 *q330, int type, const char *fmt, ...) {
  // Messages longer than Q330_OUTPUT_MSG_MAX are cut by vsnprintf.
  char msg[Q330_OUTPUT_MSG_MAX];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  // Lines are stamped with the second of the record begun, not the wall clock.
  double t = std::floor(q330->ch98_time + 0.5);
  // A type in range has one slot. A repeat of the slot's last text is only counted and not
  // printed; new text replaces it and is printed. A negative type such as -1 is always printed.
  if (type >= 0 && type < Q330_LOG_BUFFER_SIZE) {
    Q330LogBufferEntry &slot = q330->log_buffer[type];
    if (slot.msg == msg) {
      slot.count++;
      return 0;
    }
    slot.msg = msg;
    slot.count = 0;
    slot.time = q330->ch98_time;
  }
  q330_output(q330, Q330_OUT_LOG, "LOG: %s: %s", time_text(t, "%Y%j %H:%M:%S").c_str(), msg);
  return 0;
}

// ---- Channel definitions and rate codes ------------------------------------------------------

int q330_get_channel_def_from_LOG(Q330 *q330, Q330FIXPkt *fix, Q330LOGPkt *log, int physical,
                                  int stream, Q330ChannelDef *chan) {
  // The physical channel must lie below the unit's channel count and be at most 5.
  if (physical < 0 || physical >= q330->unit_nchannels || physical > 5) {
    elog_complain(0, "q330_get_channel_def_from_LOG: 'physical' argument out of range.\n");
    return -1;
  }
  if (stream < 0 || stream > 7) {
    elog_complain(0, "q330_get_channel_def_from_LOG: 'stream' argument out of range.\n");
    return -1;
  }
  // Bit `stream` of the channel's frequency mask turns the stream on; for example, mask 0b101
  // turns on streams 0 and 2. A stream that is off gives 0 and no definition.
  if (!(log->channel_freqs[physical] & (1u << stream))) return 0;
  double rate;
  // A bad rate code gives 0 (no definition) after the complaint, not -1.
  if (q330_byte2samprate(fix->bit_frequency[stream], &rate) != 0) {
    elog_complain(0, "q330_get_channel_def_from_LOG: q330_byte2samprate() error.\n");
    return 0;
  }
  chan->physical = physical;
  chan->stream = stream;
  chan->samprate = rate;
  chan->tdelay = static_cast<int>(fix_delay(*fix, physical, stream));
  return 1;
}

int q330_chg_channel_def_to_LOG(Q330 *q330, Q330FIXPkt *fix, Q330ChannelDef *chan, Q330LOGPkt *log,
                                int how) {
  if (chan->physical < 0 || chan->physical >= q330->unit_nchannels || chan->physical > 5) {
    elog_complain(0, "q330_chg_channel_def_to_LOG: 'physical' argument out of range.\n");
    return -1;
  }
  unsigned char code;
  // The rate becomes a code, and the stream is the first whose code equals it.
  if (q330_samprate2byte(chan->samprate, &code) != 0) {
    elog_complain(0, "q330_chg_channel_def_to_LOG: q330_samprate2byte() error.\n");
    return -1;
  }
  int bit = -1;
  for (int s = 0; s < 8 && bit < 0; s++)
    if (fix->bit_frequency[s] == code) bit = s;
  if (bit < 0) {
    elog_complain(0, "q330_chg_channel_def_to_LOG: Cannot find bit_frequency 0x%x.\n", code);
    return -1;
  }
  uint16_t &f = log->channel_freqs[chan->physical];
  // how 1 clears the stream's bit for the channel and how 2 sets it.
  if (how == 1) {
    f = static_cast<uint16_t>(f & ~(1u << bit));
  } else if (how == 2) {
    f = static_cast<uint16_t>(f | (1u << bit));
  } else {
    elog_complain(0, "q330_chg_channel_def_to_LOG: Unrecognized how argument.\n");
    return -1;
  }
  return 1;
}

int q330_byte2samprate(unsigned char byte, double *samprate) {
  if (byte_rate(byte, samprate) == 0) return 0;
  elog_complain(0, "q330_byte2samprate: illegal byte_frequency value (0x%x).\n", byte);
  return -1;
}

int q330_samprate2byte(double samprate, unsigned char *byte) {
  if (samprate == 0) {
    *byte = 0;
    return 0;
  }
  if (samprate == 0.1) {
    *byte = 0xFF;
    return 0;
  }
  // Only whole rates convert. For example, 250 matches kHighRates[1] and gives 0x85; 130 matches
  // no high rate and 2.5 is not whole, so both fail with -1.
  if (std::isfinite(samprate) && samprate > 0 && samprate < 1e6) {
    int n = static_cast<int>(samprate + 0.5);
    if (n == samprate && n > 0) {
      if (n <= 125) {
        *byte = static_cast<unsigned char>(n);
        return 0;
      }
      for (int i = 0; i < 7; i++)
        if (kHighRates[i] == n) {
          *byte = static_cast<unsigned char>(0x84 + i);
          return 0;
        }
    }
  }
  elog_complain(0, "q330_samprate2byte: illegal samprate value (%.3f).\n", samprate);
  return -1;
}
