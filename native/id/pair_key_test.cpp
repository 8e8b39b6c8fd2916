/*
 * Checks that both sides reach one pair key on both back ends, that it equals a derivation spelled
 * out step by step, and that a rejected peer key leaves the output alone; also that a fingerprint
 * matches only its own key. The tests share two RSA keys generated on first use, and a fixture
 * restores the global back end after the test that switches it.
 */
#include "native/id/pair_key.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "native/crypto/backend.h"
#include "native/crypto/hkdf.h"
#include "native/crypto/labels.h"
#include "native/crypto/x25519.h"
#include "native/id/identity.h"

namespace nq::id {
namespace {

using crypto::RsaPrivateKey;
using Key = std::array<uint8_t, 32>;

const RsaPrivateKey& make(int which) {
  static RsaPrivateKey keys[2];
  // A static initialiser runs once, on the first call, so the slow key generation is not repeated
  // for each test.
  static bool made = [] {
    for (auto& k : keys) EXPECT_TRUE(crypto::rsa_generate(1024, k));
    return true;
  }();
  (void)made;
  return keys[which];
}

Key dh_public(const RsaPrivateKey& k) {
  Key out{};
  dh_public_of(k, out.data());
  return out;
}

class BackendRestore : public ::testing::Test {
 protected:
  void TearDown() override { crypto::set_backend(saved_); }
  // Read while the fixture is constructed, before the test body can change the back end.
  crypto::Backend saved_ = crypto::backend();
};

TEST_F(BackendRestore, BothSidesReachTheSameKeyOnEitherBackEnd) {
  const RsaPrivateKey &a = make(0), &b = make(1);
  Key first{};
  for (auto be : {crypto::Backend::kBoringSsl, crypto::Backend::kHandWritten}) {
    crypto::set_backend(be);
    Key ab{}, ba{};
    ASSERT_TRUE(pair_key(a, dh_public(b).data(), ab.data()));
    ASSERT_TRUE(pair_key(b, dh_public(a).data(), ba.data()));
    EXPECT_EQ(ab, ba);
    // The first pass records its key, and the second pass is compared with it.
    if (be == crypto::Backend::kBoringSsl) first = ab;
    EXPECT_EQ(ab, first) << "back ends disagree";
  }
}

TEST(PairKey, DerivationOrdersKeysAndUsesTheSalt) {
  // Pairing with oneself: the own key is the info twice.
  const RsaPrivateKey& a = make(0);
  uint8_t secret[32];
  dh_secret_of(a, secret);
  Key pub = dh_public(a), shared{}, expected{}, got{};
  ASSERT_TRUE(crypto::x25519_shared(secret, pub.data(), shared.data()));
  uint8_t info[64];
  std::memcpy(info, pub.data(), 32);
  std::memcpy(info + 32, pub.data(), 32);
  const auto& salt = labels::pair::kPairSalt;
  crypto::hkdf_sha256(salt.data(), salt.size(), shared.data(), 32, info, 64, expected.data(), 32);
  ASSERT_TRUE(pair_key(a, pub.data(), got.data()));
  EXPECT_EQ(got, expected);
}

TEST(PairKey, SmallOrderPeerKeyFailsAndLeavesOutAlone) {
  Key zero{}, out{};
  // A non-zero fill makes a stray write show, even one that only clears the buffer.
  out.fill(0xAB);
  EXPECT_FALSE(pair_key(make(0), zero.data(), out.data()));
  Key untouched{};
  untouched.fill(0xAB);
  EXPECT_EQ(out, untouched);
}

TEST(KeyMatches, OnlyTheExactKeyMatches) {
  const RsaPrivateKey& a = make(0);
  const crypto::RsaPublicKey pub = a.public_key();
  Fingerprint fp = fingerprint_of(pub);
  EXPECT_TRUE(key_matches(fp, pub));
  EXPECT_FALSE(key_matches(fingerprint_of(make(1).public_key()), pub));
  Fingerprint flipped = fp;
  flipped.bytes[31] ^= 1;
  EXPECT_FALSE(key_matches(flipped, pub));
  crypto::RsaPublicKey other = pub;
  // Flips a single bit of the modulus, so the fingerprint has to depend on it.
  other.n.limbs[3] ^= 0x100;
  EXPECT_FALSE(key_matches(fp, other));
}

}  // namespace
}  // namespace nq::id
