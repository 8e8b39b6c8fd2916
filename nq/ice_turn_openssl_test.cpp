// Two binding agents, relay-only, connecting through coturn over TURN/TLS with the
// application's TLS connector installed as the library's provider.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "native/api/ice_handle.h"
#include "nq/ice.h"
#include "nq/tls.h"
#include "tests/fixtures/openssl_tls.h"
#include "tests/fixtures/turn_servers.h"

namespace nq::ice {
namespace {

using namespace std::chrono_literals;

// Runs the whole connection twice, directly and through an HTTP proxy, with fresh agents each
// time. Each agent may use only its relay candidate, so the packets at the end travel through the
// TURN server.
TEST(BindingIceTlsTest, RelayOnlyAgentsConnectOverTurnTls) {
  auto server = nq::testing::start_coturn();
  // The provider is shared by the whole library, so it is set before any agent gathers and taken
  // out again at the end of the test.
  ASSERT_TRUE(nq::tls::set_tls_provider(
      std::make_unique<nq::testing::OpenSslConnector>(server->certificate)));
  ASSERT_TRUE(nq::tls::tls_available());
  // One server per line, with URL, user and password separated by tabs.
  const std::string line = "turns:localhost:" + std::to_string(server->tls_port) + "\t" +
                           server->user + "\t" + server->password;

  auto proxy = nq::testing::start_tinyproxy();
  for (const bool via_proxy : {false, true}) {
    SCOPED_TRACE(via_proxy ? "through an HTTP proxy" : "direct");
    auto a = Ice::create(), b = Ice::create();
    ASSERT_TRUE(a && b);
    std::vector<std::string> la, lb;
    // The tuples hold pointers, so the loop configures the real agents; a controls and b does not.
    for (auto [ice, lines, controlling] :
         {std::tuple{&*a, &la, true}, std::tuple{&*b, &lb, false}}) {
      // The settings come before gather, because the agent refuses a change of role afterwards.
      ASSERT_TRUE(ice->set_servers_ex(line));
      ASSERT_TRUE(ice->set_relay_only(true));
      ASSERT_TRUE(ice->set_controlling(controlling));
      if (via_proxy) {
        ASSERT_TRUE(ice->set_proxy(ProxyKind::HttpConnect, "127.0.0.1", proxy->port(), "", ""));
      }
      ASSERT_TRUE(
          ice->gather(3s, [lines](const Gathered& g) { lines->emplace_back(g.candidate); }));
      // Exactly one line is expected, and the exchange below relies on it when it takes lb[0] and
      // la[0].
      ASSERT_EQ(lines->size(), 1u);
      EXPECT_NE(lines->front().find("typ relay"), std::string::npos);
    }
    ASSERT_TRUE(a->set_remote_credentials(b->local_ufrag(), b->local_password()));
    ASSERT_TRUE(b->set_remote_credentials(a->local_ufrag(), a->local_password()));
    ASSERT_TRUE(a->add_remote_candidate(lb[0]));
    ASSERT_TRUE(b->add_remote_candidate(la[0]));
    auto run = [](Ice& ice) {
      for (int i = 0; i < 100 && !ice.connected(); ++i) ASSERT_TRUE(ice.check(50ms));
    };
    std::thread tb([&] { run(*b); });
    run(*a);
    tb.join();
    ASSERT_TRUE(a->connected() && b->connected());
    // With a start position of 0, rfind matches only at the front, so this is a prefix test.
    EXPECT_EQ(a->selected().rfind("relay ", 0), 0u);
    // A relayed pair has a round-trip time, unlike a pair of host candidates.
    ASSERT_TRUE(a->relay_rtt().has_value());

    auto ta = make_ice_transport(a->handle()->agent);
    auto tb_ = make_ice_transport(b->handle()->agent);
    ASSERT_TRUE(ta && tb_);
    uint8_t buf[1500];
    const std::vector<uint8_t> out(1000, 0x77);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(ta->send(out.data(), out.size()));
      ASSERT_EQ(tb_->recv(buf, sizeof buf, 2000), 1000);
      // The way back uses 10 bytes instead of 1000, so the two directions cannot be mistaken for
      // each other.
      ASSERT_TRUE(tb_->send(out.data(), 10));
      ASSERT_EQ(ta->recv(buf, sizeof buf, 2000), 10);
    }
  }
  nq_set_tls_provider(nullptr);
}

}  // namespace
}  // namespace nq::ice
