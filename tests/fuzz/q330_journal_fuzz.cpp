// Fuzzes the acknowledgement journal's reader: never reads past the bytes, skips no more
// than it is given, every entry it accepts encodes to bytes that decode to the same entry,
// and applying them in order keeps every view within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "q330_data.h"
#include "q330_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<Q330JournalEntry> entries;
  const size_t skipped = q330_journal_decode(data, size, &entries);
  if (skipped > size) abort();
  std::map<std::string, Q330JournalEntry> views;
  for (Q330JournalEntry &e : entries) {
    const std::string bytes = q330_journal_encode(e);
    std::vector<Q330JournalEntry> again;
    if (q330_journal_decode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                            &again) != 0 ||
        again.size() != 1 || q330_journal_encode(again[0]) != bytes)
      abort();
    q330_journal_apply(&views, std::move(e));
  }
  for (const auto &[name, v] : views) {
    if (v.change || v.handed.size() > Q330_HANDED_MAX || v.mark.record_flushed > v.record.size())
      abort();
    for (const auto *list : {&v.record, &v.held})
      for (const Q330DataCopy &c : *list)
        if (c.bytes.empty()) abort();
  }
  return 0;
}
