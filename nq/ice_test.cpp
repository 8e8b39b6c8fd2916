// The binding ICE agent: time limits, state errors, texts with NULs, and two agents in a
// private network that connect on host candidates and carry packets both ways over the
// selected "ice" transport.
#include "nq/ice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "native/api/ice_handle.h"
#include "tests/fixtures/net_namespaces.h"

namespace nq::ice {
namespace {

using namespace std::chrono_literals;

TEST(BindingIceTest, TimeLimitsBecomeWholeMillisecondsAndSaturate) {
  // 30 days are 2,592,000,000 ms, more than an int32_t holds, so the limit saturates.
  EXPECT_EQ(limit_ms(std::chrono::hours(24 * 30)), 2147483647);
  // 1999.9 ms is cut to 1999, not rounded to 2000.
  EXPECT_EQ(limit_ms(std::chrono::duration<double>(1.9999)), 1999);
  EXPECT_EQ(limit_ms(std::chrono::nanoseconds(1999999999)), 1999);
  EXPECT_EQ(limit_ms(std::chrono::milliseconds(2147483646)), 2147483646);
  EXPECT_EQ(limit_ms(std::chrono::milliseconds(2147483647)), 2147483647);
  // The largest hour count would overflow as integer milliseconds; limit_ms compares in long
  // double before it casts.
  EXPECT_EQ(limit_ms(std::chrono::hours::max()), 2147483647);
  EXPECT_EQ(limit_ms(-5ms), 0);
}

// Follows one agent through its states: before gathering a check fails with -8, and after
// gathering a second gather or a change of role does.
TEST(BindingIceTest, ErrorsBeforeAndAfterGathering) {
  auto ice = Ice::create();
  ASSERT_TRUE(ice.has_value());
  EXPECT_TRUE(ice->candidates().empty());
  EXPECT_EQ(ice->selected(), "not connected");
  EXPECT_FALSE(ice->relay_rtt().has_value());
  EXPECT_FALSE(ice->connected());
  EXPECT_EQ(ice->check(10ms).error().code(), -8);
  // The length 11 is given explicitly (5 + 1 + 5 characters), since a plain literal would end at
  // the NUL.
  const std::string with_nul("proxy\0.test", 11);
  EXPECT_EQ(ice->set_proxy(ProxyKind::Socks5, with_nul, 1080, "", "").error().code(), -1);
  // The kind is still 0, which shows that the refused call left the agent's configuration alone.
  EXPECT_EQ(static_cast<int>(ice->handle()->config.proxy.kind), 0);
  EXPECT_EQ(ice->set_servers(with_nul).error().code(), -1);
  // A candidate with a host name in place of an IP address is refused as an invalid argument.
  EXPECT_EQ(ice->add_remote_candidate("1 1 UDP 5 host.test 9 typ host").error().code(), -1);
  EXPECT_TRUE(ice->set_proxy(ProxyKind::HttpConnect, "proxy.test", 8080, "u", "p").has_value());
  EXPECT_EQ(static_cast<int>(ice->handle()->config.proxy.kind), 1);

  nq::testing::TwoNetworks nets(false);
  nq::testing::Inside in(nets.a);
  std::vector<Gathered> seen;
  ASSERT_TRUE(ice->gather(2s,
                          [&](const Gathered& g) {
                            // The candidate field is left empty on purpose, because its view would
                            // dangle after the callback; the two credentials are owned strings and
                            // can be kept.
                            seen.push_back({{}, g.ufrag, g.password});
                            EXPECT_NE(g.candidate.find("typ host"), std::string_view::npos);
                          })
                  .has_value());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ufrag, ice->local_ufrag());
  EXPECT_EQ(seen[0].password, ice->local_password());
  EXPECT_EQ(ice->candidates().size(), 1u);
  bool called = false;
  EXPECT_EQ(ice->gather(1s, [&](const Gathered&) { called = true; }).error().code(), -8);
  // The refused gather must not have reported any candidate either.
  EXPECT_FALSE(called);
  EXPECT_EQ(ice->set_controlling(true).error().code(), -8);
}

TEST(BindingIceTest, TwoAgentsConnectOnHostCandidatesAndCarryPacketsBothWays) {
  nq::testing::TwoNetworks nets(false);
  auto a = Ice::create(), b = Ice::create();
  ASSERT_TRUE(a && b);
  // One side has to control and the other not; b keeps its default role.
  ASSERT_TRUE(a->set_controlling(true));
  std::vector<std::string> lines_a, lines_b;
  {
    nq::testing::Inside in(nets.a);
    ASSERT_TRUE(a->gather(2s, [&](const Gathered& g) { lines_a.emplace_back(g.candidate); }));
    ASSERT_TRUE(b->gather(2s, [&](const Gathered& g) { lines_b.emplace_back(g.candidate); }));
  }
  // Credentials and candidates are swapped by hand here, in place of the signalling an application
  // would do.
  ASSERT_TRUE(a->set_remote_credentials(b->local_ufrag(), b->local_password()));
  ASSERT_TRUE(b->set_remote_credentials(a->local_ufrag(), a->local_password()));
  for (const auto& l : lines_b) ASSERT_TRUE(a->add_remote_candidate(l));
  for (const auto& l : lines_a) ASSERT_TRUE(b->add_remote_candidate(l));

  auto run = [](Ice& ice) {
    // Up to 100 rounds of 50 ms, about five seconds. A failing ASSERT only leaves this lambda, so
    // connected() is asserted again after the join.
    for (int i = 0; i < 100 && !ice.connected(); ++i) ASSERT_TRUE(ice.check(50ms).has_value());
    // One agent can select its pair before the other, so each runs one more round to keep
    // answering its peer.
    ice.check(100ms);
  };
  // check blocks its thread and needs the peer's answers, so the two agents run side by side.
  std::thread tb([&] { run(*b); });
  run(*a);
  tb.join();
  ASSERT_TRUE(a->connected());
  ASSERT_TRUE(b->connected());
  // Position 0 means that the text starts with the host address.
  EXPECT_EQ(a->selected().find("host 192.0.2.10:"), 0u);
  EXPECT_FALSE(a->relay_rtt().has_value());

  auto ta = make_ice_transport(a->handle()->agent);
  auto tb_ = make_ice_transport(b->handle()->agent);
  ASSERT_TRUE(ta && tb_);
  uint8_t buf[1500];
  for (int i = 0; i < 20; ++i) {
    // Lengths run from 100 to 119 and the fill byte is the round number, so a lost or repeated
    // packet shows up as a wrong size or first byte.
    const std::vector<uint8_t> out(100 + i, static_cast<uint8_t>(i));
    ASSERT_TRUE(ta->send(out.data(), out.size()));
    ASSERT_EQ(tb_->recv(buf, sizeof buf, 2000), static_cast<int>(out.size()));
    EXPECT_EQ(buf[0], static_cast<uint8_t>(i));
    ASSERT_TRUE(tb_->send(out.data(), out.size()));
    ASSERT_EQ(ta->recv(buf, sizeof buf, 2000), static_cast<int>(out.size()));
  }
}

}  // namespace
}  // namespace nq::ice
