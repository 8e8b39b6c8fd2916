/*
 * Derives key material in two steps: a MAC keyed by the salt condenses the input secret into prk,
 * then prk keys a chain of 32-byte blocks copied to out. Both intermediate secrets are wiped
 * before returning.
 */
#include "native/crypto/hkdf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "native/crypto/hmac.h"
#include "native/crypto/secure.h"

namespace nq::crypto {

void hkdf_sha256(const void* salt, uint64_t salt_length, const void* ikm, uint64_t ikm_length,
                 const void* info, uint64_t info_length, uint8_t* out, uint64_t out_length) {
  if (out_length > kHkdfMaxOutput) {
    std::fputs("quindrel: hkdf_sha256 asked for more than 8160 bytes\n", stderr);
    std::abort();
  }
  static constexpr uint8_t kZeroSalt[Sha256::kDigestSize] = {};
  if (salt == nullptr || salt_length == 0) {
    salt = kZeroSalt;
    salt_length = sizeof kZeroSalt;
  }
  uint8_t prk[Sha256::kDigestSize];
  hmac_sha256(salt, salt_length, ikm, ikm_length, prk);

  uint8_t t[Sha256::kDigestSize];
  uint64_t written = 0;
  // Each block covers the previous one, info and the counter. The length check caps i at 255, and
  // 68 bytes take 32, 32 and 4.
  for (uint8_t i = 1; written < out_length; ++i) {
    HmacSha256 mac;
    mac.init(prk, sizeof prk);
    if (i > 1) mac.update(t, sizeof t);
    if (info_length != 0) mac.update(info, info_length);
    mac.update(&i, 1);
    mac.finish(t);
    uint64_t n = out_length - written < sizeof t ? out_length - written : sizeof t;
    std::memcpy(out + written, t, n);
    written += n;
  }
  secure_zero(prk, sizeof prk);
  secure_zero(t, sizeof t);
}

}  // namespace nq::crypto
