/*
 * Covers the small helpers together: reading bytes, deadlines on a clock, wiped buffers, JSON
 * nesting depth and quoted text. The tests share no state. Time comes from a fake clock moved by
 * hand, so the deadline checks are exact and do not sleep, while the depth and quoting checks run
 * through tables of input and expected result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"
#include "util/byte_reader.h"
#include "util/clock.h"
#include "util/json_depth.h"
#include "util/quoted.h"
#include "util/secret_bytes.h"

using namespace std::chrono_literals;
using nq::util::ByteReader;
using nq::util::Deadline;

TEST(ByteReader, ReadsInOrderAndRefusesPastTheEnd) {
  // Big-endian fields of 1, 2, 4 and 3 bytes, then one last byte that brings the reader exactly to
  // its end.
  const uint8_t b[] = {1, 0, 2, 0, 0, 0, 3, 0xAA, 0xBB, 0xCC, 9};
  ByteReader r(b, sizeof b);
  uint8_t a;
  uint16_t s;
  uint32_t w, t;
  ASSERT_TRUE(r.u8(a) && r.u16be(s) && r.u32be(w) && r.u24be(t));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(s, 2);
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(t, 0xAABBCCu);
  ASSERT_TRUE(r.u8(a));
  EXPECT_EQ(a, 9);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.u8(a));
}

TEST(ByteReader, FailedReadLeavesTheCursor) {
  const uint8_t b[] = {0, 5, 1, 2};  // claims 5 bytes, holds 2
  ByteReader r(b, sizeof b), body;
  // The two-byte length reads as 5 but only two bytes follow. The position afterwards must be 0,
  // so the length prefix is given back too, not just the body.
  EXPECT_FALSE(r.u16_prefixed(body));
  EXPECT_EQ(r.position(), 0u);
  uint32_t w;
  // Reads the same four bytes again from the start, now least significant first: 00 05 01 02 gives
  // 0x02010500.
  EXPECT_TRUE(r.u32le(w));
  EXPECT_EQ(w, 0x02010500u);
  // A null pointer counts as an empty input, even with a length of 10.
  ByteReader none(nullptr, 10);
  EXPECT_EQ(none.remaining(), 0u);
}

TEST(ByteReader, SkipPastFindsTheNextByteOrStays) {
  const uint8_t b[] = {'H', ' ', '2', ' ', 'x'};
  ByteReader r(b, sizeof b);
  ASSERT_TRUE(r.skip_past(' '));
  EXPECT_EQ(r.position(), 2u);
  ASSERT_TRUE(r.skip_past(' '));  // the next one, not the one already passed
  EXPECT_EQ(r.position(), 4u);
  // No space is left after index 4, and the failed search must not move the reader, or the x below
  // would be missed.
  EXPECT_FALSE(r.skip_past(' '));
  EXPECT_EQ(r.position(), 4u);
  ASSERT_TRUE(r.skip_past('x'));
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.skip_past('x'));
  EXPECT_FALSE(ByteReader().skip_past(0));
}

TEST(Deadline, FollowsTheInjectedClock) {
  nq::testing::FakeClock clock;
  auto d = Deadline::in(100ms, clock);
  EXPECT_EQ(d.poll_ms(), 100);
  // Half a millisecond is left. poll_ms() rounds it up to 1; remaining() would cut it down to 0.
  clock.advance(99500us);
  EXPECT_EQ(d.poll_ms(), 1);  // rounds up: never wake just before
  EXPECT_FALSE(d.passed());
  // Now half a millisecond past the deadline, so both poll_ms() and remaining() must stop at 0
  // rather than go negative.
  clock.advance(1ms);
  EXPECT_TRUE(d.passed());
  EXPECT_EQ(d.poll_ms(), 0);
  EXPECT_EQ(d.remaining(), 0ms);
  // A negative time-out becomes an endless deadline, which poll(2) takes as -1.
  EXPECT_EQ(Deadline::in_ms(-1, clock).poll_ms(), -1);
}

TEST(SecretBytes, GrowingKeepsTheBytes) {
  const uint8_t k[] = {7, 8, 9};
  nq::util::SecretBytes s(k, 3);
  // Growth past the capacity copies the three bytes into a new zero-filled vector and wipes the
  // old one before replacing it.
  s.resize(100);
  ASSERT_EQ(s.size(), 100u);
  EXPECT_EQ(s[2], 9);
  nq::util::SecretBytes moved = std::move(s);
  // Reading s after the move is deliberate: the move constructor clears its source, so it is empty
  // by contract.
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(moved[0], 7);
}

// ---- Splitting on a delimiter ----

TEST(ByteReader, UntilSplitsFieldsAndLines) {
  // Two tabs in a row must give an empty field, and the newline is ordinary data when splitting on
  // tabs.
  const std::string text = "a\tbc\t\t\nlast";
  ByteReader r(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::vector<std::string> got;
  std::span<const uint8_t> s;
  while (r.until('\t', s)) got.emplace_back(s.begin(), s.end());
  // A delimiter at the very end leaves no empty field behind it.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "bc", "", "\nlast"}));
  EXPECT_TRUE(r.empty());
  // A reader over nothing has no field to give, not one empty field.
  ByteReader none;
  EXPECT_FALSE(none.until('\n', s));
}

// ---- A holder that grows without leaving copies ----

TEST(SecretBytes, AppendKeepsEveryByteAcrossGrowth) {
  nq::util::SecretBytes s;
  std::vector<uint8_t> want;
  // 350 bytes in steps of 7. Capacity is at least doubled when it runs out (7, 14, 28 and so on if
  // reserve gives just what is asked), so the contents move several times. The first and last byte
  // of a chunk vary with i, which would expose a lost or misplaced chunk.
  for (int i = 0; i < 50; ++i) {
    const uint8_t chunk[7] = {uint8_t(i), 1, 2, 3, 4, 5, uint8_t(i * 3)};
    s.append(chunk, sizeof chunk);
    want.insert(want.end(), chunk, chunk + sizeof chunk);
  }
  ASSERT_EQ(s.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), s.data()));
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    bool within;
  };
  // The limit is 3. The first case reaches it exactly and passes; the second opens a fourth level
  // and fails. Closers at depth 0 are ignored, so the four openers after them still count from 0.
  const Case cases[] = {
      {"[[{}]]", true},
      {"[[[{}]]]", false},
      {R"(["[[[[", {"a": "{{{{"}])", true},
      {R"(["\"[[[[[", 1])", true},  // an escaped quote does not end the string
      {"]]]]]][[[[", false},        // stray closers buy no extra depth
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(nq::util::json_depth_within(c.text, 3), c.within) << c.text;
}

TEST(Quoted, EscapesWhatCannotBePrintedAndReplacesWhatIsNotUtf8) {
  // Malformed input advances one byte at a time here, so F0 9F 98 gives three U+FFFD, where
  // lossy() by default gives one. The input with the NUL needs its explicit length of 12, or it
  // would end before that byte. U+0080 is escaped and U+00A0 is not, since escaping of two-byte
  // characters stops below A0.
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {std::string("q\"b\\t\tr\rn\nz\0", 12), R"("q\"b\\t\tr\rn\nz\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xc2\x80 \xc2\xa0", "\"\\u{80} \xc2\xa0\""},  // C1 control, then a printable one
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},               // the euro sign as it is
      {"a\xff", "\"a\xef\xbf\xbd\""},                       // a stray byte
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},         // an overlong form
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
      {"\xf0\x9f\x98", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(nq::util::quoted(c.in), c.out) << c.in;
}
