/*
 * Turns a socket already connected to a proxy into a byte pipe to the relay, by a SOCKS5 or an
 * HTTP CONNECT exchange. Both go through small read and write wrappers that turn a socket failure
 * into a refusal but keep its text. Each handshake must consume the proxy's answer to its last
 * byte and no further, because the caller starts TLS on the same socket straight afterwards.
 */
#include "quindrel/relay_tls/proxy.h"
#include "util/byte_writer.h"

#include <openssl/evp.h>

#include <vector>

namespace quindrel::relay_tls {

namespace {

using nq::util::Deadline;

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A transport error during a handshake is still the proxy refusing, with its reason.
template <class T>
Result<T> as_refusal(Result<T> r) {
  // Only the kind changes: a read that times out arrives as Refused with its own detail.
  if (!r) r.error().kind = Failure::Refused;
  return r;
}

Result<void> read(Socket& s, std::span<uint8_t> buf, const Deadline& d) {
  return as_refusal(s.recv_exact(buf, d));
}

Result<void> write(Socket& s, std::span<const uint8_t> bytes, const Deadline& d) {
  return as_refusal(s.send_all(bytes, d));
}

Result<void> socks5(Socket& s, const nq::tls::Proxy& proxy, const std::string& host, uint16_t port,
                    const Deadline& d) {
  const bool with_user = !proxy.user.empty();
  // Version 5, the count of methods, then the methods: 0 is no authentication, 2 is user name and
  // password, offered only when there is a user.
  const std::vector<uint8_t> greeting =
      with_user ? std::vector<uint8_t>{5, 2, 0, 2} : std::vector<uint8_t>{5, 1, 0};
  if (auto r = write(s, greeting, d); !r) return r;
  uint8_t choice[2];
  if (auto r = read(s, choice, d); !r) return r;
  if (choice[0] != 5) return refused("not a SOCKS5 proxy");
  // Method 2 counts only if it was offered; chosen without a user it falls to the branch below and
  // is refused.
  if (choice[1] == 2 && with_user) {
    // Each length travels in one byte, so 256 would be sent as 0. A proxy that picks method 0 is
    // sent neither field, hence the check only here.
    if (proxy.user.size() > 255 || proxy.password.size() > 255)
      return refused("the proxy's name or password is too long for SOCKS5");
    std::vector<uint8_t> auth{1, static_cast<uint8_t>(proxy.user.size())};
    auth.insert(auth.end(), proxy.user.begin(), proxy.user.end());
    auth.push_back(static_cast<uint8_t>(proxy.password.size()));
    auth.insert(auth.end(), proxy.password.begin(), proxy.password.end());
    if (auto r = write(s, auth, d); !r) return r;
    uint8_t verdict[2];
    if (auto r = read(s, verdict, d); !r) return r;
    if (verdict[1] != 0) return refused("the proxy rejected the password");
  } else if (choice[1] != 0) {
    return refused("the proxy offered no method this supports");
  }
  if (host.size() > 255) return refused("that host name is too long for SOCKS5");
  // Always as a domain name, so the proxy resolves it.
  std::vector<uint8_t> request{5, 1, 0, 3, static_cast<uint8_t>(host.size())};
  request.insert(request.end(), host.begin(), host.end());
  // Network byte order: 5349 goes out as 20, 229.
  nq::util::ByteWriter(request).u16be(port);
  if (auto r = write(s, request, d); !r) return r;
  uint8_t reply[4];
  if (auto r = read(s, reply, d); !r) return r;
  if (reply[1] != 0) return refused("the proxy refused the connection");
  // The bound address and a two-byte port are still to come: 4 + 2 for IPv4, 16 + 2 for IPv6, or
  // the length byte plus 2 for a name. Left unread, they would be taken for the start of the
  // relay's TLS answer.
  size_t rest = 0;
  switch (reply[3]) {
    case 1:
      rest = 6;
      break;
    case 3: {
      uint8_t len;
      if (auto r = read(s, {&len, 1}, d); !r) return r;
      rest = size_t{len} + 2;
      break;
    }
    case 4:
      rest = 18;
      break;
    default:
      return refused("the proxy answered with an unknown address type");
  }
  // Room for the longest case, a 255-byte name and the port.
  uint8_t bound[257];
  return read(s, {bound, rest}, d);
}

Result<void> http_connect(Socket& s, const nq::tls::Proxy& proxy, const std::string& host,
                          uint16_t port, const Deadline& d) {
  const std::string request = connect_request(host, port, proxy.user, proxy.password);
  if (auto r = write(s, as_bytes(request), d); !r) return r;
  // One byte at a time, so nothing of the tunnel behind the answer is taken.
  std::string answer;
  while (!answer.ends_with("\r\n\r\n")) {
    // The loop's condition is tested first, so an answer of exactly 8,192 bytes that ends in the
    // empty line still passes.
    if (answer.size() == kMaxConnectAnswer) return refused("the proxy's answer is too long");
    uint8_t c;
    if (auto r = read(s, {&c, 1}, d); !r) return r;
    answer.push_back(static_cast<char>(c));
  }
  if (!connect_answer_ok(answer)) return refused("the proxy refused");
  return {};
}

}  // namespace

std::string connect_request(const std::string& host, uint16_t port, const std::string& user,
                            const std::string& password) {
  const std::string target = host + ":" + std::to_string(port);
  std::string out = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!user.empty()) {
    const std::string pair = user + ":" + password;
    // Base64 gives 4 characters for each 3 bytes begun, and EVP_EncodeBlock adds a NUL: "user:" is
    // 5 bytes, so 8 characters in a buffer of 9. The resize below drops the NUL.
    std::string b64(4 * ((pair.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(pair.data()),
                                  static_cast<int>(pair.size()));
    b64.resize(static_cast<size_t>(n));
    out += "Proxy-Authorization: Basic " + b64 + "\r\n";
  }
  return out + "\r\n";
}

bool connect_answer_ok(std::string_view answer) {
  std::string_view line = answer.substr(0, answer.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  int word = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i == start) break;
    // The whole word must match, so "2000" fails, and "HTTP/1.1 403 200" is decided by the 403.
    if (++word == 2) return line.substr(start, i - start) == "200";
  }
  return false;
}

Result<void> tunnel(Socket& socket, const nq::tls::Proxy& proxy, const std::string& host,
                    uint16_t port, const Deadline& deadline) {
  if (proxy.kind == nq::tls::ProxyKind::Socks5) return socks5(socket, proxy, host, port, deadline);
  return http_connect(socket, proxy, host, port, deadline);
}

}  // namespace quindrel::relay_tls
