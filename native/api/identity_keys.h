// The private keys an identity handle holds, each beside its prepared forms (BoringSSL's
// RSA object, the hand-written code's constants, the expanded ML-KEM-768 key).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "native/crypto/prepared_mlkem.h"
#include "native/crypto/prepared_rsa.h"
#include "native/crypto/rsa.h"
#include "native/id/sealed_box.h"

namespace nq::api {

// Thread model: any number of threads may sign and open through one IdentityKeys at once
// (the inbox, the messenger and a call share one identity); the key is set before the
// holder is published and never changes after. Only destruction needs every user gone.
//
// The prepared forms are secrets: wiped and freed with their holder. A copy (what a call
// takes) holds the key alone and makes prepared forms of its own; none are shared.
struct IdentityKeys {
  crypto::RsaPrivateKey key{};
  crypto::PreparedRsa rsa{key};
  crypto::PreparedMlkem pq;

  IdentityKeys() = default;
  IdentityKeys(const IdentityKeys& other) : key(other.key) {}
  IdentityKeys& operator=(const IdentityKeys&) = delete;
  ~IdentityKeys() { key.wipe(); }
};

// Opening sealed boxes through the prepared forms: the same bytes, the same counts.
class PreparedOpening final : public id::OpeningKeys {
 public:
  explicit PreparedOpening(const IdentityKeys& keys) : keys_(keys) {}
  bool rsa_decrypt(const uint8_t* ciphertext, size_t length,
                   std::vector<uint8_t>& out) const override;
  bool mlkem_decap(const uint8_t* ciphertext, uint8_t* shared_secret) const override;

 private:
  const IdentityKeys& keys_;
};

}  // namespace nq::api
