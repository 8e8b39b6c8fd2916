// Fuzzes the vault file reader: what decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quindrel/vault/vault.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  if (auto s = quindrel::vault::decode(in)) {
    NQ_FUZZ_CHECK(s->body.size() >= 16);
    NQ_FUZZ_CHECK(quindrel::vault::encode(*s) == std::vector<uint8_t>(in.begin(), in.end()));
  }
  return 0;
}
