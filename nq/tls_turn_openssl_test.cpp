// TURN over TLS end to end: the nq::tls bridge with an OpenSSL connector that trusts the
// test certificate, against coturn's TLS listener and a scripted TLS server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/ice/turn.h"
#include "native/ice/turn_link.h"
#include "nq/tls.h"
#include "tests/fixtures/openssl_tls.h"
#include "tests/fixtures/turn_servers.h"

namespace nq::ice {
namespace {

// Waits that end as soon as the answer is in: long enough for a busy machine.
constexpr int kWaitMs = 15000;

using nq::testing::Coturn;
using nq::testing::ScriptedTlsServer;
using nq::testing::UdpPeer;

// The suite's tests share one coturn and one installed TLS provider. make_turn_tls_link is handed
// no connector and goes through the installed provider, so a test that swaps the provider must
// install one that trusts the server's certificate again before it ends.
class TurnTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The raw pointer keeps the server running across the tests of the suite; TearDownTestSuite
    // deletes it.
    server_ = nq::testing::start_coturn().release();
    auto connector = std::make_unique<nq::testing::OpenSslConnector>(server_->certificate);
    connector_ = connector.get();
    ASSERT_TRUE(nq::tls::set_tls_provider(std::move(connector)).has_value());
  }
  static void TearDownTestSuite() {
    set_tls_connector({});
    delete server_;
    server_ = nullptr;
  }

  // The user and password come from the running server, so the TLS and the UDP clients log in with
  // the same account.
  TurnClient::Config config() const {
    TurnClient::Config c;
    c.username = server_->user;
    c.credential = server_->password;
    return c;
  }

  static Coturn* server_;
  static nq::testing::OpenSslConnector* connector_;
};

Coturn* TurnTlsTest::server_ = nullptr;
nq::testing::OpenSslConnector* TurnTlsTest::connector_ = nullptr;

// A timeout or an error gives an empty string, so a comparison with the expected text fails
// instead of reading an unfilled buffer. `from` is the sender that recv_from reports.
std::string receive(TurnClient& c, net::AddressBytes& from) {
  uint8_t buf[1500];
  const int n = c.recv_from(from, buf, sizeof buf, kWaitMs);
  return n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)) : std::string();
}

// The whole sequence runs twice, each time with a fresh link, client and peer, so nothing
// allocated on the direct pass can help the pass through the proxy.
TEST_F(TurnTlsTest, AllocatePermitBindAndRelayDirectAndThroughAProxy) {
  auto proxy_server = nq::testing::start_tinyproxy();
  net::ProxyConfig direct, via_http;
  via_http.kind = net::ProxyKind::Http;
  via_http.host = "127.0.0.1";
  via_http.port = proxy_server->port();
  for (const auto* proxy : {&direct, &via_http}) {
    SCOPED_TRACE(proxy->kind == net::ProxyKind::None ? "direct" : "via http proxy");
    std::string err;
    auto link = make_turn_tls_link("localhost", server_->tls_port, kWaitMs, err, *proxy);
    ASSERT_TRUE(link) << err;
    EXPECT_EQ(link->name(), "turn/tls");
    TurnClient c;
    // The client takes ownership of the link here, which is why the link's name is checked before
    // this call.
    ASSERT_TRUE(c.open(std::move(link), config(), err));
    ASSERT_TRUE(c.allocate(kWaitMs, err)) << err;
    EXPECT_EQ(c.relayed().family, 4);
    ASSERT_TRUE(c.refresh(600, kWaitMs, err)) << err;

    UdpPeer peer;
    net::AddressBytes from{};
    // A TURN server relays between an allocation and a peer only once a permission for that peer's
    // address exists, so this has to come before the first send in either direction.
    ASSERT_TRUE(c.create_permission(peer.address(), kWaitMs, err)) << err;
    ASSERT_TRUE(c.send_to(peer.address(), reinterpret_cast<const uint8_t*>("over tls"), 8));
    auto got = peer.recv(from);
    EXPECT_EQ(std::string(got.begin(), got.end()), "over tls");
    // The peer answers to the relayed address on the server, since it never learns the client's
    // own address.
    ASSERT_TRUE(peer.send(c.relayed(), {'b', 'a', 'c', 'k'}));
    EXPECT_EQ(receive(c, from), "back");

    // From here the same peer is reached through a channel. Channel data over a stream is padded
    // to a multiple of four: "odd" makes 4 header bytes and 3 of payload, 7 in all, so one byte is
    // added. The peer must still receive exactly three bytes.
    ASSERT_TRUE(c.bind_channel(peer.address(), kWaitMs, err)) << err;
    ASSERT_TRUE(c.send_to(peer.address(), reinterpret_cast<const uint8_t*>("odd"), 3));
    got = peer.recv(from);
    EXPECT_EQ(std::string(got.begin(), got.end()), "odd");
    ASSERT_TRUE(peer.send(c.relayed(), {'c', 'h', 'a', 'n', 'n', 'e', 'l'}));
    EXPECT_EQ(receive(c, from), "channel");
    EXPECT_EQ(from, peer.address());
  }
}

