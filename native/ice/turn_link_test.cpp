/*
 * Checks framing, padding, skipping and error results of the two stream links, and the connector
 * slot. The TCP tests run a ScriptedPeer on loopback whose lambda writes or reads fixed bytes,
 * with real sleeps for pauses. The TLS tests put a ScriptedStream fed from a queue under the link;
 * its waits are only counted, so a 5-second stall costs no time. stun_bytes and channel_data build
 * the frames for both. The last test changes process-wide state and clears it again.
 */
#include "native/ice/turn_link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "native/ice/stun.h"
#include "native/net/clock.h"
#include "tests/fixtures/net_servers.h"

namespace nq::ice {
namespace {

using Bytes = std::vector<uint8_t>;
using nq::testing::ScriptedPeer;

// attribute_bytes counts the attribute's own 4-byte header, so it must be 0 or at least 4.
// stun_bytes(8) holds a 4-byte value and is 20 + 8 = 28 bytes long.
Bytes stun_bytes(size_t attribute_bytes) {
  StunMessage m(StunClass::Success, kStunAllocate, StunTransactionId::random());
  if (attribute_bytes > 0)
    m.add_bytes(kAttrData, Bytes(attribute_bytes - 4, 0x11).data(), attribute_bytes - 4);
  return m.bytes;
}

// The length field counts the payload without padding. Number 0x4000 with five 0xEE bytes and
// padding gives 40 00 00 05, the five bytes and three zeros, 12 in all.
Bytes channel_data(uint16_t number, size_t n, uint8_t fill, bool padded) {
  Bytes b{static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number),
          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  b.insert(b.end(), n, fill);
  if (padded) b.resize((b.size() + 3) & ~size_t{3}, 0);
  return b;
}

TEST(TurnFraming, FramedSizes) {
  struct Case {
    uint8_t h[4];
    uint64_t size;
  };
  // Length 6 is not a multiple of 4, so that STUN header gives 0, while ChannelData of length 5 is
  // rounded up to 8. Length 0xFFFF shows that the rounding does not wrap at 16 bits.
  const Case cases[] = {{{0x01, 0x01, 0x00, 0x0C}, 32},        {{0x40, 0x00, 0x00, 0x05}, 12},
                        {{0x00, 0x01, 0x00, 0x06}, 0},         {{0x40, 0x00, 0x00, 0x00}, 4},
                        {{0x7F, 0xFF, 0xFF, 0xFF}, 4 + 65536}, {{0x00, 0x01, 0x00, 0x00}, 20}};
  for (const auto& c : cases)
    EXPECT_EQ(turn_framed_size(c.h), c.size) << int(c.h[0]) << " " << int(c.h[3]);
}

std::unique_ptr<net::Transport> connect_to(const ScriptedPeer& peer,
                                           const net::ProxyConfig& proxy = {}) {
  std::string err;
  auto link = make_turn_tcp_link("127.0.0.1", peer.port(), 2000, err, proxy);
  EXPECT_TRUE(link) << err;
  return link;
}

TEST(TurnTcpLink, PadsChannelDataAndSendsStunUnchanged) {
  std::vector<Bytes> got;
  {
    ScriptedPeer peer([&](net::TcpSocket& s) {
      // Reading 12 bytes and then 20 proves the padding was sent: without it the first read would
      // take three bytes of the STUN header.
      got.push_back(ScriptedPeer::read_bytes(s, 12));
      got.push_back(ScriptedPeer::read_bytes(s, 20));
    });
    // A proxy of kind 1 without a host means no proxy.
    net::ProxyConfig proxy;
    proxy.kind = net::ProxyKind::Http;
    auto link = connect_to(peer, proxy);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->name(), "turn/tcp");
    EXPECT_TRUE(link->reliable());
    const Bytes cd = channel_data(0x4000, 5, 0xEE, false);
    ASSERT_EQ(cd.size(), 9u);
    EXPECT_TRUE(link->send(cd.data(), cd.size()));
    const Bytes stun = stun_bytes(0);
    EXPECT_TRUE(link->send(stun.data(), stun.size()));
    // 1401 bytes exceed the packet limit, and the 3 bytes below are fewer than a header. Both are
    // refused before the socket is used, so the peer's reads stay exact.
    Bytes big(1401, 0x40);
    EXPECT_FALSE(link->send(big.data(), big.size()));
    EXPECT_FALSE(link->send(cd.data(), 3));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], channel_data(0x4000, 5, 0xEE, true));
  EXPECT_EQ(got[1].size(), 20u);
}

