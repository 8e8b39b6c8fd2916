// TCP connections through a user-configured proxy: HTTP CONNECT (optional Basic
// authentication) or SOCKS5 (optional user name and password).
#pragma once

#include <cstdint>
#include <string>

#include "native/net/socket.h"

namespace nq::net {

struct ProxyConfig {
  enum Kind : int { kNone = 0, kHttp = 1, kSocks5 = 2 };
  // Any non-zero value other than kHttp is treated as SOCKS5.
  int kind = kNone;
  std::string host;
  uint16_t port = 0;
  // Empty = no authentication; password is used only with a user.
  std::string user;
  std::string password;
};

// On success out is connected and its next byte is the destination's first. On failure
// out is closed and err holds one sentence; the proxy's own texts are never copied.
bool proxy_connect(const ProxyConfig& proxy, const std::string& host, uint16_t port,
                   int timeout_ms, TcpSocket& out, std::string& err);

}  // namespace nq::net
