// RSA keys, their compact form and fingerprint, key generation, PKCS #1 v1.5
// signatures over SHA-256 and OAEP with SHA-256 / MGF1-SHA-256 and the empty label.
// Every operation checks its sizes, then follows the process-wide back-end switch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "native/crypto/bigint.h"

namespace nq::crypto {

struct RsaPublicKey {
  BigInt n;
  BigInt e;

  // 2-byte length, n, 2-byte length, e; minimal magnitudes, all big-endian.
  std::vector<uint8_t> serialize() const;
  // Accepts leading zeros inside a magnitude; out untouched on refusal.
  static bool deserialize(const uint8_t* data, size_t length, RsaPublicKey& out);
  // SHA-256 of serialize().
  void fingerprint(uint8_t out[32]) const;
};

// Wipes itself when destroyed, so a key never leaves its numbers in freed memory.
struct RsaPrivateKey {
  BigInt n, e, d, p, q, dp, dq, qinv;

  RsaPrivateKey() = default;
  RsaPrivateKey(const RsaPrivateKey&) = default;
  RsaPrivateKey& operator=(const RsaPrivateKey&) = default;
  ~RsaPrivateKey() { wipe(); }

  RsaPublicKey public_key() const;
  void wipe();
};

// bits a multiple of 128, 1024..4096; e = 65537.
bool rsa_generate(int bits, RsaPrivateKey& out);
// digest is 32 bytes; the signature is exactly k bytes and checked before it is returned.
bool rsa_sign_sha256(const RsaPrivateKey& key, const uint8_t* digest, std::vector<uint8_t>& out);
bool rsa_verify_sha256(const RsaPublicKey& key, const uint8_t* digest, const uint8_t* signature,
                       size_t length);
bool rsa_oaep_encrypt(const RsaPublicKey& key, const uint8_t* message, size_t length,
                      std::vector<uint8_t>& out);
bool rsa_oaep_decrypt(const RsaPrivateKey& key, const uint8_t* ciphertext, size_t length,
                      std::vector<uint8_t>& out);

}  // namespace nq::crypto
