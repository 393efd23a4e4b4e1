// Fuzzes the decoder of the record mark a ring packet carries behind its body: it takes
// exactly a mark's bytes or nothing, and a mark it takes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "muldrin_ringmark.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  MuldrinRingMark m;
  if (!muldrin_ringmark_get(data, size, &m)) return 0;
  if (size != MULDRIN_RINGMARK_SIZE) abort();
  unsigned char again[MULDRIN_RINGMARK_SIZE];
  muldrin_ringmark_put(again, m);
  if (memcmp(again, data, size) != 0) abort();
  return 0;
}
