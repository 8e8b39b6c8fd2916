// The quality report each end of a call sends once a second: how the frames it received
// fared and what audio it can take. 12 bytes on the wire, big-endian, versioned.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nq::call::quality {

inline constexpr size_t kReportBytes = 12;
inline constexpr uint8_t kReportVersion = 1;
// Capability bits.
inline constexpr uint8_t kCapWideAudio = 0x01;    // the sender runs 16 kHz audio
inline constexpr uint8_t kCapWideAllowed = 0x02;  // the sender allows wideband voice

struct Report {
  uint8_t version = kReportVersion;
  uint8_t capability = 0;
  uint16_t loss = 0;      // per mille of the interval's frames
  uint16_t underrun = 0;  // per mille
  uint16_t jitter = 0;    // ms
  uint16_t frames = 0;
  uint16_t reserved = 0;

  // 12, or 0 when `out` is null or smaller than 12 bytes.
  size_t encode(uint8_t* out, size_t capacity) const;
  // False for null bytes, fewer than 12 or version 0; bytes beyond 12 are ignored.
  static bool decode(const uint8_t* bytes, size_t length, Report& out);

  bool operator==(const Report&) const = default;
};

}  // namespace nq::call::quality
