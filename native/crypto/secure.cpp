/*
 * Wipes buffers and compares byte strings without an early exit; both work on caller-owned memory
 * and keep no state.
 */
#include "native/crypto/secure.h"

#include <cstdint>
#include <cstring>

namespace nq::crypto {

void secure_zero(void* buf, size_t length) {
  if (length == 0) return;
  std::memset(buf, 0, length);
  // The barrier makes the stores observable, so they are neither removed nor merged.
  __asm__ __volatile__("" : : "r"(buf) : "memory");
}

bool secure_equals(const void* a, const void* b, size_t length) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 16 <= length; i += 16) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, x + i, 8);
    std::memcpy(&a1, x + i + 8, 8);
    std::memcpy(&b0, y + i, 8);
    std::memcpy(&b1, y + i + 8, 8);
    // Differences are ORed together and judged only after the loops, so a mismatch never shortens
    // the run. A length of 29 takes one 16-byte step, one 8-byte step and five single bytes.
    acc |= (a0 ^ b0) | (a1 ^ b1);
  }
  for (; i + 8 <= length; i += 8) {
    uint64_t a0, b0;
    std::memcpy(&a0, x + i, 8);
    std::memcpy(&b0, y + i, 8);
    acc |= a0 ^ b0;
  }
  for (; i < length; ++i) acc |= static_cast<uint64_t>(x[i] ^ y[i]);
  return acc == 0;
}

}  // namespace nq::crypto
