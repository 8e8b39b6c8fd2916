// Proxy replies: an in-process proxy on loopback answers with the input (HTTP CONNECT
// status and headers, or SOCKS5 method and connect replies), then ends its side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "native/net/proxy.h"
#include "tests/support/fuzz_check.h"

namespace {

// sin_port stays 0, so bind picks a free port, which getsockname then reads back for the caller.
int listener(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  NQ_FUZZ_CHECK(fd >= 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  NQ_FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  NQ_FUZZ_CHECK(::listen(fd, 4) == 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // One listener serves every input; port is filled in while server is initialised, on the first
  // call only.
  static uint16_t port = 0;
  static const int server = listener(port);

  // Bit 0 selects SOCKS5 over HTTP and bit 1 adds credentials; the remaining bytes are the proxy's
  // reply.
  const uint8_t mode = data[0];
  std::thread proxy([&] {
    int c = ::accept(server, nullptr, nullptr);
    if (c < 0) return;
    size_t at = 1;
    while (at < size) {
      // The client may hang up early; MSG_NOSIGNAL turns that into an error return instead of a
      // signal that ends the process.
      ssize_t n = ::send(c, data + at, size - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    // Drained until the client closes, because closing with unread input can reset the connection
    // and lose reply bytes still on their way.
    char sink[512];
    while (::recv(c, sink, sizeof sink, 0) > 0) {
    }
    ::close(c);
  });

  nq::net::ProxyConfig config;
  config.kind = (mode & 1) ? nq::net::ProxyKind::Socks5 : nq::net::ProxyKind::Http;
  config.host = "127.0.0.1";
  config.port = port;
  if (mode & 2) {
    config.user = "user";
    config.password = "password";
  }
  nq::net::TcpSocket out;
  std::string err;
  bool ok = nq::net::proxy_connect(config, "destination.example", 443, 2000, out, err);
  // err starts empty, so success must leave it so and every failure must fill it.
  NQ_FUZZ_CHECK(ok == err.empty());
  // Has to come before join(): the proxy thread reads until this side closes, so after a
  // successful tunnel the other order would never finish.
  out.close();
  proxy.join();
  return 0;
}
