#include "native/ice/turn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/fixtures/ice_networks.h"
#include "tests/fixtures/turn_servers.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"

namespace nq::ice {
namespace {

using Bytes = std::vector<uint8_t>;
using nq::testing::error_answer;
using nq::testing::FakeTurnServer;

// ---- an in-process link on a fake clock: recv that finds nothing lets the time-out pass ----

nq::testing::FakeClock g_clock;
// Must stay below g_clock, since globals in one file are initialised in order and this one reads
// the clock.
nq::util::TimePoint g_origin = g_clock.now();

// Test time: milliseconds since the origin a test sets with start_at.
uint64_t now_ms() {
  // The cast is sound only while the clock is at or past the origin. An origin in the future would
  // give a negative count and wrap to a huge number.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(g_clock.now() - g_origin).count());
}
// Moves the origin back instead of setting the clock, so time keeps running forward across tests.
// After start_at(1000), now_ms() gives 1000 whatever earlier tests added to the clock.
void start_at(uint64_t ms) { g_origin = g_clock.now() - std::chrono::milliseconds(ms); }
void advance_ms(uint64_t ms) { g_clock.advance(std::chrono::milliseconds(ms)); }

// A transport without threads or sockets. Each send runs the script at once and queues its
// answers, and recv takes them out in order, so a test's outcome doesn't depend on scheduling.
class FakeLink : public net::Transport {
 public:
  using Script = std::function<std::vector<Bytes>(const Bytes&)>;
  // Lives in the test and not in the link, because the client takes ownership of the link and the
  // test still has to read what was sent and queue more.
  struct Log {
    std::vector<Bytes> sent;
    std::vector<uint64_t> sent_at;
    std::deque<Bytes> inbound;
    // Left empty, it makes a relay that takes every message and stays silent, which is what the
    // retransmission test needs.
    Script script;
    uint64_t delivery_ms = 0;  // how long each delivered message took to arrive
  };
  // Keeps a reference, so the Log must outlive any use of the link.
  explicit FakeLink(Log& log) : log_(log) {}
  bool send(const uint8_t* data, size_t length) override {
    Bytes b(data, data + length);
    log_.sent.push_back(b);
    log_.sent_at.push_back(now_ms());
    // Runs after the message is logged, so a script that reads sent.size() already counts the
    // message it is answering.
    if (log_.script)
      for (auto& r : log_.script(b)) log_.inbound.push_back(std::move(r));
    return true;
  }
  int recv(uint8_t* buf, size_t capacity, int timeout_ms) override {
    if (log_.inbound.empty()) {
      // A wait costs no real time: the whole time-out is added to the clock. The clamp matters
      // because a negative time-out cast to unsigned would throw the clock far ahead.
      advance_ms(static_cast<uint64_t>(std::max(timeout_ms, 0)));
      return 0;
    }
    Bytes b = std::move(log_.inbound.front());
    log_.inbound.pop_front();
    // A queued message costs delivery_ms and none of the time-out, so with the default of 0 the
    // clock stands still while the queue drains.
    advance_ms(log_.delivery_ms);
    // The message has already left the queue, so one that doesn't fit is lost and reported as an
    // error, not as the 0 that means nothing arrived.
    if (b.size() > capacity) return -1;
    std::memcpy(buf, b.data(), b.size());
    return static_cast<int>(b.size());
  }
  bool reliable() const override { return false; }
  std::string_view name() const override { return "fake"; }

