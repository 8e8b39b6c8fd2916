// Wrapped keys read from disk: only the 64-byte form parses, it encodes back to the same
// bytes, and what unwraps under the fixed key (0x11 x 32, as the seeds) is 32 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quindrel/protect/protect.h"
#include "tests/support/fuzz_check.h"

using namespace quindrel::protect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto protect = Protect::with_key(std::vector<uint8_t>(kKeyBytes, 0x11));
  const std::span<const uint8_t> in(data, size);
  const auto parsed = parse(in);
  NQ_FUZZ_CHECK(parsed.has_value() == (size == kWrappedBytes && std::equal(kMagic.begin(),
                                                                            kMagic.end(), data)));
  if (parsed) {
    const Wrapped back = encode(*parsed);
    NQ_FUZZ_CHECK(std::equal(back.begin(), back.end(), in.begin(), in.end()));
  }
  if (auto key = protect->unwrap(in)) {
    NQ_FUZZ_CHECK(parsed && key->size() == kKeyBytes);
    auto again = protect->wrap(key->view());
    NQ_FUZZ_CHECK(again && protect->unwrap(*again));
  }
  return 0;
}