// Each client treats the other's relayed address as its peer, so every message crosses both
// allocations and changes between TLS and UDP on the way.
TEST_F(TurnTlsTest, TlsClientAndUdpClientRelayBothWays) {
  std::string err;
  auto lt = make_turn_tls_link("localhost", server_->tls_port, kWaitMs, err);
  ASSERT_TRUE(lt) << err;
  auto lu = net::make_udp_transport("127.0.0.1", server_->port, false, err);
  ASSERT_TRUE(lu) << err;
  TurnClient t, u;
  ASSERT_TRUE(t.open(std::move(lt), config(), err));
  ASSERT_TRUE(u.open(std::move(lu), config(), err));
  ASSERT_TRUE(t.allocate(kWaitMs, err)) << err;
  ASSERT_TRUE(u.allocate(kWaitMs, err)) << err;
  // Both clients are allocated by now, as each binding needs the other's relayed address. Binding
  // a channel also installs the permission, so both bindings must stand before the first message.
  ASSERT_TRUE(t.bind_channel(u.relayed(), kWaitMs, err)) << err;
  ASSERT_TRUE(u.bind_channel(t.relayed(), kWaitMs, err)) << err;
  net::AddressBytes from{};
  // Six bytes of payload need two bytes of padding on the TLS side and the seven of the answer
  // need one, so neither length may come out rounded up.
  ASSERT_TRUE(t.send_to(u.relayed(), reinterpret_cast<const uint8_t*>("t to u"), 6));
  EXPECT_EQ(receive(u, from), "t to u");
  EXPECT_EQ(from, t.relayed());
  ASSERT_TRUE(u.send_to(t.relayed(), reinterpret_cast<const uint8_t*>("u to t!"), 7));
  EXPECT_EQ(receive(t, from), "u to t!");
  EXPECT_EQ(from, u.relayed());
}

TEST_F(TurnTlsTest, UntrustedCertificateOpensNothing) {
  // This certificate is freshly made and is not the one coturn presents, so a connector that
  // trusts only it has to refuse the server.
  nq::testing::TempDir other;
  nq::testing::make_test_certificate(other.path());
  ASSERT_TRUE(nq::tls::set_tls_provider(std::make_unique<nq::testing::OpenSslConnector>(
                                            (other.path() / "cert.pem").string()))
                  .has_value());
  std::string err;
  EXPECT_EQ(make_turn_tls_link("localhost", server_->tls_port, 3000, err), nullptr);
  EXPECT_EQ(err, "the platform could not open a TLS connection");
  // A name the certificate does not carry fails as well.
  auto connector = std::make_unique<nq::testing::OpenSslConnector>(server_->certificate);
  ASSERT_TRUE(nq::tls::set_tls_provider(std::move(connector)).has_value());
  EXPECT_EQ(make_turn_tls_link("127.0.0.2", server_->tls_port, 3000, err), nullptr);
  // The same provider succeeds with the right name, which ties the failure above to the name. It
  // also stays installed for the tests that run after this one.
  EXPECT_NE(make_turn_tls_link("localhost", server_->tls_port, kWaitMs, err), nullptr) << err;
}

// Over a real TLS connection whose connector drops what a timed-out exact read had
// taken: a pause inside a frame, longer than the caller's wait, loses nothing.
TEST_F(TurnTlsTest, PauseInsideAFrameLosesNothing) {
  // Channel 0x4001 with a length of 5: 4 header bytes and 5 of payload make 9, and three zero
  // bytes pad the frame to 12. The next frame carries 4 bytes and needs no padding, so it has 8.
  const std::vector<uint8_t> frame{0x40, 0x01, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0, 0, 0};
  const std::vector<uint8_t> next{0x40, 0x02, 0x00, 0x04, 'n', 'e', 'x', 't'};
  ScriptedTlsServer tls(server_->certificate, server_->key, [&](SSL* ssl) {
    // The cut falls after the channel number and before the length, so the reader cannot yet know
    // how long the frame is when its first waits run out.
    ScriptedTlsServer::write(ssl, {frame.begin(), frame.begin() + 2});
    net::sleep_ms(300);
    ScriptedTlsServer::write(ssl, {frame.begin() + 2, frame.end()});
    ScriptedTlsServer::write(ssl, next);
    uint8_t b;
    size_t n;
    SSL_read_ex(ssl, &b, 1, &n);  // until the client goes
  });
  std::string err;
  auto link = make_turn_tls_link("localhost", tls.port(), kWaitMs, err);
  ASSERT_TRUE(link) << err;
  uint8_t buf[64];
  // Short waits that time out while the frame is still coming, for as long as a busy machine
  // takes to send the rest.
  int n = 0;
  // A result of 0 means that nothing whole has arrived yet, while a frame or an error ends the
  // loop. 150 waits of 100 ms add up to the same 15 seconds as kWaitMs.
  for (int i = 0; i < 150 && n == 0; ++i) n = link->recv(buf, sizeof buf, 100);
  // The link hands over one whole frame with its padding, and the bytes of the second frame stay
  // for the next call.
  ASSERT_EQ(n, 12);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 12), frame);
  ASSERT_EQ(link->recv(buf, sizeof buf, 1000), 8);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), next);
}

}  // namespace
}  // namespace nq::ice
