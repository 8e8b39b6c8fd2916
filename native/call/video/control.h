// The video channel's control messages: state flags, receiver reports, key-frame
// requests, NACK lists and the three messages of the share negotiation. Each starts
// with version 1 and its kind; fields are big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "native/call/video/fragment.h"

namespace nq::call::video {

enum class ControlKind : uint8_t {
  State = 1,
  ReceiverReport = 2,
  KeyframeRequest = 3,
  Nack = 4,
  ShareRequest = 5,
  ShareAnswer = 6,
  Ack = 7,
};

inline constexpr uint8_t kControlVersion = 1;
inline constexpr size_t kMaxNackEntries = 32;

// State flags. Only 0, 9, 11 and 15 occur.
inline constexpr uint8_t kFlagCapable = 1;
inline constexpr uint8_t kFlagAllowed = 2;
inline constexpr uint8_t kFlagCamera = 4;
inline constexpr uint8_t kFlagCapableToo = 8;  // set whenever kFlagCapable is

struct Control {
  ControlKind kind{};
  uint8_t flags = 0;
  uint16_t reserved1 = 0;
  uint16_t reserved2 = 0;
  Report report;
  uint32_t keyframe_id = 0;
  uint8_t nack_count = 0;
  std::array<NackEntry, kMaxNackEntries> entries{};
  uint32_t id = 0;
  bool accepted = false;
  uint8_t acked_kind = static_cast<uint8_t>(ControlKind::ShareRequest);

  // Length written, 0 (nothing written) when it does not fit or the record is invalid.
  size_t encode(uint8_t* out, size_t capacity) const;
  // out is written only on success; bytes beyond the kind's length are ignored.
  static bool decode(const uint8_t* bytes, size_t length, Control& out);
  // The wire length of this record, 0 when the record cannot be written.
  size_t wire_length() const;
};

}  // namespace nq::call::video
