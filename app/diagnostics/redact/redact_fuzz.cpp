// Redaction reads the crash log's text: whatever the bytes, it keeps the lines and blanks,
// and its own output is already redacted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/diagnostics/redact/redact.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = quindrel_desktop::diagnostics::redact(text);
  auto count = [](std::string_view s, char c) { return std::count(s.begin(), s.end(), c); };
  NQ_FUZZ_CHECK(count(once, '\n') == count(text, '\n'));
  NQ_FUZZ_CHECK(count(once, ' ') == count(text, ' '));
  NQ_FUZZ_CHECK(quindrel_desktop::diagnostics::redact(once) == once);
  return 0;
}
