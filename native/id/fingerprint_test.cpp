/*
 * Pins down the text forms of a 32-byte fingerprint, the parser that reads them back and the flat
 * C functions over both. Expected strings are written out, so a change of alphabet, grouping or
 * word order shows. Tests of refused input start from an output filled with 0xAA, which tells a
 * value the parser wrote from one it left alone; the flat tests fill text buffers with 'x' for the
 * same reason.
 */
#include "native/id/fingerprint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "native/api/nq.h"

namespace {

using nq::id::Fingerprint;

Fingerprint filled(uint8_t v) {
  Fingerprint f;
  f.bytes.fill(v);
  return f;
}

Fingerprint counting() {
  Fingerprint f;
  for (int i = 0; i < 32; ++i) f.bytes[i] = static_cast<uint8_t>(i);
  return f;
}

// Five bits a character, high bit first: bytes 00 01 02 begin 00000 00000 00000 10000, which reads
// 000G. 256 bits need 52 characters.
constexpr const char* kCountingCode = "000G40R40M30E209185GR38E1W8124GK2GAHC5RR34D1P70X3RFG";

TEST(FingerprintText, KnownForms) {
  Fingerprint zero = filled(0);
  EXPECT_EQ(zero.to_uri(), "nq://" + std::string(52, '0'));
  EXPECT_EQ(zero.to_display(), "0000-0000-0000-0000");
  EXPECT_EQ(zero.to_words(), "anchor anchor anchor anchor");
  EXPECT_EQ(zero.to_hex(), std::string(64, '0'));

  Fingerprint ones = filled(0xFF);
  // The last character carries the one bit left after 51 * 5 = 255, then four zero bits: 10000 is
  // G, not Z.
  EXPECT_EQ(ones.to_uri(), "nq://" + std::string(51, 'Z') + "G");
  EXPECT_EQ(ones.to_display(), "ZZZZ-ZZZZ-ZZZZ-ZZZZ");
  EXPECT_EQ(ones.to_words(), "parcel parcel parcel parcel");

  Fingerprint c = counting();
  EXPECT_EQ(c.to_code(), kCountingCode);
  EXPECT_EQ(c.to_uri(), std::string("nq://") + kCountingCode);
  EXPECT_EQ(c.to_uri().size(), 57u);
  EXPECT_EQ(c.to_display(), "000G-40R4-0M30-E209");
  EXPECT_EQ(c.to_hex(), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(c.to_words(), "anchor apple arrow artist");
  EXPECT_EQ(c.to_grouped_code(),
            "000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RFG");
}

TEST(FingerprintText, WordTableShapeAndAnchors) {
  // A set drops duplicates, so 256 distinct entries mean that no two byte values share a word.
  std::set<std::string_view> seen(nq::id::kWords.begin(), nq::id::kWords.end());
  EXPECT_EQ(seen.size(), 256u);
  for (auto w : nq::id::kWords) {
    EXPECT_GE(w.size(), 4u);
    EXPECT_LE(w.size(), 8u);
    for (char ch : w) EXPECT_TRUE(ch >= 'a' && ch <= 'z') << w;
  }
  // The table is not alphabetical: spot-check the out-of-place entries and each row start.
  const std::pair<int, std::string_view> anchors[] = {
      {0, "anchor"},    {16, "blanket"}, {32, "candle"}, {48, "cobra"},    {64, "crystal"},
      {80, "domain"},   {90, "velvet"},  {91, "walrus"}, {92, "yellow"},   {96, "engine"},
      {112, "finger"},  {128, "gentle"}, {144, "heron"}, {160, "jasmine"}, {176, "ladder"},
      {192, "lumber"},  {196, "walnut"}, {198, "zebra"}, {201, "tiger"},   {202, "violin"},
      {208, "mercury"}, {224, "nectar"}, {240, "opera"}, {255, "parcel"}};
  for (auto& [i, w] : anchors) EXPECT_EQ(nq::id::kWords[i], w) << i;
}

TEST(FingerprintText, WordsFromBytesTakesAtMostFour) {
  const uint8_t b[10] = {255, 90, 196, 0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(nq::id::words_from_bytes(b, 0), "");
  EXPECT_EQ(nq::id::words_from_bytes(b, 2), "parcel velvet");
  EXPECT_EQ(nq::id::words_from_bytes(b, 10), "parcel velvet walnut anchor");
}

TEST(FingerprintParse, AcceptedForms) {
  std::string code = kCountingCode;
  std::string lower = code;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string last_h = code;
  // H is 10001 where G is 10000: they differ only in the padding bits, which the parser drops, so
  // both name the same fingerprint.
  last_h.back() = 'H';
  std::string confusables = code;  // '0' may be written 'O', '1' as 'I' or 'l'
  confusables[0] = 'O';
  confusables[1] = 'o';
  std::string spaced = " ";
  // Separators are skipped inside the code, before its first character and after its last.
  spaced.append(code, 0, 10).append("_ ").append(code, 10).append("-");

  const std::string accepted[] = {"nq://" + code,
                                  code,
                                  lower,
                                  "nq://" + lower,
                                  counting().to_grouped_code(),
                                  "nq://" + counting().to_grouped_code(),
                                  last_h,
                                  confusables,
                                  spaced};
  for (const auto& text : accepted) {
    Fingerprint out = filled(0xAA);
    ASSERT_TRUE(Fingerprint::from_uri(text, out)) << text;
    EXPECT_TRUE(out == counting()) << text;
  }

  // 'I' and 'L' read as 1 in any case.
  Fingerprint one;
  std::string ones_code(52, '0');
  // Character 1 holds bits 5 to 9, so a value of 1 sets bit 9 counted from the top, and byte 1
  // becomes 0x40.
  ones_code[1] = 'I';
  ASSERT_TRUE(Fingerprint::from_uri(ones_code, one));
  ones_code[1] = 'l';
  Fingerprint one_l;
  ASSERT_TRUE(Fingerprint::from_uri(ones_code, one_l));
  EXPECT_EQ(one.bytes[0], 0x00);
  EXPECT_EQ(one.bytes[1], 0x40);
  EXPECT_TRUE(one == one_l);
}

TEST(FingerprintParse, RefusedFormsLeaveOutputAlone) {
  std::string code = kCountingCode;
  std::string with_u = code;
  with_u[5] = 'U';
  std::string with_lu = code;
  with_lu[5] = 'u';
  // Together these show the rules: the scheme must be in lower case at the very start, the code
  // has exactly 52 characters, U is outside the alphabet in either case, and a tab is no
  // separator.
  const std::string refused[] = {"NQ://" + code,
                                 " nq://" + code,
                                 "Nq://" + code,
                                 "x nq://" + code,
                                 code.substr(0, 51),
                                 code + "0",
                                 with_u,
                                 with_lu,
                                 "nq:/" + code,
                                 code.substr(0, 51) + "\t" + "G",
                                 code.substr(0, 51) + "*",
                                 "",
                                 "nq://"};
  for (const auto& text : refused) {
    Fingerprint out = filled(0xAA);
    EXPECT_FALSE(Fingerprint::from_uri(text, out)) << text;
    EXPECT_TRUE(out == filled(0xAA)) << text;
  }
}

TEST(FingerprintParse, RoundTripsEveryByteValue) {
  Fingerprint f;
  for (int start = 0; start < 256; start += 32) {
    // 7 is odd, so 7 * i takes all 32 remainders modulo 32, and the eight starts move each through
    // 8 values: every byte value occurs once. The cast wraps, as in 224 + 217 = 441, stored as
    // 185.
    for (int i = 0; i < 32; ++i) f.bytes[i] = static_cast<uint8_t>(start + i * 7);
    Fingerprint back;
    ASSERT_TRUE(Fingerprint::from_uri(f.to_uri(), back));
    EXPECT_TRUE(back == f);
  }
}

TEST(FingerprintEquality, AnyByteDiffers) {
  Fingerprint a = counting();
  for (int i = 0; i < 32; ++i) {
    Fingerprint b = a;
    // One bit in one byte at a time: a comparison that stopped early or skipped a byte would call
    // some pair equal.
    b.bytes[i] ^= 0x80;
    EXPECT_FALSE(a == b) << i;
  }
  EXPECT_TRUE(a == counting());
}

TEST(FingerprintFlat, CopyOutAndNulls) {
  Fingerprint c = counting();
  const uint8_t* fp = c.bytes.data();
  char buf[64];

  // The result is the full length without the terminator, whatever the capacity, so a call with no
  // buffer measures the text; holding all of it takes 57 + 1 bytes.
  EXPECT_EQ(nq_fingerprint_uri(fp, nullptr, 0), 57);
  std::memset(buf, 'x', sizeof buf);
  // Capacity 1 has room for the terminator alone, and the 'x' after it shows that nothing is
  // written past the capacity.
  EXPECT_EQ(nq_fingerprint_uri(fp, buf, 1), 57);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'x');
  EXPECT_EQ(nq_fingerprint_uri(fp, buf, 57), 57);  // cap = L drops the last byte
  EXPECT_EQ(std::string(buf), c.to_uri().substr(0, 56));
  EXPECT_EQ(nq_fingerprint_uri(fp, buf, 58), 57);
  EXPECT_EQ(std::string(buf), c.to_uri());

  // 16 characters and 3 hyphens make 19; below, words of 6, 5, 5 and 6 letters with 3 spaces make
  // 25.
  EXPECT_EQ(nq_fingerprint_display(fp, buf, sizeof buf), 19);
  EXPECT_STREQ(buf, "000G-40R4-0M30-E209");
  EXPECT_EQ(nq_fingerprint_words(fp, buf, sizeof buf), 25);
  EXPECT_STREQ(buf, "anchor apple arrow artist");

  EXPECT_EQ(nq_fingerprint_uri(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(nq_fingerprint_display(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(nq_fingerprint_words(nullptr, buf, sizeof buf), -1);
}

TEST(FingerprintFlat, ParseAndWords) {
  uint8_t out[32];
  std::memset(out, 0xAA, sizeof out);
  EXPECT_EQ(nq_fingerprint_parse(kCountingCode, nullptr), -1);
  EXPECT_EQ(nq_fingerprint_parse(nullptr, out), -1);
  EXPECT_EQ(nq_fingerprint_parse("NQ://000G", out), -1);
  for (uint8_t b : out) EXPECT_EQ(b, 0xAA);
  EXPECT_EQ(nq_fingerprint_parse(kCountingCode, out), 0);
  EXPECT_EQ(std::memcmp(out, counting().bytes.data(), 32), 0);

  const uint8_t bytes[3] = {1, 2, 3};
  char buf[32];
  std::memset(buf, 'x', sizeof buf);
  // A negative count fails without touching the buffer, while a count of 0 succeeds below and
  // writes an empty string.
  EXPECT_EQ(nq_words_from_bytes(bytes, -1, buf, sizeof buf), -1);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(nq_words_from_bytes(nullptr, 0, buf, sizeof buf), -1);
  EXPECT_EQ(nq_words_from_bytes(bytes, 0, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(nq_words_from_bytes(bytes, 3, buf, sizeof buf), 18);
  EXPECT_STREQ(buf, "apple arrow artist");
}

}  // namespace
