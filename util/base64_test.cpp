/*
 * Checks the codec both ways on known pairs, then that malformed text fails in both spare-bit
 * modes, and that nonzero spare bits fail only in the strict one.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace b64 = nq::util::base64;

TEST(Base64, RoundTripsTheStandardVectors) {
  // The last entry gives its length because a plain literal would end at the NUL; its sextets 62,
  // 63, 60, 0 reach "+" and "/".
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(b64::encode(bytes), text);
    const auto back = b64::decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::string(back->begin(), back->end()), bytes);
  }
}

TEST(Base64, RefusesAnythingButTheStrictForm) {
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "====", "Zg==Zg==", "Z=g=", "Zm9v\n",
                          " Zm9v", "Zm-_", "Zm9\x80", "Zm=v"}) {
    // Any relaxes only the spare bits, so length, alphabet and padding errors must fail there too.
    EXPECT_FALSE(b64::decode(bad)) << bad;
    EXPECT_FALSE(b64::decode(bad, b64::SpareBits::Any)) << bad;
  }
}

TEST(Base64, SpareBitsAreRefusedUnlessAllowed) {
  // 'h' and '9' carry bits that "Zg==" and "Zm8=" leave zero.
  for (const char* text : {"Zh==", "Zm9="}) {
    EXPECT_FALSE(b64::decode(text)) << text;
    const auto loose = b64::decode(text, b64::SpareBits::Any);
    ASSERT_TRUE(loose) << text;
    // 'h' is 33 (100001) and 'g' 32 (100000): dropping the low four bits leaves the same byte.
    EXPECT_EQ(*loose, *b64::decode(text[1] == 'h' ? "Zg==" : "Zm8="));
  }
}
