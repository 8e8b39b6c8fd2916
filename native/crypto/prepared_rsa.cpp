/*
 * Makes the BoringSSL key objects on first use and frees them with their holder.
 */
#include "native/crypto/prepared_rsa.h"

#include "native/crypto/vetted_rsa.h"

namespace nq::crypto {

PreparedRsa::~PreparedRsa() { vetted::rsa_object_free(vetted_); }

vetted::RsaObject* PreparedRsa::vetted_object() const {
  // A null result is kept too: the once-flag is spent, so later calls do not try again.
  std::call_once(vetted_once_, [this] { vetted_ = vetted::rsa_object_new(*key_); });
  return vetted_;
}

PreparedRsaPublic::~PreparedRsaPublic() { vetted::rsa_object_free(vetted_); }

vetted::RsaObject* PreparedRsaPublic::vetted_object() const {
  std::call_once(vetted_once_, [this] { vetted_ = vetted::rsa_public_object_new(key_); });
  return vetted_;
}

}  // namespace nq::crypto
