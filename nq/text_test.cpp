/*
 * Pins down the copy-out reading protocol, UTF-8 repair, list building and the error values. The
 * readers run against a scripted source that records the capacity of each call, so the tests check
 * how often and with how much room a reader asks, not just what it returns. The source delivers
 * its text through the library's own copy_out, which makes the returned lengths and the cuts the
 * real ones.
 */
#include "nq/error.h"
#include "nq/nq.h"
#include "nq/text.h"

#include "native/api/copy_out.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using nq::error::Error;

// A copy-out function over a text that may change between calls; records each capacity.
struct FakeSource {
  std::vector<std::string> texts;  // text served by the n-th call (last one repeats)
  // Counted from 0, so the default of -1 matches no call.
  int fail_on_call = -1;
  // Its size doubles as the number of the next call.
  std::vector<int32_t> caps;

  // The callback keeps a pointer to this object, so the source must stay alive and in place while
  // the callback is in use.
  nq::text::Fill fill() {
    return [this](char* buf, int32_t cap) -> int32_t {
      int n = static_cast<int>(caps.size());
      // Recorded before the failure check, so failed calls count too.
      caps.push_back(cap);
      if (n == fail_on_call) return -1;
      // The clamp repeats the last text: with two texts, a third call would still read index 1. At
      // least one text is needed, or size() - 1 would wrap.
      const std::string& t = texts[std::min<size_t>(n, texts.size() - 1)];
      return nq::api::copy_out(t, buf, cap);
    };
  }
};

TEST(ReadCString, OneCallBelow256RetryAtLengthPlusOneFrom256) {
  // 255 characters plus the NUL just fill the first buffer; 256 is the shortest length that needs
  // the retry, with capacity 257.
  for (size_t len : {0u, 1u, 255u, 256u, 257u, 5000u}) {
    FakeSource src{{std::string(len, 'q')}};
    auto got = nq::text::read_c_string(src.fill());
    ASSERT_TRUE(got) << len;
    EXPECT_EQ(*got, std::string(len, 'q'));
    if (len < 256) {
      EXPECT_EQ(src.caps, std::vector<int32_t>{256}) << len;
    } else {
      EXPECT_EQ(src.caps, (std::vector<int32_t>{256, static_cast<int32_t>(len + 1)})) << len;
    }
  }
}

// A returned length equal to the capacity already means "did not fit", as the NUL needs a byte:
// 5999 fits in 6000, but 6000 leads to a second call with 6001.
TEST(ReadCString, AGivenFirstBufferThatHoldsTheTextIsTheOnlyCall) {
  const struct {
    size_t len;
    int32_t first;
    std::vector<int32_t> caps;
  } table[] = {
      {5000, 6000, {6000}},
      {5999, 6000, {6000}},
      {6000, 6000, {6000, 6001}},
      {300, 100, {100, 301}},
  };
  for (const auto& row : table) {
    FakeSource src{{std::string(row.len, 'q')}};
    auto got = nq::text::read_c_string(src.fill(), row.first);
    ASSERT_TRUE(got) << row.len;
    EXPECT_EQ(*got, std::string(row.len, 'q'));
    EXPECT_EQ(src.caps, row.caps) << row.len;
  }
}

TEST(ReadCString, FailureOnEitherCallIsAbsent) {
  FakeSource first{{"short"}, 0};
  EXPECT_FALSE(nq::text::read_c_string(first.fill()));
  // 300 characters force the retry, and that call fails. The cut text of the first call must not
  // be returned in its place.
  FakeSource second{{std::string(300, 'a')}, 1};
  EXPECT_FALSE(nq::text::read_c_string(second.fill()));
  EXPECT_EQ(second.caps.size(), 2u);
}

