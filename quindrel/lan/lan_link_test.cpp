#include "quindrel/lan/lan_link.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "quindrel/lan/code.h"
#include "quindrel/lan/test_side.h"
#include "tests/support/fake_clock.h"

namespace quindrel::lan {
namespace {

using namespace std::chrono_literals;
using nq::discovery::Peer;
using nq::testing::VethPair;
using quindrel::roads::Road;
using testing::eventually;
using testing::Side;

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
  VethPair net;
  nq::testing::FakeClock clock;
  Side a(net, 0, clock), b(net, 1, clock);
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
    if (row.blocked) {
      ASSERT_TRUE(b.session->block(a.fp.hex()));
    }
    EXPECT_EQ(b.open(a.fp, row.skip), nullptr) << row.what;
    if (row.blocked) {
      ASSERT_TRUE(b.session->unblock(a.fp.hex()));
    }
  }
  // Nothing was remembered: with the listener up the same peer links at once.
  b.lan->set_nearby({a.as_peer()});
  a.listen();
  EXPECT_NE(b.open(a.fp), nullptr);
}

// While another program holds the data port the listener backs off and tries again; once
// the port is free it listens. Arming again meanwhile, or once it listens, starts no
// second listener (one would keep failing on the port and take the flag down).
TEST(LanLink, TheListenerBacksOffWhileThePortIsTakenAndIsArmedOnce) {
  VethPair net;
  nq::testing::FakeClock clock;
  Side a(net, 0, clock), b(net, 1, clock);
  const int holder = a.in([] {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(kDataPort);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 ? fd : -1;
  });
  ASSERT_GE(holder, 0);
  a.in([&] {
    a.lan->arm();
    a.lan->arm();
  });
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(a.lan->listening());
  ::close(holder);
  ASSERT_TRUE(eventually([&] { return a.lan->listening(); }));
  a.in([&] { a.lan->arm(); });
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(a.lan->listening()) << i;
    std::this_thread::sleep_for(50ms);
  }
  b.lan->set_nearby({a.as_peer()});
  EXPECT_NE(b.open(a.fp), nullptr);
}

