// altussim_evtwriter.cpp - the simulator's Altus event-file writer; see altussim_evtwriter.h.

#include "altussim_evtwriter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Describes one field of a header part: its offset from the part's start, its byte width and its
// kind. Kinds are 't' text, 'f' float, 'i' signed and 'r' reserved, with anything else unsigned.
// An array field repeats count times, width bytes apart.
struct Rel {
  const char *name;
  int offset;  // within the part
  int width;
  char kind;
  int count;  // elements of an array field (1 for a scalar)
};

// The parts, field by field, offsets within each part.
const Rel kPrefix[] = {{"id", 0, 3, 't', 1},
                       {"instrumentCode", 3, 1, 'u', 1},
                       {"headerVersion", 4, 2, 'u', 1},
                       {"headerBytes", 6, 2, 'u', 1}};
// Each part's size is its last field's offset plus width: ro_misc 48, ro_timing 68, ro_channel 36,
// ro_stream 32, rw_misc 92, rw_timing 32, rw_channel 76, rw_stream 48, a voter 4 and rw_modem 308.
// These are the strides make_table adds.
const Rel kRoMisc[] = {{"a2dBits", 0, 1, 'u', 1},         {"sampleBytes", 1, 1, 'u', 1},
                       {"restartSource", 2, 1, 'u', 1},   {"reserved", 3, 3, 'r', 1},
                       {"installedChan", 6, 2, 'u', 1},   {"maxChannels", 8, 2, 'u', 1},
                       {"sysBlkVersion", 10, 2, 'u', 1},  {"bootBlkVersion", 12, 2, 'u', 1},
                       {"appBlkVersion", 14, 2, 'u', 1},  {"dspBlkVersion", 16, 2, 'u', 1},
                       {"batteryVoltage", 18, 2, 'i', 1}, {"crc", 20, 2, 'u', 1},
                       {"flags", 22, 2, 'u', 1},          {"temperature", 24, 2, 'i', 1},
                       {"reserved", 26, 22, 'r', 1}};
// Array fields take count*width bytes. gpsLastDrift at 24 holds two 2-byte values, at 24 and 26,
// so the next field starts at 28.
const Rel kRoTiming[] = {{"clockSource", 0, 1, 'u', 1},
                         {"gpsStatus", 1, 1, 'u', 1},
                         {"gpsSOH", 2, 1, 'u', 1},
                         {"reserved", 3, 5, 'r', 1},
                         {"gpsLockFailCount", 8, 2, 'u', 1},
                         {"gpsUpdateRTCCount", 10, 2, 'u', 1},
                         {"acqDelay", 12, 2, 'i', 1},
                         {"gpsLatitude", 14, 2, 'i', 1},
                         {"gpsLongitude", 16, 2, 'i', 1},
                         {"gpsAltitude", 18, 2, 'i', 1},
                         {"dacCount", 20, 2, 'u', 1},
                         {"reserved", 22, 2, 'r', 1},
                         {"gpsLastDrift", 24, 2, 'i', 2},
                         {"gpsLastTurnOnTime", 28, 4, 'u', 2},
                         {"gpsLastUpdateTime", 36, 4, 'u', 2},
                         {"gpsLastLockTime", 44, 4, 'u', 2},
                         {"reserved", 52, 16, 'r', 1}};
const Rel kRoChannel[] = {{"maxPeak", 0, 4, 'i', 1},   {"maxPeakOffset", 4, 4, 'u', 1},
                          {"minPeak", 8, 4, 'i', 1},   {"minPeakOffset", 12, 4, 'u', 1},
                          {"mean", 16, 4, 'i', 1},     {"aqOffset", 20, 4, 'i', 1},
                          {"reserved", 24, 12, 'r', 1}};
const Rel kRoStream[] = {{"startTime", 0, 4, 'u', 1},        {"triggerTime", 4, 4, 'u', 1},
                         {"duration", 8, 4, 'u', 1},         {"errors", 12, 2, 'u', 1},
                         {"flags", 14, 2, 'u', 1},           {"startTimeMsec", 16, 2, 'u', 1},
                         {"triggerTimeMsec", 18, 2, 'u', 1}, {"nscans", 20, 4, 'u', 1},
                         {"triggerBitMap", 24, 4, 'u', 1},   {"reserved", 28, 4, 'r', 1}};
