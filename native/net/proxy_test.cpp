/*
 * Checks proxy_connect against real proxies and against scripted ones. The real ones, tinyproxy
 * and microsocks, stand in front of an echo server and show that whole tunnels work. The scripted
 * ones run in a ScriptedPeer: run_http and run_socks play a fixed reply, record what the client
 * sent and return both sides of the exchange as one value. The tests then compare the exact
 * request bytes, the exact error sentence and the first bytes read through the tunnel. A failed
 * connect must also leave the socket closed, which both runners check themselves.
 */
#include "native/net/proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/net_servers.h"

namespace nq::net {
namespace {

using nq::testing::ScriptedPeer;
using Bytes = std::vector<uint8_t>;

// Kinds as the flat interface numbers them.
ProxyConfig config(int kind, uint16_t port, std::string user = "", std::string password = "") {
  // The cast also admits numbers without an enumerator, such as the 7 used below to show that any
  // other kind is handled as SOCKS5.
  return ProxyConfig{static_cast<ProxyKind>(kind), "127.0.0.1", port, std::move(user),
                     std::move(password)};
}

// The tunnel carries bytes both ways once it is up.
void expect_echo(TcpSocket& s) {
  const std::string msg = "through the tunnel";
  // A failing ASSERT leaves only this helper; the test that called it carries on.
  ASSERT_TRUE(s.send_all(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  std::string back(msg.size(), '\0');
  ASSERT_EQ(s.recv_exact(reinterpret_cast<uint8_t*>(back.data()), back.size(), 2000), 1);
  EXPECT_EQ(back, msg);
}

// Each proxy runs once open and once with credentials, and each case gets a fresh socket, so a
// failure cannot carry over into the next. The expected sentence doubles as the switch between the
// two outcomes.
TEST(ProxyReal, TunnelsThroughTinyproxyAndMicrosocks) {
  nq::testing::EchoServer echo;
  auto http_open = nq::testing::start_tinyproxy();
  auto http_auth = nq::testing::start_tinyproxy("alice", "s3cret");
  auto socks_open = nq::testing::start_microsocks();
  auto socks_auth = nq::testing::start_microsocks("bob", "hunter2");
  const std::string refused_407 = "the proxy refused the tunnel (407) -- proxy authentication required";
  struct Case {
    const char* what;
    ProxyConfig proxy;
    std::string dest;
    std::string error;  // empty = tunnel expected
  } cases[] = {
      {"http", config(1, http_open->port()), "127.0.0.1", ""},
      {"http with credentials", config(1, http_auth->port(), "alice", "s3cret"), "127.0.0.1", ""},
      {"http, credentials not needed", config(1, http_open->port(), "alice", "x"), "127.0.0.1", ""},
      {"http without credentials", config(1, http_auth->port()), "127.0.0.1", refused_407},
      // tinyproxy answers a wrong password with 401, not 407
      {"http wrong password", config(1, http_auth->port(), "alice", "nope"), "127.0.0.1",
       "the proxy refused the tunnel (401)"},
      {"socks5", config(2, socks_open->port()), "127.0.0.1", ""},
      {"socks5 by name", config(2, socks_open->port()), "localhost", ""},
      {"socks5 with credentials", config(2, socks_auth->port(), "bob", "hunter2"), "127.0.0.1", ""},
      {"socks5 without credentials", config(2, socks_auth->port()), "127.0.0.1",
       "the SOCKS5 proxy rejected every authentication method we offer"},
      {"socks5 wrong password", config(2, socks_auth->port(), "bob", "nope"), "127.0.0.1",
       "the SOCKS5 proxy rejected the credentials"},
      {"any other kind is socks5", config(7, socks_open->port()), "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TcpSocket s;
    std::string err;
    const bool ok = proxy_connect(c.proxy, c.dest, echo.port(), 3000, s, err);
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << err;
      expect_echo(s);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err, c.error);
      EXPECT_FALSE(s.is_open());
    }
  }
  // The destination refuses: microsocks passes the reason on as a reply code.
  TcpSocket s;
  std::string err;
  // The proxy itself is reachable here, so the failure has to come from its own connect to a port
  // where nobody listens. Just the start of the sentence is compared, since the proxy chooses the
  // code.
  EXPECT_FALSE(proxy_connect(config(2, socks_open->port()), "127.0.0.1",
                             nq::testing::free_loopback_port(), 3000, s, err));
  EXPECT_EQ(err.rfind("the SOCKS5 proxy refused: ", 0), 0u) << err;
}

TEST(Proxy, SettingsAndProxyReachFailures) {
  TcpSocket s;
  std::string err;
  // Port 8080 is never contacted: the first six cases are refused while the settings and
  // destination are checked, the last while the proxy's name is resolved.
  struct Case {
    ProxyConfig proxy;
    std::string host;
    uint16_t port;
    std::string error;
  } cases[] = {
      {config(0, 8080), "example.test", 443, "no proxy configured"},
      {ProxyConfig{ProxyKind::Http, "", 8080}, "example.test", 443, "no proxy configured"},
      {config(1, 8080), "", 443, "no destination for the proxy to reach"},
      {config(2, 8080), "example.test", 0, "no destination for the proxy to reach"},
      // control bytes in a host name could add lines to the CONNECT request
      {config(1, 8080), "example.test\r\nX-Evil: 1", 443, "no destination for the proxy to reach"},
      {config(1, 8080), "a b", 443, "no destination for the proxy to reach"},
      {ProxyConfig{ProxyKind::Http, "no-such-proxy.invalid", 8080}, "example.test", 443,
       "cannot resolve the proxy 'no-such-proxy.invalid': cannot resolve "
       "'no-such-proxy.invalid:8080'"},
  };
  for (const auto& c : cases) {
    err.clear();
    EXPECT_FALSE(proxy_connect(c.proxy, c.host, c.port, 100, s, err));
    EXPECT_EQ(err, c.error);
  }
  // The port was free a moment ago, so the connect is refused at once and does not use up its 500
  // ms; 111 is ECONNREFUSED on Linux.
  const uint16_t closed = nq::testing::free_loopback_port();
  EXPECT_FALSE(proxy_connect(config(1, closed), "example.test", 443, 500, s, err));
  EXPECT_EQ(err, "cannot reach the proxy at 127.0.0.1: connect to 127.0.0.1:" +
                     std::to_string(closed) + " refused (error 111)");
}

// ---- HTTP CONNECT against a scripted proxy ----

struct HttpRun {
  bool ok = false;
  std::string error;
  std::string request;  // what the proxy received
  std::string after;    // the first bytes read through the tunnel
};

// Runs one proxy_connect against a peer that reads the request header, writes reply and by default
// then ends. With close_after false the peer stays connected and silent, so only the client's own
// time-out can end the exchange.
HttpRun run_http(const std::string& reply, const std::string& dest = "turn.example.test",
                 const std::string& user = "", const std::string& password = "",
                 int timeout_ms = 5000, bool close_after = true) {
  HttpRun run;
  // The peer's lambda captures by value; copying the shared pointer lets it write to the same
  // string that is read at the end.
  auto request = std::make_shared<std::string>();
  {
    // The inner block destroys the client socket first and the peer second, both before the
    // recorded request is copied out.
    ScriptedPeer peer([=](TcpSocket& c) {
      *request = ScriptedPeer::read_header(c);
      ScriptedPeer::write(c, reply);
      if (!close_after) {
        uint8_t b;
        c.recv_exact(&b, 1, 2000);  // stay silent until the client gives up
      }
    });
    TcpSocket s;
    run.ok = proxy_connect(config(1, peer.port(), user, password), dest, 3478, timeout_ms, s,
                           run.error);
    if (run.ok) {
      // Stays empty when the reply carries nothing after its header, as in the tests that look
      // only at the request.
      uint8_t b[4];
      if (s.recv_exact(b, 4, 1000) == 1) run.after.assign(reinterpret_cast<char*>(b), 4);
    } else {
      EXPECT_FALSE(s.is_open());
    }
  }
  run.request = *request;
  return run;
}

TEST(ProxyHttp, RequestCarriesAuthorityAndOptionalCredentials) {
  HttpRun plain = run_http("HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE(plain.ok) << plain.error;
  EXPECT_EQ(plain.request,
            "CONNECT turn.example.test:3478 HTTP/1.1\r\nHost: turn.example.test:3478\r\n"
            "Proxy-Connection: keep-alive\r\n\r\n");
  // The password holds a colon of its own. The encoded text is that of "user:pa:ss", where the
  // first colon is the separator and the second is sent unchanged.
  HttpRun v6 = run_http("HTTP/1.1 200 OK\r\n\r\n", "2001:db8::7", "user", "pa:ss");
  ASSERT_TRUE(v6.ok) << v6.error;
  EXPECT_EQ(v6.request,
            "CONNECT [2001:db8::7]:3478 HTTP/1.1\r\nHost: [2001:db8::7]:3478\r\n"
            "Proxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n"
            "Proxy-Connection: keep-alive\r\n\r\n");
}

TEST(ProxyHttp, RepliesAndTheirSentences) {
  // 19 bytes before the pad, 8169 of pad and 4 of line ends make 8192, the longest header
  // http_connect accepts.
  const std::string pad(8192 - 19 - 4, 'a');  // "HTTP/1.0 200 OK\r\nX:" + pad + blank line
  // In the two short-code cases the three characters after the first space run into the line end,
  // giving "20\r" and "2\r\n"; the digit test refuses them, so no control byte reaches the error
  // text. The endless header comes to 9017 bytes, enough to pass the limit without a blank line.
  struct Case {
    const char* what;
    std::string reply;
    std::string error;  // empty = success
  } cases[] = {
      {"1.0 with any reason", "HTTP/1.0 200 Connection established\r\nVia: x\r\n\r\nDATA", ""},
      {"blank line ending exactly at 8192", "HTTP/1.0 200 OK\r\nX:" + pad + "\r\n\r\nDATA", ""},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "the proxy refused the tunnel (407) -- proxy authentication required"},
      {"other refusal", "HTTP/1.1 503 Service Unavailable\r\n\r\n",
       "the proxy refused the tunnel (503)"},
      {"empty line only", "\r\n\r\n", "the proxy did not answer with HTTP"},
      {"not http", "SSH-2.0-x\r\n\r\n", "the proxy did not answer with HTTP"},
      {"no space", "HTTP/1.1\r\n\r\n", "the proxy sent a malformed status line"},
      {"code too short", "HTTP/1.1 20\r\n\r\n", "the proxy sent a malformed status line"},
      {"code not digits", "HTTP/1.1 2\r\n\r\n\r\n", "the proxy sent a malformed status line"},
      {"endless header", "HTTP/1.1 200 OK\r\n" + std::string(9000, 'x'),
       "the proxy sent a header with no end"},
      {"closed mid-header", "HTTP/1.1 200 OK\r\n", "the proxy closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRun run = run_http(c.reply);
    if (c.error.empty()) {
      EXPECT_TRUE(run.ok) << run.error;
      EXPECT_EQ(run.after, "DATA");  // nothing after the header was swallowed
    } else {
      EXPECT_FALSE(run.ok);
      EXPECT_EQ(run.error, c.error);
    }
  }
  // The status line breaks off after its code and the peer keeps the connection open, so it is the
  // 60 ms time-out that ends the wait, not a close.
  HttpRun silent = run_http("HTTP/1.1 200", "turn.example.test", "", "", 60, false);
  EXPECT_FALSE(silent.ok);
  EXPECT_EQ(silent.error, "the proxy stopped responding");
}

// ---- SOCKS5 against a scripted proxy ----

struct SocksScript {
  Bytes choice = {5, 0};
  Bytes auth_reply = {1, 0};
  Bytes reply = {5, 0, 0, 1, 127, 0, 0, 1, 0, 80};
  std::string after = "Z";  // sent through the tunnel after the reply
  int greeting_delay_ms = 0;  // before the method choice
  int reply_delay_ms = 0;     // before the connect reply
  int timeout_ms = 5000;      // the client's
};

struct SocksLog {
  // What the proxy received, filled in as the exchange advances; a field left empty shows that the
  // client never got as far as that message.
  Bytes greeting;
  Bytes credentials;
  Bytes request;
  // Set if the client sends anything at all after the proxy chose a method it cannot use.
  bool extra_after_choice = false;
};

struct SocksRun {
  bool ok = false;
  std::string error;
  SocksLog log;
  std::string after;
};

// Waits up to 2 s; the script takes a result shorter than n as a sign that the client has gone.
Bytes read_some(TcpSocket& c, size_t n) { return ScriptedPeer::read_bytes(c, n, 2000); }

// Plays the proxy's side of one SOCKS5 exchange from script while proxy_connect runs as the
// client, then returns the outcome with the log. The script stops early wherever the client is
// expected to give up, so a failing case does not sit through the remaining reads.
SocksRun run_socks(const SocksScript& script, const std::string& dest = "turn.example.test",
                   const std::string& user = "", const std::string& password = "") {
  SocksRun run;
  auto log = std::make_shared<SocksLog>();
  {
    ScriptedPeer peer([=](TcpSocket& c) {
      // The version and the number of methods; the second byte tells how many method bytes to read
      // next.
      Bytes head = read_some(c, 2);
      if (head.size() != 2) return;
      Bytes methods = read_some(c, head[1]);
      log->greeting = head;
      log->greeting.insert(log->greeting.end(), methods.begin(), methods.end());
      std::this_thread::sleep_for(std::chrono::milliseconds(script.greeting_delay_ms));
      ScriptedPeer::write(c, script.choice);
      // After an answer that is too short or not version 5, the client has nothing more to send,
      // so the script ends here.
      if (script.choice.size() < 2 || script.choice[0] != 5) return;
      if (script.choice[1] == 2) {
        Bytes first = read_some(c, 2);
        if (first.size() != 2) return;  // the client gave up before credentials
        Bytes u = read_some(c, first[1]);
        Bytes plen = read_some(c, 1);
        Bytes p = plen.empty() ? Bytes{} : read_some(c, plen[0]);
        log->credentials = first;
        // Puts the pieces back in wire order, length bytes included, so a test can compare the
        // whole message at once.
        for (const Bytes* part : {&u, &plen, &p})
          log->credentials.insert(log->credentials.end(), part->begin(), part->end());
        ScriptedPeer::write(c, script.auth_reply);
        if (script.auth_reply.size() < 2 || script.auth_reply[1] != 0) return;
      } else if (script.choice[1] != 0) {
        // With a method the client cannot use, it has to hang up without another byte; this waits
        // up to a second to catch a stray one.
        uint8_t b;
        log->extra_after_choice = c.recv_exact(&b, 1, 1000) == 1;
        return;
      }
      // Five bytes reach just as far as the name's length; that many bytes and two of port
      // complete the request.
      Bytes req = read_some(c, 5);
      if (req.size() != 5) return;
      Bytes rest = read_some(c, static_cast<size_t>(req[4]) + 2);
      req.insert(req.end(), rest.begin(), rest.end());
      log->request = req;
      std::this_thread::sleep_for(std::chrono::milliseconds(script.reply_delay_ms));
      ScriptedPeer::write(c, script.reply);
      // Sent straight behind the reply, so a client that read past the bound address would swallow
      // it and run.after would come back empty.
      ScriptedPeer::write(c, script.after);
    });
    TcpSocket s;
    run.ok = proxy_connect(config(2, peer.port(), user, password), dest, 3478, script.timeout_ms, s,
                           run.error);
    if (run.ok) {
      uint8_t b = 0;
      if (s.recv_exact(&b, 1, 1000) == 1) run.after.assign(1, static_cast<char>(b));
    } else {
      EXPECT_FALSE(s.is_open());
    }
  }
  run.log = *log;
  return run;
}

// Spells out the expected request by hand, with the port split high byte first, so the check does
// not lean on the ByteWriter used by the code under test.
Bytes connect_request(const std::string& host, uint16_t port) {
  Bytes b = {5, 1, 0, 3, static_cast<uint8_t>(host.size())};
  for (char ch : host) b.push_back(static_cast<uint8_t>(ch));
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port));
  return b;
}

TEST(ProxySocks5, GreetingCredentialsAndRequestOnTheWire) {
  SocksRun none = run_socks({});
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.log.greeting, (Bytes{5, 1, 0}));
  EXPECT_EQ(none.log.request, connect_request("turn.example.test", 3478));
  EXPECT_EQ(none.after, "Z");

