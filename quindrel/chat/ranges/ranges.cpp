/*
 * Turns frame numbers into sorted, disjoint ranges and back, and reads and writes their text form.
 * Both of and decode collect raw ranges first and leave sorting and joining to merged, while
 * missing gets the same shape by scanning upward. encode, count and chunks take the ranges as they
 * come, so a caller who needs each frame once merges first.
 */
#include "quindrel/chat/ranges/ranges.h"

#include <algorithm>

namespace quindrel::chat::ranges {

Ranges merged(Ranges ranges) {
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const Range& a, const Range& b) { return a.first < b.first; });
  Ranges out;
  out.reserve(ranges.size());
  for (const Range& r : ranges) {
    // Widened to 64 bits, since 4294967295 + 1 would wrap to 0 and split off a range that
    // overlaps. After 1-2, a range starting at 3 extends it and one starting at 4 opens a new
    // range.
    if (out.empty() || uint64_t{out.back().second} + 1 < r.first) {
      out.push_back(r);
    } else {
      // The later range may lie inside the earlier one: 0-9 followed by 2-3 must stay 0-9.
      out.back().second = std::max(out.back().second, r.second);
    }
  }
  return out;
}

Ranges of(std::span<const uint32_t> frames) {
  Ranges r;
  r.reserve(frames.size());
  for (uint32_t f : frames) r.emplace_back(f, f);
  return merged(std::move(r));
}

uint64_t count(std::span<const Range> ranges) {
  uint64_t n = 0;
  for (const Range& r : ranges) n += uint64_t{r.second} - r.first + 1;
  return n;
}

std::vector<uint32_t> chunks(std::span<const Range> ranges) {
  std::vector<uint32_t> out;
  for (const Range& r : ranges) {
    // A 32-bit counter could never pass a range end of 4294967295, and the loop would not finish.
    for (uint64_t f = r.first; f <= r.second; ++f) out.push_back(static_cast<uint32_t>(f));
  }
  return out;
}

std::optional<uint32_t> number(std::string_view text) {
  // Nine digits keep v at 999999999 or below, so the arithmetic cannot overflow. Leading zeros
  // pass.
  if (text.empty() || text.size() > 9) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v;
}

std::string encode(std::span<const Range> ranges) {
  std::string out;
  for (const Range& r : ranges) {
    if (!out.empty()) out.push_back(',');
    out += std::to_string(r.first);
    if (r.second != r.first) {
      out.push_back('-');
      out += std::to_string(r.second);
    }
  }
  return out;
}

std::optional<Ranges> decode(std::string_view text, uint32_t total, size_t max) {
  if (text.empty() || total == 0) return std::nullopt;
  // Count the parts before collecting any, so an oversized text costs no allocation.
  if (static_cast<size_t>(std::count(text.begin(), text.end(), ',')) + 1 > max) {
    return std::nullopt;
  }
  Ranges out;
  size_t at = 0;
  while (true) {
    const size_t comma = text.find(',', at);
    const std::string_view part =
        text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    const size_t dash = part.find('-');
    std::optional<uint32_t> first, last;
    if (dash == std::string_view::npos) {
      first = last = number(part);
    } else {
      first = number(part.substr(0, dash));
      last = number(part.substr(dash + 1));  // a second dash makes this no number
    }
    // Checking only the upper end against total is enough, as first is not above it.
    if (!first || !last || *first > *last || *last >= total) return std::nullopt;
    out.emplace_back(*first, *last);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return merged(std::move(out));
}

Ranges missing(std::span<const uint8_t> present, uint32_t total, size_t max) {
  Ranges out;
  const auto has = [&](uint32_t j) { return j < present.size() && present[j] != 0; };
  uint32_t j = 0;
  while (j < total && out.size() < max) {
    if (has(j)) {
      ++j;
      continue;
    }
    uint32_t k = j + 1;
    while (k < total && !has(k)) ++k;
    out.emplace_back(j, k - 1);
    j = k;
  }
  return out;
}

}  // namespace quindrel::chat::ranges
