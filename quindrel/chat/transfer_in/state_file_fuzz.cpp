// The state-file reader on any bytes: it never crashes, and whatever it accepts is written
// by the writer in a form that reads back to the same record and the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "quindrel/chat/transfer_in/state_file.h"
#include "tests/support/fuzz_check.h"

namespace tin = quindrel::chat::transfer_in;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto none = quindrel::protect::Protect::none();
  static const auto keyed = quindrel::protect::Protect::with_key(std::vector<uint8_t>(32, 0x11));
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto part = tin::decode_state(text, *keyed);
  if (!part) return 0;
  NQ_FUZZ_CHECK(part->have.size() == part->total);
  NQ_FUZZ_CHECK(!part->key || part->key->size() == 32);
  // With a key, the wrapped form differs per write (fresh nonce) but reads back the same.
  const auto again = tin::decode_state(tin::encode_state(*part, *keyed), *keyed);
  NQ_FUZZ_CHECK(again && *again == *part);
  // Without one, the written form is fixed: written, read and written again byte for byte.
  const std::string written = tin::encode_state(*part, *none);
  const auto back = tin::decode_state(written, *none);
  NQ_FUZZ_CHECK(back.has_value());
  NQ_FUZZ_CHECK(tin::encode_state(*back, *none) == written);
  return 0;
}
