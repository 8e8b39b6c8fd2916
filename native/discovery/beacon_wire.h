// The presence datagram every installation sends on the local network: exactly 40 bytes,
// big-endian, versioned by its fifth byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "native/api/nq.h"
#include "native/id/fingerprint.h"

namespace nq::discovery {

// The port every installation binds and sends to (one value, shared with the flat header).
inline constexpr uint16_t kDiscoveryPort = NQ_DISCOVERY_PORT;
// Administratively scoped group, and the limited broadcast used where multicast is missing.
inline constexpr std::array<uint8_t, 4> kMulticastGroup = {239, 255, 77, 66};
inline constexpr std::array<uint8_t, 4> kBroadcast = {255, 255, 255, 255};

inline constexpr std::array<uint8_t, 4> kBeaconMagic = {'N', 'Q', 'D', '1'};
inline constexpr uint8_t kBeaconVersion = 1;
inline constexpr size_t kBeaconSize = 40;

enum class BeaconKind : uint8_t { Announce = 1, Goodbye = 2, PortUpdate = 3 };

struct BeaconDatagram {
  BeaconKind kind = BeaconKind::Announce;
  // The announced port for Announce and Goodbye, the data port for PortUpdate.
  uint16_t port = 0;
  id::Fingerprint fingerprint;
};

std::array<uint8_t, kBeaconSize> encode_beacon(const BeaconDatagram& datagram);

// Absent unless the bytes are exactly one datagram of this version with a known kind.
std::optional<BeaconDatagram> read_beacon(std::span<const uint8_t> bytes);

}  // namespace nq::discovery
