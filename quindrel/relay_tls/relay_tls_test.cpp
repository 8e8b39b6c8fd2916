/*
 * Runs the connector against local TLS servers, real proxies and scripted peers that play a proxy
 * byte by byte. Most tests share one connector that trusts only the test authority, and dial a
 * server started for the case at hand. The scripts read exactly as many bytes as the client should
 * send at each step, so their counts follow the SOCKS5 messages and must change with them. Other
 * tests check the CONNECT text without a socket, the connector on the system's roots, and its
 * installation as the library's provider.
 */
#include "quindrel/relay_tls/relay_tls.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "nq/tls.h"
#include "quindrel/relay_tls/proxy.h"
#include "tests/fixtures/net_servers.h"
#include "tests/fixtures/tls_pki.h"
#include "tests/support/eventually.h"

namespace quindrel::relay_tls {
namespace {

using namespace std::chrono_literals;
using nq::testing::ScriptedPeer;
using nq::testing::ScriptedTls;
using nq::testing::SServer;
using nq::testing::TestPki;
using nq::tls::Proxy;
using nq::tls::ProxyKind;
using nq::tls::RecvOutcome;

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Gives the text when all n bytes came, otherwise the outcome's number in angle brackets, so one
// string comparison covers both and a mismatch shows which outcome it was.
std::string receive(nq::tls::TlsStream& s, size_t n, std::chrono::milliseconds t = 3s) {
  std::string out(n, '\0');
  const auto r = s.recv_exact({reinterpret_cast<uint8_t*>(out.data()), n}, t);
  return r == RecvOutcome::Filled ? out : "<" + std::to_string(static_cast<int>(r)) + ">";
}

// Relays bytes both ways between a proxy's accepted connection and 127.0.0.1:port.
void splice(nq::net::TcpSocket& conn, uint16_t port) {
  nq::net::TcpSocket up;
  std::string err;
  if (!up.connect(nq::testing::loopback(port), 2000, err)) return;
  pollfd p[2] = {{conn.handle(), POLLIN, 0}, {up.handle(), POLLIN, 0}};
  uint8_t buf[4096];
  for (;;) {
    // Three seconds without traffic end the relaying, so a stalled test cannot hold this loop for
    // ever.
    if (::poll(p, 2, 3000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or an error also goes to recv, which then returns 0 or less and ends the loop.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      // The end of either side, or a short send, stops both directions at once; `1 - i` picks the
      // opposite socket.
      if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

// The keys and the connector are made once for the suite and shared by its tests, which works
// because a connector does not change after it is built.
class RelayTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    // The three bytes are no certificate: they show that an entry that does not parse is skipped
    // and the real authority beside it still counts. The raw pointer is deleted in
    // TearDownTestSuite.
    connector_ = RelayTls::trusting({pki_->der("ca"), {1, 2, 3}})->release();
  }
  static void TearDownTestSuite() {
    delete connector_;
    delete pki_;
  }
  // A TLS echo server, dialled through `proxy`, must echo.
  static void expect_echo(const std::string& host, const std::optional<Proxy>& proxy) {
    // The echo length matches the five bytes of "hello" sent below.
    ScriptedTls server(*pki_, "server", ScriptedTls::echo(5));
    auto s = connector_->connect(host, server.port(), 3s, proxy);
    ASSERT_TRUE(s) << s.error().detail;
    ASSERT_TRUE((*s)->send_all(bytes("hello")));
    EXPECT_EQ(receive(**s, 5), "hello");
  }
  static TestPki* pki_;
  static RelayTls* connector_;
};
TestPki* RelayTlsTest::pki_ = nullptr;
RelayTls* RelayTlsTest::connector_ = nullptr;

// The two hosts take different paths in `connect`: the name is sent as SNI and matched as a host
// name, the address is matched against the certificate's IP entries. The "server" certificate has
// to satisfy both.
TEST_F(RelayTlsTest, ReachesARelayByNameOrByAddress) {
  expect_echo("localhost", std::nullopt);
  expect_echo("127.0.0.1", std::nullopt);
}

// The first four rows reach the handshake and fail there as Tls. The last three are turned away by
// the host check before a socket is opened: a space, a line break and an empty name are not host
// names.
TEST_F(RelayTlsTest, TheVerifierRefusesWhatTheSystemWouldNotTrust) {
  struct Case {
    const char* what;
    std::string cert;
    std::string host;
    Failure kind;
  };
  const Case cases[] = {
      {"unknown authority", "untrusted", "localhost", Failure::Tls},
      {"issued for another name", "other", "localhost", Failure::Tls},
      {"expired", "expired", "localhost", Failure::Tls},
      {"address not in the certificate", "other", "127.0.0.1", Failure::Tls},
      {"not a host name", "server", "local host", Failure::InvalidInput},
      {"a request smuggled in the name", "server", "a\r\nX: y", Failure::InvalidInput},
      {"empty", "server", "", Failure::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SServer server(*pki_, c.cert);
    auto s = connector_->connect(c.host, server.port(), 3s, std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, c.kind) << s.error().detail;
    // The same dial through the library's interface, which has no error to return: the reason is
    // lost and only a null stream is left.
    EXPECT_EQ(connector_->open(c.host, server.port(), 3s, std::nullopt), nullptr);
  }
}

TEST_F(RelayTlsTest, ThePlatformVerifierTrustsTheSystemStore) {
  SServer server(*pki_, "server");
  // Debian's bundle does not hold the test authority...
  auto plain = RelayTls::platform();
  ASSERT_TRUE(plain);
  // The server and its certificate are the same as in the second half, so the roots are the only
  // difference between failure and success.
  EXPECT_FALSE((*plain)->connect("localhost", server.port(), 3s, std::nullopt));
  // ...until the system store is pointed at it, as OpenSSL lets SSL_CERT_FILE do.
  ::setenv("SSL_CERT_FILE", pki_->pem("ca").c_str(), 1);
  // The variable is read while the context is built, so it can be unset before the connection is
  // made.
  auto with_ca = RelayTls::platform();
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(with_ca);
  auto s = (*with_ca)->connect("localhost", server.port(), 3s, std::nullopt);
  EXPECT_TRUE(s) << s.error().detail;
}

// Each row first has to carry an echo through the proxy; rows with a user then try again with a
// wrong password.
TEST_F(RelayTlsTest, ThroughRealProxies) {
  struct Case {
    const char* what;
    ProxyKind kind;
    std::string user, password;
  };
  const Case cases[] = {
      {"microsocks", ProxyKind::Socks5, "", ""},
      {"microsocks with a password", ProxyKind::Socks5, "relay", "s3cret"},
      {"tinyproxy", ProxyKind::HttpConnect, "", ""},
      {"tinyproxy with a password", ProxyKind::HttpConnect, "relay", "s3cret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = c.kind == ProxyKind::Socks5 ? nq::testing::start_microsocks(c.user, c.password)
                                              : nq::testing::start_tinyproxy(c.user, c.password);
    expect_echo("localhost", Proxy{c.kind, "127.0.0.1", server->port(), c.user, c.password});
    if (!c.user.empty()) {
      auto s = connector_->connect("localhost", 9, 3s,
                                   Proxy{c.kind, "127.0.0.1", server->port(), c.user, "wrong"});
      ASSERT_FALSE(s);
      // Only the kind is compared, since the text differs: SOCKS5 fails on the password verdict,
      // HTTP on the status of the answer.
      EXPECT_EQ(s.error().kind, Failure::Refused);
    }
  }
}

// Takes ints so that values such as 0xff and 'u' can be listed without casts; each is narrowed to
// a byte.
std::vector<uint8_t> v(std::initializer_list<int> b) { return {b.begin(), b.end()}; }

// Every row must end as Refused, and the detail shows which step ended it. The scripts stop where
// the client should give up.
TEST_F(RelayTlsTest, ProxyAnswersThatEndTheConnect) {
  using Conn = nq::net::TcpSocket;
  // Three bytes are the greeting without a user (5, 1, 0), so this serves only rows whose user is
  // empty. The answer is captured by value because the script runs after this lambda has returned.
  const auto greet_then = [](std::vector<uint8_t> answer) {
    return [answer](Conn& c) {
      ScriptedPeer::read_bytes(c, 3);
      ScriptedPeer::write(c, answer);
    };
  };
  // Accepts the client without authentication and lets it send its request, so the reply under
  // test is the one to the request. The 5 is the fixed part of the request, with the name's length
  // as its last byte.
  const auto to_request_then = [](std::vector<uint8_t> reply) {
    return [reply](Conn& c) {
      ScriptedPeer::read_bytes(c, 3);
      ScriptedPeer::write(c, v({5, 0}));
      ScriptedPeer::read_bytes(c, 5 + 9 + 2);  // "localhost" and the port
      ScriptedPeer::write(c, reply);
    };
  };
  // Reads the request's header before answering, as a proxy would.
  const auto http = [](std::string answer) {
    return [answer](Conn& c) {
      ScriptedPeer::read_header(c);
      ScriptedPeer::write(c, answer);
    };
  };
  struct Case {
    const char* what;
    ProxyKind kind;
    std::string user, password;
    ScriptedPeer::Script script;
    std::string detail;
  };
  // The last row sends 17 bytes of status line and 9,000 more with no empty line, which passes the
  // limit of 8,192. In "200 as a reason only" the status is the second word, 403, and the later
  // 200 must not count.
  const Case cases[] = {
      {"not SOCKS5", ProxyKind::Socks5, "", "", greet_then(v({4, 0})), "not a SOCKS5 proxy"},
      {"no acceptable method", ProxyKind::Socks5, "", "", greet_then(v({5, 0xff})),
       "the proxy offered no method this supports"},
      {"password method without a user", ProxyKind::Socks5, "", "", greet_then(v({5, 2})),
       "the proxy offered no method this supports"},
      {"password rejected", ProxyKind::Socks5, "u", "p",
       [](Conn& c) {
         // With a user the greeting has four bytes: 5, 2, 0, 2.
         ScriptedPeer::read_bytes(c, 4);
         ScriptedPeer::write(c, v({5, 2}));
         // One-letter name and password make five bytes: 1, 1, 'u', 1, 'p'.
         ScriptedPeer::read_bytes(c, 5);
         // The second byte is the verdict, and anything but 0 is a rejection.
         ScriptedPeer::write(c, v({1, 1}));
       },
       "the proxy rejected the password"},
      {"name too long", ProxyKind::Socks5, std::string(256, 'u'), "p",
       [](Conn& c) {
         // The script ends after choosing method 2: at 256 bytes the name does not fit its length
         // byte, so the client gives up without sending it.
         ScriptedPeer::read_bytes(c, 4);
         ScriptedPeer::write(c, v({5, 2}));
       },
       "the proxy's name or password is too long for SOCKS5"},
      {"connection refused", ProxyKind::Socks5, "", "", to_request_then(v({5, 5, 0, 1})),
       "the proxy refused the connection"},
      {"unknown address type", ProxyKind::Socks5, "", "", to_request_then(v({5, 0, 0, 9})),
       "the proxy answered with an unknown address type"},
      {"proxy goes quiet", ProxyKind::Socks5, "", "",
       [](Conn& c) {
         // The greeting is taken but not answered, so the client's deadline ends the wait. The
         // error is a time-out underneath and still has to come out as Refused.
         ScriptedPeer::read_bytes(c, 3);
         ScriptedPeer::read_bytes(c, 1, 30'000);  // silent until the client goes
       },
       "timed out"},
      {"407", ProxyKind::HttpConnect, "", "",
       http("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"), "the proxy refused"},
      {"200 as a reason only", ProxyKind::HttpConnect, "", "", http("HTTP/1.1 403 200\r\n\r\n"),
       "the proxy refused"},
      {"no empty line within 8 KiB", ProxyKind::HttpConnect, "", "",
       http("HTTP/1.1 200 OK\r\n" + std::string(9000, 'x')), "the proxy's answer is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer proxy(c.script);
    // Only the quiet proxy waits the time-out out; one that answers has time to spare however
    // late a busy machine runs it.
    const auto limit = c.detail == "timed out" ? 500ms : 5s;
    // No relay is needed behind port 443, because no script gets as far as opening a tunnel.
    auto s = connector_->connect("localhost", 443, limit,
                                 Proxy{c.kind, "127.0.0.1", proxy.port(), c.user, c.password});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, Failure::Refused);
    EXPECT_EQ(s.error().detail, c.detail);
  }
}

// Both proxies are scripted up to the moment the tunnel opens, then pass bytes on to a real TLS
// server. An echo that comes back shows that the handshake left the socket at exactly the right
// byte.
TEST_F(RelayTlsTest, ProxyHandshakesThatOpenTheTunnel) {
  ScriptedTls relay(*pki_, "server", ScriptedTls::echo(5));
  std::vector<uint8_t> seen_greeting, seen_auth;
  {
    // A user with an empty password, then a bound address of type 03 and length 10: the
    // twelve bytes after it are the proxy's, not the relay's.
    ScriptedPeer proxy([&](nq::net::TcpSocket& c) {
      seen_greeting = ScriptedPeer::read_bytes(c, 4);
      ScriptedPeer::write(c, v({5, 2}));
      // Seven bytes: the version, the length 4, "user" and a password length of 0.
      seen_auth = ScriptedPeer::read_bytes(c, 7);
      ScriptedPeer::write(c, v({1, 0}));
      // Sixteen bytes again: 5 fixed, 9 for "localhost" and 2 for the port.
      ScriptedPeer::read_bytes(c, 16);
      std::vector<uint8_t> reply = v({5, 0, 0, 3, 10});
      // Ten bytes of name and two of port. Were one of them left unread, the TLS handshake would
      // start on a 'b' and fail.
      reply.resize(reply.size() + 12, 'b');
      ScriptedPeer::write(c, reply);
      splice(c, relay.port());
    });
    auto s = connector_->connect("localhost", relay.port(), 3s,
                                 Proxy{ProxyKind::Socks5, "127.0.0.1", proxy.port(), "user", ""});
    ASSERT_TRUE(s) << s.error().detail;
    ASSERT_TRUE((*s)->send_all(bytes("hello")));
    EXPECT_EQ(receive(**s, 5), "hello");
  }
  // Compared after the block, when the stream and the proxy whose script filled them are gone.
  EXPECT_EQ(seen_greeting, v({5, 2, 0, 2}));
  EXPECT_EQ(seen_auth, v({1, 4, 'u', 's', 'e', 'r', 0}));

  ScriptedTls relay2(*pki_, "server", ScriptedTls::echo(5));
  ScriptedPeer proxy([&](nq::net::TcpSocket& c) {
    ScriptedPeer::read_header(c);
    // A second header line follows the status, so the client has to read on to the empty line
    // before it starts TLS.
    ScriptedPeer::write(c, "HTTP/1.0 200 Connection established\r\nVia: test\r\n\r\n");
    splice(c, relay2.port());
  });
  auto s = connector_->connect("localhost", relay2.port(), 3s,
                               Proxy{ProxyKind::HttpConnect, "127.0.0.1", proxy.port(), "", ""});
  ASSERT_TRUE(s) << s.error().detail;
  ASSERT_TRUE((*s)->send_all(bytes("hello")));
  EXPECT_EQ(receive(**s, 5), "hello");
}

TEST(ConnectRequest, CarriesBasicAuthenticationOnlyWithAUser) {
  // A password without a user adds no header.
  EXPECT_EQ(connect_request("relay.test", 5349, "", "ignored"),
            "CONNECT relay.test:5349 HTTP/1.1\r\nHost: relay.test:5349\r\n\r\n");
  // An empty password still leaves the colon: "user:" is 5 bytes, which encode to 8 characters
  // with one "=" of padding.
  EXPECT_EQ(connect_request("10.0.0.1", 443, "user", ""),
            "CONNECT 10.0.0.1:443 HTTP/1.1\r\nHost: 10.0.0.1:443\r\n"
            "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n");
  // The status must be the second word of the first line: repeated spaces do not count as words,
  // "2000" is a different word, and a 200 on the next line or in first place is not accepted.
  for (auto [answer, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"HTTP/1.1 200 OK\r\n\r\n", true},
           {"HTTP/1.0 200\r\n\r\n", true},
           {"HTTP/1.1  200  fine\r\nX: 1\r\n\r\n", true},
           {"HTTP/1.1 2000 OK\r\n\r\n", false},
           {"HTTP/1.1\r\n200 OK\r\n\r\n", false},
           {"200 HTTP/1.1\r\n\r\n", false},
           {"", false}}) {
    EXPECT_EQ(connect_answer_ok(answer), ok) << answer;
  }
}

// Three of ten bytes arrive before the time-out, and the later reads must return them first, with
// none lost or repeated.
TEST_F(RelayTlsTest, ATimedOutReadKeepsWhatItHadRead) {
  // The rest is sent only once the first read has timed out, however late a busy machine runs
  // either side.
  std::atomic<bool> begun{false}, timed_out{false};
  ScriptedTls server(*pki_, "server", [&](SSL* ssl) {
    ScriptedTls::write(ssl, "abc");
    // Set after the write, so the client starts its read only when "abc" is on its way.
    begun = true;
    nq::testing::eventually([&] { return timed_out.load(); });
    ScriptedTls::write(ssl, "defghij");
    ScriptedTls::read(ssl, 1);  // until the client has read
  });
  auto s = connector_->connect("localhost", server.port(), 3s, std::nullopt);
  ASSERT_TRUE(s) << s.error().detail;
  std::string buf(10, '\0');
  auto span = std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
  ASSERT_TRUE(nq::testing::eventually([&] { return begun.load(); }));
  EXPECT_EQ((*s)->recv_exact(span, 100ms), RecvOutcome::TimedOut);
  // Lets the server send the rest, now that the first read is over.
  timed_out = true;
  EXPECT_EQ((*s)->recv_exact(span.first(2), 50ms), RecvOutcome::Filled);  // from what was kept
  EXPECT_EQ(buf.substr(0, 2), "ab");
  // The "c" still kept and the seven new bytes make the eight asked for.
  EXPECT_EQ(receive(**s, 8), "cdefghij");
  // This byte ends the server's last read, and with it the script.
  ASSERT_TRUE((*s)->send_all(bytes("x")));
  // The relay goes: a failure, and the stream stays failed.
  EXPECT_EQ(receive(**s, 1), "<2>");
  // The second call fails at once on the stream's broken mark, as does the send after it, though
  // no send has failed before.
  EXPECT_EQ(receive(**s, 1, 10ms), "<2>");
  EXPECT_FALSE((*s)->send_all(bytes("y")));
}

// Failures before any TLS: a port where nothing listens gives Refused, and a name that does not
// resolve gives Resolve. Names under ".invalid" are reserved and do not exist, yet this one is
// well formed, so it passes the host check and reaches the resolver.
TEST_F(RelayTlsTest, NothingListeningGivesNoStream) {
  const uint16_t port = nq::testing::free_loopback_port();
  auto s = connector_->connect("127.0.0.1", port, 1s, std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, Failure::Refused);
  EXPECT_EQ(connector_->open("localhost", port, 1s, std::nullopt), nullptr);
  auto r = connector_->connect("no-such-host.invalid", port, 1s, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::Resolve);
}

// Needs no fixture, since it builds its own connector on the system's roots; the provider it sets
// stays in place for the rest of the process.
TEST(Install, MakesThePlatformConnectorTheLibrarysProvider) {
  ASSERT_TRUE(RelayTls::install());
  EXPECT_TRUE(nq::tls::tls_available());
}

}  // namespace
}  // namespace quindrel::relay_tls
