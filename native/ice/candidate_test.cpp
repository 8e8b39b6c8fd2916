/*
 * Checks the priority formulas against worked values, then the text form in both directions. Round
 * trips start from filled-in candidates, while a table of literal lines covers what parsing
 * accepts and refuses. The cases build their own candidates and share no state, so they can run in
 * any order.
 */
#include "native/ice/candidate.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/fixtures/ice_networks.h"

namespace nq::ice {
namespace {

using nq::testing::v4;

TEST(CandidateTest, PrioritiesOfTheAgentsPreferencesAndPairs) {
  // 126 << 24 is 2113929216, 65535 << 8 adds 16776960, and 256 - 1 adds 255.
  EXPECT_EQ(candidate_priority(CandidateType::Host, kHostPreference, 1), 2130706431u);
  EXPECT_EQ(candidate_priority(CandidateType::ServerReflexive, kReflexivePreference, 1),
            1694498559u);
  // A relay's type preference is 0, so only 65533 << 8 and 255 remain.
  EXPECT_EQ(candidate_priority(CandidateType::Relay, kRelayPreference, 1), 16776703u);
  EXPECT_EQ(candidate_priority(CandidateType::ServerReflexive, 65532, 1), 1694498047u);
  EXPECT_EQ(kCheckPriority, 1862270975u);
  // Preferences above 65535 are capped, so both calls see the same value.
  EXPECT_EQ(candidate_priority(CandidateType::Relay, 70000, 1),
            candidate_priority(CandidateType::Relay, 65535, 1));
  // Component 0 counts as component 1.
  EXPECT_EQ(candidate_priority(CandidateType::Host, 0, 0),
            candidate_priority(CandidateType::Host, 0, 1));
  // The enum has a fixed underlying type, so 7 is a valid value without a name and takes the
  // default branch.
  EXPECT_STREQ(candidate_type_name(static_cast<CandidateType>(7)), "relay");

  EXPECT_EQ(pair_priority(7, 5), 21474836495u);
  EXPECT_EQ(pair_priority(5, 7), 21474836494u);
}

TEST(CandidateTest, LineRoundTripsForV4AndV6) {
  Candidate c;
  c.type = CandidateType::Host;
  c.address = c.base = v4(192, 0, 2, 20, 50000);
  c.priority = 2130706431;
  c.foundation = "host-0";
  EXPECT_EQ(c.to_string(), "host-0 1 UDP 2130706431 192.0.2.20 50000 typ host");

  Candidate v6;
  v6.type = CandidateType::Relay;
  net::Endpoint e;
  ASSERT_TRUE(net::Endpoint::from_literal("2001:db8::5", 6000, e));
  ASSERT_TRUE(e.to_address(v6.address));
  v6.priority = 16776703;
  v6.foundation = "relay-1";
  // Transport and base are set to values the line does not carry, so the loop below can show that
  // parsing resets them to 0 and to the address.
  v6.transport = 1;
  v6.base = v4(1, 2, 3, 4, 5);
  EXPECT_EQ(v6.to_string(), "relay-1 1 UDP 16776703 2001:db8::5 6000 typ relay");

  for (const Candidate& in : {c, v6}) {
    Candidate out;
    // Fatal on failure, since the comparisons after it mean nothing on an unparsed candidate.
    ASSERT_TRUE(Candidate::parse(in.to_string(), out));
    EXPECT_EQ(out.type, in.type);
    EXPECT_EQ(out.address, in.address);
    EXPECT_EQ(out.base, in.address);
    EXPECT_EQ(out.priority, in.priority);
    EXPECT_EQ(out.component, in.component);
    EXPECT_EQ(out.foundation, in.foundation);
    EXPECT_EQ(out.transport, 0);
  }

  Candidate empty_foundation = c;
  empty_foundation.foundation.clear();
  EXPECT_EQ(empty_foundation.to_string().substr(0, 2), "0 ");
  Candidate unusable;
  EXPECT_EQ(unusable.to_string(), "");
  Candidate long_foundation = c;
  long_foundation.foundation = std::string(400, 'f');
  // The 400 characters alone exceed the limit, so the cut falls inside the foundation and only the
  // length is worth checking.
  EXPECT_EQ(long_foundation.to_string().size(), kMaxCandidateLine);
}

TEST(CandidateTest, ParseTable) {
  // Apart from the empty line, each refused row differs from the first accepted row in a single
  // token, so a failure points at the rule for that token.
  const std::pair<const char*, bool> cases[] = {
      {"1 1 UDP 5 192.0.2.1 9 typ host", true},
      {"1 1 udp 5 192.0.2.1 9 typ srflx", true},
      {"1\t1  UDP 5\t\t192.0.2.1 9 typ prflx  ", true},
      {"1 1 UDP 5 192.0.2.1 9 typ host raddr 192.0.2.2 rport 1", true},
      {"candidate:1 1 UDP 5 192.0.2.1 9 typ relay", true},
      {"1 1 UDP 5 ::ffff:192.0.2.1 9 typ host", true},
      {"1 1 TCP 5 192.0.2.1 9 typ host", false},
      {"1 1 Udp 5 192.0.2.1 9 typ host", false},
      {"1 1 UDP 5 192.0.2.1 9 TYP host", false},
      {"1 1 UDP 5 192.0.2.1 9 typ HOST", false},
      {"1 1 UDP 5 example.invalid 9 typ host", false},
      {"1 1 UDP 5 [::1] 9 typ host", false},
      {"1 1 UDP 5 192.0.2.1 0 typ host", false},
      {"1 1 UDP 5 192.0.2.1 65536 typ host", false},
      {"1 1 UDP 5 192.0.2.1 -9 typ host", false},
      {"1 0 UDP 5 192.0.2.1 9 typ host", false},
      {"1 x UDP 5 192.0.2.1 9 typ host", false},
      {"1 1 UDP 5 192.0.2.1 9 typ", false},
      {"", false},
  };
  for (const auto& [line, ok] : cases) {
    SCOPED_TRACE(line);
    Candidate c;
    // A marker that a refused line must leave in place, proving that parse does not write before
    // its last check.
    c.foundation = "untouched";
    EXPECT_EQ(Candidate::parse(line, c), ok);
    if (!ok) {
      EXPECT_EQ(c.foundation, "untouched");
    }
  }
  Candidate c;
  // Component and priority are read leniently: "3x" stops at the x and gives 3, and the oversized
  // priority saturates at 2^32 - 1. The IPv4-mapped address must compare equal to the plain IPv4
  // one.
  ASSERT_TRUE(Candidate::parse("f 3x UDP 99999999999 ::ffff:192.0.2.1 9 typ host", c));
  EXPECT_EQ(c.component, 3u);
  EXPECT_EQ(c.priority, 4294967295u);
  EXPECT_EQ(c.address, v4(192, 0, 2, 1, 9));
}

}  // namespace
}  // namespace nq::ice