const Rel kRwMisc[] = {{"serialNumber", 0, 2, 'u', 1},
                       {"nchannels", 2, 2, 'u', 1},
                       {"stnID", 4, 5, 't', 1},
                       {"comment", 9, 33, 't', 1},
                       {"elevation", 42, 2, 'i', 1},
                       {"latitude", 44, 4, 'f', 1},
                       {"longitude", 48, 4, 'f', 1},
                       {"userCodes", 52, 2, 'i', 4},
                       {"cutlerCode", 60, 1, 'u', 1},
                       {"minBatteryVoltage", 61, 1, 'u', 1},
                       {"cutler_decimation", 62, 1, 'u', 1},
                       {"cutler_irig_type", 63, 1, 'u', 1},
                       {"cutler_bitmap", 64, 4, 'u', 1},
                       {"channel_bitmap", 68, 4, 'u', 1},
                       {"cutler_protocol", 72, 1, 'u', 1},
                       {"siteID", 73, 17, 't', 1},
                       {"externalTrigger", 90, 1, 'u', 1},
                       {"networkFlag", 91, 1, 'u', 1}};
const Rel kRwTiming[] = {{"gpsTurnOnInterval", 0, 1, 'u', 1},
                         {"gpsMaxTurnOnTime", 1, 1, 'u', 1},
                         {"reserved", 2, 6, 'r', 1},
                         {"localOffset", 8, 2, 'i', 1},
                         {"reserved", 10, 22, 'r', 1}};
const Rel kRwChannel[] = {{"id", 0, 5, 't', 1},
                          {"reserved", 5, 1, 'r', 1},
                          {"sensorSerialNumberExt", 6, 2, 'u', 1},
                          {"north", 8, 2, 'i', 1},
                          {"east", 10, 2, 'i', 1},
                          {"up", 12, 2, 'i', 1},
                          {"altitude", 14, 2, 'i', 1},
                          {"azimuth", 16, 2, 'i', 1},
                          {"sensorType", 18, 2, 'u', 1},
                          {"sensorSerialNumber", 20, 2, 'u', 1},
                          {"gain", 22, 2, 'u', 1},
                          {"triggerType", 24, 1, 'u', 1},
                          {"iirTriggerFilter", 25, 1, 'u', 1},
                          {"StaSeconds", 26, 1, 'u', 1},
                          {"LtaSeconds", 27, 1, 'u', 1},
                          {"StaLtaRatio", 28, 2, 'u', 1},
                          {"StaLtaPercent", 30, 1, 'u', 1},
                          {"reserved", 31, 1, 'r', 1},
                          {"fullscale", 32, 4, 'f', 1},
                          {"sensitivity", 36, 4, 'f', 1},
                          {"damping", 40, 4, 'f', 1},
                          {"naturalFrequency", 44, 4, 'f', 1},
                          {"triggerThreshold", 48, 4, 'f', 1},
                          {"detriggerThreshold", 52, 4, 'f', 1},
                          {"alarmTriggerThreshold", 56, 4, 'f', 1},
                          {"reserved", 60, 16, 'r', 1}};
const Rel kRwStream[] = {{"filterFlag", 0, 1, 'u', 1},
                         {"primaryStorage", 1, 1, 'u', 1},
                         {"secondaryStorage", 2, 1, 'u', 1},
                         {"reserved", 3, 3, 'r', 1},
                         {"CheckinTime", 6, 2, 'u', 1},
                         {"eventNumber", 8, 2, 'u', 1},
                         {"sps", 10, 2, 'u', 1},
                         {"apw", 12, 2, 'u', 1},
                         {"preEvent", 14, 2, 'u', 1},
                         {"postEvent", 16, 2, 'u', 1},
                         {"minRunTime", 18, 2, 'u', 1},
                         {"VotesToTrigger", 20, 2, 'i', 1},
                         {"VotesToDetrigger", 22, 2, 'i', 1},
                         {"reserved", 24, 1, 'r', 1},
                         {"FilterType", 25, 1, 'u', 1},
                         {"DataFmt", 26, 1, 'u', 1},
                         {"reserved", 27, 1, 'r', 1},
                         {"Timeout", 28, 2, 'i', 1},
                         {"TxBlkSize", 30, 2, 'u', 1},
                         {"BufferSize", 32, 2, 'u', 1},
                         {"SampleRate", 34, 2, 'u', 1},
                         {"TxChanMap", 36, 4, 'u', 1},
                         {"reserved", 40, 8, 'r', 1}};
