// Fuzzes the inbox journal's reader: whatever it keeps is within its bounds, and written
// again it reads back the same.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quindrel/inbox/journal.h"
#include "tests/support/fuzz_check.h"

// Input that is refused at its first byte yields no items and passes, so only a broken bound or a
// failed round trip is reported.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quindrel::inbox;
  const auto read = read_journal(std::span<const uint8_t>(data, size));
  NQ_FUZZ_CHECK(read.good_bytes <= size);
  NQ_FUZZ_CHECK(read.items.size() <= kJournalItems);
  size_t bytes = 0;
  for (const auto& it : read.items) {
    // Zero must not come out, because settling ignores it and such an item could not be removed.
    NQ_FUZZ_CHECK(it.number != 0 && it.number <= read.last_number);
    NQ_FUZZ_CHECK(it.envelope.local == it.number);
    bytes += it.envelope.payload.size();
  }
  NQ_FUZZ_CHECK(bytes <= kJournalBytes);
  // encode_items writes no settled marks, so the second read meets only items with growing numbers
  // and must keep them all.
  const auto again = read_journal(encode_items(read.items));
  NQ_FUZZ_CHECK(again.items.size() == read.items.size());
  for (size_t i = 0; i < again.items.size(); ++i) {
    NQ_FUZZ_CHECK(again.items[i].number == read.items[i].number);
    NQ_FUZZ_CHECK(again.items[i].envelope.payload == read.items[i].envelope.payload);
    NQ_FUZZ_CHECK(again.items[i].envelope.id == read.items[i].envelope.id);
    NQ_FUZZ_CHECK(again.items[i].envelope.server == read.items[i].envelope.server);
  }
  return 0;
}
