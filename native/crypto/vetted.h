// Thin wrappers through which every AES, SHA-256 and X25519 call into BoringSSL passes.
// They convert arguments and results only; the switched callers count the work.
#pragma once

#include <cstddef>
#include <cstdint>

#include "native/crypto/boringssl.h"

namespace nq::crypto::vetted {

inline constexpr size_t kAesKeyStorage = boringssl::kAesKeySize;
inline constexpr size_t kSha256Storage = boringssl::kSha256CtxSize;
inline constexpr size_t kStorageAlign = boringssl::kStorageAlign;

// Sizes other than 128, 192 and 256 bits are refused before BoringSSL is called.
bool aes_set_key(const uint8_t* key, int bits, void* storage);
void aes_encrypt(const void* storage, const uint8_t* in, uint8_t* out);
// Counter mode in one call, the counter wrapping within bytes 12..15 as ours does.
void aes_ctr32(const void* storage, const uint8_t* counter, const uint8_t* in, uint8_t* out,
               uint64_t length);
// False for storage that holds no accepted key (still all zero).
bool aes_has_key(const void* storage);

// The text of the current selection: the hand-written one, or BoringSSL's with or
// without the CPU's AES instructions.
const char* aes_implementation();

void sha256_init(void* storage);
void sha256_update(void* storage, const void* data, uint64_t length);
void sha256_final(void* storage, uint8_t* out);

void x25519_public(const uint8_t* secret, uint8_t* out);
// False for an all-zero shared secret.
bool x25519_shared(const uint8_t* secret, const uint8_t* peer_public, uint8_t* out);

}  // namespace nq::crypto::vetted
