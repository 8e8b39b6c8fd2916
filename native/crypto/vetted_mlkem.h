// ML-KEM-768 behind the vetted interface: keys from a 64-byte seed d||z,
// encapsulation to a 1184-byte public key, decapsulation with implicit rejection.
// Never counted and independent of the back-end switch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "native/crypto/mlkem.h"

namespace nq::crypto::vetted {

inline constexpr size_t kMlkemSeedBytes = 64;
inline constexpr size_t kMlkemPublicKeyBytes = mlkem::kPublicKeyBytes;
inline constexpr size_t kMlkemCiphertextBytes = 1088;
inline constexpr size_t kMlkemSharedSecretBytes = 32;

// out receives the 1184-byte public key; false only on an internal failure.
bool mlkem_public_from_seed(const uint8_t* seed, uint8_t* out);

// Refuses a null key, a length other than 1184 and a key with a coefficient >= 3329.
// The 32-byte message comes from random_bytes; false when that fails.
bool mlkem_encap(const uint8_t* public_key, size_t length, uint8_t* ciphertext,
                 uint8_t* shared_secret);

// The same to a key expanded once (mlkem::expand_public checks it).
bool mlkem_encap(const mlkem::PublicKey& key, uint8_t* ciphertext, uint8_t* shared_secret);

// A damaged ciphertext still succeeds, with the implicit-rejection secret.
bool mlkem_decap(const uint8_t* seed, const uint8_t* ciphertext, uint8_t* shared_secret);

}  // namespace nq::crypto::vetted