TEST(ReadCString, TextChangingBetweenCallsKeepsTheShorterLength) {
  // The first call reports 300, so the retry has room for 301 bytes. copy_out then reports 400 but
  // can place only 300 characters, and the smaller number is the length kept.
  FakeSource grew{{std::string(300, 'a'), std::string(400, 'b')}};
  auto g = nq::text::read_c_string(grew.fill());
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, std::string(300, 'b'));  // cut to the first length, exactly one retry
  EXPECT_EQ(grew.caps.size(), 2u);

  // Here the retry reports 260, less than the 300 expected; keeping 300 would leave zero bytes at
  // the end.
  FakeSource shrank{{std::string(300, 'a'), std::string(260, 'c')}};
  auto s = nq::text::read_c_string(shrank.fill());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, std::string(260, 'c'));
}

TEST(Utf8Lossy, InvalidSequencesBecomeReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  // Literals such as "\xFF" "b" are split because a hex escape swallows every hex digit after it.
  // A byte that cannot begin or continue a sequence is replaced on its own, so C0 AF gives two
  // replacements, while the valid start E2 82 gives one.
  const struct {
    std::string in, out;
  } table[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC0\xAF", R + R},                // overlong
      {"\xED\xA0\x80", R + R + R},        // surrogate
      {"\xE2\x82", R},                    // truncated sequence is one maximal subpart
      {"\xE2\x82" "A", R + "A"},
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF0\x9F\x98", R},
  };
  for (const auto& row : table) {
    EXPECT_EQ(nq::text::from_utf8_lossy(row.in), row.out);
    // A text counts as valid exactly when the repair leaves it unchanged.
    EXPECT_EQ(nq::text::is_valid_utf8(row.in), row.in == row.out);
  }
  FakeSource src{{"ok\xFF"}};
  EXPECT_EQ(nq::text::read_c_string(src.fill()), "ok" + R);
}

TEST(CText, EmbeddedNulIsInvalidArgument) {
  EXPECT_EQ(nq::text::c_text("fine").value(), "fine");
  auto bad = nq::text::c_text(std::string("a\0b", 3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), Error(-1));
}

TEST(BuildList, SkipsItemsThatFailAndKeepsOrder) {
  auto list = nq::text::build_list<int>([] { return 5; },
                                        [](int32_t i) -> std::optional<int> {
                                          // The gap closes: items 0, 1, 3 and 4 move together, so
                                          // a position in the list is not the item's index.
                                          if (i == 2) return std::nullopt;
                                          return i * 10;
                                        });
  EXPECT_EQ(list, (std::vector<int>{0, 10, 30, 40}));
  // A negative count, as from a failed call, runs no iteration and gives an empty list instead of
  // an error.
  EXPECT_TRUE(nq::text::build_list<int>([] { return -1; }, [](int32_t) { return std::optional<int>(1); }).empty());
}

TEST(ErrorValue, DisplayDebugAndEquality) {
  EXPECT_EQ(Error(-3).display(), "file could not be read or written");
  EXPECT_EQ(Error(-8).display(), "not valid in this state");
  // A number without a text of its own still displays something.
  EXPECT_EQ(Error(1).display(), "unknown error");
  EXPECT_EQ(Error(-1).debug(), "Error(-1)");
  EXPECT_EQ(Error(-5).debug(), "Error(-5)");
  EXPECT_EQ(Error(-2), Error(-2));
  EXPECT_NE(Error(-2), Error(-4));
  std::ostringstream os;
  os << Error(-6);
  EXPECT_EQ(os.str(), "the peer could not prove its identity");
  // check and check_value turn negative results into errors; zero and positive values, such as 12,
  // pass as success.
  EXPECT_EQ(nq::error::check(-7).error(), Error(-7));
  EXPECT_TRUE(nq::error::check(0));
  EXPECT_EQ(nq::error::check_value(12).value(), 12);
  EXPECT_THROW(nq::error::stop("every fingerprint renders"), nq::error::InvariantBroken);
}

TEST(TopLevel, VersionAndCryptoDescription) {
  EXPECT_EQ(nq::api_version(), 10);
  EXPECT_FALSE(nq::crypto_description().empty());
}

}  // namespace
