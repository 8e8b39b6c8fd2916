// STUN reader: never indexes outside its copy, and every lookup and check stays in bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "native/ice/stun.h"
#include "tests/support/fuzz_check.h"

using namespace nq::ice;

// Beyond the asserted conditions, most calls here matter for the memory they touch, so their
// return values are dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  looks_like_stun(data, size);
  StunReader r;
  if (!StunReader::parse(data, size, r)) {
    NQ_FUZZ_CHECK(!r.valid && r.attributes.empty() && r.bytes.empty());
    return 0;
  }
  NQ_FUZZ_CHECK(r.valid && r.bytes.size() == size && size <= kStunMaxMessage);
  for (const auto& a : r.attributes) {
    NQ_FUZZ_CHECK(a.offset + 4 + a.length <= r.bytes.size());
    const uint8_t* value = nullptr;
    size_t length = 0;
    // find may return an earlier attribute of the same type, or nothing when the type sits behind
    // MESSAGE-INTEGRITY, so its result is checked against the whole copy rather than against a.
    if (r.find(a.type, value, length)) {
      NQ_FUZZ_CHECK(value >= r.bytes.data() && value + length <= r.bytes.data() + r.bytes.size());
    }
    std::string text;
    uint32_t u32;
    uint64_t u64;
    nq::net::AddressBytes address{};
    // Type and decoder are deliberately mismatched here, so wrong-sized values reach every
    // decoder.
    r.string_value(a.type, text);
    r.u32_value(a.type, u32);
    r.u64_value(a.type, u64);
    r.address(a.type, address);
  }
  uint16_t code;
  std::string reason;
  r.error_code(code, reason);
  static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  r.check_integrity(key, sizeof key);
  r.check_fingerprint();
  return 0;
}
