/*
 * Checks the call rules against tables of named cases, with the limits hit exactly and missed by
 * one, and the form of new call ids.
 */
#include "quindrel/calls/rules/rules.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace quindrel::calls::rules {
namespace {

// inet_pton writes the four bytes in network order to the front of the array; the family flag
// keeps its default.
std::optional<network::IpAddress> v4(const char* text) {
  network::IpAddress a;
  ::inet_pton(AF_INET, text, a.bytes.data());
  return a;
}
std::optional<network::IpAddress> v6(const char* text) {
  network::IpAddress a;
  a.v6 = true;
  ::inet_pton(AF_INET6, text, a.bytes.data());
  return a;
}

TEST(Rules, Moved) {
  struct Case {
    const char* name;
    std::optional<network::IpAddress> last, current;
    bool in_call, moved;
  } cases[] = {
      {"same v4", v4("192.0.2.10"), v4("192.0.2.10"), true, false},
      {"other v4", v4("192.0.2.10"), v4("192.0.2.11"), true, true},
      // The v4 bytes sit in the first four of the v6 ones: the family alone differs.
      {"v4 against v6", v4("192.0.2.10"), v6("c000:20a::"), true, true},
      {"last unknown", std::nullopt, v4("192.0.2.10"), true, false},
      {"current unknown", v4("192.0.2.10"), std::nullopt, true, false},
      {"not in a call", v4("192.0.2.10"), v4("192.0.2.11"), false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(moved(c.last, c.current, c.in_call), c.moved) << c.name;
}

TEST(Rules, Resumes) {
  const std::string peer(64, 'a');
  // Large enough that now - 60'001 stays positive, at 939,999, in unsigned arithmetic.
  const uint64_t now = 1'000'000;
  // An empty key stands for the common peer, so a case spells out a key only when the key is what
  // it tests.
  auto stored = [&](std::string id, std::optional<uint64_t> ended, std::string key = "") {
    return std::optional<StoredCall>(StoredCall{key.empty() ? peer : key, std::move(id), ended});
  };
  struct Case {
    const char* name;
    std::optional<std::string> call;
    std::optional<StoredCall> stored;
    bool resumes;
  } cases[] = {
      {"ended 60,000 ms ago", "c1", stored("c1", now - 60'000), true},
      {"ended 60,001 ms ago", "c1", stored("c1", now - 60'001), false},
      {"end in the future", "c1", stored("c1", now + 1), false},
      {"end unknown", "c1", stored("c1", std::nullopt), true},
      {"keys differ in case only", "c1", stored("c1", now, std::string(64, 'A')), true},
      {"another peer", "c1", stored("c1", now, std::string(64, 'b')), false},
      {"another id", "c1", stored("c2", now), false},
      {"id differs in case", "c1", stored("C1", now), false},
      {"no id", std::nullopt, stored("c1", now), false},
      {"empty ids", "", stored("", now), false},
      {"nothing stored", "c1", std::nullopt, false},
  };
  // The case name is printed on failure, since the loop gives no other hint which row failed.
  for (const auto& c : cases) EXPECT_EQ(resumes(peer, c.call, c.stored, now), c.resumes) << c.name;
}

TEST(Rules, NewCallIdsAreSixteenLowerHexDigitsAndDiffer) {
  const auto a = new_call_id(), b = new_call_id();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  // Two draws of 8 random bytes are equal by chance once in 2^64, so a failure here points to the
  // random source.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quindrel::calls::rules
