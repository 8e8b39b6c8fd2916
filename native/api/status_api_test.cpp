/*
 * Pins the results of the small helpers behind the flat interface: status texts, version, clock,
 * state clamping, text copying and exception guarding. Each test calls the functions directly and
 * shares no state with the others. Expected codes are written as plain numbers, so renumbering a
 * constant in the header fails here even though everything still compiles.
 */
#include "native/api/copy_out.h"
#include "native/api/nq.h"
#include "native/api/status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

TEST(StatusText, EveryCodeAndForeignValues) {
  const struct {
    int32_t code;
    const char* text;
  } table[] = {
      {0, "ok"},
      {-1, "invalid argument"},
      {-2, "out of memory"},
      {-3, "file could not be read or written"},
      {-4, "key generation failed or the identity is corrupt"},
      {-5, "network error"},
      {-6, "the peer could not prove its identity"},
      {-7, "timed out"},
      {-8, "not valid in this state"},
      {1, "unknown error"},
      {-9, "unknown error"},
      {INT32_MIN, "unknown error"},
  };
  for (const auto& row : table) EXPECT_STREQ(nq_status_text(row.code), row.text) << row.code;
}

TEST(Version, IsTen) { EXPECT_EQ(nq_api_version(), 10); }

TEST(Clock, NeverGoesBack) {
  int64_t last = nq_now_ms();
  for (int i = 0; i < 1000; ++i) {
    int64_t now = nq_now_ms();
    // Equal readings are allowed, since many calls can fall within one millisecond.
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(CallState, MapsAndClampsAboveFailed) {
  EXPECT_EQ(nq::api::to_c_state(0), 0);
  EXPECT_EQ(nq::api::to_c_state(3), 3);
  EXPECT_EQ(nq::api::to_c_state(5), 5);
  EXPECT_EQ(nq::api::to_c_state(6), 5);
  EXPECT_EQ(nq::api::to_c_state(UINT32_MAX), 5);
}

TEST(CopyOut, CapacityDecidesWhatIsWrittenNeverTheResult) {
  const std::string text = "abcdefgh";  // L = 8
  const struct {
    int32_t cap;
    const char* written;
  } table[] = {{1, ""}, {8, "abcdefg"}, {9, "abcdefgh"}, {100, "abcdefgh"}};
  for (const auto& row : table) {
    char buf[128];
    // The filler shows any byte written too far: with capacity 8, seven letters and the terminator
    // take buf[0] to buf[7], so buf[8] must still be 'x'.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(nq::api::copy_out(text, buf, row.cap), 8);
    EXPECT_STREQ(buf, row.written) << row.cap;
    EXPECT_EQ(buf[std::strlen(row.written) + 1], 'x') << "wrote past the terminator";
  }
}

TEST(CopyOut, NoBufferOrNoCapacityOnlyReportsLength) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(nq::api::copy_out("hello", nullptr, 10), 5);
  EXPECT_EQ(nq::api::copy_out("hello", buf, 0), 5);
  EXPECT_EQ(nq::api::copy_out("hello", buf, -3), 5);
  EXPECT_EQ(std::string(buf, 4), "xxxx");
  // An empty text still gets its terminator when there is room, while the reported length is 0.
  EXPECT_EQ(nq::api::copy_out("", buf, 4), 0);
  EXPECT_EQ(buf[0], '\0');
}

TEST(CopyOut, CutsInsideMultiByteSequence) {
  char buf[3];
  // The text is three bytes long and capacity 3 leaves room for two plus the terminator, so the
  // cut falls between C3 and A9.
  EXPECT_EQ(nq::api::copy_out("a\xC3\xA9", buf, 3), 3);  // "aé"
  EXPECT_EQ(std::string(buf), "a\xC3");
}

TEST(Guarded, AnythingThrownBecomesTheFixedCode) {
  EXPECT_EQ(nq::api::guarded(-4, [] { return 7; }), 7);
  EXPECT_EQ(nq::api::guarded(-4, []() -> int { throw std::bad_alloc(); }), -4);
  // An int is not a std::exception, so a handler for that type alone would not pass here.
  EXPECT_EQ(nq::api::guarded(-1, []() -> int { throw 42; }), -1);
}

}  // namespace