// A dial that runs makes a second open give up at once, not dial twice.
TEST(LanLink, ASecondOpenIsRefusedWhileADialRuns) {
  VethPair net;
  nq::testing::FakeClock clock;
  Side a(net, 0, clock), b(net, 1, clock);
  b.lan->set_nearby({a.as_peer()});  // a does not listen: the dial waits for its deadline
  auto first = std::async(std::launch::async, [&] { return b.open(a.fp); });
  ASSERT_TRUE(eventually([&] { return b.lan->dialing(a.fp); }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(b.open(a.fp), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(b.lan->dialing(a.fp));
  clock.advance(10s);
  EXPECT_EQ(first.get(), nullptr);
  EXPECT_FALSE(b.lan->dialing(a.fp));
}

TEST(LanLink, LinkCarriesTextsBothWaysAndEndsWhenIdle) {
  VethPair net;
  nq::testing::FakeClock clock;
  Side a(net, 0, clock), b(net, 1, clock);
  a.listen();
  b.lan->set_nearby({a.as_peer()});
  const CallPtr call = b.open(a.fp);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(b.open(a.fp), call);  // the live link, not a second dial
  ASSERT_TRUE(eventually([&] { return a.lan->link_count() == 1 && a.linked().size() == 1; }));
  EXPECT_EQ(b.linked(), std::vector<Fingerprint>{a.fp});
  EXPECT_EQ(a.linked(), std::vector<Fingerprint>{b.fp});
  EXPECT_EQ(b.roads->to(a.fp.hex()).road, Road::Link);
  const auto back = a.roads->to(b.fp.hex());
  ASSERT_EQ(back.road, Road::Link);

  ASSERT_TRUE(call->send_text("from b"));
  ASSERT_TRUE(back.call->send_text("from a"));
  EXPECT_TRUE(a.arrives("from b"));
  EXPECT_TRUE(b.arrives("from a"));
  EXPECT_EQ(a.reads().at(0).peer, b.fp);

  // Both watchers look at the clock once it has moved, before anything more happens: what
  // they decide follows the clock, not when their threads run.
  auto step = [&](std::chrono::milliseconds by) {
    clock.advance(by);
    return a.watched_now(b.fp) && b.watched_now(a.fp);
  };
  // Traffic keeps the link past the idle limit: a send noted by the road table on one side,
  // the packets it brings on the other.
  ASSERT_TRUE(step(5s));
  ASSERT_TRUE(call->send_text("still here"));
  b.roads->note_sent(a.fp.hex());
  EXPECT_TRUE(a.arrives("still here"));
  ASSERT_TRUE(step(5s));
  EXPECT_EQ(a.lan->link_count(), 1u);
  EXPECT_EQ(b.lan->link_count(), 1u);

  clock.advance(9s);
  ASSERT_TRUE(eventually([&] { return a.lan->link_count() == 0 && b.lan->link_count() == 0; }));
  EXPECT_EQ(b.roads->to(a.fp.hex()).road, Road::Relay);
  EXPECT_EQ(a.roads->to(b.fp.hex()).road, Road::Relay);
}

TEST(LanLink, CrossingDialsKeepTheLinkOfTheSmallerCode) {
  VethPair net;
  nq::testing::FakeClock clock;
  Side a(net, 0, clock), b(net, 1, clock);
  a.listen();
  b.listen();
  a.lan->set_nearby({b.as_peer()});
  b.lan->set_nearby({a.as_peer()});
  auto from_a = std::async(std::launch::async, [&] { return a.open(b.fp); });
  auto from_b = std::async(std::launch::async, [&] { return b.open(a.fp); });
  from_a.get();
  from_b.get();
  ASSERT_TRUE(eventually([&] {
    auto x = a.roads->to(b.fp.hex()), y = b.roads->to(a.fp.hex());
    return a.lan->link_count() == 1 && b.lan->link_count() == 1 && x.road == Road::Link &&
           y.road == Road::Link;
  }));
  // The answered ends may be adopted a little later and replace a link once more; when it
  // settles both sides hold the two ends of one call, so a text crosses each way.
  auto crosses = [&](Side& from, Side& to, const std::string& text) {
    return eventually([&] {
      if (auto way = from.roads->to(to.fp.hex()); way.call) (void)way.call->send_text(text);
      return eventually([&] { return to.got(text); }, 1s);
    });
  };
  EXPECT_TRUE(crosses(a, b, "a over the kept link"));
  EXPECT_TRUE(crosses(b, a, "b over the kept link"));
  EXPECT_EQ(a.lan->link_count(), 1u);
  EXPECT_EQ(b.lan->link_count(), 1u);
  // The kept link is the one the smaller code dialed: outbound there, inbound on the other.
  const bool a_smaller = a.lan->own_code() < b.lan->own_code();
  EXPECT_EQ(a.lan->dialed_link(b.fp), a_smaller);
  EXPECT_EQ(b.lan->dialed_link(a.fp), !a_smaller);
}

TEST(LanLink, WrongFingerprintFailsAndIsRememberedForTenSeconds) {
  VethPair net;
  nq::testing::FakeClock clock;
  Side a(net, 0, clock), b(net, 1, clock), impostor(net, 1, clock);
  a.listen();
  impostor.listen();
  Peer wrong = a.as_peer();
  wrong.address = impostor.as_peer().address;  // someone else answers for a's fingerprint
  b.lan->set_nearby({wrong});
  auto dial = std::async(std::launch::async, [&] { return b.open(a.fp); });
  ASSERT_TRUE(eventually([&] { return b.lan->dialing(a.fp); }));
  // Time for the handshake to end, were the impostor taken for a; then the dial's deadline.
  std::this_thread::sleep_for(300ms);
  clock.advance(std::chrono::milliseconds(kDialDeadlineMs));
  ASSERT_EQ(dial.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(dial.get(), nullptr);
  EXPECT_EQ(impostor.lan->link_count(), 0u);
  EXPECT_TRUE(impostor.linked().empty());

  b.lan->set_nearby({a.as_peer()});
  clock.advance(10000ms);
  EXPECT_EQ(b.open(a.fp), nullptr);
  clock.advance(1ms);
  EXPECT_NE(b.open(a.fp), nullptr);
}

TEST(LanLink, EarlyEndOfAnOutboundLinkCountsAsAFailure) {
  VethPair net;
  nq::testing::FakeClock clock;
  Side a(net, 0, clock), b(net, 1, clock);
  a.listen();
  b.lan->set_nearby({a.as_peer()});
  ASSERT_NE(b.open(a.fp), nullptr);
  ASSERT_TRUE(eventually([&] { return a.lan->link_count() == 1; }));
  a.roads->to(b.fp.hex()).call->close();  // the peer hangs up at once, no text sent
  ASSERT_TRUE(eventually([&] { return b.lan->link_count() == 0; }));
  ASSERT_TRUE(eventually([&] { return a.lan->listening() && a.lan->link_count() == 0; }));
  EXPECT_EQ(b.open(a.fp), nullptr);  // remembered
  clock.advance(10001ms);
  EXPECT_NE(b.open(a.fp), nullptr);
}

}  // namespace
}  // namespace quindrel::lan
