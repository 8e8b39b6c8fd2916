// The crypto back-end family of the flat interface.
#include <cstring>
#include <string>

#include "native/api/nq.h"
#include "native/crypto/aes.h"
#include "native/crypto/backend.h"

namespace {

using nq::crypto::Primitive;
using nq::crypto::vetted_operations;

std::string describe() {
  // Read one after another without a lock: not an atomic snapshot.
  const uint64_t rsa = vetted_operations(Primitive::kRsa);
  const uint64_t x25519 = vetted_operations(Primitive::kX25519);
  const uint64_t hashes = vetted_operations(Primitive::kHashes);
  const uint64_t aes = vetted_operations(Primitive::kAesKeys);
  std::string s = nq::crypto::backend_name(nq::crypto::backend());
  s += "; AES: ";
  s += nq::crypto::aes_implementation();
  s += "; on BoringSSL so far: ";
  s += std::to_string(aes) + " AES keys, ";
  s += std::to_string(hashes) + " hashes, ";
  s += std::to_string(x25519) + " X25519, ";
  s += std::to_string(rsa) + " RSA";
  return s;
}

}  // namespace

extern "C" int nq_crypto_backend(void) {
  return nq::crypto::backend() == nq::crypto::Backend::kHandWritten ? 1 : 0;
}

extern "C" int nq_crypto_set_backend(int value) {
  auto v = static_cast<unsigned>(value);
  if (v > 1) return NQ_ERR_INVALID_ARGUMENT;
  nq::crypto::set_backend(static_cast<nq::crypto::Backend>(v));
  return NQ_OK;
}

extern "C" int nq_crypto_describe(char* buf, int cap) {
  try {
    const std::string s = describe();
    if (buf && cap > 0) {
      size_t n = s.size() < static_cast<size_t>(cap) ? s.size() : static_cast<size_t>(cap) - 1;
      std::memcpy(buf, s.data(), n);
      buf[n] = 0;
    }
    return static_cast<int>(s.size());
  } catch (...) {
    return -1;
  }
}
