#include "quindrel/chat/file_key/file_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <numeric>
#include <string>
#include <vector>

#include "tests/support/hex.h"

namespace quindrel::chat::file_key {
namespace {

using Bytes = std::vector<uint8_t>;
const std::string kId = "0123456789abcdef";

Key32 fixed_key() {
  Key32 k{};
  std::iota(k.begin(), k.end(), uint8_t{0});
  return k;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// OpenSSL's own counter mode from the given counter: the oracle.
Bytes openssl_ctr(const Key32& key, const std::string& id, uint32_t counter, Bytes b) {
  const auto nonce = nonce_of(id);
  uint8_t iv[16];
  std::copy(nonce.begin(), nonce.end(), iv);
  for (int i = 0; i < 4; ++i) iv[12 + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, b.data(), &n, b.data(), static_cast<int>(b.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  return b;
}

TEST(FileKey, FramesEqualCounterModeOverTheWholePayload) {
  const auto key = fixed_key();
  const Bytes plain = pattern(640 * 5 + 17);
  Bytes framed = plain;
  ASSERT_TRUE(apply_file(key, kId, framed, 640));
  EXPECT_EQ(framed, openssl_ctr(key, kId, 0, plain));

  // Frame 1 on its own, out of order.
  Bytes one(plain.begin() + 640, plain.begin() + 1280);
  ASSERT_TRUE(apply(key, kId, 1, one));
  EXPECT_EQ(one, Bytes(framed.begin() + 640, framed.begin() + 1280));

  // Twice gives the input back; an empty frame is processed.
  ASSERT_TRUE(apply(key, kId, 1, one));
  EXPECT_EQ(one, Bytes(plain.begin() + 640, plain.begin() + 1280));
  Bytes empty;
  EXPECT_TRUE(apply(key, kId, 3, empty));
  EXPECT_TRUE(apply_file(key, kId, empty, 640));

  // Another id gives another keystream.
  Bytes other = plain;
  ASSERT_TRUE(apply_file(key, "fedcba9876543210", other, 640));
  EXPECT_NE(other, framed);
}

TEST(FileKey, KeyOfAnotherLengthChangesNothing) {
  for (size_t size : {size_t{0}, size_t{31}, size_t{33}}) {
    const Bytes key(size, 0x42);
    Bytes b = pattern(700);
    EXPECT_FALSE(apply(key, kId, 0, b)) << size;
    EXPECT_FALSE(apply_file(key, kId, b, 640)) << size;
    EXPECT_EQ(b, pattern(700)) << size;
    Bytes empty;
    EXPECT_TRUE(apply_file(key, kId, empty, 640)) << size;
  }
}

TEST(FileKey, CounterWrapsWithinThirtyTwoBits) {
  // 107,374,182 x 40 = 2^32 - 16: the frame's last 24 blocks use counters 0 to 23.
  const uint32_t index = 107'374'182;
  const auto key = fixed_key();
  Bytes frame(640, 0);
  ASSERT_TRUE(apply(key, kId, index, frame));
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 256),
            openssl_ctr(key, kId, 0xFFFF'FFF0u, Bytes(256, 0)));
  EXPECT_EQ(Bytes(frame.begin() + 256, frame.end()), openssl_ctr(key, kId, 0, Bytes(384, 0)));
}

TEST(FileKey, GoldenKeystream) {
  // Checked once against the openssl command line: a change of label or layout breaks every transfer
  // between builds. A last 1-byte frame uses the first byte of counter i x 40.
  const auto key = fixed_key();
  EXPECT_EQ(nq::testing::hex(nonce_of(kId)), "51a54c233e39954488e93e83");
  Bytes frame(32, 0);
  ASSERT_TRUE(apply(key, kId, 7, frame));
  EXPECT_EQ(nq::testing::hex(frame), "9502b76fac540de0451d7ef6625dc93d18a4d4a484bd12aa5c59fce943d39c51");
  Bytes last(1, 0);
  ASSERT_TRUE(apply(key, kId, 7, last));
  EXPECT_EQ(last[0], frame[0]);
}

TEST(FileKey, NewKeysDiffer) {
  EXPECT_NE(new_key(), new_key());
}

}  // namespace
}  // namespace quindrel::chat::file_key