  // The proxy picks method 2, which the client offers only because a user is set; the greeting
  // below therefore lists both 0 and 2.
  SocksScript wants_auth;
  wants_auth.choice = {5, 2};
  SocksRun authed = run_socks(wants_auth, "192.0.2.9", "bob", "pw");
  ASSERT_TRUE(authed.ok) << authed.error;
  EXPECT_EQ(authed.log.greeting, (Bytes{5, 2, 0, 2}));
  EXPECT_EQ(authed.log.credentials, (Bytes{1, 3, 'b', 'o', 'b', 2, 'p', 'w'}));
  // numeric destinations still travel as domain-name text
  EXPECT_EQ(authed.log.request, connect_request("192.0.2.9", 3478));

  // 255 is the longest name its length byte can carry; the 256-byte name is refused in
  // MethodAndCredentialFailures.
  SocksRun longest = run_socks({}, std::string(255, 'h'));
  EXPECT_TRUE(longest.ok) << longest.error;
  EXPECT_EQ(longest.log.request, connect_request(std::string(255, 'h'), 3478));
}

// The time-out covers the whole exchange: answers that each come well in time but add up
// to more fail the tunnel. The greeting has 1.3 s to spare, so a busy machine cannot make
// it the step that fails.
TEST(ProxySocks5, OneTimeOutForTheWholeExchange) {
  SocksScript s;
  // The method choice comes after 700 ms and the reply 1600 ms later, 2300 in all against a limit
  // of 2000. Either delay alone would fit, so a time-out counted afresh for each answer would let
  // this tunnel through and fail the test.
  s.timeout_ms = 2000;
  s.greeting_delay_ms = 700;
  s.reply_delay_ms = 1600;
  SocksRun run = run_socks(s);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error, "the SOCKS5 proxy did not answer the connect request");
  EXPECT_FALSE(run.log.request.empty()) << "the greeting was answered in time";
}