TEST(TurnTcpLink, SkipsOversizedMessagesAndStaysInStep) {
  ScriptedPeer peer([](net::TcpSocket& s) {
    ScriptedPeer::write(s, channel_data(0x4001, 3000, 0x33, true));
    ScriptedPeer::write(s, channel_data(0x4002, 6, 0x66, true));
    ScriptedPeer::write(s, stun_bytes(8));
    ScriptedPeer::read_bytes(s, 1, 3000);  // hold the connection until the client leaves
  });
  auto link = connect_to(peer);
  ASSERT_TRUE(link);
  uint8_t buf[2048];
  // The 3004-byte frame does not fit in 2048. Its 3000 bytes after the header are read and
  // dropped, and 0 lets the caller simply try again.
  EXPECT_EQ(link->recv(buf, sizeof buf, 2000), 0);
  ASSERT_EQ(link->recv(buf, sizeof buf, 2000), 12);  // the padding is counted
  EXPECT_EQ(buf[1], 0x02);
  EXPECT_EQ(buf[9], 0x66);
  EXPECT_EQ(link->recv(buf, sizeof buf, 2000), 28);
  EXPECT_EQ(link->recv(buf, 3, 10), -1);
}

// A frame whose header and body arrive with a pause longer than the caller's time-out
// must come out whole, and the next frame after it.
TEST(TurnTcpLink, PauseInsideAFrameLosesNothing) {
  ScriptedPeer peer([](net::TcpSocket& s) {
    const Bytes frame = channel_data(0x4003, 8, 0x77, true);
    // The 12-byte frame is cut at 2 and 6, once inside the header and once inside the body. Each
    // pause is 300 ms, three times the caller's wait.
    ScriptedPeer::write(s, Bytes(frame.begin(), frame.begin() + 2));
    net::sleep_ms(300);
    ScriptedPeer::write(s, Bytes(frame.begin() + 2, frame.begin() + 6));
    net::sleep_ms(300);
    ScriptedPeer::write(s, Bytes(frame.begin() + 6, frame.end()));
    ScriptedPeer::write(s, channel_data(0x4004, 4, 0x44, true));
    ScriptedPeer::read_bytes(s, 1, 3000);
  });
  auto link = connect_to(peer);
  ASSERT_TRUE(link);
  uint8_t buf[64];
  // Short waits that time out while the frame is still coming, for as long as a busy machine
  // takes to send the rest.
  int n = 0;
  for (int i = 0; i < 150 && n == 0; ++i) n = link->recv(buf, sizeof buf, 100);
  ASSERT_EQ(n, 12);
  EXPECT_EQ(buf[1], 0x03);
  EXPECT_EQ(buf[11], 0x77);
  ASSERT_EQ(link->recv(buf, sizeof buf, 1000), 8);
  EXPECT_EQ(buf[1], 0x04);
}

TEST(TurnTcpLink, StalledOrMalformedFramesFail) {
  {
    // A 20-byte header promising attributes that never come: -1 after the grace
    // period, not after the caller's minute.
    ScriptedPeer peer([](net::TcpSocket& s) {
      Bytes h = stun_bytes(0);
      // Raises the length field from 0 to 8, so recv expects 28 bytes and gets 20.
      h[3] = 8;
      ScriptedPeer::write(s, h);
      // Keeps the connection open for longer than the 2000 ms grace period, so that the failure
      // comes from the time-out and not from a close.
      ScriptedPeer::read_bytes(s, 1, 4000);
    });
    auto link = connect_to(peer);
    ASSERT_TRUE(link);
    uint8_t buf[256];
    const uint64_t start = net::now_ms();
    EXPECT_EQ(link->recv(buf, sizeof buf, 60000), -1);
    const uint64_t took = net::now_ms() - start;
    EXPECT_GE(took, 1900u);
    EXPECT_LT(took, 3500u);
  }
  {
    // Half a header, then silence: a failure, never a time-out that has eaten two bytes.
    ScriptedPeer peer([](net::TcpSocket& s) {
      ScriptedPeer::write(s, Bytes{0x40, 0x00});
      ScriptedPeer::read_bytes(s, 1, 4000);
    });
    auto link = connect_to(peer);
    ASSERT_TRUE(link);
    uint8_t buf[256];
    int n = 0;
    // A result of 0 is accepted only while no byte has arrived; once the two bytes are in, the
    // half header must end in -1.
    for (int i = 0; i < 50 && n == 0; ++i) n = link->recv(buf, sizeof buf, 100);
    EXPECT_EQ(n, -1);
  }
  {
    ScriptedPeer peer([](net::TcpSocket& s) {
      ScriptedPeer::write(s, Bytes{0x01, 0x01, 0x00, 0x06});
      ScriptedPeer::read_bytes(s, 1, 1000);
    });
    auto link = connect_to(peer);
    ASSERT_TRUE(link);
    uint8_t buf[256];
    EXPECT_EQ(link->recv(buf, sizeof buf, 1000), -1);
  }
  {
    ScriptedPeer peer([](net::TcpSocket& s) { ScriptedPeer::read_bytes(s, 1, 1000); });
    auto link = connect_to(peer);
    ASSERT_TRUE(link);
    uint8_t buf[256];
    EXPECT_EQ(link->recv(buf, sizeof buf, 50), 0);  // nothing arrived
  }
}

