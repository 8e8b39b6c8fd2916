// Sealed boxes: a short message that only the holder of one identity can read.
// Version 1 wraps the box secret with RSA-OAEP; version 2 adds an ML-KEM-768
// encapsulation to the recipient's derived key. Every failure is a plain false (or an
// empty text): an opener cannot tell a box for another identity from a damaged one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "native/crypto/mlkem.h"
#include "native/crypto/prepared_rsa.h"
#include "native/crypto/rsa.h"

namespace nq::id {

inline constexpr size_t kBoxMaxPlaintext = 32768;
inline constexpr size_t kBoxV1Overhead = 52;    // header 4, IV 16, tag 32
inline constexpr size_t kBoxV2Overhead = 1140;  // plus the 1088-byte ML-KEM ciphertext

// Writes a version-1 box into `out` (replacing it); `out` untouched on false.
bool seal_to(const crypto::RsaPublicKey& recipient, const uint8_t* plaintext, size_t size,
             std::vector<uint8_t>& out);
// Version 2; pq_public must be the recipient's 1184-byte ML-KEM-768 public key.
bool seal_to_hybrid(const crypto::RsaPublicKey& recipient, const uint8_t* pq_public, size_t pq_size,
                    const uint8_t* plaintext, size_t size, std::vector<uint8_t>& out);
// Opens either version; on true `out` holds exactly the plaintext, on false untouched.
bool open_sealed(const crypto::RsaPrivateKey& own, const uint8_t* box, size_t size,
                 std::vector<uint8_t>& out);

// Base64 forms; sealing gives an empty text on failure. The opened text may hold any
// byte, NUL included.
std::string seal_to_base64(const crypto::RsaPublicKey& recipient, const std::string& plaintext);
std::string seal_to_hybrid_base64(const crypto::RsaPublicKey& recipient,
                                  const std::vector<uint8_t>& pq_public,
                                  const std::string& plaintext);
bool open_sealed_base64(const crypto::RsaPrivateKey& own, const std::string& text,
                        std::string& out);

// A recipient's keys made ready once for many boxes: BoringSSL's RSA object (its
// Montgomery form) and the ML-KEM key checked, its matrix sampled and hashed. The boxes
// are those of seal_to (no ML-KEM key) or seal_to_hybrid. Thread model: immutable once
// made; any number of threads seal through one key at once.
class SealingKey {
 public:
  // Null when the RSA key is empty or, given, the ML-KEM key is not a valid 1184-byte key.
  static std::unique_ptr<SealingKey> make(const crypto::RsaPublicKey& recipient,
                                          const uint8_t* pq_public, size_t pq_size);
  ~SealingKey();
  SealingKey(const SealingKey&) = delete;
  SealingKey& operator=(const SealingKey&) = delete;

  bool hybrid() const { return pq_ != nullptr; }
  // `out` untouched on false.
  bool seal(const uint8_t* plaintext, size_t size, std::vector<uint8_t>& out) const;
  // Empty on failure.
  std::string seal_base64(const std::string& plaintext) const;

 private:
  explicit SealingKey(const crypto::RsaPublicKey& recipient);
  crypto::PreparedRsaPublic rsa_;
  crypto::mlkem::PublicKeyPtr pq_;  // null: version 1
};

// The two private-key steps of opening, supplied by a holder that keeps its keys in a
// prepared form (the identity handle); the entries above take them from the key itself.
class OpeningKeys {
 public:
  virtual ~OpeningKeys() = default;
  // rsa_oaep_decrypt with the own RSA key.
  virtual bool rsa_decrypt(const uint8_t* ciphertext, size_t length,
                           std::vector<uint8_t>& out) const = 0;
  // ML-KEM-768 decapsulation with the own derived key (1088-byte ciphertext, 32 bytes out).
  virtual bool mlkem_decap(const uint8_t* ciphertext, uint8_t* shared_secret) const = 0;
};
bool open_sealed(const OpeningKeys& own, const uint8_t* box, size_t size,
                 std::vector<uint8_t>& out);
bool open_sealed_base64(const OpeningKeys& own, const std::string& text, std::string& out);

namespace box_detail {
// The symmetric half of sealing with every random input given: derives the box keys
// from K (and S with both ciphertexts for version 2), then writes header, ciphertexts,
// IV, payload and tag. Sealing draws K and the IV and calls this; tests call it with
// fixed values to pin the format.
bool assemble(uint8_t version, const std::vector<uint8_t>& rsa_ciphertext,
              const uint8_t* mlkem_ciphertext, const uint8_t* box_secret,
              const uint8_t* shared_secret, const uint8_t* iv, const uint8_t* plaintext,
              size_t size, std::vector<uint8_t>& out);
}  // namespace box_detail

}  // namespace nq::id
