/*
 * Checks the text helpers and base64 at their edges: limits that fall inside a character,
 * malformed UTF-8, and base64 that is nearly right.
 */
#include "quindrel/chat/text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quindrel/chat/text/base64.h"

namespace quindrel::chat::text {
namespace {

const std::string kSmile = "\xF0\x9F\x98\x80";  // outside the BMP: 2 UTF-16 units

TEST(ChatText, BoundedPrefixNeverSplitsACharacter) {
  std::string s;
  for (int i = 0; i < 150; ++i) s += kSmile;
  EXPECT_EQ(utf16_len(s), 300u);
  EXPECT_EQ(take_utf16(s, 200).size(), 100 * kSmile.size());
  // The odd unit can't hold half of a surrogate pair, so 201 gives the same 100 characters as 200.
  EXPECT_EQ(take_utf16(s, 201).size(), 100 * kSmile.size());
  EXPECT_EQ(take_utf16("a" + kSmile, 2), "a");
  EXPECT_EQ(take_bytes("a\xE2\x82\xAC", 3), "a");
  EXPECT_EQ(take_bytes("a\xE2\x82\xAC", 4), "a\xE2\x82\xAC");
}

TEST(ChatText, MalformedUtf8CountsAsOneReplacementPerByte) {
  // In turn: an overlong form, a surrogate, a cut-off sequence, a lone continuation byte, and a
  // lead byte beyond U+10FFFF.
  for (const std::string bad :
       {"\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\x80", "\xF5\x80\x80\x80"}) {
    const Char c = char_at(bad, 0);
    EXPECT_EQ(c.code, 0xFFFDu);
    EXPECT_EQ(c.bytes, 1u);
  }
  EXPECT_EQ(char_at(kSmile, 0).code, 0x1F600u);
}

TEST(ChatText, FileNameFilterRemovesExactlyTheNineAndControls) {
  EXPECT_EQ(file_name_chars("a:b*c. d"), "abc. d");
  // U+007F stays, since only characters below U+0020 count as controls here.
  EXPECT_EQ(file_name_chars("\\/:*?\"<>|\x01\x1F\x7F" + kSmile), "\x7F" + kSmile);
}

TEST(ChatText, Base64IsStrictAndRoundTrips) {
  std::vector<uint8_t> b;
  // Lengths 0 to 6 cover the empty input and every remainder modulo 3.
  for (int n = 0; n < 7; ++n) {
    EXPECT_EQ(unbase64(base64(b)), b);
    b.push_back(static_cast<uint8_t>(0xF0 + n));
  }
  EXPECT_EQ(base64(std::string_view("hi")), "aGk=");
  for (const char* bad : {"aGk", "aGl=", "aGk==", "a===", "====", "aG=k", "aGk=aGk=", "aG k"})
    EXPECT_FALSE(unbase64(bad)) << bad;
  EXPECT_EQ(hex_string(std::vector<uint8_t>{0x00, 0xAB, 0x0F}), "00ab0f");
}

}  // namespace
}  // namespace quindrel::chat::text
