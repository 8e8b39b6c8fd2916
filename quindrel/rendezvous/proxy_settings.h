// The proxy that network clients are given: derived from the user's settings.
#pragma once

#include <cstdint>
#include <string>

namespace quindrel::rendezvous {

struct ProxySettings {
  std::string host;  // trimmed
  std::string username;
  std::string password;
  uint16_t port = 0;
  bool socks5 = false;  // false: HTTP CONNECT

  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

}  // namespace quindrel::rendezvous
