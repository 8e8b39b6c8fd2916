/*
 * Checks the HKDF function against published vectors and at the edges of its arguments. The vector
 * tests go through derive, which turns an output length into a returned vector, while the edge
 * tests also call hkdf_sha256 directly to control the raw pointers. A separate death test covers
 * the length that stops the process.
 */
#include "native/crypto/hkdf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/crypto/primitives_testing.h"

namespace nq::crypto {
namespace {

using testing::hex;
using testing::to_hex;

std::vector<uint8_t> derive(const std::vector<uint8_t>& salt, const std::vector<uint8_t>& ikm,
                            const std::vector<uint8_t>& info, size_t n) {
  std::vector<uint8_t> out(n);
  hkdf_sha256(salt.data(), salt.size(), ikm.data(), ikm.size(), info.data(), info.size(),
              out.data(), n);
  return out;
}

// The end is exclusive and an int, so range(0xb0, 0x100) can run up to byte 0xff, giving 80 bytes.
std::vector<uint8_t> range(int from, int to) {
  std::vector<uint8_t> v;
  for (int i = from; i < to; ++i) v.push_back(static_cast<uint8_t>(i));
  return v;
}

class HkdfTest : public testing::OnBackendTest {};
NQ_ON_BOTH_BACKENDS(HkdfTest);

TEST_P(HkdfTest, Rfc5869) {
  const auto ikm = std::vector<uint8_t>(22, 0x0b);
  EXPECT_EQ(to_hex(derive(range(0, 13), ikm, range(0xf0, 0xfa), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // 82 bytes need three blocks, the last cut to 18, so the chaining of t is exercised too.
  EXPECT_EQ(to_hex(derive(range(0x60, 0xb0), range(0, 0x50), range(0xb0, 0x100), 82)),
            "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41"
            "c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");
  // No salt and no info: this takes the zero-salt branch and skips the info update.
  EXPECT_EQ(to_hex(derive({}, ikm, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST_P(HkdfTest, Wycheproof) {
  const auto doc = testing::wycheproof("hkdf_sha256_test.json");
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      const size_t size = t["size"].get<size_t>();
      if (t["result"] != "valid") {
        EXPECT_GT(size, kHkdfMaxOutput) << t["tcId"];  // the only invalid kind: too long
        continue;
      }
      EXPECT_EQ(to_hex(derive(hex(t["salt"].get<std::string>()), hex(t["ikm"].get<std::string>()),
                              hex(t["info"].get<std::string>()), size)),
                t["okm"].get<std::string>())
          << "tcId " << t["tcId"];
      ++checked;
    }
  }
  // Guards against a vector file that parses but yields few or no cases.
  EXPECT_GT(checked, 80);
}

TEST_P(HkdfTest, SaltInfoAndLengthEdges) {
  const auto ikm = hex("00112233445566778899");
  const auto info = hex("0102");
  // The reference passes the 32 zero bytes explicitly, so the null and empty salts below are
  // compared with what they stand for.
  const auto ref = derive(std::vector<uint8_t>(32, 0), ikm, info, 68);

  uint8_t out[68];
  hkdf_sha256(nullptr, 0, ikm.data(), ikm.size(), info.data(), info.size(), out, 68);
  EXPECT_EQ(to_hex(out, 68), to_hex(ref)) << "null salt";
  // A non-null pointer with length 0 shows that the length alone selects the zero salt.
  const uint8_t junk[4] = {1, 2, 3, 4};
  hkdf_sha256(junk, 0, ikm.data(), ikm.size(), info.data(), info.size(), out, 68);
  EXPECT_EQ(to_hex(out, 68), to_hex(ref)) << "empty salt";

  // With info length 0 the pointer is never read.
  uint8_t a[32], b[32];
  hkdf_sha256(nullptr, 0, ikm.data(), ikm.size(), nullptr, 0, a, 32);
  hkdf_sha256(nullptr, 0, ikm.data(), ikm.size(), junk, 0, b, 32);
  EXPECT_EQ(to_hex(a, 32), to_hex(b, 32));

  // Shorter outputs are prefixes; 68 bytes end in 4 bytes of the third block.
  EXPECT_EQ(to_hex(derive({}, ikm, info, 32)), to_hex(ref).substr(0, 64));
  EXPECT_EQ(to_hex(derive({}, ikm, info, 4)), to_hex(ref).substr(0, 8));
  const auto longer = derive({}, ikm, info, 96);
  // 68 bytes are 136 hex digits.
  EXPECT_EQ(to_hex(longer).substr(0, 136), to_hex(ref));

  uint8_t untouched[4] = {0xee, 0xee, 0xee, 0xee};
  // A zero length never enters the expand loop, so out keeps its bytes.
  hkdf_sha256(nullptr, 0, ikm.data(), ikm.size(), info.data(), info.size(), untouched, 0);
  EXPECT_EQ(to_hex(untouched, 4), "eeeeeeee");

  // The full RFC 5869 range works; beyond it the process stops rather than repeat blocks.
  EXPECT_EQ(derive({}, ikm, info, kHkdfMaxOutput).size(), kHkdfMaxOutput);
}

TEST(HkdfDeathTest, RefusesMoreThanTheRfcLimit) {
  // One byte past the limit, 8161. The length check runs before anything is read, so the null
  // inputs play no part.
  std::vector<uint8_t> out(kHkdfMaxOutput + 1);
  EXPECT_DEATH(hkdf_sha256(nullptr, 0, nullptr, 0, nullptr, 0, out.data(), out.size()),
               "more than 8160 bytes");
}

}  // namespace
}  // namespace nq::crypto
