// TURN over TLS against coturn with this connector installed as the library's TLS
// provider, direct and through both kinds of proxy. The native TURN client stands in for
// the library's own caller (the flat ICE functions are not there yet).
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>
#include <vector>

#include "native/ice/turn.h"
#include "native/ice/turn_link.h"
#include "nq/tls.h"
#include "quindrel/relay_tls/relay_tls.h"
#include "tests/fixtures/turn_servers.h"

namespace quindrel::relay_tls {
namespace {

// Gives the certificate in a PEM file as DER bytes, the form handed to RelayTls::trusting below.
// The result is empty when the file cannot be opened or holds no readable certificate.
std::vector<uint8_t> der_of_pem(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return {};
  // The first call has no output buffer and only measures. The second writes through p, which
  // i2d_X509 moves past the written bytes, so it gets a separate pointer.
  const int n = i2d_X509(cert, nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(n > 0 ? n : 0));
  uint8_t* p = der.data();
  i2d_X509(cert, &p);
  X509_free(cert);
  return der;
}

// An error, a wait that ends without data and an empty datagram all give "", so the caller's
// comparison with the expected text fails.
std::string receive(nq::ice::TurnClient& c, nq::net::AddressBytes& from) {
  uint8_t buf[1500];
  const int n = c.recv_from(from, buf, sizeof buf, 2000);
  return n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)) : "";
}

TEST(TurnOverRelayTls, AllocatesAndRelaysDirectAndThroughProxies) {
  auto coturn = nq::testing::start_coturn();
  auto connector = RelayTls::trusting({der_of_pem(coturn->certificate)});
  ASSERT_TRUE(connector);
  ASSERT_TRUE(nq::tls::set_tls_provider(std::move(*connector)));

  // The proxy demands the same user and password that via_socks carries below, so this road also
  // covers the SOCKS5 login.
  auto socks = nq::testing::start_microsocks("relay", "s3cret");
  auto http = nq::testing::start_tinyproxy();
  nq::net::ProxyConfig direct, via_socks, via_http;
  via_socks.kind = nq::net::ProxyKind::Socks5;
  via_socks.host = "127.0.0.1";
  via_socks.port = socks->port();
  via_socks.user = "relay";
  via_socks.password = "s3cret";
  via_http.kind = nq::net::ProxyKind::Http;
  via_http.host = "127.0.0.1";
  via_http.port = http->port();
  const std::pair<const char*, const nq::net::ProxyConfig*> roads[] = {
      {"direct", &direct}, {"socks5", &via_socks}, {"http connect", &via_http}};
  for (const auto& [name, proxy] : roads) {
    SCOPED_TRACE(name);
    std::string err;
    auto link = nq::ice::make_turn_tls_link("localhost", coturn->tls_port, 3000, err, *proxy);
    ASSERT_TRUE(link) << err;
    nq::ice::TurnClient c;
    nq::ice::TurnClient::Config config;
    config.username = coturn->user;
    config.credential = coturn->password;
    ASSERT_TRUE(c.open(std::move(link), config, err));
    ASSERT_TRUE(c.allocate(3000, err)) << err;
    nq::testing::UdpPeer peer;
    nq::net::AddressBytes from{};
    // A TURN server drops data to and from a peer without a permission, so this comes before
    // send_to.
    ASSERT_TRUE(c.create_permission(peer.address(), 3000, err)) << err;
    ASSERT_TRUE(c.send_to(peer.address(), reinterpret_cast<const uint8_t*>("over tls"), 8));
    auto got = peer.recv(from);
    EXPECT_EQ(std::string(got.begin(), got.end()), "over tls");
    // Once a channel is bound, the server frames this peer's data as ChannelData, so the reply
    // below tests that framing.
    ASSERT_TRUE(c.bind_channel(peer.address(), 3000, err)) << err;
    ASSERT_TRUE(peer.send(c.relayed(), {'b', 'a', 'c', 'k'}));
    EXPECT_EQ(receive(c, from), "back");
    // The sender reported must be the peer behind the relay, not the relay itself.
    EXPECT_EQ(from, peer.address());
  }
  // A connector that does not trust the relay's certificate opens nothing.
  ASSERT_TRUE(nq::tls::set_tls_provider(std::move(*RelayTls::trusting({}))));
  std::string err;
  // The same server has just served all three roads, so a null link here points to trust and not
  // to a dead server.
  EXPECT_EQ(nq::ice::make_turn_tls_link("localhost", coturn->tls_port, 3000, err), nullptr);
  EXPECT_EQ(err, "the platform could not open a TLS connection");
  nq::ice::set_tls_connector({});
}

}  // namespace
}  // namespace quindrel::relay_tls
