// Strict base64: what decodes encodes to a text that decodes to the same bytes, and to the
// very same text unless the last group carried leftover bits (accepted and dropped).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "native/crypto/random.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> out{9};
  if (nq::crypto::base64_decode(text, out)) {
    std::string back = nq::crypto::base64_encode(out.data(), out.size());
    std::vector<uint8_t> again;
    NQ_FUZZ_CHECK(nq::crypto::base64_decode(back, again) && again == out);
    NQ_FUZZ_CHECK(back.size() == text.size() &&
                  back.compare(0, back.size() < 4 ? 0 : back.size() - 4, text, 0,
                               back.size() < 4 ? 0 : text.size() - 4) == 0);
  }
  return 0;
}
