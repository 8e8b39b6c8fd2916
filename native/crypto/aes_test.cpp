#include "native/crypto/aes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "native/crypto/primitives_testing.h"
#include "native/crypto/random.h"

namespace nq::crypto {
namespace {

using testing::hex;
using testing::to_hex;

class AesTest : public testing::OnBackendTest {};
NQ_ON_BOTH_BACKENDS(AesTest);

TEST_P(AesTest, Fips197AppendixC) {
  const auto plain = hex("00112233445566778899aabbccddeeff");
  const auto key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const struct {
    int bits;
    const char* cipher;
  } cases[] = {{128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
               {256, "8ea2b7ca516745bfeafc49904b496089"}};
  for (const auto& c : cases) {
    Aes aes;
    ASSERT_TRUE(aes.set_key(key.data(), c.bits));
    uint8_t out[16];
    aes.encrypt_block(plain.data(), out);
    EXPECT_EQ(to_hex(out, 16), c.cipher) << c.bits;
  }
}

TEST_P(AesTest, Sp800_38aCounterMode) {
  const auto plain =
      hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const auto counter = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const struct {
    const char* key;
    const char* cipher;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
       "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  for (const auto& c : cases) {
    const auto key = hex(c.key);
    AesCtr ctr;
    ASSERT_TRUE(ctr.init(key.data(), static_cast<int>(key.size() * 8)));
    std::vector<uint8_t> out(plain.size());
    ctr.process(counter.data(), plain.data(), out.data(), out.size());
    EXPECT_EQ(to_hex(out), c.cipher) << key.size();

    // In place, and back again.
    ctr.process(counter.data(), out.data(), out.data(), out.size());
    EXPECT_EQ(out, plain);
  }
}

TEST_P(AesTest, RefusedKeySizes) {
  const std::vector<uint8_t> key(64, 0x42);
  for (int bits : {0, 64, 127, 129, 160, 512, -128}) {
    const uint64_t before = vetted_operations(Primitive::kAesKeys);
    Aes aes;
    EXPECT_FALSE(aes.set_key(key.data(), bits)) << bits;
    EXPECT_EQ(vetted_operations(Primitive::kAesKeys) - before,
              GetParam() == Backend::kBoringSsl ? 1u : 0u)
        << bits;
  }
}

TEST_P(AesTest, CounterContinuationWrapAndPartialBlocks) {
  std::vector<uint8_t> key(32), data(40);
  ASSERT_TRUE(random_bytes(key.data(), key.size()));
  ASSERT_TRUE(random_bytes(data.data(), data.size()));
  AesCtr ctr;
  ASSERT_TRUE(ctr.init(key.data(), 256));

  // 40 bytes at once equal 32 bytes and then 8 bytes from the counter advanced by 2.
  auto iv = hex("000102030405060708090a0bfffffffe");
  std::vector<uint8_t> whole(40), split(40);
  ctr.process(iv.data(), data.data(), whole.data(), 40);
  ctr.process(iv.data(), data.data(), split.data(), 32);
  auto next = hex("000102030405060708090a0b00000000");  // fffffffe + 2 wraps, byte 11 untouched
  ctr.process(next.data(), data.data() + 32, split.data() + 32, 8);
  EXPECT_EQ(whole, split);

  // The keystream block after FF FF FF FF is the encryption of bytes 0..11 with zeros.
  auto top = hex("000102030405060708090a0bffffffff");
  std::vector<uint8_t> zeros(32, 0), stream(32);
  ctr.process(top.data(), zeros.data(), stream.data(), 32);
  Aes aes;
  ASSERT_TRUE(aes.set_key(key.data(), 256));
  uint8_t block1[16];
  aes.encrypt_block(next.data(), block1);
  EXPECT_EQ(to_hex(stream.data() + 16, 16), to_hex(block1, 16));

  // Length 0 writes nothing.
  uint8_t untouched[4] = {1, 2, 3, 4};
  ctr.process(iv.data(), data.data(), untouched, 0);
  EXPECT_EQ(to_hex(untouched, 4), "01020304");
}

// A key keeps the back end of its set_key, and both back ends give the same stream.
TEST_P(AesTest, SwitchAfterSetKeyAndAcrossBackends) {
  std::vector<uint8_t> key(32), iv(16), data(100);
  ASSERT_TRUE(random_bytes(key.data(), 32));
  ASSERT_TRUE(random_bytes(iv.data(), 16));
  ASSERT_TRUE(random_bytes(data.data(), data.size()));
  AesCtr mine;
  ASSERT_TRUE(mine.init(key.data(), 256));
  std::vector<uint8_t> a(100), b(100), c(100);
  mine.process(iv.data(), data.data(), a.data(), 100);
  const Backend other =
      GetParam() == Backend::kBoringSsl ? Backend::kHandWritten : Backend::kBoringSsl;
  set_backend(other);
  const uint64_t before = vetted_operations(Primitive::kAesKeys);
  mine.process(iv.data(), data.data(), b.data(), 100);
  AesCtr theirs;
  ASSERT_TRUE(theirs.init(key.data(), 256));
  theirs.process(iv.data(), data.data(), c.data(), 100);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(vetted_operations(Primitive::kAesKeys) - before,
            other == Backend::kBoringSsl ? 1u : 0u);
}

// A refused key, also after an accepted one, leaves nothing to encrypt with.
TEST_P(AesTest, UseWithoutAcceptedKeyStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<uint8_t> key(32, 7);
  uint8_t block[16] = {};
  EXPECT_DEATH(
      {
        Aes aes;
        aes.encrypt_block(block, block);
      },
      "AES used without an accepted key");
  EXPECT_DEATH(
      {
        Aes aes;
        if (aes.set_key(key.data(), 256) && !aes.set_key(key.data(), 160))
          aes.encrypt_block(block, block);
      },
      "AES used without an accepted key");
}

TEST(AesImplementation, NamesTheSelection) {
  set_backend(Backend::kHandWritten);
  EXPECT_STREQ(aes_implementation(), "hand-written, lookup tables (T-tables)");
  set_backend(Backend::kBoringSsl);
  const std::string text = aes_implementation();
  EXPECT_TRUE(text == "BoringSSL, in the CPU's AES instructions" ||
              text == "BoringSSL, constant-time software (no tables)")
      << text;
}

}  // namespace
}  // namespace nq::crypto
