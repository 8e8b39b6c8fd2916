// X25519 (RFC 7748) on BoringSSL or our own constant-time Montgomery ladder.
// All buffers are 32 bytes, owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nq::crypto {

inline constexpr size_t kX25519Size = 32;

// Random and clamped; false (buffer unclamped) when the random source fails.
bool x25519_generate_secret(uint8_t* out);
void x25519_public_from_secret(const uint8_t* secret, uint8_t* out);
// False when the shared secret is all zero (a small-order peer key); out then holds zeros.
bool x25519_shared(const uint8_t* secret, const uint8_t* peer_public, uint8_t* out);

}  // namespace nq::crypto
