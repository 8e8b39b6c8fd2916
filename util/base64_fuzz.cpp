// Strict base64: what decodes encodes back to the very same text; with spare bits allowed,
// to a text that decodes to the same bytes and differs at most in the last group.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/fuzz_check.h"
#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace b64 = nq::util::base64;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto strict = b64::decode(text);
  if (strict) NQ_FUZZ_CHECK(b64::encode(*strict) == text);
  const auto loose = b64::decode(text, b64::SpareBits::Any);
  NQ_FUZZ_CHECK(loose || !strict);
  if (loose) {
    const std::string back = b64::encode(*loose);
    const auto again = b64::decode(back);
    NQ_FUZZ_CHECK(again && *again == *loose);
    const size_t keep = back.size() < 4 ? 0 : back.size() - 4;
    NQ_FUZZ_CHECK(back.size() == text.size() && back.compare(0, keep, text.substr(0, keep)) == 0);
  }
  return 0;
}
