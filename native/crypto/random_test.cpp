/*
 * Tests the random source, the constant-time comparison, the wipe and the Base64 coder. The
 * comparison is checked twice: for its results, and for its timing behaviour by running this
 * program again under valgrind.
 */
#include "native/crypto/base64.h"
#include "native/crypto/random.h"
#include "native/crypto/secure.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <valgrind/memcheck.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "native/crypto/primitives_testing.h"
#include "tests/support/valgrind_rerun.h"

namespace nq::crypto {
namespace {

using testing::bytes;

TEST(RandomBytes, ZeroLengthLeavesBufferAlone) {
  std::array<uint8_t, 4> buf{1, 2, 3, 4};
  EXPECT_TRUE(random_bytes(buf.data(), 0));
  EXPECT_EQ(buf, (std::array<uint8_t, 4>{1, 2, 3, 4}));
}

TEST(RandomBytes, FillsLargeBuffersAndDiffers) {
  std::vector<uint8_t> a(100000), b(100000);
  ASSERT_TRUE(random_bytes(a.data(), a.size()));
  ASSERT_TRUE(random_bytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  size_t zeros = 0;
  for (uint8_t v : a) zeros += v == 0;
  EXPECT_LT(zeros, 1000u);  // ~390 expected; a partial fill would leave far more
}

TEST(SecureEquals, ComparesWholeRunAtEveryWidth) {
  // Lengths at and around 8, 16 and 32, so whole words and leftover tails are both compared.
  for (size_t len : {1u, 7u, 8u, 15u, 16u, 17u, 31u, 33u}) {
    std::vector<uint8_t> a(len, 0x5a), b(len, 0x5a);
    EXPECT_TRUE(secure_equals(a.data(), b.data(), len));
    for (size_t i = 0; i < len; ++i) {
      // One bit differs at a single position and is then restored, so each byte is shown to count
      // on its own.
      b[i] ^= 0x01;
      EXPECT_FALSE(secure_equals(a.data(), b.data(), len)) << len << " " << i;
      b[i] ^= 0x01;
    }
  }
  // With length 0 nothing is compared, so different bytes count as equal.
  EXPECT_TRUE(secure_equals("a", "b", 0));
}

// Run again under memcheck with both inputs marked undefined: a branch or an address that
// depends on their bytes is reported as a use of an undefined value.
TEST(SecureEqualsConstantTime, NoBranchOrAddressDependsOnTheInputs) {
  // True only in the rerun that the last statement of this test starts; the normal run skips to
  // that.
  if (RUNNING_ON_VALGRIND) {
    for (size_t len : {1u, 8u, 20u, 32u, 33u}) {
      for (bool differ : {false, true}) {
        std::vector<uint8_t> a(len, 0xa5), b(len, 0xa5);
        // The difference is in the last byte, where a comparison that stops early would run
        // longest.
        if (differ) b[len - 1] ^= 0x10;
        (void)VALGRIND_MAKE_MEM_UNDEFINED(a.data(), len);
        (void)VALGRIND_MAKE_MEM_UNDEFINED(b.data(), len);
        // The result is computed from undefined bytes and so is undefined itself. It is marked
        // defined before EXPECT_EQ branches on it, which would otherwise be reported as an error.
        bool same = secure_equals(a.data(), b.data(), len);
        (void)VALGRIND_MAKE_MEM_DEFINED(&same, sizeof same);
        EXPECT_EQ(same, !differ) << len;
      }
    }
    // Memcheck reports do not fail a test by themselves; the error count turns them into a
    // failure.
    EXPECT_EQ(VALGRIND_COUNT_ERRORS, 0u);
    return;
  }
  nq::testing::rerun_under_valgrind("SecureEqualsConstantTime.*",
                                    "the comparison branches on its inputs");
}

TEST(SecureZero, WipesEveryByte) {
  std::vector<uint8_t> a(37, 0xff);
  secure_zero(a.data(), a.size());
  EXPECT_EQ(a, std::vector<uint8_t>(37, 0));
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    auto in = bytes(plain);
    EXPECT_EQ(base64_encode(in.data(), in.size()), coded);
    // The stale byte must be replaced, also when the decoded text is empty.
    std::vector<uint8_t> out{9};
    ASSERT_TRUE(base64_decode(coded, out)) << coded;
    EXPECT_EQ(out, in);
  }
}

TEST(Base64, RefusesMalformedText) {
  // Missing or misplaced padding, data after padding, whitespace, the URL-safe alphabet and a byte
  // outside ASCII.
  for (const char* bad : {"Zg", "Zm8", "=Zg=", "Z=g=", "Zg=a", "Zg==Zm9v", "Zm8=Zm9v", "Zm9v ",
                          "Zm9v\r\n", "Zm9v\n", "Zm-v", "Zm_v", "Zm9\x80", "Zm 9"}) {
    std::vector<uint8_t> out;
    EXPECT_FALSE(base64_decode(bad, out)) << bad;
  }
}

TEST(Base64, LeftoverBitsAreDropped) {
  std::vector<uint8_t> out;
  // Z is 25 and h is 33, so the byte is 25 * 4 + 33 / 16 = 102, the letter f; the low four bits of
  // h are dropped.
  ASSERT_TRUE(base64_decode("Zh==", out));  // 'h' carries bits that "Zg==" leaves zero
  EXPECT_EQ(out, bytes("f"));
  EXPECT_NE(base64_encode(out.data(), out.size()), "Zh==");
  ASSERT_TRUE(base64_decode("Zm9=", out));
  EXPECT_EQ(out, bytes("fo"));
}

}  // namespace
}  // namespace nq::crypto
