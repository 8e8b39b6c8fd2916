// Envelope lines from a peer: whatever decodes encodes to a line that decodes to the same
// envelope, and a plain text never decodes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quindrel/chat/envelope/envelope.h"
#include "tests/support/fuzz_check.h"

using quindrel::chat::envelope::ChatEnvelope;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto got = ChatEnvelope::decode(text);
  if (!got) return 0;
  NQ_FUZZ_CHECK(quindrel::chat::envelope::is_frame(text));
  const std::string line = got->encode();
  const auto again = ChatEnvelope::decode(line);
  NQ_FUZZ_CHECK(again.has_value());
  NQ_FUZZ_CHECK(again->encode() == line);
  return 0;
}