 private:
  Log& log_;
};

// The realm stays empty, so the client has to learn it from the relay's challenge before it can
// make a key. Tests that want the key at once set the realm themselves.
TurnClient::Config alice() {
  TurnClient::Config c;
  c.username = "alice";
  c.credential = "secret";
  return c;
}

// The relay scripts sign and check with this constant and not with stun_long_term_key, so a
// mistake in the client's key derivation can't cancel itself out.
const uint8_t kAliceKey[16] = {0x41, 0xa2, 0xf5, 0x69, 0xd4, 0xf4, 0x28, 0x3a,
                               0x80, 0x21, 0x15, 0xc7, 0x4c, 0x87, 0xf1, 0x46};

using nq::testing::v4;

// The result of parse is dropped, so a caller that may hold something other than STUN has to look
// at valid, as honest_relay does.
StunReader parsed(const Bytes& b) {
  StunReader r;
  StunReader::parse(b.data(), b.size(), r);
  return r;
}

// A relay that challenges unauthenticated requests and answers authenticated ones with
// the key of alice:test.invalid:secret.
std::vector<Bytes> honest_relay(const Bytes& req) {
  StunReader r = parsed(req);
  // Anything but a request gets no answer, so a Send indication leaves the inbound queue as it
  // was.
  if (!r.valid || r.cls != StunClass::Request) return {};
  if (!r.has(kAttrMessageIntegrity))
    return {error_answer(req, 401, "Unauthorized", "test.invalid", "n1")};
  if (!r.check_integrity(kAliceKey, 16))
    return {error_answer(req, 401, "Unauthorized", "test.invalid", "n1")};
  // Reached only by a request that passed the integrity check. Success for methods other than
  // Allocate carries no attributes besides the integrity, so a Refresh answer names no lifetime.
  auto m = nq::testing::answer_to(req, StunClass::Success);
  if (r.method == kStunAllocate) {
    m.add_address(kAttrXorRelayedAddress, v4(10, 0, 0, 1, 50000));
    m.add_address(kAttrXorMappedAddress, v4(192, 0, 2, 1, 40000));
    m.add_u32(kAttrLifetime, 300);
  }
  // Added last, because the integrity covers the attributes before it; anything appended later
  // would not be protected.
  m.add_message_integrity(kAliceKey, 16);
  return {m.bytes};
}

TEST(TurnKey, IsMd5OfUserRealmPassword) {
  uint8_t key[16];
  stun_long_term_key("alice", "test.invalid", "secret", key);
  EXPECT_EQ(std::memcmp(key, kAliceKey, 16), 0);
}

// With no answers, the gaps between sends are 250, 500, 1000 and 2000 ms, then stay at 3000. The
// seventh send is at 10750, and the client waits just the 250 ms left until the deadline at 1000 +
// 10000 = 11000.
TEST(TurnExchange, RetransmitsOnTheDoublingScheduleUntilTheDeadline) {
  start_at(1000);
  FakeLink::Log log;
  TurnClient c(g_clock);
  std::string err;
  ASSERT_TRUE(c.open(std::make_unique<FakeLink>(log), alice(), err));
  StunReader r;
  EXPECT_FALSE(c.allocate(10000, err));
  EXPECT_EQ(err, "no answer from the relay");
  const std::vector<uint64_t> want{1000, 1250, 1750, 2750, 4750, 7750, 10750};
  EXPECT_EQ(log.sent_at, want);
  EXPECT_EQ(now_ms(), 11000u);
  for (const auto& b : log.sent) EXPECT_EQ(b, log.sent.front());  // the same bytes each time

  log.sent.clear();
  // A time-out of zero is over before the first send, so the call fails with the same sentence and
  // nothing goes out.
  EXPECT_FALSE(c.allocate(0, err));
  EXPECT_EQ(err, "no answer from the relay");
  EXPECT_TRUE(log.sent.empty());
}

// Puts three messages ahead of each answer that a waiting client has to skip: a success under
// another id, ChannelData, and an indication that has the right id but the wrong class.
TEST(TurnExchange, IgnoresStrangersAndKeepsTheSmallestRoundTrip) {
  start_at(0);
  FakeLink::Log log;
  log.script = [&](const Bytes& req) {
    std::vector<Bytes> out;
    StunMessage other(StunClass::Success, kStunAllocate, StunTransactionId::random());
    out.push_back(other.bytes);                              // another id
    out.push_back({0x40, 0x00, 0x00, 0x01, 0x7F, 0, 0, 0});  // ChannelData
    StunReader r = parsed(req);
    StunMessage indication(StunClass::Indication, kStunAllocate, r.id);
    out.push_back(indication.bytes);      // right id, wrong class
    if (log.sent.size() < 2) return out;  // first attempt: lost
    for (auto& b : honest_relay(req)) out.push_back(b);
    return out;
  };
  // Each answer is fourth in its queue, so it arrives 4 x 10 = 40 ms after the send that caused
  // it. The challenged request was first sent one retransmission gap earlier, and that gap must
  // not show in the result.
  log.delivery_ms = 10;
  TurnClient c(g_clock);
  std::string err;
  ASSERT_TRUE(c.open(std::make_unique<FakeLink>(log), alice(), err));
  ASSERT_TRUE(c.allocate(5000, err)) << err;
  EXPECT_TRUE(c.allocated());
  EXPECT_EQ(log.sent.size(), 3u);    // lost, challenged, answered
  EXPECT_EQ(c.round_trip_ms(), 40);  // three strangers and the answer
}

// Allocates over a UDP socket on the real clock, then reads both requests from the server's record
// to check what each one carried.
TEST(TurnAllocate, ChallengeThenAuthenticatedRetry) {
  FakeTurnServer server(FakeTurnServer::Kind::Udp, honest_relay);
  std::string err;
  auto link = net::make_udp_transport("127.0.0.1", server.port(), false, err);
  ASSERT_TRUE(link) << err;
  TurnClient c;
  ASSERT_TRUE(c.open(std::move(link), alice(), err));
  EXPECT_FALSE(c.key_ready());
  ASSERT_TRUE(c.allocate(2000, err)) << err;

  EXPECT_EQ(c.relayed(), v4(10, 0, 0, 1, 50000));
  EXPECT_EQ(c.mapped(), v4(192, 0, 2, 1, 40000));
  // The relay's 300 wins over the 600 seconds asked for, which the first request shows further
  // down.
  EXPECT_EQ(c.granted_lifetime(), 300u);
  EXPECT_EQ(c.realm(), "test.invalid");
  EXPECT_EQ(c.nonce(), "n1");
  EXPECT_GE(c.round_trip_ms(), 0);

  const auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  StunReader first = parsed(got[0].bytes), second = parsed(got[1].bytes);
  // The first request can't be signed: without a realm there is no key, and without a nonce
  // nothing to echo.
  EXPECT_FALSE(first.has(kAttrMessageIntegrity));
  EXPECT_FALSE(first.has(kAttrUsername));
  std::string s;
  ASSERT_TRUE(first.string_value(kAttrSoftware, s));
  EXPECT_EQ(s, "pomVarelle");
  uint32_t u = 0;
  ASSERT_TRUE(first.u32_value(kAttrRequestedTransport, u));
  // The protocol number sits in the top byte and the other three are zero; 0x11 is 17, UDP.
  EXPECT_EQ(u, 0x11000000u);
  ASSERT_TRUE(first.u32_value(kAttrLifetime, u));
  EXPECT_EQ(u, 600u);
  // The retry has different content, so it is a new transaction with its own id. Only an unchanged
  // request is sent again under the same one.
  EXPECT_FALSE(first.id == second.id);
  ASSERT_TRUE(second.string_value(kAttrUsername, s));
  EXPECT_EQ(s, "alice");
  ASSERT_TRUE(second.string_value(kAttrNonce, s));
  EXPECT_EQ(s, "n1");
  EXPECT_TRUE(second.check_integrity(kAliceKey, 16));
  EXPECT_FALSE(second.has(kAttrFingerprint));
}

// Each row: what the relay does, what the client reports and how many requests it took
// (transactions: a request sent again is the same one).
struct ErrorCase {
  const char* name;
  FakeTurnServer::Script script;
  std::string config_realm;
  std::string error;
  size_t requests;
};

// Builds new scripts on each call, so the UDP and the TCP round both start with the nonce counter
// at zero.
std::vector<ErrorCase> error_cases() {
  int nonce = 0;
  // The counter is captured by value and mutable: the script outlives this function, so a
  // reference to the local would dangle. Answers carry n1, n2, n3, and the client gives up after
  // the third.
  auto fresh_nonce = [nonce](const Bytes& req) mutable {
    return std::vector<Bytes>{
        error_answer(req, 438, "Stale Nonce", "test.invalid", "n" + std::to_string(++nonce))};
  };
  return {
      {"438 every time", fresh_nonce, "", "the relay kept challenging us", 3},
      {"401 to credentials",
       [](const Bytes& req) {
         // The same answer means two things: to the unsigned request it is a challenge, to the
         // signed one a refusal. That makes two transactions, where a 438 would have been retried.
         return std::vector<Bytes>{error_answer(req, 401, "Unauthorized", "test.invalid", "n1")};
       },
       "", "the relay rejected the credential (401 Unauthorized)", 2},
      {"challenge without nonce",
       [](const Bytes& req) {
         return std::vector<Bytes>{error_answer(req, 401, "Unauthorized", "test.invalid")};
       },
       "", "the relay challenged us without a nonce", 1},
      {"challenge without realm",
       [](const Bytes& req) {
         return std::vector<Bytes>{error_answer(req, 401, "Unauthorized", "", "n1")};
       },
       "", "the relay challenged us without a realm", 1},
      {"configured realm, challenge without realm",
       [](const Bytes& req) {
         StunReader r = parsed(req);
         // The key comes from the configured realm here, so a challenge that brings just a nonce
         // is enough, and the empty error string marks this row as a success.
         if (!r.has(kAttrMessageIntegrity))
           return std::vector<Bytes>{error_answer(req, 401, "Unauthorized", "", "n1")};
         return honest_relay(req);
       },
       "test.invalid", "", 2},
      {"error without code",
       [](const Bytes& req) {
         return std::vector<Bytes>{nq::testing::answer_to(req, StunClass::Error).bytes};
       },
       "", "the relay refused the request without saying why", 1},
      {"other code",
       [](const Bytes& req) {
         return std::vector<Bytes>{error_answer(req, 486, "Allocation Quota Reached")};
       },
       "", "the relay refused the request (486 Allocation Quota Reached)", 1},
      {"no relayed address",
       [](const Bytes& req) {
         StunReader r = parsed(req);
         if (!r.has(kAttrMessageIntegrity)) return honest_relay(req);
         // Correctly signed but without a relayed address, so the failure comes from the missing
         // address and not from the integrity check.
         auto m = nq::testing::answer_to(req, StunClass::Success);
         m.add_message_integrity(kAliceKey, 16);
         return std::vector<Bytes>{m.bytes};
       },
       "", "the relay allocated nothing we can be reached at", 2},
      {"forged success",
       [](const Bytes& req) {
         StunReader r = parsed(req);
         if (!r.has(kAttrMessageIntegrity)) return honest_relay(req);
         auto m = nq::testing::answer_to(req, StunClass::Success);
         m.add_address(kAttrXorRelayedAddress, v4(10, 0, 0, 1, 1));
         // Any key other than kAliceKey will do; the relayed address is present, so only the
         // integrity check can turn this answer down.
         const uint8_t wrong[16] = {1};
         m.add_message_integrity(wrong, 16);
         return std::vector<Bytes>{m.bytes};
       },
       "", "the relay's response failed its integrity check", 2},
      {"success without integrity",
       [](const Bytes& req) {
         StunReader r = parsed(req);
         if (!r.has(kAttrMessageIntegrity)) return honest_relay(req);
         auto m = nq::testing::answer_to(req, StunClass::Success);
         // Carries an address but no integrity at all, which has to fail just as a wrong signature
         // does.
         m.add_address(kAttrXorRelayedAddress, v4(10, 0, 0, 1, 1));
         return std::vector<Bytes>{m.bytes};
       },
       "", "the relay's response failed its integrity check", 2},
      {"silence", [](const Bytes&) { return std::vector<Bytes>{}; }, "", "no answer from the relay",
       1},
  };
}

// Runs every row over both transports, with a new server and client each time so that no nonce,
// key or allocation carries over.
TEST(TurnAllocate, ErrorPathsAgainstTheFakeRelayOverUdpAndTcp) {
  for (auto kind : {FakeTurnServer::Kind::Udp, FakeTurnServer::Kind::Tcp}) {
    for (auto& c : error_cases()) {
      const char* over = kind == FakeTurnServer::Kind::Udp ? "udp" : "tcp";
      FakeTurnServer server(kind, c.script);
      std::string err;
      auto link = kind == FakeTurnServer::Kind::Udp
                      ? net::make_udp_transport("127.0.0.1", server.port(), false, err)
                      : make_turn_tcp_link("127.0.0.1", server.port(), 2000, err);
      ASSERT_TRUE(link) << err;
      TurnClient client;
      auto config = alice();
      config.realm = c.config_realm;
      ASSERT_TRUE(client.open(std::move(link), config, err));
      // Only silence waits its time-out out; a relay that answers has time to spare however
      // late a busy machine runs it (a late answer may follow a resend of the same request).
      const bool silent = c.error == "no answer from the relay";
      const bool ok = client.allocate(silent ? 400 : 5000, err);
      EXPECT_EQ(ok, c.error.empty()) << c.name << " " << over;
      if (!c.error.empty()) {
        EXPECT_EQ(err, c.error) << c.name << " " << over;
      }
      EXPECT_FALSE(!c.error.empty() && client.allocated()) << c.name;
      // Bytes 8 to 19 of a STUN message are its transaction id. Collecting them in a set counts a
      // resent request once, so a slow machine that triggers resends doesn't change the total.
      auto transactions = [&] {
        std::set<Bytes> ids;
        for (const auto& r : server.received())
          if (r.bytes.size() >= 20) ids.emplace(r.bytes.begin() + 8, r.bytes.begin() + 20);
        return ids.size();
      };
      // The client can return before the server has recorded the last request, so this waits for
      // the count to be reached. The check after it then catches one request too many.
      EXPECT_TRUE(nq::testing::eventually([&] { return transactions() >= c.requests; }))
          << c.name << " " << over;
      EXPECT_EQ(transactions(), c.requests) << c.name << " " << over;
    }
  }
}

// Covers calls on a client that has no link, either because open refused its arguments or because
// close was called.
TEST(TurnClient, OpenAndClosedClientErrors) {
  TurnClient c;
  std::string err;
  EXPECT_FALSE(c.open(nullptr, alice(), err));
  EXPECT_EQ(err, "no link to the relay");
  FakeLink::Log log;
  auto config = alice();
  config.credential.clear();
  EXPECT_FALSE(c.open(std::make_unique<FakeLink>(log), config, err));
  EXPECT_EQ(err, "a relay needs a credential");
  EXPECT_FALSE(c.allocate(100, err));
  EXPECT_EQ(err, "the relay link is closed");
  // The link is closed as well, yet the error names the address: the peer is checked before the
  // link.
  EXPECT_FALSE(c.create_permission(net::AddressBytes{}, 100, err));
  EXPECT_EQ(err, "no peer address to permit");
  EXPECT_FALSE(c.bind_channel(net::AddressBytes{}, 100, err));
  EXPECT_EQ(err, "no peer address to bind");
  uint8_t buf[4];
  net::AddressBytes peer;
  EXPECT_EQ(c.recv_from(peer, buf, sizeof buf, 0), -1);
  EXPECT_FALSE(c.send_to(v4(1, 2, 3, 4, 5), buf, sizeof buf));

  // A configured realm makes the key at once.
  config = alice();
  config.realm = "test.invalid";
  ASSERT_TRUE(c.open(std::make_unique<FakeLink>(log), config, err));
  EXPECT_TRUE(c.key_ready());
  c.close();
  EXPECT_FALSE(c.key_ready());
  EXPECT_EQ(c.link(), nullptr);
}

// An allocated client over a fake link that answers every request like honest_relay.
struct Allocated {
  FakeLink::Log log;
  TurnClient client{g_clock};
  Allocated() {
    start_at(0);
    log.script = honest_relay;
    std::string err;
    // EXPECT and not ASSERT, because ASSERT returns from the function and gtest doesn't allow that
    // in a constructor.
    EXPECT_TRUE(client.open(std::make_unique<FakeLink>(log), alice(), err));
    EXPECT_TRUE(client.allocate(1000, err)) << err;
    // Drops the allocation's own requests, so sent[0] is the first message of the test itself.
    log.sent.clear();
  }
};

TEST(TurnChannels, NumbersAreHandedOutOnceInOrder) {
  Allocated a;
  std::string err;
  // The second and third peers share an address and differ only in port, and each still gets a
  // channel of its own.
  const auto p1 = v4(10, 0, 0, 2, 1), p2 = v4(10, 0, 0, 3, 1), p3 = v4(10, 0, 0, 3, 2);
  ASSERT_TRUE(a.client.bind_channel(p1, 1000, err)) << err;
  ASSERT_TRUE(a.client.bind_channel(p1, 1000, err));
  // The second bind of the same peer succeeds without a request, as its channel is already there.
  EXPECT_EQ(a.log.sent.size(), 1u);
  ASSERT_TRUE(a.client.bind_channel(p2, 1000, err));
  ASSERT_TRUE(a.client.bind_channel(p3, 1000, err));
  uint16_t n = 0;
  ASSERT_TRUE(a.client.find_channel(p1, n));
  EXPECT_EQ(n, 0x4000);
  ASSERT_TRUE(a.client.find_channel(p3, n));
  EXPECT_EQ(n, 0x4002);
  EXPECT_FALSE(a.client.find_channel(v4(10, 0, 0, 9, 1), n));

  StunReader r = parsed(a.log.sent[0]);
  uint32_t channel = 0;
  ASSERT_TRUE(r.u32_value(kAttrChannelNumber, channel));
  // The channel number fills the upper 16 bits and the lower 16 are zero, so 0x4000 reads as
  // 0x40000000.
  EXPECT_EQ(channel, 0x40000000u);
  net::AddressBytes peer{};
  ASSERT_TRUE(r.address(kAttrXorPeerAddress, peer));
  EXPECT_EQ(peer, p1);

  // A refused bind uses up no number.
  a.log.script = [](const Bytes& req) {
    return std::vector<Bytes>{error_answer(req, 403, "Forbidden")};
  };
  EXPECT_FALSE(a.client.bind_channel(v4(10, 0, 0, 4, 1), 1000, err));
  // Three binds took 0x4000 to 0x4002, and the refused fourth leaves 0x4003 as the next number.
  EXPECT_EQ(a.client.next_channel(), 0x4003);
}

TEST(TurnSend, ChannelDataLimitAndSendIndication) {
  Allocated a;
  std::string err;
  const auto bound = v4(10, 0, 0, 2, 7), unbound = v4(10, 0, 0, 5, 7);
  ASSERT_TRUE(a.client.bind_channel(bound, 1000, err));
  a.log.sent.clear();
  Bytes payload(1397, 0xAB);
  // ChannelData adds a 4-byte header and the limit is 1400 bytes in all: 1397 makes 1401 and is
  // refused, 1396 fits exactly.
  EXPECT_FALSE(a.client.send_to(bound, payload.data(), 1397));
  ASSERT_TRUE(a.client.send_to(bound, payload.data(), 1396));
  ASSERT_EQ(a.log.sent.size(), 1u);
  EXPECT_EQ(a.log.sent[0].size(), 1400u);
  EXPECT_EQ(a.log.sent[0][0], 0x40);
  // The length field is big-endian and counts the payload without the header: 1396 is 0x0574, sent
  // as 0x05 and 0x74.
  EXPECT_EQ((a.log.sent[0][2] << 8) | a.log.sent[0][3], 1396);

  // A peer without a channel is still reachable: the payload goes out in a Send indication that
  // names the peer's address.
  ASSERT_TRUE(a.client.send_to(unbound, payload.data(), 5));
  StunReader r = parsed(a.log.sent[1]);
  EXPECT_EQ(r.cls, StunClass::Indication);
  EXPECT_EQ(r.method, kStunSend);
  net::AddressBytes to{};
  ASSERT_TRUE(r.address(kAttrXorPeerAddress, to));
  EXPECT_EQ(to, unbound);
  const uint8_t* v = nullptr;
  size_t n = 0;
  ASSERT_TRUE(r.find(kAttrData, v, n));
  EXPECT_EQ(n, 5u);
  EXPECT_FALSE(r.has(kAttrMessageIntegrity));
  EXPECT_FALSE(a.client.send_to(unbound, payload.data(), 0));
}

TEST(TurnRecv, DropsStrangersAndDeliversChannelDataAndDataIndications) {
  Allocated a;
  std::string err;
  const auto bound = v4(10, 0, 0, 2, 7), other = v4(10, 0, 0, 8, 9);
  ASSERT_TRUE(a.client.bind_channel(bound, 1000, err));
  a.log.inbound.push_back({0x40, 0x07, 0x00, 0x02, 'n', 'o', 0, 0});  // never bound
  a.log.inbound.push_back({0x40, 0x00, 0x00, 0x08, 'x', 'x'});        // shorter than it claims
  a.log.inbound.push_back({0x40, 0x00, 0x00, 0x04, 'a', 'b'});        // two bytes short
  // Claims three bytes and carries a fourth as padding, so the caller must get 3 and not 4.
  a.log.inbound.push_back({0x40, 0x00, 0x00, 0x03, 'y', 'e', 's', 0});
  StunMessage data(StunClass::Indication, kStunData, StunTransactionId::random());
  data.add_address(kAttrXorPeerAddress, other);
  data.add_string(kAttrData, "hello");
  a.log.inbound.push_back(data.bytes);
  StunMessage big(StunClass::Indication, kStunData, StunTransactionId::random());
  big.add_address(kAttrXorPeerAddress, other);
  big.add_string(kAttrData, std::string(64, 'z'));
  a.log.inbound.push_back(big.bytes);  // larger than the caller's buffer

  uint8_t buf[16];
  net::AddressBytes from{};
  // One call skips the three bad messages ahead of this one; a dropped message doesn't end the
  // call or surface as an error.
  ASSERT_EQ(a.client.recv_from(from, buf, sizeof buf, 100), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "yes");
  EXPECT_EQ(from, bound);
  ASSERT_EQ(a.client.recv_from(from, buf, sizeof buf, 100), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
  EXPECT_EQ(from, other);
  const uint64_t before = now_ms();
  // The 64-byte payload doesn't fit the 16-byte buffer and is dropped, not cut short. The queue is
  // then empty, so the call waits out its full 100 ms and returns 0.
  EXPECT_EQ(a.client.recv_from(from, buf, sizeof buf, 100), 0);
  EXPECT_EQ(now_ms(), before + 100);
}

TEST(TurnBackground, ChallengeToARefreshRenewsTheNonceForTheNextRequest) {
  Allocated a;
  // Without a script nothing answers on its own, so the test decides which replies arrive and in
  // what order.
  a.log.script = nullptr;
  a.client.request_refresh();
  ASSERT_EQ(a.log.sent.size(), 1u);
  StunReader refresh = parsed(a.log.sent[0]);
  // The request itself is passed in place of an answer, since it carries the id that an answer
  // would have.
  EXPECT_TRUE(a.client.answers_keepalive(refresh));
  uint32_t lifetime = 0;
  ASSERT_TRUE(refresh.u32_value(kAttrLifetime, lifetime));
  EXPECT_EQ(lifetime, 300u);  // the granted one

  // A stale-nonce answer with some other id is ignored; the one for the refresh is taken.
  StunMessage stranger(StunClass::Request, kStunRefresh, StunTransactionId::random());
  a.log.inbound.push_back(error_answer(stranger.bytes, 438, "Stale Nonce", "", "evil"));
  a.log.inbound.push_back(error_answer(a.log.sent[0], 438, "Stale Nonce", "", "n2"));
  uint8_t buf[16];
  net::AddressBytes from{};
  // Both error answers are consumed inside the call and neither reaches the caller as data, hence
  // 0.
  EXPECT_EQ(a.client.recv_from(from, buf, sizeof buf, 50), 0);
  EXPECT_EQ(a.client.nonce(), "n2");

  a.client.request_permission(v4(10, 0, 0, 2, 7));
  ASSERT_EQ(a.log.sent.size(), 2u);
  StunReader perm = parsed(a.log.sent[1]);
  std::string nonce;
  ASSERT_TRUE(perm.string_value(kAttrNonce, nonce));
  EXPECT_EQ(nonce, "n2");
  // The new nonce came without a realm, and the key made from the first challenge stays in use.
  EXPECT_TRUE(perm.check_integrity(kAliceKey, 16));
  EXPECT_EQ(perm.method, kStunCreatePermission);

  // Without a channel, a channel refresh falls back to a permission.
  a.client.request_channel_bind(v4(10, 0, 0, 2, 7));
  EXPECT_EQ(parsed(a.log.sent[2]).method, kStunCreatePermission);
  EXPECT_FALSE(a.client.answers_keepalive(StunReader{}));
}

TEST(TurnRefresh, LifetimeZeroDeallocates) {
  Allocated a;
  std::string err;
  // honest_relay puts no lifetime in its answer to a Refresh, so the zero checked below can't have
  // come from the relay.
  ASSERT_TRUE(a.client.refresh(0, 1000, err)) << err;
  EXPECT_FALSE(a.client.allocated());
  EXPECT_EQ(a.client.granted_lifetime(), 0u);
  a.client.request_refresh();  // nothing to keep alive
  EXPECT_EQ(a.log.sent.size(), 1u);
}

// ---- relay texts in our error sentences ----

TEST(TurnErrors, ReasonPhrasesReachTheSentenceClean) {
  // The UTF-8 form of U+FFFD, the replacement character, which stands in for each control or
  // broken byte.
  const std::string bad = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    uint16_t code;
    std::string reason;  // as the relay writes it, every byte counted in the length
    std::string error;
  } cases[] = {
      // coturn pads the phrase with NULs inside the attribute length
      {"NUL padding", 437, std::string("Invalid allocation\0\0", 20),
       "the relay refused the request (437 Invalid allocation)"},
      {"control bytes and broken UTF-8", 486, "Quota\r\n\x1B[2J\xFF\xC3",
       "the relay refused the request (486 Quota" + bad + bad + bad + "[2J" + bad + bad + ")"},
      {"to our credential", 401, std::string("Unauthorized\x07\0\0\0", 16),
       "the relay rejected the credential (401 Unauthorized" + bad + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t code = c.code;
    const std::string reason = c.reason;
    FakeTurnServer server(FakeTurnServer::Kind::Udp, [code, reason](const Bytes& req) {
      // Challenge first so the 401 case answers an authenticated request.
      if (!parsed(req).has(kAttrMessageIntegrity)) return honest_relay(req);
      return std::vector<Bytes>{error_answer(req, code, reason)};
    });
    std::string err;
    auto link = net::make_udp_transport("127.0.0.1", server.port(), false, err);
    ASSERT_TRUE(link) << err;
    TurnClient client;
    ASSERT_TRUE(client.open(std::move(link), alice(), err));
    EXPECT_FALSE(client.allocate(2000, err));
    EXPECT_EQ(err, c.error);
  }
}

}  // namespace
}  // namespace nq::ice