TEST(TurnTcpLink, ConnectFailureGivesTheSocketText) {
  std::string err;
  const uint16_t port = nq::testing::free_loopback_port();
  EXPECT_EQ(make_turn_tcp_link("127.0.0.1", port, 1000, err), nullptr);
  EXPECT_NE(err.find("connect"), std::string::npos) << err;
}

// ---- TLS link over a scripted stream ----

// Reads like a connector whose exact read gives up at its time-out and throws away what
// it had read by then. A stall is consumed by waits that outlast it.
struct ScriptedStream : TlsStream {
  struct Item {
    Bytes bytes;
    int stall_ms = 0;
  };
  // Raw pointers to the owner's data: the link destroys the stream, and the test must still be
  // able to read sent and closes afterwards. The owner has to outlive the stream.
  std::deque<Item>* items;
  std::vector<Bytes>* sent;
  int* closes;
  ScriptedStream(std::deque<Item>* i, std::vector<Bytes>* s, int* c)
      : items(i), sent(s), closes(c) {}
  bool send_all(const uint8_t* data, size_t length) override {
    sent->emplace_back(data, data + length);
    return true;
  }
  // With a wait of 2000, a stall of 500 is removed and reading goes on; a stall of 5000 is cut to
  // 3000 and the call returns 0. An empty queue gives 0 before any byte and -1 after some.
  int recv_exact(uint8_t* buf, size_t length, int timeout_ms) override {
    size_t got = 0;
    while (got < length) {
      if (items->empty()) return got == 0 ? 0 : -1;
      Item& it = items->front();
      if (it.stall_ms > 0) {
        if (it.stall_ms > timeout_ms) {
          it.stall_ms -= timeout_ms;
          return 0;  // what was read so far is gone
        }
        items->pop_front();
        continue;
      }
      const size_t take = std::min(length - got, it.bytes.size());
      std::memcpy(buf + got, it.bytes.data(), take);
      it.bytes.erase(it.bytes.begin(), it.bytes.begin() + static_cast<std::ptrdiff_t>(take));
      if (it.bytes.empty()) items->pop_front();
      got += take;
    }
    return 1;
  }
  void close() override { ++*closes; }
};

// link comes last so that it is built after the data it points to and destroyed before it;
// ~TurnTlsLink still increments closes.
struct TlsFixture {
  std::deque<ScriptedStream::Item> items;
  std::vector<Bytes> sent;
  int closes = 0;
  std::unique_ptr<TurnTlsLink> link =
      std::make_unique<TurnTlsLink>(std::make_unique<ScriptedStream>(&items, &sent, &closes));
  void add(const Bytes& b) { items.push_back({b, 0}); }
  void stall(int ms) { items.push_back({{}, ms}); }
};

TEST(TurnTlsLink, TimeOutInsideAFrameKeepsTheStreamInStep) {
  TlsFixture f;
  const Bytes frame = channel_data(0x4005, 5, 0x55, true);
  f.add(Bytes(frame.begin(), frame.begin() + 2));
  f.stall(500);  // longer than the caller's wait, shorter than the grace period
  f.add(Bytes(frame.begin() + 2, frame.end()));
  f.add(stun_bytes(0));
  uint8_t buf[64];
  // recv takes one byte with the 100 ms wait, then three with 2000 ms, which outlasts the stall.
  // Reading all four header bytes with 100 ms would lose the first two.
  ASSERT_EQ(f.link->recv(buf, sizeof buf, 100), 12);
  EXPECT_EQ(0, std::memcmp(buf, frame.data(), frame.size()));
  ASSERT_EQ(f.link->recv(buf, sizeof buf, 100), 20);
  // First byte of the STUN magic cookie, 0x2112A442, so the second frame began at the right place.
  EXPECT_EQ(buf[4], 0x21);

  // Before the first byte a time-out is just a time-out; after it, a stall beyond the
  // grace period is a failure, never a silent 0.
  EXPECT_EQ(f.link->recv(buf, sizeof buf, 100), 0);
  f.add(Bytes(frame.begin(), frame.begin() + 3));
  f.stall(5000);
  EXPECT_EQ(f.link->recv(buf, sizeof buf, 100), -1);
}

