#include "quindrel/lan/lan_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "quindrel/lan/code.h"
#include "tests/support/fake_clock.h"

namespace quindrel::lan {
namespace {

using namespace std::chrono_literals;
using nq::discovery::Peer;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One installation on loopback, answering on its own port.
struct Side {
  Side(uint16_t port, const nq::util::Clock& clock) : port(port) {
    auto made = nq::identity::Identity::generate();
    if (!made) throw std::runtime_error("no identity");
    fp = made->fingerprint();
    id = std::make_shared<quindrel::session::SharedIdentity>(std::move(*made));
    roads = Roads::make(clock);
    Hooks hooks;
    hooks.accept = [this](const Fingerprint& f) { return !(blocked && *blocked == f); };
    hooks.texts = [this](const Fingerprint&, std::vector<std::string> t) {
      std::lock_guard lock(mu);
      for (auto& s : t) texts.push_back(std::move(s));
    };
    hooks.linked = [this](const Fingerprint& f) {
      std::lock_guard lock(mu);
      linked.push_back(f);
    };
    hooks.listening_changed = [](bool) {};
    lan = LanLink::on_port(id, roads, hooks, port, clock);
  }
  ~Side() {
    lan->close_all();
    eventually([&] { return lan->link_count() == 0; });
  }
  Peer as_peer() const { return Peer{"127.0.0.1:" + std::to_string(port), fp, 0, 7000, port}; }
  std::vector<std::string> got() {
    std::lock_guard lock(mu);
    return texts;
  }
  size_t linked_count() {
    std::lock_guard lock(mu);
    return linked.size();
  }
  void listen() {
    lan->arm();
    ASSERT_TRUE(eventually([&] { return lan->listening(); }));
  }

