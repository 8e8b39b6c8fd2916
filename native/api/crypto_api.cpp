// Placeholder until the AES implementation text exists; replaced by the full description.
#include "native/api/nq.h"
#include "native/crypto/backend.h"

#include <cstring>
#include <string>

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
    std::string s = nq::crypto::backend_name(nq::crypto::backend());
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
