// Network start-up, the two address values every network unit passes around, name
// resolution and the local-route probe.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "native/net/clock.h"

namespace nq::net {

// Takes one start-up reference. Linux needs no socket start-up, but the count is kept so
// that every owner pairs its reference exactly as on platforms that do.
bool startup(std::string& err);
// Gives one reference back; a count of 0 stays 0.
void shutdown();
// Takes one reference for the life of the process, once; later calls only report it.
bool ensure_network();
// References currently held.
int startup_count();

// Platform network handle for LAN call sockets; this platform has none, so it stays 0.
extern std::atomic<uint64_t> g_lan_network;

// Compact address value: family 4 / 6 / 0 (unset, everything else zero), port in host
// order, address bytes in network order (IPv4 in the first 4, the rest 0).
struct AddressBytes {
  uint8_t family = 0;
  uint16_t port = 0;
  std::array<uint8_t, 16> bytes{};

  bool is_set() const { return family == 4 || family == 6; }
  // Compares 16 bytes for family 6, 4 otherwise (two unset values are equal).
  bool operator==(const AddressBytes& other) const;
  // "<unset>" for any family other than 4 or 6.
  std::string to_string() const;
};

// One platform socket address. Anything with len outside 1..128 counts as unset.
struct Endpoint {
  sockaddr_storage storage{};
  uint32_t len = 0;

  bool is_set() const { return len >= 1 && len <= sizeof(storage); }
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* addr() { return reinterpret_cast<sockaddr*>(&storage); }
  // AF_INET / AF_INET6, or 0 when unset.
  int family() const { return is_set() ? storage.ss_family : 0; }
  void clear() { *this = Endpoint{}; }

  // First usable address; a numeric host resolves to itself.
  static bool resolve(const std::string& host, uint16_t port, Endpoint& out, std::string& err);
  // Every distinct usable address, in resolver order.
  static bool resolve_all(const std::string& host, uint16_t port, std::vector<Endpoint>& out,
                          std::string& err);
  // resolve_all that gives up after timeout_ms: a name service that never answers would
  // otherwise hold the caller for its own retries. The lookup goes on in the background
  // and its answer is dropped; a numeric host resolves at once.
  static bool resolve_all_within(const std::string& host, uint16_t port, int timeout_ms,
                                 std::vector<Endpoint>& out, std::string& err);
  // Numeric hosts only; never asks a name service, sets no error text.
  static bool from_literal(const std::string& host, uint16_t port, Endpoint& out);
  static bool from_address(const AddressBytes& address, Endpoint& out);

  // IPv4-mapped IPv6 addresses come out as family 4; the scope id is dropped.
  bool to_address(AddressBytes& out) const;
  // "a.b.c.d:port", "[v6]:port", "<unset>" or "<unprintable>".
  std::string to_string() const;
  // Same family, port and address bytes; no mapping between families.
  bool same_as(const Endpoint& other) const;
};

// Source address the system would use toward target; sends nothing.
bool local_address_toward(const Endpoint& target, Endpoint& out);

}  // namespace nq::net
