// Fuzzes the backup text reader: whatever it reads, writing it and reading it back keeps the
// same records, and a second round changes nothing at all.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quindrel/backup/text.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto first = quindrel::backup::decode({reinterpret_cast<const char*>(data), size});
  if (!first) return 0;
  const auto second = quindrel::backup::decode(quindrel::backup::encode(*first));
  NQ_FUZZ_CHECK(second);
  NQ_FUZZ_CHECK(second->messages.size() == first->messages.size());
  NQ_FUZZ_CHECK(second->calls == first->calls);
  NQ_FUZZ_CHECK(second->contacts == first->contacts);
  NQ_FUZZ_CHECK(second->unread == first->unread);
  NQ_FUZZ_CHECK(second->timers == first->timers);
  // Only a stamp of 0 may change, once, into the wall time's microseconds.
  const auto third = quindrel::backup::decode(quindrel::backup::encode(*second));
  NQ_FUZZ_CHECK(third && *third == *second);
  return 0;
}
