// Fuzzes the decoder of the record mark a ring packet carries behind its body: the first 8
// bytes are the packet's time, the rest the bytes behind its body. A mark it takes encodes
// back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "muldrin_ringmark.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < sizeof(double)) return 0;
  double time;
  memcpy(&time, data, sizeof time);
  data += sizeof time;
  size -= sizeof time;
  MuldrinRingMark m;
  if (!muldrin_ringmark_get(data, size, time, &m)) return 0;
  unsigned char again[MULDRIN_RINGMARK_MAX];
  if (muldrin_ringmark_put(again, m, time) != size || memcmp(again, data, size) != 0) abort();
  return 0;
}
