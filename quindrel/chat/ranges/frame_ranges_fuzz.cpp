// Frame-range texts from a peer: whatever decodes is merged, below the total, within the
// limit of parts, and encodes to a text that decodes to the same ranges.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quindrel/chat/ranges/ranges.h"
#include "tests/support/fuzz_check.h"

using namespace quindrel::chat::ranges;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t total = uint32_t{data[0]} << 8 | data[1];
  const size_t max = data[2] % 70;
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  const auto got = decode(text, total, max);
  if (!got) return 0;
  NQ_FUZZ_CHECK(!got->empty() && got->size() <= max);
  for (size_t i = 0; i < got->size(); ++i) {
    NQ_FUZZ_CHECK((*got)[i].first <= (*got)[i].second && (*got)[i].second < total);
    if (i) NQ_FUZZ_CHECK(uint64_t{(*got)[i - 1].second} + 1 < (*got)[i].first);
  }
  NQ_FUZZ_CHECK(decode(encode(*got), total, max) == got);
  return 0;
}
