#include "quindrel/chat/transfer_out/pace.h"

#include <algorithm>
#include <vector>

namespace quindrel::chat::transfer_out {
namespace {

constexpr uint32_t kFloor = 2;
constexpr uint64_t kQueueingMs = 150;

// A link never goes below the fixed pace, which any peer acknowledges in time.
constexpr uint32_t kLinkFloor = 100;

struct Shape {
  uint32_t initial, floor, ceiling, step;  // a step of 0 doubles
};
Shape shape_of(int kind) {
  if (kind == kNarrow) return {4, kFloor, 12, 1};
  if (kind == kWide) return {8, kFloor, 48, 4};
  if (kind == kLink) return {kLinkFloor, kLinkFloor, kLinkCeiling, 0};
  return {100, 100, 100, 0};
}
uint32_t halved(uint32_t w, const Shape& s) { return std::max(w / 2, s.floor); }
uint32_t grown(uint32_t w, const Shape& s) {
  return std::min(s.step == 0 ? w * 2 : w + s.step, s.ceiling);
}

}  // namespace

Pace Pace::initial(int kind) { return {false, 0, shape_of(kind).initial}; }

Pace Pace::after_sample(Pace pace, int kind, std::span<const uint64_t> samples, bool loss) {
  if (kind != kNarrow && kind != kWide && kind != kLink) return pace;
  const Shape s = shape_of(kind);
  if (samples.empty()) {
    if (loss) pace.window = halved(pace.window, s);
  } else {
    std::vector<uint64_t> sorted(samples.begin(), samples.end());
    std::sort(sorted.begin(), sorted.end());
    const uint64_t median = sorted[sorted.size() / 2];
    pace.min_rtt_ms = pace.seen ? std::min(pace.min_rtt_ms, median) : median;
    pace.seen = true;
    // Round trips well above the best seen mean the frames queue somewhere: back off.
    if (loss || median - pace.min_rtt_ms > kQueueingMs)
      pace.window = halved(pace.window, s);
    else
      pace.window = grown(pace.window, s);
  }
  pace.window = std::clamp(pace.window, s.floor, s.ceiling);
  return pace;
}

}  // namespace quindrel::chat::transfer_out
