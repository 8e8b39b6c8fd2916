// The records both halves of the video channel share: the 18-byte fragment header that
// leads every video fragment, NACK entries, the description of a delivered frame and
// one receiver report.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nq::call::video {

inline constexpr uint8_t kFragmentVersion = 1;
inline constexpr size_t kFragmentHeaderBytes = 18;
inline constexpr size_t kFragmentPayload = 1170;
inline constexpr uint32_t kMaxFrameBytes = 524288;
inline constexpr uint16_t kMaxFragments = 449;  // ceil(kMaxFrameBytes / kFragmentPayload)
// What packet protection adds to a fragment on the wire (header and tag).
inline constexpr size_t kSealOverhead = 12;
inline constexpr size_t kMaxPacketBytes = 1200;
inline constexpr uint16_t kWholeFrame = 0xFFFF;

struct FragmentHeader {
  bool keyframe = false;
  bool retransmit = false;
  uint8_t rotation = 0;
  uint32_t frame_id = 0;
  uint16_t index = 0;
  uint16_t count = 0;
  uint32_t timestamp = 0;
  uint32_t frame_bytes = 0;

  // 18, or 0 when out is null or shorter than the header.
  size_t encode(uint8_t* out, size_t capacity) const;
  // Refuses every header whose geometry could not come from a frame of at most
  // kMaxFrameBytes, so nothing is allocated for an impossible claim.
  static bool decode(const uint8_t* bytes, size_t length, FragmentHeader& out);
  // The payload length this header implies; 0 for an inconsistent header.
  size_t payload_bytes() const;
};

struct NackEntry {
  uint32_t frame_id = 0;
  uint16_t index = 0;  // kWholeFrame asks for every fragment
  bool operator==(const NackEntry&) const = default;
};

struct FrameInfo {
  uint32_t frame_id = 0;
  uint32_t timestamp = 0;
  bool keyframe = false;
  uint8_t rotation = 0;
};

struct Report {
  uint16_t loss = 0;       // packets lost in the interval, per mille
  uint16_t delivered = 0;  // frames delivered in the interval
  uint16_t lost = 0;       // frames given up in the interval
  uint32_t rate = 0;       // fragment payload received, bits per second
  uint16_t interval = 0;   // milliseconds covered
  bool operator==(const Report&) const = default;
};

// True when count fragments of kFragmentPayload bytes, the last one shorter, can make a
// frame of frame_bytes bytes within the frame bound.
constexpr bool geometry_fits(uint32_t count, uint32_t frame_bytes) {
  return count >= 1 && count <= kMaxFragments && frame_bytes >= 1 &&
         frame_bytes <= kMaxFrameBytes && uint64_t{count - 1} * kFragmentPayload < frame_bytes &&
         frame_bytes <= uint64_t{count} * kFragmentPayload;
}

// Fragments of a frame of n bytes (1..kMaxFrameBytes).
constexpr uint16_t fragment_count(size_t n) {
  return static_cast<uint16_t>((n + kFragmentPayload - 1) / kFragmentPayload);
}

}  // namespace nq::call::video