TEST(TurnTlsLink, FramingSkipPaddingAndClose) {
  TlsFixture f;
  f.add(channel_data(0x4006, 3000, 0x01, true));
  f.add(channel_data(0x4007, 0, 0, true));
  Bytes odd = stun_bytes(0);
  odd[3] = 2;
  f.add(odd);
  uint8_t buf[2048];
  EXPECT_EQ(f.link->recv(buf, sizeof buf, 100), 0);  // skipped
  // An empty ChannelData message is just its header, and recv returns it without asking the stream
  // for a body.
  EXPECT_EQ(f.link->recv(buf, sizeof buf, 100), 4);
  EXPECT_EQ(buf[1], 0x07);
  EXPECT_EQ(f.link->recv(buf, sizeof buf, 100), -1);
  EXPECT_EQ(f.link->recv(buf, 3, 100), -1);

  const Bytes cd = channel_data(0x4000, 5, 0xEE, false);
  EXPECT_TRUE(f.link->send(cd.data(), cd.size()));
  EXPECT_EQ(f.sent.back(), channel_data(0x4000, 5, 0xEE, true));
  const Bytes stun = stun_bytes(8);
  EXPECT_TRUE(f.link->send(stun.data(), stun.size()));
  EXPECT_EQ(f.sent.back(), stun);
  EXPECT_FALSE(f.link->send(cd.data(), 3));
  EXPECT_EQ(f.link->name(), "turn/tls");
  f.link.reset();
  EXPECT_EQ(f.closes, 1);
}

TEST(TurnTlsSlot, InstallClearAndErrorTexts) {
  set_tls_connector({});
  EXPECT_FALSE(tls_available());
  std::string err;
  EXPECT_EQ(make_turn_tls_link("relay.invalid", 443, 1000, err), nullptr);
  EXPECT_EQ(err, "no TLS provider is installed on this platform");

  std::string seen_host;
  int seen_timeout = 0;
  int seen_kind = -1;
  set_tls_connector([&](const std::string& host, uint16_t, int timeout_ms,
                        const net::ProxyConfig& proxy,
                        std::string& e) -> std::unique_ptr<TlsStream> {
    seen_host = host;
    seen_timeout = timeout_ms;
    seen_kind = static_cast<int>(proxy.kind);
    if (host == "quiet.invalid") return nullptr;
    if (host == "talks.invalid") {
      e = "certificate rejected";
      return nullptr;
    }
    // Static because the stream keeps pointers to them after the lambda has returned.
    static std::deque<ScriptedStream::Item> items;
    static std::vector<Bytes> sent;
    static int closes = 0;
    return std::make_unique<ScriptedStream>(&items, &sent, &closes);
  });
  EXPECT_TRUE(tls_available());
  net::ProxyConfig proxy;
  proxy.kind = net::ProxyKind::Socks5;
  proxy.host = "127.0.0.1";
  EXPECT_EQ(make_turn_tls_link("quiet.invalid", 443, 1234, err, proxy), nullptr);
  EXPECT_EQ(err, "the TLS connection could not be established");
  EXPECT_EQ(seen_timeout, 1234);
  // 2 is the numeric value of ProxyKind::Socks5 and shows that the proxy choice reaches the
  // connector.
  EXPECT_EQ(seen_kind, 2);
  EXPECT_EQ(make_turn_tls_link("talks.invalid", 443, 1000, err), nullptr);
  EXPECT_EQ(err, "certificate rejected");
  auto link = make_turn_tls_link("ok.invalid", 443, 1000, err);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->name(), "turn/tls");
  // The connector captures locals of this test by reference, so it must not stay installed. The
  // open link has its own stream and does not need the connector any more.
  set_tls_connector({});
  EXPECT_FALSE(tls_available());
}

}  // namespace
}  // namespace nq::ice
