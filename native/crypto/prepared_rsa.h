// An RSA private key with the forms its private operations need, made once instead of
// on every call: BoringSSL's key object. Signing and decryption through it follow the back-end
// switch, gate sizes and count exactly as the stateless entries of rsa.h, and give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "native/crypto/rsa.h"

namespace nq::crypto {

namespace vetted {
struct RsaObject;
}

// Thread model: any number of threads may sign and decrypt through one PreparedRsa at
// once. Each prepared form is made once, under its own once-flag, on the first operation
// that needs it, and only read afterwards; the bound key must not change meanwhile.
//
// The prepared forms are secrets: they are wiped and freed with this object and never
// shared with another one (a copy of the key gets a PreparedRsa of its own).
class PreparedRsa {
 public:
  // Binds to a key that its holder owns and keeps unchanged for this object's lifetime.
  explicit PreparedRsa(const RsaPrivateKey& key) noexcept : key_(&key) {}
  PreparedRsa(const PreparedRsa&) = delete;
  PreparedRsa& operator=(const PreparedRsa&) = delete;
  ~PreparedRsa();

  const RsaPrivateKey& key() const { return *key_; }

  // BoringSSL's object for the key, made on first use; null when it cannot be made (the
  // operations then take the stateless path, with the same results).
  vetted::RsaObject* vetted_object() const;

 private:
  const RsaPrivateKey* key_;
  mutable std::once_flag vetted_once_;
  mutable vetted::RsaObject* vetted_ = nullptr;
};

// rsa_sign_sha256 and rsa_oaep_decrypt of rsa.h with the key's prepared forms.
bool rsa_sign_sha256(const PreparedRsa& key, const uint8_t* digest, std::vector<uint8_t>& out);
bool rsa_oaep_decrypt(const PreparedRsa& key, const uint8_t* ciphertext, size_t length,
                      std::vector<uint8_t>& out);

// A recipient's RSA public key with BoringSSL's object made once (its Montgomery form is
// then computed once, not on every box). Thread model: any number of threads encrypt
// through one object at once; the object is made under a once-flag on first use.
class PreparedRsaPublic {
 public:
  explicit PreparedRsaPublic(RsaPublicKey key) noexcept : key_(std::move(key)) {}
  PreparedRsaPublic(const PreparedRsaPublic&) = delete;
  PreparedRsaPublic& operator=(const PreparedRsaPublic&) = delete;
  ~PreparedRsaPublic();

  const RsaPublicKey& key() const { return key_; }
  // Null when it cannot be made (encryption then takes the stateless path).
  vetted::RsaObject* vetted_object() const;

 private:
  RsaPublicKey key_;
  mutable std::once_flag vetted_once_;
  mutable vetted::RsaObject* vetted_ = nullptr;
};

// rsa_oaep_encrypt of rsa.h through the prepared key: the same checks, counts and format.
bool rsa_oaep_encrypt(const PreparedRsaPublic& key, const uint8_t* message, size_t length,
                      std::vector<uint8_t>& out);

}  // namespace nq::crypto
