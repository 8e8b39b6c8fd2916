#include "native/crypto/mlkem.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "native/crypto/keccak.h"
#include "native/crypto/primitives_testing.h"
#include "tests/support/hex.h"

namespace nq::crypto::mlkem {
namespace {

using Bytes = std::vector<uint8_t>;

using nq::crypto::testing::wycheproof;
using nq::testing::unhex;

// Every case runs on each vector path the processor has and on the portable one.
class Mlkem : public ::testing::TestWithParam<Simd> {
 protected:
  void SetUp() override { limit_simd_for_testing(GetParam()); }
  void TearDown() override { limit_simd_for_testing(Simd::kAvx512); }
};

TEST_P(Mlkem, WycheproofKeygenFromSeed) {
  const auto doc = wycheproof("mlkem_768_keygen_seed_test.json");
  int n = 0;
  for (const auto& g : doc["testGroups"]) {
    ASSERT_EQ(g["parameterSet"], "ML-KEM-768");
    for (const auto& t : g["tests"]) {
      const Bytes seed = unhex(t["seed"]);
      ASSERT_EQ(seed.size(), kSeedBytes);
      Bytes ek(kPublicKeyBytes), dk(kSecretKeyBytes);
      keygen_internal(seed.data(), ek.data(), dk.data());
      EXPECT_EQ(ek, unhex(t["ek"])) << "tcId " << t["tcId"];
      EXPECT_EQ(dk, unhex(t["dk"])) << "tcId " << t["tcId"];
      ++n;
    }
  }
  EXPECT_EQ(n, 100);
}

// Valid cases give the listed ciphertext and key; invalid ones (wrong lengths, coefficients
// >= q) are refused and leave the outputs untouched.
TEST_P(Mlkem, WycheproofEncaps) {
  const auto doc = wycheproof("mlkem_768_encaps_test.json");
  int valid = 0, invalid = 0;
  for (const auto& g : doc["testGroups"]) {
    for (const auto& t : g["tests"]) {
      const Bytes ek = unhex(t["ek"]), m = unhex(t["m"]);
      ASSERT_EQ(m.size(), kMessageBytes);
      Bytes c(kCiphertextBytes, 0xee), k(kSharedSecretBytes, 0xee);
      const bool ok = encaps_internal(ek.data(), ek.size(), m.data(), c.data(), k.data());
      // The key expanded once takes and refuses the same keys and gives the same results.
      const auto expanded = expand_public(ek.data(), ek.size());
      EXPECT_EQ(expanded != nullptr, ok) << "tcId " << t["tcId"];
      if (expanded) {
        Bytes c2(kCiphertextBytes), k2(kSharedSecretBytes);
        encaps_expanded(*expanded, m.data(), c2.data(), k2.data());
        EXPECT_EQ(c2, c) << "tcId " << t["tcId"];
        EXPECT_EQ(k2, k) << "tcId " << t["tcId"];
      }
      if (t["result"] == "valid") {
        ++valid;
        ASSERT_TRUE(ok) << "tcId " << t["tcId"];
        EXPECT_EQ(c, unhex(t["c"])) << "tcId " << t["tcId"];
        EXPECT_EQ(k, unhex(t["K"])) << "tcId " << t["tcId"];
      } else {
        ++invalid;
        EXPECT_FALSE(ok) << "tcId " << t["tcId"] << " " << t.value("comment", "");
        EXPECT_EQ(c, Bytes(kCiphertextBytes, 0xee));
        EXPECT_EQ(k, Bytes(kSharedSecretBytes, 0xee));
      }
    }
  }
  EXPECT_EQ(valid, 133);
  EXPECT_EQ(invalid, 132);
}

// A coefficient of exactly q is the smallest refused value; q - 1 still passes.
TEST_P(Mlkem, ModulusCheckBoundary) {
  uint8_t seed[kSeedBytes] = {7};
  Bytes ek(kPublicKeyBytes);
  keygen_internal(seed, ek.data(), nullptr);
  const uint8_t m[kMessageBytes] = {};
  uint8_t c[kCiphertextBytes], k[kSharedSecretBytes];
  // The last coefficient of the last polynomial sits in the top 12 bits of bytes 1150..1151.
  for (auto [value, accepted] : {std::pair{kQ - 1, true}, {kQ, false}, {4095, false}}) {
    Bytes bad = ek;
    bad[1150] = uint8_t((bad[1150] & 0x0f) | ((value & 0x0f) << 4));
    bad[1151] = uint8_t(value >> 4);
    EXPECT_EQ(encaps_internal(bad.data(), bad.size(), m, c, k), accepted) << value;
  }
  EXPECT_FALSE(encaps_internal(nullptr, kPublicKeyBytes, m, c, k));
}

// Decapsulation recovers the key of a good ciphertext and, for any change to it, returns
// J(z || c) instead: a change in the first byte (u), in the last byte (v), and a ciphertext
// of zeros.
TEST_P(Mlkem, DecapsAndImplicitRejection) {
  const auto doc = wycheproof("mlkem_768_keygen_seed_test.json");
  const auto& tests = doc["testGroups"][0]["tests"];
  for (int idx : {0, 1, 57}) {
    const Bytes seed = unhex(tests[idx]["seed"]);
    Bytes ek(kPublicKeyBytes);
    keygen_internal(seed.data(), ek.data(), nullptr);
    uint8_t m[kMessageBytes];
    for (size_t i = 0; i < sizeof m; ++i) m[i] = uint8_t(idx + 3 * i);
    Bytes c(kCiphertextBytes);
    uint8_t k[kSharedSecretBytes], k2[kSharedSecretBytes];
    ASSERT_TRUE(encaps_internal(ek.data(), ek.size(), m, c.data(), k));
    decaps_from_seed(seed.data(), c.data(), k2);
    EXPECT_EQ(Bytes(k, k + 32), Bytes(k2, k2 + 32)) << idx;

    // The lowest bit of the last byte moves v by far less than a message bit's margin: the
    // message decrypts the same and only the comparison of all 1088 bytes can tell.
    Bytes first = c, last = c, lowest = c, zeros(kCiphertextBytes, 0);
    first[0] ^= 1;
    last[kCiphertextBytes - 1] ^= 0x80;
    lowest[kCiphertextBytes - 1] ^= 0x01;
    for (const Bytes* bad : {&first, &last, &lowest, &zeros}) {
      Bytes j_in(seed.begin() + 32, seed.end());
      j_in.insert(j_in.end(), bad->begin(), bad->end());
      uint8_t expected[32], got[32];
      shake256(j_in.data(), j_in.size(), expected, 32);
      decaps_from_seed(seed.data(), bad->data(), got);
      EXPECT_EQ(Bytes(got, got + 32), Bytes(expected, expected + 32)) << idx;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Mlkem,
                         ::testing::Values(Simd::kAvx512, Simd::kAvx2, Simd::kPortable),
                         ::nq::crypto::testing::simd_label);

}  // namespace
}  // namespace nq::crypto::mlkem
