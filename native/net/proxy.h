// TCP connections through a user-configured proxy: HTTP CONNECT (optional Basic
// authentication) or SOCKS5 (optional user name and password).
#pragma once

#include <cstdint>
#include <string>

#include "native/net/socket.h"

namespace nq::net {

// The flat interface's proxy kinds 0, 1 and 2.
enum class ProxyKind : int { None = 0, Http = 1, Socks5 = 2 };

struct ProxyConfig {
  // Any kind other than None and Http is treated as SOCKS5.
  ProxyKind kind = ProxyKind::None;
  std::string host;
  uint16_t port = 0;
  // Empty = no authentication; password is used only with a user.
  std::string user;
  std::string password;
};

// On success out is connected and its next byte is the destination's first. On failure
// out is closed and err holds one sentence; the proxy's own texts are never copied.
// An IPv6 literal destination may be given with or without its brackets.
bool proxy_connect(const ProxyConfig& proxy, const std::string& host, uint16_t port, int timeout_ms,
                   TcpSocket& out, std::string& err);

}  // namespace nq::net