const Rel kVoter[] = {{"type", 0, 1, 'u', 1}, {"number", 1, 1, 'u', 1}, {"weight", 2, 2, 'i', 1}};
const Rel kRwModem[] = {{"initCmd", 0, 64, 't', 1},
                        {"dialingPrefix", 64, 16, 't', 1},
                        {"dialingSuffix", 80, 16, 't', 1},
                        {"hangupCmd", 96, 16, 't', 1},
                        {"autoAnswerOnCmd", 112, 16, 't', 1},
                        {"autoAnswerOffCmd", 128, 16, 't', 1},
                        {"phoneNumber", 144, 24, 't', 4},
                        {"waitForConnection", 240, 1, 'u', 1},
                        {"pauseBetweenCalls", 241, 1, 'u', 1},
                        {"maxDialAttempts", 242, 1, 'u', 1},
                        {"cellShare", 243, 1, 'u', 1},
                        {"cellOnTime", 244, 1, 'u', 1},
                        {"cellWarmupTime", 245, 1, 'u', 1},
                        {"cellStartTime", 246, 2, 'i', 5},
                        {"bytepad0", 256, 1, 'u', 1},
                        {"complete_call", 257, 1, 'u', 1},
                        {"reserved", 258, 2, 'r', 1},
                        {"flags", 260, 2, 'u', 1},
                        {"calloutMsg", 262, 46, 't', 1}};

// Names each field "part.name", adding "[r]" to a repeated part, "@offset" to reserved fields and
// "[k]" to array elements. The "@offset" keeps the many "reserved" entries distinct in
// altussim_evt_header's name map. For example, userCodes' second element is
// "rw_misc.userCodes[1]".
template <size_t N>
void add_part(std::vector<AltusSimField> *t, const std::string &part, int base, const Rel (&rel)[N],
              int repeat, int stride) {
  for (int r = 0; r < repeat; r++) {
    std::string p = repeat > 1 ? part + "[" + std::to_string(r) + "]" : part;
    for (const Rel &f : rel) {
      // Part r starts stride bytes after part r-1, so "ro_channel[2].minPeak" sits at 124 + 2*36 +
      // 8 = 204.
      int at = base + r * stride + f.offset;
      for (int k = 0; k < f.count; k++) {
        std::string name = p + "." + f.name;
        if (f.kind == 'r') name += "@" + std::to_string(f.offset);
        if (f.count > 1) name += "[" + std::to_string(k) + "]";
        t->push_back({name, at + k * f.width, f.width, f.kind});
      }
    }
  }
}

// Lays the parts out back to back after the 8-byte prefix. With 12 channels and 15 voters,
// rw_modem starts at 1732 and ends at 2040. With 18 and 21 it spans 2428 to 2736. These are the
// sizes altussim_evt_header_size returns.
std::vector<AltusSimField> make_table(int ismw) {
  const int nchan = ismw ? 18 : 12, nvoter = ismw ? 21 : 15;
  std::vector<AltusSimField> t;
  int at = 0;
  add_part(&t, "prefix", at, kPrefix, 1, 0);
  at = 8;
  add_part(&t, "ro_misc", at, kRoMisc, 1, 0);
  at += 48;
  add_part(&t, "ro_timing", at, kRoTiming, 1, 0);
  at += 68;
  add_part(&t, "ro_channel", at, kRoChannel, nchan, 36);
  at += 36 * nchan;
  add_part(&t, "ro_stream", at, kRoStream, 1, 0);
  at += 32;
  add_part(&t, "rw_misc", at, kRwMisc, 1, 0);
  at += 92;
  add_part(&t, "rw_timing", at, kRwTiming, 1, 0);
  at += 32;
  add_part(&t, "rw_channel", at, kRwChannel, nchan, 76);
  at += 76 * nchan;
  add_part(&t, "rw_stream", at, kRwStream, 1, 0);
  // The voters sit at rw_stream's offset 48, just past its own 48 bytes, and the part after them
  // starts once all voters end.
  add_part(&t, "rw_stream.voterInfo", at + 48, kVoter, nvoter, 4);
  at += 48 + 4 * nvoter;
  add_part(&t, "rw_modem", at, kRwModem, 1, 0);
  return t;
}

