// Signs that the machine's network changed or that it slept.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

namespace quindrel::network {

// An IPv4 or IPv6 address; a v4 address never equals a v6 one.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // v4 uses the first four
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The local address the system would use for the default route: a UDP socket connected to
// a documentation address (nothing is sent). None on any failure or an unspecified address.
// Blocking only for a moment (socket calls); any thread.
std::optional<IpAddress> default_route();

// Whether the time elapsed since the last tick shows a sleep: more than interval + 30 s.
inline bool slept(std::chrono::nanoseconds interval, std::chrono::nanoseconds elapsed) {
  return elapsed > interval + std::chrono::seconds(30);
}

// True when a current address exists and differs from the previous one (or there was none).
template <class A>
bool reachable_again(const std::optional<A>& previous, const std::optional<A>& current) {
  if (!previous || !current) return current.has_value();
  return !(*previous == *current);
}

}  // namespace quindrel::network
