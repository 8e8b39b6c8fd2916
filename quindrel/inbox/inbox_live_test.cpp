#include <gtest/gtest.h>

#include "quindrel/inbox/inbox.h"
#include "quindrel/inbox/inbox_test_support.h"

namespace quindrel::inbox {
namespace {

using namespace std::chrono_literals;

// Real time, one server, two identities: a sealed signal posted by one reaches the other's
// inbox once, though the server serves it again on every wait.
TEST(InboxLive, ASealedSignalArrivesOnce) {
  runtime::Runtime rt;
  const auto& clock = nq::util::steady_clock();
  testing::Servers servers(clock, std::shared_ptr<const nq::util::Clock>(&clock, [](auto*) {}),
                           300ms);
  servers[0].reserve_ids(true);
  auto me = testing::new_identity(), peer = testing::new_identity();
  // The other two servers of the list are down.
  for (size_t i = 1; i < 3; ++i) servers[i].close();
  auto [inbox, items] =
      Inbox::start(rt, me, servers.endpoints, servers.clients, nullptr, kDesktopTimings);
  ASSERT_TRUE(
      testing::eventually([&] { return servers[0].registered(me->identity.fingerprint().uri()); }));
  servers.post(0, me->identity, peer->identity,
               testing::sealed_signal(peer->identity, me->identity));
  auto item = items.receive_for(10s);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->message.from, peer->identity.fingerprint().uri());
  EXPECT_EQ(item->message.key, peer->identity.public_key());
  EXPECT_EQ(item->server, servers[0].url());
  EXPECT_FALSE(item->id.empty());
  ASSERT_TRUE(testing::eventually([&] { return inbox->counts().duplicate >= 2; }));
  EXPECT_FALSE(items.try_receive());
  inbox.reset();
  EXPECT_TRUE(items.closed());
}

}  // namespace
}  // namespace quindrel::inbox
