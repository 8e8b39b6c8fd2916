/*
 * Tests the UTF-8 decoder at three levels: valid() for a yes or no, next() for one sequence, and
 * lossy() for repaired text. The last two depend on the length next() reports for a broken
 * sequence, because that length decides how far lossy() moves on and so how many U+FFFD appear.
 * Inputs are written as byte escapes to keep the malformed ones exact.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace utf8 = nq::util::utf8;

TEST(Utf8, ValidatesStrictlyAndByShape) {
  struct Case {
    // A std::string, so that a case can carry an embedded NUL with an explicit length.
    std::string text;
    bool strict, shape;
  };
  // Shape accepts whatever Strict accepts, so no row has strict true and shape false. The rows
  // with only shape true have well-placed lead and continuation bytes but a forbidden value; F7 BF
  // BF BF is the highest, U+1FFFFF.
  const Case cases[] = {
      {"", true, true},
      {"plain ascii", true, true},
      {"\xC3\xA9t\xC3\xA9", true, true},
      {"\xE2\x82\xAC", true, true},
      {"\xF0\x9F\x98\x80", true, true},
      {"\xF4\x8F\xBF\xBF", true, true},      // U+10FFFF
      {std::string("a\0b", 3), true, true},  // NUL is a character
      {"\xC0\x80", false, true},             // overlong NUL
      {"\xE0\x80\xAF", false, true},         // overlong
      {"\xED\xA0\x80", false, true},         // surrogate
      {"\xF4\x90\x80\x80", false, true},     // past U+10FFFF
      {"\xF7\xBF\xBF\xBF", false, true},
      {"\xF8\x88\x80\x80\x80", false, false},  // five-byte form
      {"\x80", false, false},
      {"\xC3", false, false},
      {"\xE2\x82", false, false},
      {"\xE2\x28\xA1", false, false},
      {"\xFF", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::valid(c.text), c.strict) << testing::PrintToString(c.text);
    EXPECT_EQ(utf8::valid(c.text, utf8::Rule::Shape), c.shape) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, NextGivesTheCodePointOrTheBrokenSubpart) {
  // Starts at index 1, past the x; the length counts from there, not from the start of the text.
  auto q = utf8::next("x\xF0\x9F\x98\x80", 1);
  EXPECT_TRUE(q.ok);
  EXPECT_EQ(q.code, U'\U0001F600');
  EXPECT_EQ(q.length, 4u);
  q = utf8::next("\xF0\x9F\x98!", 0);  // broken after three valid bytes
  EXPECT_FALSE(q.ok);
  EXPECT_EQ(q.code, U'\uFFFD');
  EXPECT_EQ(q.length, 3u);
  // After E0 the second byte must be at least A0, so 80 fails at once and only the lead byte is
  // the broken part.
  q = utf8::next("\xE0\x80\x80", 0);  // the second byte already rules it out
  EXPECT_EQ(q.length, 1u);
  // Shape does the arithmetic without a range check: C0 gives 0, AF gives 2F, which is the slash.
  q = utf8::next("\xC0\xAF", 0, utf8::Rule::Shape);
  EXPECT_TRUE(q.ok);
  EXPECT_EQ(q.code, U'/');
  // Shape reports length 1 for any failure; Strict would give 2 here, for the two bytes that were
  // good so far.
  q = utf8::next("\xE2\x82", 0, utf8::Rule::Shape);
  EXPECT_FALSE(q.ok);
  EXPECT_EQ(q.length, 1u);
}

TEST(Utf8, LossyReplacesBySubpartOrByByte) {
  struct Case {
    std::string in, subpart, each_byte;
  };
  const std::string r = "\xEF\xBF\xBD";
  // The two modes differ only where a sequence starts well and then breaks: F0 9F 98 is one
  // subpart but three bytes. In C0 80 and ED A0 80 the second byte is refused straight away, so
  // each byte is its own subpart and both modes agree.
  const Case cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xF0\x9F\x98z", "a" + r + "z", "a" + r + r + r + "z"},
      {"\xE2\x82", r, r + r},
      {"\xC0\x80", r + r, r + r},
      {"\xED\xA0\x80!", r + r + r + "!", r + r + r + "!"},
      {"\xFF\xE2\x82\xAC", r + "\xE2\x82\xAC", r + "\xE2\x82\xAC"},
      {"ok\x80", "ok" + r, "ok" + r},
  };
  for (const auto& c : cases) {
    // The default mode is Subpart.
    EXPECT_EQ(utf8::lossy(c.in), c.subpart) << testing::PrintToString(c.in);
    EXPECT_EQ(utf8::lossy(c.in, utf8::Replace::EachByte), c.each_byte)
        << testing::PrintToString(c.in);
  }
}
