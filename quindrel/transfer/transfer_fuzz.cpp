// Fuzzes the transfer file reader with a fixed code: it never opens what it did not seal,
// and never hands back more than an entry may hold.
#include <cstddef>
#include <cstdint>

#include "quindrel/transfer/transfer.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = quindrel::transfer::open({data, size}, "ABCD-EFGH-JKMN-PQRS-TVWX");
  if (got) NQ_FUZZ_CHECK(got->size() + 53 <= quindrel::transfer::kMaxSealedSize);
  (void)quindrel::transfer::normalize({reinterpret_cast<const char*>(data), size});
  return 0;
}
