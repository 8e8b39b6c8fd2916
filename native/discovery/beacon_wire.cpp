/*
 * Writes and reads the beacon at fixed offsets (magic at 0, version at 4, kind at 5, port at 6,
 * fingerprint from 8), so a layout change must be made in both functions together.
 */
#include "native/discovery/beacon_wire.h"

#include <algorithm>

#include "util/byte_reader.h"
#include "util/byte_writer.h"

namespace nq::discovery {

std::array<uint8_t, kBeaconSize> encode_beacon(const BeaconDatagram& datagram) {
  std::array<uint8_t, kBeaconSize> out{};
  std::copy(kBeaconMagic.begin(), kBeaconMagic.end(), out.begin());
  out[4] = kBeaconVersion;
  out[5] = static_cast<uint8_t>(datagram.kind);
  // High byte first: port 4660 (0x1234) is stored as 0x12, 0x34.
  util::store_u16be(out.data() + 6, datagram.port);
  std::copy(datagram.fingerprint.bytes.begin(), datagram.fingerprint.bytes.end(), out.begin() + 8);
  return out;
}

std::optional<BeaconDatagram> read_beacon(std::span<const uint8_t> bytes) {
  if (bytes.size() != kBeaconSize) return std::nullopt;
  util::ByteReader r(bytes);
  std::array<uint8_t, 4> magic{};
  uint8_t version = 0, kind = 0;
  BeaconDatagram d;
  if (!r.bytes(magic.data(), magic.size()) || magic != kBeaconMagic || !r.u8(version) ||
      version != kBeaconVersion || !r.u8(kind) || !r.u16be(d.port) ||
      !r.bytes(d.fingerprint.bytes.data(), d.fingerprint.bytes.size()) || !r.empty())
    return std::nullopt;
  // Tested as a raw byte before the cast, so 0 or 4 is refused and callers only ever see a named
  // BeaconKind.
  if (kind < static_cast<uint8_t>(BeaconKind::Announce) ||
      kind > static_cast<uint8_t>(BeaconKind::PortUpdate))
    return std::nullopt;
  d.kind = static_cast<BeaconKind>(kind);
  return d;
}

}  // namespace nq::discovery