  uint16_t port;
  Fingerprint fp;
  std::shared_ptr<quindrel::session::SharedIdentity> id;
  std::shared_ptr<Roads> roads;
  std::shared_ptr<LanLink> lan;
  std::optional<Fingerprint> blocked;
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<Fingerprint> linked;
};

bool text_arrives(Side& side, const std::string& text) {
  return eventually([&] {
    for (const auto& t : side.got())
      if (t == text) return true;
    return false;
  });
}

TEST(LanCode, CodeAndBackOff) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(0xab);
  const Fingerprint fp(bytes);
  const std::string code = code_of(fp);
  EXPECT_EQ(code.size(), 52u);
  EXPECT_EQ(fp.uri(), "nq://" + code);
  const uint32_t want[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (uint32_t n = 0; n < 7; ++n) EXPECT_EQ(relisten_delay_ms(n), want[n]) << n;
}

TEST(LanLink, OpenGivesUpAtOnceWithoutRecordingAnything) {
  nq::testing::FakeClock clock;
  Side a(17101, clock), b(17102, clock);
  Peer no_port = a.as_peer();
  no_port.data_port = 0;
  const struct {
    const char* what;
    std::vector<Peer> nearby;
    bool skip, blocked;
  } table[] = {
      {"not nearby", {}, false, false},
      {"no data port", {no_port}, false, false},
      {"skipped", {a.as_peer()}, true, false},
      {"refused by accept", {a.as_peer()}, false, true},
  };
  for (const auto& row : table) {
    b.lan->set_nearby(row.nearby);
    b.blocked = row.blocked ? std::optional(a.fp) : std::nullopt;
    EXPECT_EQ(b.lan->open(a.fp, row.skip), nullptr) << row.what;
  }
  // Nothing was remembered: with the listener up the same peer links at once.
  b.blocked.reset();
  b.lan->set_nearby({a.as_peer()});
  a.listen();
  EXPECT_NE(b.lan->open(a.fp, false), nullptr);
}

TEST(LanLink, LinkCarriesTextsBothWaysAndEndsWhenIdle) {
  nq::testing::FakeClock clock;
  Side a(17111, clock), b(17112, clock);
  a.listen();
  b.lan->set_nearby({a.as_peer()});
  const CallPtr call = b.lan->open(a.fp, false);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(b.lan->open(a.fp, false), call);  // the live link, not a second dial
  ASSERT_TRUE(eventually([&] { return a.lan->link_count() == 1 && a.linked_count() == 1; }));
  EXPECT_EQ(b.linked_count(), 1u);
  EXPECT_EQ(b.roads->to(a.fp.hex()).road, quindrel::roads::Road::Link);
  const auto back = a.roads->to(b.fp.hex());
  ASSERT_EQ(back.road, quindrel::roads::Road::Link);

  ASSERT_TRUE(call->send_text("from b"));
  ASSERT_TRUE(back.call->send_text("from a"));
  EXPECT_TRUE(text_arrives(a, "from b"));
  EXPECT_TRUE(text_arrives(b, "from a"));

  // Traffic keeps the link past the idle limit: a send through the road table on one side,
  // the packets it brings on the other.
  clock.advance(5s);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(call->send_text("still here"));
  b.roads->note_sent(a.fp.hex());
  EXPECT_TRUE(text_arrives(a, "still here"));
  clock.advance(5s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(b.lan->link_count(), 1u);

  clock.advance(9s);
  ASSERT_TRUE(eventually([&] { return a.lan->link_count() == 0 && b.lan->link_count() == 0; }));
  EXPECT_EQ(b.roads->to(a.fp.hex()).road, quindrel::roads::Road::Relay);
  EXPECT_EQ(a.roads->to(b.fp.hex()).road, quindrel::roads::Road::Relay);
}

TEST(LanLink, CrossingDialsKeepTheLinkOfTheSmallerCode) {
  nq::testing::FakeClock clock;
  Side a(17121, clock), b(17122, clock);
  a.listen();
  b.listen();
  a.lan->set_nearby({b.as_peer()});
  b.lan->set_nearby({a.as_peer()});
  auto from_a = std::async(std::launch::async, [&] { return a.lan->open(b.fp, false); });
  auto from_b = std::async(std::launch::async, [&] { return b.lan->open(a.fp, false); });
  from_a.get();
  from_b.get();
  ASSERT_TRUE(eventually([&] {
    auto x = a.roads->to(b.fp.hex()), y = b.roads->to(a.fp.hex());
    return a.lan->link_count() == 1 && b.lan->link_count() == 1 &&
           x.road == quindrel::roads::Road::Link && y.road == quindrel::roads::Road::Link;
  }));
  // The answered ends may be adopted a little later and replace a link once more; when it
  // settles both sides hold the two ends of one call, so a text crosses each way.
  auto crosses = [&](Side& from, Side& to, const std::string& text) {
    return eventually([&] {
      if (auto way = from.roads->to(to.fp.hex()); way.call) (void)way.call->send_text(text);
      return eventually(
          [&] {
            for (const auto& t : to.got())
              if (t == text) return true;
            return false;
          },
          1s);
    });
  };
  EXPECT_TRUE(crosses(a, b, "a over the kept link"));
  EXPECT_TRUE(crosses(b, a, "b over the kept link"));
  EXPECT_EQ(a.lan->link_count(), 1u);
  EXPECT_EQ(b.lan->link_count(), 1u);
}

TEST(LanLink, WrongFingerprintFailsAndIsRememberedForTenSeconds) {
  nq::testing::FakeClock clock;
  Side a(17131, clock), b(17132, clock), impostor(17133, clock);
  a.listen();
  impostor.listen();
  Peer wrong = a.as_peer();
  wrong.address = "127.0.0.1:17133";
  wrong.data_port = 17133;  // someone else answers for a's fingerprint
  b.lan->set_nearby({wrong});
  EXPECT_EQ(b.lan->open(a.fp, false), nullptr);
  EXPECT_EQ(impostor.lan->link_count(), 0u);

  b.lan->set_nearby({a.as_peer()});
  clock.advance(10000ms);
  EXPECT_EQ(b.lan->open(a.fp, false), nullptr);
  clock.advance(1ms);
  EXPECT_NE(b.lan->open(a.fp, false), nullptr);
}

TEST(LanLink, BlockedPeerIsRefusedAndTheListenerGoesOn) {
  nq::testing::FakeClock clock;
  Side a(17141, clock), b(17142, clock), c(17143, clock);
  a.blocked = b.fp;
  a.listen();
  b.lan->set_nearby({a.as_peer()});
  if (const CallPtr call = b.lan->open(a.fp, false)) (void)call->send_text("let me in");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.lan->link_count(), 0u);
  EXPECT_EQ(a.linked_count(), 0u);
  EXPECT_TRUE(a.got().empty());
  EXPECT_EQ(a.roads->to(b.fp.hex()).road, quindrel::roads::Road::Relay);

  c.lan->set_nearby({a.as_peer()});
  ASSERT_TRUE(eventually([&] { return a.lan->listening(); }));
  const CallPtr ok = c.lan->open(a.fp, false);
  ASSERT_NE(ok, nullptr);
  ASSERT_TRUE(ok->send_text("hello"));
  EXPECT_TRUE(text_arrives(a, "hello"));
}

TEST(LanLink, EarlyEndOfAnOutboundLinkCountsAsAFailure) {
  nq::testing::FakeClock clock;
  Side a(17151, clock), b(17152, clock);
  a.listen();
  b.lan->set_nearby({a.as_peer()});
  ASSERT_NE(b.lan->open(a.fp, false), nullptr);
  ASSERT_TRUE(eventually([&] { return a.lan->link_count() == 1; }));
  a.roads->to(b.fp.hex()).call->hangup();  // the peer hangs up at once, no text sent
  ASSERT_TRUE(eventually([&] { return b.lan->link_count() == 0; }));
  ASSERT_TRUE(eventually([&] { return a.lan->listening() && a.lan->link_count() == 0; }));
  EXPECT_EQ(b.lan->open(a.fp, false), nullptr);  // remembered
  clock.advance(10001ms);
  EXPECT_NE(b.lan->open(a.fp, false), nullptr);
}

}  // namespace
}  // namespace quindrel::lan