// Writes the low `width` bytes of v in the byte order.
void put(uint8_t *p, uint64_t v, int width, int bigendian) {
  for (int i = 0; i < width; i++) {
    uint8_t b = static_cast<uint8_t>(v >> (8 * i));
    p[bigendian ? width - 1 - i : i] = b;
  }
}

// Sums the plain bytes of at most the first 2992, kept to 16 bits. A header of 2040 or 2736 bytes
// is summed whole, but longer frame data only in part.
uint16_t sum16(const uint8_t *p, size_t n) {
  if (n > 2992) n = 2992;
  uint32_t s = 0;
  for (size_t i = 0; i < n; i++) s += p[i];
  return static_cast<uint16_t>(s);
}

// Integers pass through int64_t so that negatives keep their two's complement low bytes; -2 in a
// 2-byte field is FF FE big-endian.
void put_number(uint8_t *p, const AltusSimField &f, double v, int bigendian) {
  if (f.kind == 'f') {
    float x = static_cast<float>(v);
    uint32_t bits;
    memcpy(&bits, &x, 4);
    put(p, bits, 4, bigendian);
  } else {
    put(p, static_cast<uint64_t>(static_cast<int64_t>(v)), f.width, bigendian);
  }
}

// Writes the 16-byte tag in front of the header and each frame. It holds 'K', a byte-order flag,
// version 1, type 9 and 0x01020304 in the file's order. Then come the two 2-byte lengths, a fixed
// 7 and the checksum.
void make_tag(uint8_t *p, int bigendian, int length, int data_length, uint16_t checksum) {
  memset(p, 0, 16);
  p[0] = 'K';
  p[1] = bigendian ? 1 : 0;
  p[2] = 1;  // version
  p[3] = 9;  // instrument type
  put(p + 4, 0x01020304, 4, bigendian);
  put(p + 8, static_cast<uint64_t>(length), 2, bigendian);
  put(p + 10, static_cast<uint64_t>(data_length), 2, bigendian);
  put(p + 12, 7, 2, bigendian);
  put(p + 14, checksum, 2, bigendian);
}

}  // namespace

// Both tables are built once, on the first call, and then shared by reference.
const std::vector<AltusSimField> &altussim_evt_fields(int ismw) {
  static const std::vector<AltusSimField> t12 = make_table(0);
  static const std::vector<AltusSimField> t18 = make_table(1);
  return ismw ? t18 : t12;
}

int altussim_evt_header_size(int ismw) { return ismw ? 2736 : 2040; }

// Starts from zeros, "KMI" and the header's own size. Numbers may name only non-text fields, and
// texts only text fields no wider than the field. An unknown name, a wrong kind or a text that is
// too long returns -1 with out partly written. Shorter texts are padded with NULs.
int altussim_evt_header(int ismw, int bigendian, const AltusSimHeaderValues &values,
                        std::vector<uint8_t> *out) {
  const auto &table = altussim_evt_fields(ismw);
  out->assign(static_cast<size_t>(altussim_evt_header_size(ismw)), 0);
  std::map<std::string, const AltusSimField *> byname;
  for (const auto &f : table) byname[f.name] = &f;
  memcpy(out->data(), "KMI", 3);
  put(out->data() + 6, static_cast<uint64_t>(altussim_evt_header_size(ismw)), 2, bigendian);
  for (const auto &kv : values.numbers) {
    auto it = byname.find(kv.first);
    if (it == byname.end() || it->second->kind == 't') return -1;
    put_number(out->data() + it->second->offset, *it->second, kv.second, bigendian);
  }
  for (const auto &kv : values.texts) {
    auto it = byname.find(kv.first);
    if (it == byname.end() || it->second->kind != 't') return -1;
    if (kv.second.size() > static_cast<size_t>(it->second->width)) return -1;
    uint8_t *p = out->data() + it->second->offset;
    memset(p, 0, static_cast<size_t>(it->second->width));
    memcpy(p, kv.second.data(), kv.second.size());
  }
  return 0;
}

