// Opened relay items: whatever decodes encodes to a text that decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quindrel/signal/signal.h"
#include "tests/support/fuzz_check.h"

using quindrel::signal::SignalMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto got = SignalMessage::decode(text);
  if (!got) return 0;
  // Values come back without line feeds, so the text form is faithful; only a body whose
  // invalid UTF-8 grew into U+FFFD may no longer fit the limits.
  const std::string text2 = got->encode();
  const auto again = SignalMessage::decode(text2);
  if (again) {
    NQ_FUZZ_CHECK(*again == *got);
  } else {
    const size_t body64 = got->body ? (got->body->size() + 2) / 3 * 4 : 0;
    NQ_FUZZ_CHECK(body64 > quindrel::signal::kMaxBodyUnits ||
                  text2.size() > quindrel::signal::kMaxTextUnits);
  }
  return 0;
}
