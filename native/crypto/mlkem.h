// ML-KEM-768 (FIPS 203): key generation from d||z, encapsulation with a given message,
// decapsulation with implicit rejection. The vetted wrappers add the random message;
// these deterministic entries are also what the tests drive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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

// Decaps_internal(dk, c) with the 2400-byte decapsulation key of keygen_internal, the
// stored form of the reference implementation: the secret vector is decoded and the
// matrix sampled again from rho on every call.
void decaps(const uint8_t dk[kSecretKeyBytes], const uint8_t c[kCiphertextBytes],
            uint8_t k[kSharedSecretBytes]);

// ---- a key kept expanded ----
// The decapsulation key expanded once from its seed: the matrix, t, s (all in the NTT
// domain), H(ek) and z, so that decapsulation neither samples nor hashes the key again.
// About 9 KiB on the heap, wiped when freed.
struct ExpandedKey;
struct ExpandedKeyFree {
  void operator()(ExpandedKey* key) const noexcept;
};
using ExpandedKeyPtr = std::unique_ptr<ExpandedKey, ExpandedKeyFree>;
// Null when memory runs out.
ExpandedKeyPtr expand_key(const uint8_t seed[kSeedBytes]);
// The same result as decaps_from_seed with the seed the key was expanded from.
void decaps_expanded(const ExpandedKey& key, const uint8_t c[kCiphertextBytes],
                     uint8_t k[kSharedSecretBytes]);

// ---- an encapsulation key kept expanded ----
// A recipient's public key checked, its matrix sampled and its hash taken once, for many
// encapsulations to it. Public values only.
struct PublicKey;
struct PublicKeyFree {
  void operator()(PublicKey* key) const noexcept;
};
using PublicKeyPtr = std::unique_ptr<PublicKey, PublicKeyFree>;
// Null when ek is null, not exactly 1184 bytes, holds a coefficient >= q, or memory runs out.
PublicKeyPtr expand_public(const uint8_t* ek, size_t ek_length);
// The same result as encaps_internal with the key it was expanded from.
void encaps_expanded(const PublicKey& key, const uint8_t m[kMessageBytes],
                     uint8_t c[kCiphertextBytes], uint8_t k[kSharedSecretBytes]);

}  // namespace nq::crypto::mlkem
