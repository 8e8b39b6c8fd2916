#include "media/video_policy/video_policy.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

namespace media::video_policy {

namespace {

size_t level_of(const std::string& name) {
  if (name == "low") return 0;
  if (name == "high") return 2;
  return 1;
}

// Calls `word` for each run of text between Unicode white space; false stops early.
template <class F>
bool each_word(std::string_view text, F&& word) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  int32_t i = 0, start = -1;
  while (i < n) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // An ill-formed sequence (c < 0) is part of a word, never a blank.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (start >= 0 && !word(text.substr(start, at - start))) return false;
      start = -1;
    } else if (start < 0) {
      start = at;
    }
  }
  if (start >= 0) return word(text.substr(start, n - start));
  return true;
}

}  // namespace

const std::array<Tier, 3>& tiers() {
  static const std::array<Tier, 3> table = {{
      {"low", 320, 240, 15, 0, 250000},
      {"medium", 640, 480, 24, 250000, 800000},
      {"high", 960, 720, 30, 800000, 2500000},
  }};
  return table;
}

Tier tier_for(uint32_t target_bps, const Tier& current, uint64_t held_ms, bool data_saver) {
  const auto& t = tiers();
  const size_t ceiling = data_saver ? 0 : 2;
  size_t level = std::min(level_of(current.name), ceiling);
  if (level > 0 && target_bps < t[level].min_bps)
    level = (level == 2 && target_bps >= t[1].min_bps) ? 1 : 0;
  // Only a tier that is exactly a table row, at the level it claims, climbs.
  if (t[level] == current && held_ms >= kClimbAfterMs && level < ceiling &&
      uint64_t{target_bps} * 100 >= uint64_t{t[level + 1].min_bps} * 125)
    return t[level + 1];
  return t[level];
}

uint32_t encoder_bitrate(uint32_t target_bps, const Tier& tier) {
  return std::max(std::min(target_bps, tier.max_bps), kMinEncoderBps);
}

std::optional<CapturePlan> capture_plan(const Tier& tier, std::span<const CameraMode> modes) {
  const auto area = [](const CameraMode& m) { return uint64_t{m.width} * m.height; };
  const auto fps_ok = [](const CameraMode& m, uint32_t want) {
    return uint64_t{m.fps} + 1 >= want;
  };
  std::vector<size_t> candidates;
  for (size_t i = 0; i < modes.size(); ++i)
    if (modes[i].width > 1 && modes[i].height > 1) candidates.push_back(i);
  if (candidates.empty()) return std::nullopt;

  std::optional<size_t> chosen;
  // Smallest mode at least as wide as 4:3 that covers the tier; the earlier on a tie.
  for (size_t i : candidates) {
    const CameraMode& m = modes[i];
    if (uint64_t{m.width} * 3 >= uint64_t{m.height} * 4 - 4 && m.width >= tier.width &&
        m.height >= tier.height && fps_ok(m, tier.fps) &&
        (!chosen || area(m) < area(modes[*chosen])))
      chosen = i;
  }
  // Else the largest fast enough (the later on a tie), else the largest of all.
  const auto largest = [&](auto&& keep) {
    for (size_t i : candidates)
      if (keep(modes[i]) && (!chosen || area(modes[i]) >= area(modes[*chosen]))) chosen = i;
  };
  if (!chosen) largest([&](const CameraMode& m) { return fps_ok(m, std::min(tier.fps, 15u)); });
  if (!chosen) largest([](const CameraMode&) { return true; });

  const CameraMode& m = modes[*chosen];
  CapturePlan p;
  p.index = *chosen;
  p.height = std::min(m.height, tier.height) & ~1u;
  p.width = static_cast<uint32_t>(uint64_t{p.height} * m.width / m.height) & ~1u;
  if (uint64_t{p.width} * 3 < uint64_t{p.height} * 4) {
    p.crop_width = p.width;
    p.crop_height = static_cast<uint32_t>(uint64_t{p.width} * 3 / 4) & ~1u;
  } else {
    p.crop_width = static_cast<uint32_t>(uint64_t{p.height} * 4 / 3) & ~1u;
    p.crop_height = p.height;
  }
  return p;
}

std::optional<bool> carrier(std::string_view pair) {
  std::vector<std::string_view> sides;
  for (size_t from = 0;;) {
    const size_t arrow = pair.find("->", from);
    sides.push_back(pair.substr(from, arrow == std::string_view::npos ? arrow : arrow - from));
    if (arrow == std::string_view::npos) break;
    from = arrow + 2;
  }
  for (auto side : sides)
    if (!each_word(side, [](std::string_view w) { return w != "relay"; })) return true;
  // A side of blanks only names no candidate, so it counts as empty.
  const auto empty = [](std::string_view side) {
    return each_word(side, [](std::string_view) { return false; });
  };
  if (sides.size() == 2 && !empty(sides[0]) && !empty(sides[1])) return false;
  return std::nullopt;
}

}  // namespace media::video_policy
