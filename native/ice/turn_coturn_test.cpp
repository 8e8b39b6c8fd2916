// The TURN client against a real coturn over UDP and TCP (directly and through both
// kinds of proxy), relaying to a plain UDP peer and between two clients.
#include "native/ice/turn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/ice/turn_link.h"
#include "tests/fixtures/turn_servers.h"

namespace nq::ice {
namespace {

using nq::testing::Coturn;
using nq::testing::UdpPeer;

enum class Over { Udp, Tcp, TcpHttpProxy, TcpSocks5 };

const char* name_of(Over o) {
  switch (o) {
    case Over::Udp:
      return "udp";
    case Over::Tcp:
      return "tcp";
    case Over::TcpHttpProxy:
      return "tcp via http proxy";
    case Over::TcpSocks5:
      return "tcp via socks5";
  }
  return "?";
}

class CoturnTest : public ::testing::Test {
 protected:
  // One relay serves the whole suite. The static pointer takes ownership from the unique_ptr, so
  // TearDownTestSuite has to delete it.
  static void SetUpTestSuite() { server_ = nq::testing::start_coturn().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Builds the packet link for one route. A proxy starts on its first use and stays in the
  // fixture, because the returned link keeps running through it. GoogleTest makes a new fixture
  // object for each test, so tests do not share proxies.
  std::unique_ptr<net::Transport> link(Over over) {
    std::string err;
    std::unique_ptr<net::Transport> l;
    net::ProxyConfig proxy;
    if (over == Over::TcpHttpProxy) {
      if (!http_) http_ = nq::testing::start_tinyproxy();
      proxy.kind = net::ProxyKind::Http;
      proxy.host = "127.0.0.1";
      proxy.port = http_->port();
    } else if (over == Over::TcpSocks5) {
      if (!socks_) socks_ = nq::testing::start_microsocks("u", "p");
      proxy.kind = net::ProxyKind::Socks5;
      proxy.host = "127.0.0.1";
      proxy.port = socks_->port();
      proxy.user = "u";
      proxy.password = "p";
    }
    if (over == Over::Udp)
      l = net::make_udp_transport("127.0.0.1", server_->port, false, err);
    else
      l = make_turn_tcp_link("127.0.0.1", server_->port, 3000, err, proxy);
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void. Callers therefore
    // check the pointer themselves before using it.
    EXPECT_TRUE(l) << name_of(over) << ": " << err;
    return l;
  }

  TurnClient::Config config() const {
    TurnClient::Config c;
    c.username = server_->user;
    c.credential = server_->password;
    return c;
  }

  static Coturn* server_;
  std::unique_ptr<nq::testing::ServerProcess> http_, socks_;
};

Coturn* CoturnTest::server_ = nullptr;

// In calls such as bytes_of("ping").data() the vector lives until the full expression ends, so the
// pointer holds during send_to but must not be kept.
std::vector<uint8_t> bytes_of(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Waits for one payload, letting keep-alive answers and other relay traffic go by.
std::string receive(TurnClient& c, net::AddressBytes& from, int timeout_ms = 2000) {
  uint8_t buf[1500];
  const int n = c.recv_from(from, buf, sizeof buf, timeout_ms);
  // A time-out (0) and a failure (-1) both become an empty string, so a comparison with the
  // expected text fails in either case.
  return n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)) : std::string();
}

// Runs the whole life of an allocation over each route, in the order the relay needs: allocate,
// then permission, then data, then a channel. Each pass has its own client, link and peer, so no
// state carries over.
TEST_F(CoturnTest, AllocateRefreshPermissionChannelAndRelayToAUdpPeer) {
  for (Over over : {Over::Udp, Over::Tcp, Over::TcpHttpProxy, Over::TcpSocks5}) {
    SCOPED_TRACE(name_of(over));
    auto l = link(over);
    ASSERT_TRUE(l);
    TurnClient c;
    std::string err;
    ASSERT_TRUE(c.open(std::move(l), config(), err));
    ASSERT_TRUE(c.allocate(3000, err)) << err;
    EXPECT_EQ(c.realm(), server_->realm);
    EXPECT_EQ(c.relayed().family, 4);
    EXPECT_EQ(c.relayed().bytes[0], 127);
    EXPECT_EQ(c.mapped().family, 4);
    EXPECT_GT(c.granted_lifetime(), 0u);
    ASSERT_TRUE(c.refresh(300, 3000, err)) << err;
    EXPECT_GE(c.granted_lifetime(), 300u);  // coturn may raise it to its minimum

    UdpPeer peer;
    net::AddressBytes from{};
    // A TURN relay drops peer traffic without a permission for the peer's address, so this comes
    // before any data.
    ASSERT_TRUE(c.create_permission(peer.address(), 3000, err)) << err;

    // Send and Data indications.
    ASSERT_TRUE(c.send_to(peer.address(), bytes_of("ping").data(), 4));
    auto got = peer.recv(from);
    EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
    // The peer sees the relayed address as the sender, not the client's own; this is also where it
    // must send its reply.
    EXPECT_EQ(from, c.relayed());
    ASSERT_TRUE(peer.send(c.relayed(), bytes_of("pong")));
    EXPECT_EQ(receive(c, from), "pong");
    EXPECT_EQ(from, peer.address());

    // Channel data, with an odd length so the stream links pad it.
    ASSERT_TRUE(c.bind_channel(peer.address(), 3000, err)) << err;
    uint16_t number = 0;
    ASSERT_TRUE(c.find_channel(peer.address(), number));
    EXPECT_EQ(number, kTurnFirstChannel);
    // The 4-byte header and 5 payload bytes make 9, which the TCP links send as 12.
    ASSERT_TRUE(c.send_to(peer.address(), bytes_of("hello").data(), 5));
    got = peer.recv(from);
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    ASSERT_TRUE(peer.send(c.relayed(), bytes_of("world")));
    EXPECT_EQ(receive(c, from), "world");
    EXPECT_EQ(from, peer.address());

    // Keep-alives go out in the background; their answers are absorbed by recv_from.
    c.request_refresh();
    c.request_channel_bind(peer.address());
    c.request_permission(peer.address());
    ASSERT_TRUE(peer.send(c.relayed(), bytes_of("after")));
    EXPECT_EQ(receive(c, from), "after");

    // A lifetime of 0 asks the relay to delete the allocation, and the client must then report
    // none.
    ASSERT_TRUE(c.refresh(0, 3000, err)) << err;
    EXPECT_FALSE(c.allocated());
  }
}

TEST_F(CoturnTest, TwoClientsRelayBothWays) {
  auto la = link(Over::Udp), lb = link(Over::Tcp);
  ASSERT_TRUE(la && lb);
  TurnClient a, b;
  std::string err;
  ASSERT_TRUE(a.open(std::move(la), config(), err));
  ASSERT_TRUE(b.open(std::move(lb), config(), err));
  ASSERT_TRUE(a.allocate(3000, err)) << err;
  ASSERT_TRUE(b.allocate(3000, err)) << err;
  ASSERT_TRUE(a.create_permission(b.relayed(), 3000, err)) << err;
  // Binding a channel also installs a permission at the relay, so b needs no create_permission of
  // its own.
  ASSERT_TRUE(b.bind_channel(a.relayed(), 3000, err)) << err;

  net::AddressBytes from{};
  // a -> b: Send indication out, ChannelData in (b has a channel to a).
  ASSERT_TRUE(a.send_to(b.relayed(), bytes_of("from a").data(), 6));
  EXPECT_EQ(receive(b, from), "from a");
  EXPECT_EQ(from, a.relayed());
  // b -> a: ChannelData out, Data indication in.
  std::vector<uint8_t> big(1396, 0x5C);
  // 1396 payload bytes plus the 4-byte header make 1400, exactly kTurnMaxChannelData, so this is
  // the largest payload that fits one message.
  ASSERT_TRUE(b.send_to(a.relayed(), big.data(), big.size()));
  uint8_t buf[1500];
  ASSERT_EQ(a.recv_from(from, buf, sizeof buf, 2000), 1396);
  EXPECT_EQ(from, b.relayed());
  EXPECT_EQ(buf[1395], 0x5C);
}

// coturn's own MESSAGE-INTEGRITY and FINGERPRINT pass the reader's checks.
TEST_F(CoturnTest, RelayAnswersPassIntegrityAndFingerprintChecks) {
  auto l = link(Over::Udp);
  ASSERT_TRUE(l);
  TurnClient c;
  std::string err;
  ASSERT_TRUE(c.open(std::move(l), config(), err));
  ASSERT_TRUE(c.allocate(3000, err)) << err;
  TurnClient::RequestAttributes a;
  a.has_lifetime = true;
  a.lifetime = 600;
  StunReader answer;
  ASSERT_TRUE(c.transact(kStunRefresh, a, answer, 3000, err)) << err;
  EXPECT_EQ(answer.cls, StunClass::Success);
  EXPECT_TRUE(answer.check_fingerprint());
  // Derives the key from the server's own values and not from the client's state, so a wrong key
  // in the client could not hide behind this check.
  uint8_t key[16];
  stun_long_term_key(server_->user, server_->realm, server_->password, key);
  EXPECT_TRUE(answer.check_integrity(key, sizeof key));
}

TEST_F(CoturnTest, WrongPasswordIsRefusedAfterTheChallenge) {
  auto l = link(Over::Udp);
  ASSERT_TRUE(l);
  TurnClient c;
  auto cfg = config();
  cfg.credential = "wrong";
  std::string err;
  ASSERT_TRUE(c.open(std::move(l), cfg, err));
  EXPECT_FALSE(c.allocate(3000, err));
  // rfind with position 0 tests for a prefix: what follows 401 is the server's reason phrase and
  // is left open.
  EXPECT_EQ(err.rfind("the relay rejected the credential (401 ", 0), 0u) << err;
  EXPECT_FALSE(c.allocated());
}

// ---- coturn's reason phrases ----

// coturn pads "Invalid allocation" with NULs inside the attribute's length.
TEST_F(CoturnTest, RefreshWithoutAnAllocationReadsCleanly) {
  auto l = link(Over::Udp);
  ASSERT_TRUE(l);
  TurnClient c;
  std::string err;
  ASSERT_TRUE(c.open(std::move(l), config(), err));
  EXPECT_FALSE(c.refresh(300, 3000, err));
  // std::string compares its full length, so trailing NULs left in the reason would make this fail
  // even if the text printed the same.
  EXPECT_EQ(err, "the relay refused the request (437 Invalid allocation)");
}

}  // namespace
}  // namespace nq::ice
