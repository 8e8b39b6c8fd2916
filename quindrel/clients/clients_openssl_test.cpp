// The client cache against the test server: one client per URL, nothing remembered when a
// client cannot be built.
#include <gtest/gtest.h>

#include "quindrel/clients/clients.h"
#include "tests/fixtures/rendezvous_server.h"

namespace quindrel::clients {
namespace {

using rendezvous::ProxySettings;

TEST(Clients, OneClientPerUrl) {
  nq::testing::RendezvousServer server;
  auto* pinned_ = &server;
  auto clients = Clients::make(std::nullopt);
  fleet::Endpoint e(pinned_->url());
  e.pin = pinned_->pin();
  auto a = clients->get(e);
  fleet::Endpoint changed = e;
  changed.pin = std::string(64, 'b');  // a later pin change takes effect with a new cache
  auto b = clients->get(changed);
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(b->ice_servers());
  EXPECT_NE(clients->get(fleet::Endpoint("https://other.test")), a);

  ProxySettings broken;  // no host: no client can be built, and none is remembered
  broken.port = 1080;
  auto none = Clients::make(broken);
  EXPECT_EQ(none->get(e), nullptr);
  EXPECT_EQ(none->get(e), nullptr);
}

}  // namespace
}  // namespace quindrel::clients
