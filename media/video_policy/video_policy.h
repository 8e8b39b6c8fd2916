// Call video quality decisions, free of devices and clocks: the three tiers and when to
// move between them, the encoder's bit rate, which camera mode to capture and how to crop
// it to 4:3, and whether the selected ICE pair runs through a relay.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace media::video_policy {

struct Tier {
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  uint32_t min_bps = 0;
  uint32_t max_bps = 0;
  bool operator==(const Tier&) const = default;
};

// "low", "medium", "high", in level order.
const std::array<Tier, 3>& tiers();
inline const Tier& low() { return tiers()[0]; }
inline const Tier& medium() { return tiers()[1]; }
inline const Tier& high() { return tiers()[2]; }

// Held at least this long before a tier climbs.
inline constexpr uint64_t kClimbAfterMs = 10000;
// The encoder never gets less than this.
inline constexpr uint32_t kMinEncoderBps = 80000;

// The tier for the call's measured target bit rate: falls at once (two levels on a steep
// fall), climbs one level after the current tier was held long enough with 25 % headroom.
Tier tier_for(uint32_t target_bps, const Tier& current, uint64_t held_ms, bool data_saver);

// The target capped at the tier's highest rate, and never below kMinEncoderBps.
uint32_t encoder_bitrate(uint32_t target_bps, const Tier& tier);

struct CameraMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
};

struct CapturePlan {
  size_t index = 0;  // position of the chosen mode in the list
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t crop_width = 0;
  uint32_t crop_height = 0;
  bool operator==(const CapturePlan&) const = default;
};

// The camera mode to capture a tier in, the size to ask for (the tier caps the height,
// the camera's aspect is kept) and the 4:3 picture cut out of it; all four even.
std::optional<CapturePlan> capture_plan(const Tier& tier, std::span<const CameraMode> modes);

// Whether the selected candidate pair text ("local -> remote") is relayed (true), direct
// (false) or cannot be told (nothing). Words are split at Unicode white space.
std::optional<bool> carrier(std::string_view pair);

}  // namespace media::video_policy