TEST(ProxySocks5, ReplyCodesReadAsTheirReasons) {
  const char* reasons[] = {"general failure",       "connection not allowed",
                           "network unreachable",   "host unreachable",
                           "connection refused",    "TTL expired",
                           "command not supported", "address type not supported",
                           "unknown reason"};
  // Codes 1 to 8 cover the whole reason table and 9 is the first value past its end, where the
  // text must fall back to "unknown reason".
  for (uint8_t code = 1; code <= 9; ++code) {
    SocksScript s;
    s.reply = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    SocksRun run = run_socks(s);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, std::string("the SOCKS5 proxy refused: ") + reasons[code - 1]) << int(code);
  }
  SocksScript s;
  // The highest code a byte can hold. The reply stops after its four-byte head, which shows that a
  // refusal is reported without waiting for an address.
  s.reply = {5, 0xFF, 0, 1};
  EXPECT_EQ(run_socks(s).error, "the SOCKS5 proxy refused: unknown reason");
}

TEST(ProxySocks5, BoundAddressFormsAreSkipped) {
  // After the four-byte head the good replies carry 18 bytes for IPv6, 1 + 4 + 2 for the name and
  // 1 + 0 + 2 for the empty name. Reading one byte too many would swallow the "Z" that follows,
  // and one too few would leave a port byte in its place.
  struct Case {
    const char* what;
    Bytes reply;
    std::string error;
  } cases[] = {
      {"ipv6", Bytes{5, 0, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 1, 2}, ""},
      {"name", Bytes{5, 0, 0, 3, 4, 'r', 'e', 'l', 'y', 0, 80}, ""},
      {"empty name", Bytes{5, 0, 0, 3, 0, 0, 80}, ""},
      {"unknown type", Bytes{5, 0, 0, 7}, "the SOCKS5 proxy replied with an unknown address type"},
      {"wrong version", Bytes{4, 0, 0, 1}, "the SOCKS5 proxy answered with the wrong version"},
      {"short header", Bytes{5, 0}, "the SOCKS5 proxy did not answer the connect request"},
      {"no name length", Bytes{5, 0, 0, 3}, "truncated SOCKS5 reply"},
      {"short address", Bytes{5, 0, 0, 1, 127, 0}, "truncated SOCKS5 reply address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SocksScript s;
    s.reply = c.reply;
    // Otherwise the "Z" would fill in for the missing part of a cut reply: in "no name length" it
    // would be read as a length of 90 and lead to a different sentence.
    if (!c.error.empty()) s.after.clear();
    SocksRun run = run_socks(s);
    if (c.error.empty()) {
      EXPECT_TRUE(run.ok) << run.error;
      EXPECT_EQ(run.after, "Z");
    } else {
      EXPECT_FALSE(run.ok);
      EXPECT_EQ(run.error, c.error);
    }
  }
}

TEST(ProxySocks5, MethodAndCredentialFailures) {
  struct Case {
    const char* what;
    Bytes choice;
    Bytes auth_reply;
    std::string user, password, dest;
    std::string error;
    // False for the texts that are too long as well, because both lengths are checked before the
    // first credential byte is sent.
    bool credentials_sent;
  } cases[] = {
      {"not socks5", {4, 0}, {}, "", "", "d.test", "the proxy is not SOCKS5", false},
      {"no method", {5, 0xFF}, {}, "", "", "d.test",
       "the SOCKS5 proxy rejected every authentication method we offer", false},
      {"gssapi", {5, 1}, {}, "", "", "d.test",
       "the SOCKS5 proxy chose a method we do not implement", false},
      {"credentials wanted, none set", {5, 2}, {}, "", "", "d.test",
       "the SOCKS5 proxy wants credentials and none were configured", false},
      {"credentials refused", {5, 2}, {1, 1}, "u", "p", "d.test",
       "the SOCKS5 proxy rejected the credentials", true},
      {"no credential answer", {5, 2}, {}, "u", "p", "d.test",
       "the SOCKS5 proxy did not answer the credentials", true},
      {"user too long", {5, 2}, {}, std::string(256, 'u'), "p", "d.test",
       "SOCKS5 credentials are limited to 255 bytes each", false},
      {"password too long", {5, 2}, {}, "u", std::string(256, 'p'), "d.test",
       "SOCKS5 credentials are limited to 255 bytes each", false},
      {"host too long", {5, 0}, {}, "", "", std::string(256, 'h'), "hostname too long for SOCKS5",
       false},
      {"silent", {}, {}, "", "", "d.test", "the SOCKS5 proxy did not answer the greeting", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SocksScript s;
    // An empty choice makes the peer write nothing and end, which is how the "silent" case comes
    // about.
    s.choice = c.choice;
    s.auth_reply = c.auth_reply;
    SocksRun run = run_socks(s, c.dest, c.user, c.password);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.error, c.error);
    // Tells a refusal made by the client itself from one that came after the proxy had seen the
    // credentials.
    EXPECT_EQ(!run.log.credentials.empty(), c.credentials_sent);
    EXPECT_FALSE(run.log.extra_after_choice);
    // No case reaches the connect request, not even the one that passes the method choice and
    // fails on its 256-byte host name.
    EXPECT_TRUE(run.log.request.empty());
  }
}

// ---- IPv6 literal destinations ----

// Bracketed or not, an IPv6 literal is bracketed exactly once in the CONNECT authority and
// travels to a SOCKS5 proxy as its bare text (always as a domain name).
TEST(ProxyIpv6, LiteralsWithOrWithoutBrackets) {
  for (const std::string dest : {"::1", "[::1]"}) {
    SCOPED_TRACE(dest);
    HttpRun http = run_http("HTTP/1.1 200 OK\r\n\r\nDATA", dest);
    ASSERT_TRUE(http.ok) << http.error;
    EXPECT_EQ(http.request,
              "CONNECT [::1]:3478 HTTP/1.1\r\nHost: [::1]:3478\r\n"
              "Proxy-Connection: keep-alive\r\n\r\n");
    SocksRun socks = run_socks({}, dest);
    ASSERT_TRUE(socks.ok) << socks.error;
    // The length byte is 3 for both spellings, since the brackets are removed before either kind
    // of handshake begins.
    EXPECT_EQ(socks.log.request, connect_request("::1", 3478));
  }
}

}  // namespace
}  // namespace nq::net
