/*
 * Checks the ML-KEM wrappers from the outside: round trips, refusal of malformed input, and
 * independence from the back-end switch. The helpers build fixed seeds and derive public keys from
 * them, so key generation is repeatable while encapsulation stays random. Secrets are therefore
 * compared between the two sides and not with stored values.
 */
#include "native/crypto/vetted_mlkem.h"

#include <gtest/gtest.h>

#include <vector>

#include "native/crypto/backend.h"

namespace nq::crypto::vetted {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes seed_of(uint8_t tag) {
  Bytes s(kMlkemSeedBytes);
  // Tag 1 gives 1, 4, 7 and so on; two different tags differ in every byte.
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(tag + 3 * i);
  return s;
}

Bytes public_of(const Bytes& seed) {
  Bytes pk(kMlkemPublicKeyBytes);
  EXPECT_TRUE(mlkem_public_from_seed(seed.data(), pk.data()));
  return pk;
}

TEST(VettedMlkem, SameSeedSameKeyAndRoundTrip) {
  const Bytes seed = seed_of(1);
  const Bytes pk = public_of(seed);
  EXPECT_EQ(public_of(seed), pk);
  EXPECT_NE(public_of(seed_of(2)), pk);

  Bytes ct1(kMlkemCiphertextBytes), ct2(kMlkemCiphertextBytes), ss1(32), ss2(32), out(32);
  ASSERT_TRUE(mlkem_encap(pk.data(), pk.size(), ct1.data(), ss1.data()));
  ASSERT_TRUE(mlkem_encap(pk.data(), pk.size(), ct2.data(), ss2.data()));
  EXPECT_NE(ct1, ct2) << "each encapsulation draws a fresh message";
  EXPECT_NE(ss1, ss2);
  ASSERT_TRUE(mlkem_decap(seed.data(), ct1.data(), out.data()));
  EXPECT_EQ(out, ss1);
  ASSERT_TRUE(mlkem_decap(seed.data(), ct2.data(), out.data()));
  EXPECT_EQ(out, ss2);

  // Another seed, or a damaged ciphertext, still "succeeds" with an unrelated secret.
  ASSERT_TRUE(mlkem_decap(seed_of(2).data(), ct1.data(), out.data()));
  EXPECT_NE(out, ss1);
  // Flipping one bit comes last because ct1 no longer matches ss1 afterwards.
  ct1[500] ^= 0x10;
  ASSERT_TRUE(mlkem_decap(seed.data(), ct1.data(), out.data()));
  EXPECT_NE(out, ss1);
}

TEST(VettedMlkem, EncapRefusesMalformedKeys) {
  const Bytes pk = public_of(seed_of(3));
  Bytes longer = pk;
  longer.push_back(0);
  Bytes over_q = pk;  // first coefficient set to 0xfff
  // Coefficients are packed as 12 bits, low bits first: byte 0 holds the low eight and the low
  // nibble of byte 1 the top four. The result, 0xfff = 4095, is above the largest allowed value,
  // 3328, while the length stays right.
  over_q[0] = 0xff;
  over_q[1] |= 0x0f;
  struct Case {
    const char* what;
    const uint8_t* key;
    size_t length;
  } cases[] = {
      {"null key", nullptr, kMlkemPublicKeyBytes},
      {"1183 bytes", pk.data(), kMlkemPublicKeyBytes - 1},
      {"1185 bytes", longer.data(), longer.size()},
      {"empty", pk.data(), 0},
      {"coefficient >= q", over_q.data(), over_q.size()},
  };
  for (const auto& c : cases) {
    Bytes ct(kMlkemCiphertextBytes), ss(32);
    EXPECT_FALSE(mlkem_encap(c.key, c.length, ct.data(), ss.data())) << c.what;
  }
  Bytes ct(kMlkemCiphertextBytes), ss(32);
  // The key is valid here, so the refusal can come only from the null output.
  EXPECT_FALSE(mlkem_encap(pk.data(), pk.size(), nullptr, ss.data()));
  EXPECT_FALSE(mlkem_encap(pk.data(), pk.size(), ct.data(), nullptr));
  // ct has 1088 bytes and a public key 1184, so the null seed must be refused before any output is
  // written.
  EXPECT_FALSE(mlkem_public_from_seed(nullptr, ct.data()));
  EXPECT_FALSE(mlkem_decap(nullptr, ct.data(), ss.data()));
}

// ML-KEM counts nothing, and gives the same keys whichever back end is selected.
TEST(VettedMlkem, IndependentOfBackEndSwitchAndUncounted) {
  auto counters = [] {
    std::vector<uint64_t> v;
    for (auto p : {Primitive::kAesKeys, Primitive::kHashes, Primitive::kX25519, Primitive::kRsa})
      v.push_back(vetted_operations(p));
    return v;
  };
  const Bytes seed = seed_of(4);
  const auto before = counters();
  const Bytes pk = public_of(seed);
  const Backend saved = backend();
  set_backend(Backend::kHandWritten);
  EXPECT_EQ(public_of(seed), pk);
  Bytes ct(kMlkemCiphertextBytes), ss(32), out(32);
  ASSERT_TRUE(mlkem_encap(pk.data(), pk.size(), ct.data(), ss.data()));
  // The switch falls between the two halves: a secret made under one selection has to be recovered
  // under the other.
  set_backend(Backend::kBoringSsl);
  ASSERT_TRUE(mlkem_decap(seed.data(), ct.data(), out.data()));
  EXPECT_EQ(out, ss);
  set_backend(saved);
  EXPECT_EQ(counters(), before);
}

}  // namespace
}  // namespace nq::crypto::vetted
