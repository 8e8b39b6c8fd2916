// HKDF with SHA-256 (RFC 5869): extract, then expand into out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nq::crypto {

// RFC 5869's limit, 255 blocks of 32 bytes. A longer request is a programming error
// and stops the process: there is no failure result, and a short or repeating key
// must never be handed out silently.
inline constexpr uint64_t kHkdfMaxOutput = 255 * 32;

// A null or empty salt stands for 32 zero bytes; info is not read when info_length is 0.
void hkdf_sha256(const void* salt, uint64_t salt_length, const void* ikm, uint64_t ikm_length,
                 const void* info, uint64_t info_length, uint8_t* out, uint64_t out_length);

}  // namespace nq::crypto
