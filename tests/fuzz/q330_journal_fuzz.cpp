// Fuzzes the acknowledgement journal's decoder: never reads past the bytes, takes no more
// than it is given, and every entry it accepts encodes back to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "q330_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<Q330JournalEntry> entries;
  const size_t taken = q330_journal_decode(data, size, &entries);
  if (taken > size) abort();
  std::string again;
  for (const Q330JournalEntry &e : entries) again += q330_journal_encode(e);
  if (again.size() != taken ||
      again.compare(0, taken, reinterpret_cast<const char *>(data), taken) != 0)
    abort();
  return 0;
}
