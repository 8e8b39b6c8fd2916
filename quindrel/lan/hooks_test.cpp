#include "quindrel/lan/hooks.h"

#include <gtest/gtest.h>

#include <chrono>

#include "quindrel/lan/test_side.h"
#include "tests/support/fake_clock.h"

namespace quindrel::lan {
namespace {

using namespace std::chrono_literals;
using nq::testing::VethPair;
using quindrel::roads::Road;
using testing::eventually;
using testing::Side;

// The current call as the road table holds it.
class CurrentCall : public quindrel::roads::RoadCall {
 public:
  int state() const override { return quindrel::roads::kActive; }
  std::optional<uint64_t> send(std::string_view) override { return 1; }
  bool delivered(uint64_t) const override { return true; }
  std::optional<uint64_t> next_failed() override { return std::nullopt; }
  std::optional<std::string> next_text() override { return std::nullopt; }
  void close() override {}
};

TEST(LanHooks, OpenerDialsOnlyForAParsedKeyWithoutACurrentCall) {
  VethPair net;
  nq::testing::FakeClock clock;
  Side a(net, 0, clock), b(net, 1, clock);
  a.listen();
  b.lan->set_nearby({a.as_peer()});
  const auto opener = road_opener(b.lan, b.roads);
  for (const std::string& key : {std::string("not a key"), a.fp.hex().substr(1), a.fp.uri()})
    EXPECT_EQ(b.in([&] { return opener(key); }), nullptr) << key;
  // The current call reaches the peer: no link is dialed beside it.
  auto current = std::make_shared<CurrentCall>();
  b.roads->set_call(a.fp.hex(), current);
  EXPECT_EQ(b.in([&] { return opener(a.fp.hex()); }), nullptr);
  EXPECT_EQ(b.lan->link_count(), 0u);
  b.roads->clear_call(current);

  // Through the table: the opener's link, which then is the peer's road on both sides.
  const auto way = b.to_or_open(a.fp);
  ASSERT_EQ(way.road, Road::Link);
  EXPECT_EQ(b.roads->to(a.fp.hex()).call, way.call);
  ASSERT_TRUE(eventually([&] { return a.roads->to(b.fp.hex()).road == Road::Link; }));
  ASSERT_TRUE(way.call->send_text("over the opened link"));
  ASSERT_TRUE(a.arrives("over the opened link"));
  EXPECT_EQ(a.reads().at(0).peer, b.fp);
  EXPECT_EQ(a.linked(), std::vector<Fingerprint>{b.fp});
}

TEST(LanHooks, BlockedPeerIsRefusedAfterTheHandshakeAndTheListenerGoesOn) {
  VethPair net;
  nq::testing::FakeClock clock;
  Side a(net, 0, clock), b(net, 1, clock), c(net, 1, clock);
  ASSERT_TRUE(a.session->block(b.fp.hex()));
  a.listen();
  b.lan->set_nearby({a.as_peer()});
  c.lan->set_nearby({a.as_peer()});

  // b's handshake completes, so its side holds a live call until a hangs it up.
  if (const auto way = b.to_or_open(a.fp); way.call) (void)way.call->send_text("let me in");
  ASSERT_TRUE(eventually([&] { return b.lan->link_count() == 0; }));
  ASSERT_TRUE(eventually([&] { return a.lan->listening(); }));

  const auto ok = c.to_or_open(a.fp);
  ASSERT_EQ(ok.road, Road::Link);
  ASSERT_TRUE(ok.call->send_text("hello"));
  ASSERT_TRUE(a.arrives("hello"));
  // Nothing of b's was handed on, and only c was linked.
  for (const auto& r : a.reads()) EXPECT_EQ(r.peer, c.fp);
  EXPECT_EQ(a.linked(), std::vector<Fingerprint>{c.fp});
  EXPECT_EQ(a.roads->to(b.fp.hex()).road, Road::Relay);
}

TEST(LanFeed, ItemsInOrderDroppedOnceTheReceiverIsGoneClosedWithTheLastSender) {
  auto [tx, rx] = feed<int>();
  auto copy = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(copy.send(2));
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.receive_for(1ms), 2);
  EXPECT_EQ(rx.receive_for(1ms), std::nullopt);
  tx = {};
  EXPECT_FALSE(rx.closed());  // a copy still sends
  EXPECT_TRUE(copy.send(3));
  copy = {};
  EXPECT_FALSE(rx.closed());  // an item is still waiting
  EXPECT_EQ(rx.receive_for(10s), 3);
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rx.receive_for(10s), std::nullopt);  // closed: no wait

  auto [tx2, rx2] = feed<int>();
  rx2 = {};
  EXPECT_FALSE(tx2.send(4));
}

}  // namespace
}  // namespace quindrel::lan