double altussim_evt_fixture_number(int ismw, int index) {
  const AltusSimField &f = altussim_evt_fields(ismw)[static_cast<size_t>(index)];
  if (f.name == "rw_modem.bytepad0") return 0xA5;
  if (f.kind == 'f') return index + 0.25;
  // Distinct within the width and never zero; signed fields get negative values too.
  uint64_t v = static_cast<uint64_t>(index) * 2654435761u + 0x9E37u;
  // 1-byte fields get 1..255, e.g. index 10 gives 1 + 370 % 255 = 116. 2-byte fields get 1..65535,
  // and 4-byte fields keep the product's low 32 bits.
  if (f.width == 1) v = 1 + (static_cast<uint64_t>(index) * 37u) % 255u;
  if (f.width == 2) v = 1 + (static_cast<uint64_t>(index) * 7919u) % 65535u;
  v &= (f.width == 4) ? 0xFFFFFFFFu : ((1u << (8 * f.width)) - 1u);
  if (f.kind == 'i') {
    int bits = 8 * f.width;
    int64_t s = static_cast<int64_t>(v);
    // A signed field with its top bit set is read as negative, so a 1-byte 200 becomes 200 - 256 =
    // -56.
    if (v >> (bits - 1)) s -= int64_t{1} << bits;
    return static_cast<double>(s);
  }
  return static_cast<double>(v);
}

std::string altussim_evt_fixture_text(int ismw, int index) {
  const AltusSimField &f = altussim_evt_fields(ismw)[static_cast<size_t>(index)];
  std::string s;
  // Letters run from the index's letter and wrap after Z. Index 0 of width 3 gives "ABC", and
  // index 25 gives "ZAB".
  for (int i = 0; i < f.width; i++) s += static_cast<char>('A' + (index + i) % 26);
  if (f.name == "prefix.id") s = "KMI";
  return s;
}

void altussim_evt_fixture(int ismw, int bigendian, std::vector<uint8_t> *out) {
  const auto &table = altussim_evt_fields(ismw);
  out->assign(static_cast<size_t>(altussim_evt_header_size(ismw)), 0);
  for (size_t i = 0; i < table.size(); i++) {
    const AltusSimField &f = table[i];
    uint8_t *p = out->data() + f.offset;
    // Reserved fields stay zero. headerBytes gets the real header size rather than a fixture
    // number.
    if (f.kind == 'r') continue;
    if (f.kind == 't') {
      std::string s = altussim_evt_fixture_text(ismw, static_cast<int>(i));
      memcpy(p, s.data(), s.size());
    } else if (f.name == "prefix.headerBytes") {
      put(p, static_cast<uint64_t>(altussim_evt_header_size(ismw)), 2, bigendian);
    } else {
      put_number(p, f, altussim_evt_fixture_number(ismw, static_cast<int>(i)), bigendian);
    }
  }
}

// The same (c, s, sample_bytes) always gives the same value. This lets event_values recompute the
// peaks of a plan without stored samples.
int32_t altussim_evt_sample(int c, long s, int sample_bytes) {
  // A walk that wraps through the whole range of the width, so both signs and the
  // extremes appear.
  int64_t x = (static_cast<int64_t>(s) * 2654435761LL + static_cast<int64_t>(c) * 40503LL) ^
              (static_cast<int64_t>(c) << 13);
  switch (sample_bytes) {
    case 1:
      return static_cast<int32_t>(x & 0xFF);
    case 2:
      return static_cast<int16_t>(x & 0xFFFF);
    case 3: {
      int32_t v = static_cast<int32_t>(x & 0xFFFFFF);
      // Sign-extends 24 bits, so values from 0x800000 up fall below zero and 0xFFFFFF becomes -1.
      return v >= 0x800000 ? v - 0x1000000 : v;
    }
    default:
      return static_cast<int32_t>(static_cast<uint32_t>(x & 0xFFFFFFFF));
  }
}

