// The crypto back-end family of the flat interface.
#include <string>

#include "native/api/copy_out.h"
#include "native/api/nq.h"
#include "native/crypto/aes.h"
#include "native/crypto/backend.h"

namespace {

using nq::api::copy_out;
using nq::api::guarded;
using nq::crypto::Primitive;
using nq::crypto::vetted_operations;

// Builds one line of text, for example "<backend>; AES: <implementation>; on BoringSSL so far: 2
// AES keys, 5 hashes, 1 X25519, 1 RSA".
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

// 1 for the hand-written back end, 0 for any other.
extern "C" int32_t nq_crypto_backend(void) {
  return nq::crypto::backend() == nq::crypto::Backend::kHandWritten ? 1 : 0;
}

extern "C" int32_t nq_crypto_set_backend(int32_t value) {
  auto v = static_cast<uint32_t>(value);
  // One comparison covers both ends: -1 becomes 4'294'967'295 as unsigned and is refused along
  // with 2 and above, before the cast to Backend.
  if (v > 1) return NQ_ERR_INVALID_ARGUMENT;
  nq::crypto::set_backend(static_cast<nq::crypto::Backend>(v));
  return NQ_OK;
}

// Returns the full length of the text, or -1 if building it threw.
extern "C" int32_t nq_crypto_describe(char* buf, int32_t cap) {
  return guarded(-1, [&] { return copy_out(describe(), buf, cap); });
}
