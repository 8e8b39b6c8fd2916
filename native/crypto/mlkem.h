// ML-KEM-768 (FIPS 203): key generation from d||z, encapsulation with a given message,
// decapsulation with implicit rejection. The vetted wrappers add the random message;
// these deterministic entries are also what the tests drive.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nq::crypto::mlkem {

inline constexpr int kK = 3;
inline constexpr int kQ = 3329;
inline constexpr size_t kSeedBytes = 64;  // d (32) || z (32)
inline constexpr size_t kMessageBytes = 32;
inline constexpr size_t kSharedSecretBytes = 32;
inline constexpr size_t kPublicKeyBytes = 384 * kK + 32;       // 1184
inline constexpr size_t kSecretKeyBytes = 768 * kK + 96;       // 2400
inline constexpr size_t kCiphertextBytes = 32 * (10 * kK + 4);  // 1088

// KeyGen_internal(d, z). dk (2400 bytes) may be null when only ek is wanted.
void keygen_internal(const uint8_t seed[kSeedBytes], uint8_t ek[kPublicKeyBytes], uint8_t* dk);

// Encaps_internal(ek, m) behind the input checks: false, with nothing written, when ek
// is null, not exactly 1184 bytes, or holds a coefficient >= q.
bool encaps_internal(const uint8_t* ek, size_t ek_length, const uint8_t m[kMessageBytes],
                     uint8_t c[kCiphertextBytes], uint8_t k[kSharedSecretBytes]);

// Decaps with the key expanded from the seed. A ciphertext that does not re-encrypt to
// itself yields J(z || c); the choice is made without branching.
void decaps_from_seed(const uint8_t seed[kSeedBytes], const uint8_t c[kCiphertextBytes],
                      uint8_t k[kSharedSecretBytes]);

}  // namespace nq::crypto::mlkem
