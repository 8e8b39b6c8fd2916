// Peers on the local network, heard through the native presence beacon.
//
// A peer is what someone on the network says: its fingerprint is a claim. A call or link
// to a listed peer is always made with that peer's expected fingerprint, which the other
// side must then prove.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nq/error.h"
#include "nq/identity.h"

struct nq_discovery;

namespace nq::discovery {

using nq::error::Result;

// The port every installation's beacon uses.
uint16_t standard_port();

struct Peer {
  std::string address;  // "a.b.c.d:port" or "[v6]:port" of its last beacon
  nq::identity::Fingerprint fingerprint;
  uint64_t last_seen = 0;  // library milliseconds (nq_now_ms)
  uint16_t port = 0;
  uint16_t data_port = 0;  // 0 when it announced none or it expired

  // The address without its port (an IPv6 address keeps its brackets).
  std::string host() const;
};

// Thread model: not locked; the application drives one from its nearby thread only.
class Discovery {
 public:
  static Result<Discovery> start(const nq::identity::Fingerprint& own, uint16_t announced_port,
                                 uint16_t discovery_port);

  Discovery(Discovery&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Discovery& operator=(Discovery&& other) noexcept;
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;
  // Says goodbye.
  ~Discovery();

  // Announces when due, reads, expires; the number of beacons accepted. Never blocks.
  Result<uint32_t> poll();
  // The peers as of the last poll.
  std::vector<Peer> peers() const;
  void set_data_port(uint16_t port);

 private:
  explicit Discovery(nq_discovery* handle) : handle_(handle) {}
  nq_discovery* handle_;
};

}  // namespace nq::discovery
