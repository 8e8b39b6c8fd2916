// Sets of frame numbers as inclusive ranges, and their compact text form: "0-4,7,9-12".
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quindrel::chat::ranges {

// (first, last), both included, first <= last.
using Range = std::pair<uint32_t, uint32_t>;
using Ranges = std::vector<Range>;

// Sorted by first (stable), overlapping and touching ranges joined.
Ranges merged(Ranges ranges);
Ranges of(std::span<const uint32_t> frames);
// Frames covered, without merging first: overlaps count twice.
uint64_t count(std::span<const Range> ranges);
// Every frame of every range, range after range.
std::vector<uint32_t> chunks(std::span<const Range> ranges);
// 1 to 9 ASCII digits and nothing else.
std::optional<uint32_t> number(std::string_view text);
// In the given order, no sorting or merging.
std::string encode(std::span<const Range> ranges);
// The merged ranges, or none unless the text is at most `max` parts, each a number or
// "a-b" with a <= b, every frame below `total`.
std::optional<Ranges> decode(std::string_view text, uint32_t total, size_t max);
// Up to `max` ranges of absent frames below `total`; a frame past the flags is absent.
Ranges missing(std::span<const uint8_t> present, uint32_t total, size_t max);

}  // namespace quindrel::chat::ranges
