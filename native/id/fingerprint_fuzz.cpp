// Fingerprint text forms: every accepted text names a fingerprint whose link, code and
// grouped code read back to it; a refusal leaves the value unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "native/id/fingerprint.h"
#include "tests/support/fuzz_check.h"

using nq::id::Fingerprint;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Fingerprint f;
  f.bytes.fill(0xEE);
  if (!Fingerprint::from_uri(text, f)) {
    for (uint8_t b : f.bytes) NQ_FUZZ_CHECK(b == 0xEE);
    return 0;
  }
  for (const auto& form : {f.to_uri(), f.to_code(), f.to_grouped_code()}) {
    Fingerprint g;
    NQ_FUZZ_CHECK(Fingerprint::from_uri(form, g) && g == f);
  }
  NQ_FUZZ_CHECK(f.to_hex().size() == 64);
  f.to_display();
  f.to_words();
  return 0;
}
