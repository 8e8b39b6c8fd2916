// H.264 Annex B byte streams: splitting into NAL units and keeping the parameter sets in
// front of every key frame, so a receiver can start at any IDR.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace media::h264 {

inline constexpr uint8_t kIdr = 5;
inline constexpr uint8_t kSps = 7;
inline constexpr uint8_t kPps = 8;

// The units between start codes (00 00 01), never empty ones; the zeros before a start
// code belong to no unit, the last unit runs to the end untrimmed.
std::vector<std::span<const uint8_t>> nal_units(std::span<const uint8_t> stream);
// Low five bits of the first byte; 0 for an empty unit.
uint8_t nal_type(std::span<const uint8_t> unit);
bool is_keyframe(std::span<const uint8_t> stream);
bool starts_with_sps(std::span<const uint8_t> stream);
// Every SPS and PPS in stream order, each behind 00 00 00 01.
std::vector<uint8_t> parameter_sets(std::span<const uint8_t> stream);
// The sets in front of an IDR frame that does not start with its own SPS; else the frame.
std::vector<uint8_t> with_parameter_sets(std::span<const uint8_t> frame,
                                         std::span<const uint8_t> sets);

}  // namespace media::h264
