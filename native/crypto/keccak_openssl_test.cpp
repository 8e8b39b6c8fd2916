// Cross-check against OpenSSL's SHA-3 over every message length up to three blocks.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "native/crypto/keccak.h"

namespace nq::crypto {
namespace {

std::vector<uint8_t> openssl_digest(const EVP_MD* md, const std::vector<uint8_t>& m, size_t n) {
  std::vector<uint8_t> out(n);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, m.data(), m.size()), 1);
  // An XOF digest has no length of its own, so n is passed along. The other branch writes the
  // digest's fixed size, which n must cover.
  if (EVP_MD_flags(md) & EVP_MD_FLAG_XOF)
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), n), 1);
  else
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), nullptr), 1);
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(KeccakOpenSsl, AllLengthsAgree) {
  std::vector<uint8_t> m;
  for (size_t len = 0; len <= 3 * 168 + 1; ++len) {
    // The SHAKE outputs grow with the input, up to 506 and 1011 bytes, so squeezing crosses block
    // ends too; the + 1 keeps them from being empty.
    std::vector<uint8_t> a(32), b(64), c(len + 1), d(2 * len + 1);
    sha3_256(m.data(), m.size(), a.data());
    sha3_512(m.data(), m.size(), b.data());
    shake128(m.data(), m.size(), c.data(), c.size());
    shake256(m.data(), m.size(), d.data(), d.size());
    ASSERT_EQ(a, openssl_digest(EVP_sha3_256(), m, 32)) << len;
    ASSERT_EQ(b, openssl_digest(EVP_sha3_512(), m, 64)) << len;
    ASSERT_EQ(c, openssl_digest(EVP_shake128(), m, c.size())) << len;
    ASSERT_EQ(d, openssl_digest(EVP_shake256(), m, d.size())) << len;
    // Appending last keeps m.size() equal to len at the top of the loop, starting from the empty
    // message.
    m.push_back(uint8_t(len * 131 + 17));
  }
}

}  // namespace
}  // namespace nq::crypto
