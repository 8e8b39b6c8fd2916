// RSA on BoringSSL. Uncounted: the callers in rsa.cpp gate sizes and count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "native/crypto/rsa.h"

namespace nq::crypto::vetted {

// e = 65537; false unless the modulus has exactly `bits` bits.
bool rsa_generate(int bits, RsaPrivateKey& out);
// out is emptied when signing fails.
bool rsa_sign_sha256(const RsaPrivateKey& key, const uint8_t* digest, std::vector<uint8_t>& out);
bool rsa_verify_sha256(const RsaPublicKey& key, const uint8_t* digest, const uint8_t* signature,
                       size_t length);
bool rsa_oaep_encrypt(const RsaPublicKey& key, const uint8_t* message, size_t length,
                      std::vector<uint8_t>& out);
// out is emptied when decryption fails.
bool rsa_oaep_decrypt(const RsaPrivateKey& key, const uint8_t* ciphertext, size_t length,
                      std::vector<uint8_t>& out);

// ---- a private key object kept across calls ----
// BoringSSL's RSA object and its EVP key, made once from the eight numbers: building them
// and the object's first use (its Montgomery and blinding caches) cost more than a
// signature. BoringSSL guards those caches itself, so one object may serve several
// threads at once; freeing it wipes what it held (BoringSSL clears every allocation).
struct RsaObject;
// Null when BoringSSL cannot make it.
RsaObject* rsa_object_new(const RsaPrivateKey& key);
// An object of a public key alone: only encryption and verification go through it.
RsaObject* rsa_public_object_new(const RsaPublicKey& key);
void rsa_object_free(RsaObject* object);
// The same results as the stateless entries above for the key the object was made from.
bool rsa_sign_sha256(RsaObject& key, const uint8_t* digest, std::vector<uint8_t>& out);
bool rsa_verify_sha256(RsaObject& key, const uint8_t* digest, const uint8_t* signature,
                       size_t length);
bool rsa_oaep_decrypt(RsaObject& key, const uint8_t* ciphertext, size_t length,
                      std::vector<uint8_t>& out);
bool rsa_oaep_encrypt(RsaObject& key, const uint8_t* message, size_t length,
                      std::vector<uint8_t>& out);

}  // namespace nq::crypto::vetted
