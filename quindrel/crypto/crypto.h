// The core's symmetric cryptography: AES-256-GCM with a 12-byte nonce and a 16-byte tag
// appended to the ciphertext, PBKDF2-HMAC-SHA1, and the operating system's random source.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/secret_bytes.h"

namespace quindrel::crypto {

using nq::util::SecretBytes;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// Ciphertext followed by the tag; none only when the library itself fails.
std::optional<std::vector<uint8_t>> seal(std::span<const uint8_t> key,
                                         std::span<const uint8_t> nonce,
                                         std::span<const uint8_t> plain);
// The plain bytes, or none when the tag does not verify (or the input is shorter than one).
std::optional<SecretBytes> open(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                std::span<const uint8_t> sealed);

// `size` bytes of PBKDF2-HMAC-SHA1 over the password.
SecretBytes pbkdf2_sha1(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                        uint32_t iterations, size_t size);

// Fills `out` from the system's secure random source; throws when it has none.
void random_fill(std::span<uint8_t> out);

template <size_t N>
std::array<uint8_t, N> random_array() {
  std::array<uint8_t, N> a{};
  random_fill(a);
  return a;
}

}  // namespace quindrel::crypto