int altussim_evt_file(const AltusSimEvtPlan &plan, std::vector<uint8_t> *out) {
  long total = 0;
  for (int n : plan.frame_scans) total += n;
  const int be = plan.bigendian;
  AltusSimHeaderValues v = plan.values;
  // These header fields always come from the plan and override plan.values. header_nchannels,
  // header_nscans and header_duration of 0 or more let the header disagree with the data written.
  v.numbers["ro_misc.sampleBytes"] = plan.sample_bytes;
  v.numbers["rw_misc.nchannels"] =
      plan.header_nchannels >= 0 ? plan.header_nchannels : plan.nchannels;
  v.numbers["ro_stream.nscans"] =
      static_cast<double>(plan.header_nscans >= 0 ? plan.header_nscans : total);
  // By default, duration is the number of frames.
  v.numbers["ro_stream.duration"] =
      static_cast<double>(plan.header_duration >= 0 ? plan.header_duration
                                                    : static_cast<long>(plan.frame_scans.size()));
  v.numbers["ro_stream.startTime"] = plan.start_time;
  v.numbers["rw_stream.sps"] = plan.sps;
  // maxChannels is only a default; a value in plan.values stays.
  if (!v.numbers.count("ro_misc.maxChannels"))
    v.numbers["ro_misc.maxChannels"] = plan.ismw ? 18 : 12;
  std::vector<uint8_t> hdr;
  // A header failure returns -1 before out is cleared, so out keeps its earlier contents.
  if (altussim_evt_header(plan.ismw, be, v, &hdr) < 0) return -1;

  out->clear();
  uint8_t tag[16];
  uint16_t hsum = sum16(hdr.data(), hdr.size());
  // bad_header_sum adds one to the checksum, and bad_sync puts 'X' where the tag's 'K' goes.
  if (plan.bad_header_sum) hsum = static_cast<uint16_t>(hsum + 1);
  make_tag(tag, be, static_cast<int>(hdr.size()), 0, hsum);
  if (plan.bad_sync) tag[0] = 'X';
  out->insert(out->end(), tag, tag + 16);
  out->insert(out->end(), hdr.begin(), hdr.end());

  const int w = plan.sample_bytes;
  long scan = 0;
  // Frame f's header holds 3, 9, 4242 at 2, start_time + f at 6 and 0 at 16. Bytes 19..31 equal
  // their index, and bytes from 32 on hold the low byte of index*3.
  for (size_t f = 0; f < plan.frame_scans.size(); f++) {
    std::vector<uint8_t> fh(static_cast<size_t>(plan.frame_hdr_len), 0);
    fh[0] = 3;
    fh[1] = 9;
    put(fh.data() + 2, 4242, 2, be);
    put(fh.data() + 6, plan.start_time + f, 4, be);
    put(fh.data() + 16, 0, 2, be);
    for (int i = 19; i < 32; i++) fh[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    for (size_t i = 32; i < fh.size(); i++) fh[i] = static_cast<uint8_t>(i * 3);
    std::vector<uint8_t> data;
    // Scans are interleaved, each writing every channel in turn, while plan.samples is read
    // channel-major at c*total+scan. scan runs on across frames, so the samples continue from
    // frame to frame.
    for (int s = 0; s < plan.frame_scans[f]; s++, scan++) {
      for (int c = 0; c < plan.nchannels; c++) {
        int32_t x = plan.samples.empty() ? altussim_evt_sample(c, scan, w)
                                         : plan.samples[static_cast<size_t>(c * total + scan)];
        uint8_t b[4];
        // Writes the low w bytes of the sample's two's complement, so -1 at width 3 is FF FF FF.
        put(b, static_cast<uint32_t>(x), w, be);
        data.insert(data.end(), b, b + w);
      }
    }
    // frame_extra_bytes of 0x11 go only on the last frame, counted in its data length and
    // checksum.
    if (f + 1 == plan.frame_scans.size()) {
      for (int i = 0; i < plan.frame_extra_bytes; i++) data.push_back(0x11);
    }
    // Adds the separately capped sums of header and data, modulo 65536. The frame whose index
    // equals bad_frame_sum gets one more.
    uint16_t sum =
        static_cast<uint16_t>(sum16(fh.data(), fh.size()) + sum16(data.data(), data.size()));
    if (plan.bad_frame_sum == static_cast<int>(f)) sum = static_cast<uint16_t>(sum + 1);
    make_tag(tag, be, static_cast<int>(fh.size()), static_cast<int>(data.size()), sum);
    out->insert(out->end(), tag, tag + 16);
    out->insert(out->end(), fh.begin(), fh.end());
    out->insert(out->end(), data.begin(), data.end());
  }
  return 0;
}

// Writes 300 frames of 200 scans over 18 channels of 3 bytes. That is 10800 data bytes per frame
// and 3240000 in all.
int altussim_evt_bench_file(std::vector<uint8_t> *out) {
  AltusSimEvtPlan plan;
  plan.ismw = 1;
  plan.bigendian = 1;
  plan.sample_bytes = 3;
  plan.nchannels = 18;
  plan.sps = 200;
  plan.frame_scans.assign(300, 200);
  return altussim_evt_file(plan, out);
}

int altussim_model_params(const std::string &model, int serial, const std::string &station,
                          std::vector<uint8_t> *out) {
  // Only "MtWhitney" selects the 18-channel layout, and the result is always big-endian. A station
  // longer than stnID's 5 bytes makes it return -1.
  int ismw = model == "MtWhitney" ? 1 : 0;
  AltusSimHeaderValues v;
  v.numbers["rw_misc.serialNumber"] = serial;
  v.numbers["rw_misc.nchannels"] = ismw ? 18 : 12;
  v.numbers["ro_misc.maxChannels"] = ismw ? 18 : 12;
  v.texts["rw_misc.stnID"] = station;
  return altussim_evt_header(ismw, 1, v, out);
}

// The sample width cycles 2, 3, 4 and the byte order alternates, big-endian at even k. Start times
// are 3600 s apart, so k = 1 gives 3-byte little-endian samples starting at 1003600.
AltusSimEvtPlan altussim_event_plan(const std::string &model, int k) {
  AltusSimEvtPlan plan;
  plan.ismw = model == "MtWhitney";
  plan.sample_bytes = 2 + k % 3;
  plan.bigendian = k % 2 == 0;
  plan.start_time = 1000000u + 3600u * (uint32_t)k;
  return plan;
}

// k counts from 0 and names count from 1, so k = 0 gives "A:\EV00001.EVT".
std::string altussim_event_path(int k) {
  char path[32];
  snprintf(path, sizeof path, "A:\\EV%05d.EVT", k + 1);
  return path;
}

// Fills frame_scans with floor((bytes - 16 - header) / frame) frames of sps scans, and at least
// one. For example, 12 channels of 2 bytes at 100 sps with a 32-byte frame header cost 2448 bytes
// per frame. 100000 bytes leave 97944, giving 40 frames. A non-positive sps sizes with 100 but
// leaves plan->sps unchanged.
void altussim_event_size(AltusSimEvtPlan *plan, long long bytes) {
  const long long scan = static_cast<long long>(plan->nchannels) * plan->sample_bytes;
  const int sps = plan->sps > 0 ? plan->sps : 100;
  // Each frame costs its tag and header beside its samples.
  const long long frame = sps * scan + 16 + plan->frame_hdr_len;
  const long long frames =
      std::max(1LL, (bytes - 16 - altussim_evt_header_size(plan->ismw)) / frame);
  plan->frame_scans.assign(static_cast<size_t>(frames), sps);
}
