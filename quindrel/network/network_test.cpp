#include "quindrel/network/network.h"

#include <gtest/gtest.h>

namespace quindrel::network {
namespace {

using namespace std::chrono_literals;

TEST(Network, SleptOnlyPastIntervalPlusThirtySeconds) {
  EXPECT_FALSE(slept(2s, 32s));
  EXPECT_TRUE(slept(2s, 32001ms));
  EXPECT_FALSE(slept(2s, 0s));
}

TEST(Network, ReachableAgainTable) {
  const IpAddress a{false, {10, 0, 0, 1}}, b{false, {10, 0, 0, 2}};
  IpAddress a6 = a;
  a6.v6 = true;  // same bytes, other family: different
  struct Case {
    std::optional<IpAddress> prev, cur;
    bool want;
  } cases[] = {{{}, {}, false}, {{}, a, true},  {a, a, false},
               {a, b, true},    {a, {}, false}, {a, a6, true}};
  for (const auto& c : cases) EXPECT_EQ(reachable_again(c.prev, c.cur), c.want);
}

// Tests run in a namespace with only loopback: there is no default route.
TEST(Network, NoDefaultRouteWithoutANetwork) { EXPECT_FALSE(default_route()); }

}  // namespace
}  // namespace quindrel::network
