/*
 * Opens a TCP tunnel through an HTTP or SOCKS5 proxy. proxy_connect checks the settings and the
 * destination, connects to the proxy, then passes the socket to http_connect or socks5_connect for
 * the handshake. Both read the proxy's answer and not a byte more, so that the next byte on the
 * socket is the destination's. The helpers return false at the first failure without cleaning up,
 * because proxy_connect closes the socket for them.
 */
#include "native/net/proxy.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "native/crypto/base64.h"
#include "native/crypto/secure.h"
#include "native/net/clock.h"
#include "util/byte_reader.h"
#include "util/byte_writer.h"
#include "util/secret_bytes.h"

namespace nq::net {

namespace {

// Limit in bytes on the proxy's reply header, its closing blank line included.
constexpr size_t kMaxHeader = 8192;

// Texts for SOCKS5 reply codes 1 to 8, indexed by code - 1; code 0 is success and has no entry.
const char* const kReasons[8] = {
    "general failure",       "connection not allowed",     "network unreachable",
    "host unreachable",      "connection refused",         "TTL expired",
    "command not supported", "address type not supported",
};

// A host name never holds spaces or control bytes; one that does could write its own
// header lines into the CONNECT request.
bool plain_host(const std::string& host) {
  // The unsigned type matters: as negative signed values, bytes from 0x80 up would fall under the
  // <= 0x20 test and be refused. An empty host passes, so the caller tests for that itself.
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

// "[::1]" and "::1" name the same host: the brackets belong to an authority, not to it.
std::string without_brackets(const std::string& host) {
  // The size test keeps front() and back() off an empty string. "[]" comes out empty, which
  // proxy_connect then refuses.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

bool http_connect(const ProxyConfig& proxy, const std::string& host, uint16_t port, int timeout_ms,
                  TcpSocket& sock, std::string& err) {
  // A colon marks an IPv6 literal, whose own colons must be kept apart from the port: "::1" with
  // port 3478 becomes "[::1]:3478".
  std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  authority += ":" + std::to_string(port);
  // The request may carry the password, so it is built in SecretBytes and not in a plain string.
  util::SecretBytes request;
  request.append("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n");
  if (!proxy.user.empty()) {
    util::SecretBytes pair;
    pair.append(proxy.user);
    pair.append(":");
    pair.append(proxy.password);
    std::string encoded = crypto::base64_encode(pair.data(), pair.size());
    request.append("Proxy-Authorization: Basic ");
    request.append(encoded);
    // Base64 is reversible and encoded is an ordinary string, so it is wiped as soon as its text
    // has been copied into the request.
    crypto::secure_zero(encoded.data(), encoded.size());
    request.append("\r\n");
  }
  request.append("Proxy-Connection: keep-alive\r\n\r\n");
  if (!sock.send_all(request.data(), request.size())) {
    err = "cannot send CONNECT to the proxy";
    return false;
  }

  // One byte at a time, so nothing after the header is consumed.
  const util::Deadline deadline = deadline_after(timeout_ms);
  std::string header;
  for (;;) {
    // The end is tested before the size, so a header whose blank line ends exactly at byte 8192 is
    // still accepted.
    if (header.size() >= 4 && header.compare(header.size() - 4, 4, "\r\n\r\n") == 0) break;
    if (header.size() >= kMaxHeader) {
      err = "the proxy sent a header with no end";
      return false;
    }
    if (deadline.passed()) {
      err = "the proxy stopped responding";
      return false;
    }
    uint8_t c = 0;
    // The result is 1 for a byte read, 0 when time ran out and negative when the connection ended.
    // The wait is worked out anew for each byte, so a proxy that trickles its header cannot
    // stretch the time-out.
    const int r = sock.recv_exact(&c, 1, deadline.poll_ms());
    if (r == 0) {
      err = "the proxy stopped responding";
      return false;
    }
    if (r < 0) {
      err = "the proxy closed the connection";
      return false;
    }
    header.push_back(static_cast<char>(c));
  }

  util::ByteReader reply(reinterpret_cast<const uint8_t*>(header.data()), header.size());
  std::string_view version, code;
  // The version number is not examined; skip_past steps over it, so HTTP/1.0 and HTTP/1.1 replies
  // are both taken.
  if (!reply.text(5, version) || version != "HTTP/") {
    err = "the proxy did not answer with HTTP";
    return false;
  }
  // The status code: the three characters after the first space.
  if (!reply.skip_past(' ') || !reply.text(3, code)) {
    err = "the proxy sent a malformed status line";
    return false;
  }
  // Only digits are ever copied into the error text.
  for (char c : code) {
    if (c < '0' || c > '9') {
      err = "the proxy sent a malformed status line";
      return false;
    }
  }
  if (code == "200") return true;
  err = "the proxy refused the tunnel (" + std::string(code) + ")";
  if (code == "407") err += " -- proxy authentication required";
  return false;
}

// ---- SOCKS5, one step per exchange; one deadline covers them all ----

// Offers "no authentication", and user name / password when a user is set; `method` is
// the proxy's choice.
bool socks5_greet(const ProxyConfig& proxy, const util::Deadline& deadline, TcpSocket& sock,
                  uint8_t& method, std::string& err) {
  // Each greeting is the version, the number of methods, then the methods themselves: 0 is no
  // authentication, 2 is user name and password.
  const uint8_t greet_auth[4] = {5, 2, 0, 2};
  const uint8_t greet_none[3] = {5, 1, 0};
  if (!(proxy.user.empty() ? sock.send_all(greet_none, 3) : sock.send_all(greet_auth, 4))) {
    err = "cannot greet the SOCKS5 proxy";
    return false;
  }
  uint8_t choice[2];
  if (sock.recv_exact(choice, 2, deadline.poll_ms()) != 1) {
    err = "the SOCKS5 proxy did not answer the greeting";
    return false;
  }
  util::ByteReader r(choice, sizeof choice);
  uint8_t version = 0;
  if (!r.u8(version) || version != 5 || !r.u8(method)) {
    err = "the proxy is not SOCKS5";
    return false;
  }
  return true;
}

// Acts on the method the proxy picked: 0 needs nothing more, 2 sends the credentials, and 0xFF
// says that no offered method was acceptable.
bool socks5_authenticate(const ProxyConfig& proxy, const util::Deadline& deadline, TcpSocket& sock,
                         uint8_t method, std::string& err) {
  if (method == 0xFF) {
    err = "the SOCKS5 proxy rejected every authentication method we offer";
    return false;
  }
  if (method == 0) return true;
  if (method != 2) {
    err = "the SOCKS5 proxy chose a method we do not implement";
    return false;
  }
  // Method 2 is not offered without a user, but a proxy may still answer with it.
  if (proxy.user.empty()) {
    err = "the SOCKS5 proxy wants credentials and none were configured";
    return false;
  }
  // Each length travels in one byte, where 256 would wrap to 0; the check comes before anything is
  // written.
  if (proxy.user.size() > 255 || proxy.password.size() > 255) {
    err = "SOCKS5 credentials are limited to 255 bytes each";
    return false;
  }
  util::SecretBytes auth;
  // The message has its own version, 1, then each text behind its length: "bob" and "pw" go out as
  // 1, 3, bob, 2, pw.
  auth.push_back(1);
  auth.push_back(static_cast<uint8_t>(proxy.user.size()));
  auth.append(proxy.user);
  auth.push_back(static_cast<uint8_t>(proxy.password.size()));
  auth.append(proxy.password);
  if (!sock.send_all(auth.data(), auth.size())) {
    err = "cannot send SOCKS5 credentials";
    return false;
  }
  uint8_t answer[2];
  if (sock.recv_exact(answer, 2, deadline.poll_ms()) != 1) {
    err = "the SOCKS5 proxy did not answer the credentials";
    return false;
  }
  util::ByteReader r(answer, sizeof answer);
  uint8_t status = 0;
  if (!r.skip(1) || !r.u8(status) || status != 0) {  // the version byte is not looked at
    err = "the SOCKS5 proxy rejected the credentials";
    return false;
  }
  return true;
}

// Always a domain name: numeric destinations travel as their text.
bool socks5_request(const std::string& host, uint16_t port, TcpSocket& sock, std::string& err) {
  if (host.size() > 255) {
    err = "hostname too long for SOCKS5";
    return false;
  }
  // Version 5, command 1 (connect), a reserved 0, address type 3 (domain name) and the name's
  // length. The port follows the name, high byte first: 3478 goes out as 13, 150.
  std::vector<uint8_t> request = {5, 1, 0, 3, static_cast<uint8_t>(host.size())};
  request.insert(request.end(), host.begin(), host.end());
  util::ByteWriter(request).u16be(port);
  if (!sock.send_all(request.data(), request.size())) {
    err = "cannot send the SOCKS5 connect request";
    return false;
  }
  return true;
}

// The reply, with the bound address read and dropped so the tunnel starts clean.
bool socks5_reply(const util::Deadline& deadline, TcpSocket& sock, std::string& err) {
  // Only these four bytes have a fixed place; how many follow depends on the address type in the
  // last of them.
  uint8_t head[4];
  if (sock.recv_exact(head, 4, deadline.poll_ms()) != 1) {
    err = "the SOCKS5 proxy did not answer the connect request";
    return false;
  }
  util::ByteReader r(head, sizeof head);
  uint8_t version = 0, code = 0, address_type = 0;
  if (!r.u8(version) || !r.u8(code) || !r.skip(1) || !r.u8(address_type)) return false;
  if (version != 5) {
    err = "the SOCKS5 proxy answered with the wrong version";
    return false;
  }
  // Judged before the address is read, so a refusal is reported even if the proxy sends nothing
  // further. Code 5 picks kReasons[4], "connection refused".
  if (code != 0) {
    err = std::string("the SOCKS5 proxy refused: ") +
          (code <= 8 ? kReasons[code - 1] : "unknown reason");
    return false;
  }
  // Bytes left to read: the address and two port bytes. A name brings its own length byte first,
  // so a 4-byte name leaves 6.
  size_t rest = 0;
  if (address_type == 1) {
    rest = 4 + 2;
  } else if (address_type == 4) {
    rest = 16 + 2;
  } else if (address_type == 3) {
    uint8_t n = 0;
    if (sock.recv_exact(&n, 1, deadline.poll_ms()) != 1) {
      err = "truncated SOCKS5 reply";
      return false;
    }
    rest = size_t{n} + 2;
  } else {
    err = "the SOCKS5 proxy replied with an unknown address type";
    return false;
  }
  // Sized for the longest form, a 255-byte name plus its port, so rest always fits.
  uint8_t bound[255 + 2];
  if (sock.recv_exact(bound, rest, deadline.poll_ms()) != 1) {
    err = "truncated SOCKS5 reply address";
    return false;
  }
  return true;
}

bool socks5_connect(const ProxyConfig& proxy, const std::string& host, uint16_t port,
                    int timeout_ms, TcpSocket& sock, std::string& err) {
  // One time-out for the whole exchange, not one per answer.
  const util::Deadline deadline = deadline_after(timeout_ms);
  uint8_t method = 0;
  // The steps run in wire order, and && stops at the first failure, so nothing more is sent to a
  // proxy that has already refused.
  return socks5_greet(proxy, deadline, sock, method, err) &&
         socks5_authenticate(proxy, deadline, sock, method, err) &&
         socks5_request(host, port, sock, err) && socks5_reply(deadline, sock, err);
}

}  // namespace

bool proxy_connect(const ProxyConfig& proxy, const std::string& host, uint16_t port, int timeout_ms,
                   TcpSocket& out, std::string& err) {
  // Closed before the checks, so even a failure that never reaches the proxy leaves out closed.
  out.close();
  if (proxy.kind == ProxyKind::None || proxy.host.empty()) {
    err = "no proxy configured";
    return false;
  }
  const std::string destination = without_brackets(host);
  // Settled before the proxy is contacted, so an unusable destination costs no connection.
  if (destination.empty() || port == 0 || !plain_host(destination)) {
    err = "no destination for the proxy to reach";
    return false;
  }
  Endpoint at;
  std::string why;
  if (!Endpoint::resolve(proxy.host, proxy.port, at, why)) {
    err = "cannot resolve the proxy '" + proxy.host + "': " + why;
    return false;
  }
  if (!out.connect(at, timeout_ms, why)) {
    err = "cannot reach the proxy at " + proxy.host + ": " + why;
    return false;
  }
  // The connect above and the handshake here each get the full timeout_ms, so 3000 allows the two
  // together nearly 6000.
  const bool ok = proxy.kind == ProxyKind::Http
                      ? http_connect(proxy, destination, port, timeout_ms, out, err)
                      : socks5_connect(proxy, destination, port, timeout_ms, out, err);
  if (!ok) out.close();
  return ok;
}

}  // namespace nq::net
