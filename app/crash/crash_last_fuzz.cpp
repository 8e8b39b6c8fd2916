// The crash log's tail as `last` reads it: whatever the bytes, the answer is one line of
// them, without a line feed, or none.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/crash/crash.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto line = quindrel_desktop::crash::last_of(text, data[0] & 1);
  if (line) {
    NQ_FUZZ_CHECK(!line->empty());
    NQ_FUZZ_CHECK(line->find('\n') == std::string::npos);
    NQ_FUZZ_CHECK(text.find(*line) != std::string_view::npos);
  }
  return 0;
}
