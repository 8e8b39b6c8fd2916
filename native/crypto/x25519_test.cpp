/*
 * Checks X25519 against published vectors and against rules its callers rely on: ignored bits,
 * failure on small-order peers, clamped secrets and the operation count. The tests take the back
 * end as a parameter, and two helpers return results as hex so that a mismatch prints readable
 * text. The last test switches back end midway and compares both sides' results.
 */
#include "native/crypto/x25519.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "native/crypto/primitives_testing.h"

namespace nq::crypto {
namespace {

using testing::hex;
using testing::to_hex;

// k and u must hold 32 bytes, since raw pointers are passed on. The bytes are returned even when
// the call reports failure.
std::string shared(const std::vector<uint8_t>& k, const std::vector<uint8_t>& u,
                   bool* ok = nullptr) {
  uint8_t out[32];
  bool r = x25519_shared(k.data(), u.data(), out);
  if (ok) *ok = r;
  return to_hex(out, 32);
}

std::string pub(const std::vector<uint8_t>& k) {
  uint8_t out[32];
  x25519_public_from_secret(k.data(), out);
  return to_hex(out, 32);
}

class X25519Test : public testing::OnBackendTest {};
NQ_ON_BOTH_BACKENDS(X25519Test);

// The scalars are given unclamped: the first one starts with 0xa5 and ends with 0xc4, which
// clamping turns into 0xa0 and 0x44.
TEST_P(X25519Test, Rfc7748FunctionVectors) {
  EXPECT_EQ(shared(hex("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec"),
                   hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // The u-coordinate has bit 255 set: it is ignored.
  EXPECT_EQ(shared(hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                   hex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493")),
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
}

TEST_P(X25519Test, Rfc7748Iterated) {
  std::vector<uint8_t> k = hex("0900000000000000000000000000000000000000000000000000000000000000");
  std::vector<uint8_t> u = k;
  for (int i = 1; i <= 1000; ++i) {
    uint8_t out[32];
    x25519_shared(k.data(), u.data(), out);
    // The old scalar becomes the next u-coordinate, so it must be saved before k takes the output.
    // An error in one round feeds into the rounds after it and shows in the final value.
    u = k;
    k.assign(out, out + 32);
    if (i == 1) {
      EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST_P(X25519Test, Rfc7748KeyAgreement) {
  const auto a = hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const auto b = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const char* a_pub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  const char* b_pub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
  const char* k = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(pub(a), a_pub);
  EXPECT_EQ(pub(b), b_pub);
  bool ok = false;
  EXPECT_EQ(shared(a, hex(b_pub), &ok), k);
  EXPECT_TRUE(ok);
  EXPECT_EQ(shared(b, hex(a_pub), &ok), k);
  EXPECT_TRUE(ok);
}

TEST_P(X25519Test, Wycheproof) {
  const auto doc = testing::wycheproof("x25519_test.json");
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      bool zero = false;
      // Cases with this flag must report failure, yet their output bytes are still compared with
      // the file's value.
      for (const auto& flag : t["flags"]) zero = zero || flag.get<std::string>() == "ZeroSharedSecret";
      bool ok = false;
      EXPECT_EQ(
          shared(hex(t["private"].get<std::string>()), hex(t["public"].get<std::string>()), &ok),
          t["shared"].get<std::string>())
          << "tcId " << t["tcId"];
      EXPECT_EQ(ok, !zero) << "tcId " << t["tcId"];
      ++checked;
    }
  }
  // Guards against a file that parses but yields few or no cases, which would otherwise pass.
  EXPECT_GT(checked, 500);
}

TEST_P(X25519Test, ClampingAndBit255) {
  auto secret = hex("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec");
  auto clamped = secret;
  clamped[0] &= 0xF8;
  clamped[31] = static_cast<uint8_t>((clamped[31] & 0x7F) | 0x40);
  auto unclamped = clamped;
  // Changes just the bits that clamping overrides: the first byte goes from 0xa0 to 0xa7, the last
  // from 0x44 to 0xc4.
  unclamped[0] |= 0x07;
  unclamped[31] |= 0x80;
  const auto peer = hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  EXPECT_EQ(pub(unclamped), pub(clamped));
  EXPECT_EQ(shared(unclamped, peer), shared(clamped, peer));

  auto high = peer;
  high[31] |= 0x80;
  EXPECT_EQ(shared(secret, high), shared(secret, peer));
}

TEST_P(X25519Test, SmallOrderPeersFail) {
  const auto secret = hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  // Little-endian, the first three are 0, 1 and p - 1; the fourth is of small order too. A clamped
  // scalar is a multiple of 8, so it sends these points to infinity, which encodes as zeros. ok
  // starts true so that a missing failure report is noticed.
  for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000",
                        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    bool ok = true;
    EXPECT_EQ(shared(secret, hex(u), &ok), std::string(64, '0')) << u;
    EXPECT_FALSE(ok) << u;
  }
}

TEST_P(X25519Test, GeneratedSecretsAreClampedAndUncounted) {
  const uint64_t before = vetted_operations(Primitive::kX25519);
  // An unclamped random secret would pass both checks about once in 32 tries, so a single round
  // would prove little.
  for (int i = 0; i < 64; ++i) {
    uint8_t s[32];
    ASSERT_TRUE(x25519_generate_secret(s));
    EXPECT_EQ(s[0] & 0x07, 0);
    EXPECT_EQ(s[31] & 0xC0, 0x40);
  }
  EXPECT_EQ(vetted_operations(Primitive::kX25519), before);
}

// Each switched call counts once on BoringSSL, never on the hand-written back end, and
// the two back ends agree on random keys.
TEST_P(X25519Test, CountsAndAgreesAcrossBackends) {
  uint8_t a[32], b[32], a_pub[32], ab[32], ba[32];
  ASSERT_TRUE(x25519_generate_secret(a));
  ASSERT_TRUE(x25519_generate_secret(b));
  const uint64_t before = vetted_operations(Primitive::kX25519);
  x25519_public_from_secret(a, a_pub);
  ASSERT_TRUE(x25519_shared(b, a_pub, ba));
  EXPECT_EQ(vetted_operations(Primitive::kX25519) - before,
            GetParam() == Backend::kBoringSsl ? 2u : 0u);

  // a_pub and ba came from the first back end. The same secrets now go through the other one, so
  // equal strings below mean that the two agree.
  set_backend(GetParam() == Backend::kBoringSsl ? Backend::kHandWritten : Backend::kBoringSsl);
  uint8_t b_pub[32], a_pub2[32];
  x25519_public_from_secret(b, b_pub);
  x25519_public_from_secret(a, a_pub2);
  ASSERT_TRUE(x25519_shared(a, b_pub, ab));
  EXPECT_EQ(to_hex(a_pub, 32), to_hex(a_pub2, 32));
  EXPECT_EQ(to_hex(ab, 32), to_hex(ba, 32));
}

}  // namespace
}  // namespace nq::crypto
