/*
 * Turns frames that arrive unevenly into one result per pop, using a ring of slots indexed by
 * frame number modulo the slot count. Push stores a frame, updates the arrival-time estimate and
 * derives a new target depth from it; skip leaves a mark in a slot without counting it as
 * buffered. Pop holds back until the buffered count reaches the target, then walks next_ forward.
 * The window from next_ to next_ + 31 keeps slots unambiguous, so push flushes when a frame lands
 * beyond it.
 */
#include "native/call/jitter_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace nq::call {
namespace {

constexpr int32_t kDepthCap = 16;

JitterBuffer::Config from_setting(int32_t s) {
  if (s <= 1) return {1, 12, 1, 2.5f};
  if (s <= 12) return {2, 12, s, 2.5f};
  if (s <= kDepthCap) return {2, s, s, 2.5f};
  return {2, kDepthCap, kDepthCap, 2.5f};
}

}  // namespace

JitterBuffer::JitterBuffer(const Config& config) : config_(config) {
  // A minimum beyond the cap could never fill, so it is held to the cap as the maximum is.
  config_.min_depth = std::clamp(config_.min_depth, 1, kDepthCap);
  // The minimum is settled first because it bounds both other values, and std::clamp needs its low
  // bound no higher than its high one. For example, {4, 2, 1} becomes 4, 4, 4.
  config_.max_depth = std::max(std::min(config_.max_depth, kDepthCap), config_.min_depth);
  config_.start_depth = std::clamp(config_.start_depth, config_.min_depth, config_.max_depth);
  reset();
}

JitterBuffer::JitterBuffer(int32_t setting) : JitterBuffer(from_setting(setting)) {}

// Leaves buffered_ alone, so the caller must zero it too.
void JitterBuffer::clear_slots() {
  for (auto& s : slots_) {
    s.present = false;
    s.skipped = false;
  }
}

void JitterBuffer::reset() {
  clear_slots();
  target_ = config_.start_depth;
  peak_target_ = config_.start_depth;
  buffered_ = 0;
  next_ = 0;
  started_ = false;
  playing_ = false;
  has_last_ = false;
  last_frame_ = 0;
  last_arrival_ = 0;
  jitter_ = 0;
  stats_ = {};
  last_kind_ = 0;
  skipped_since_arrival_ = 0;
}

int32_t JitterBuffer::recompute_target() {
  // Limited in float first, so a wild estimate or multiplier never overflows the integer.
  const float extra = std::floor(jitter_ * config_.multiplier / float(kFrameMs) + 0.5f);
  const float depth = float(config_.min_depth) + extra;
  // Written as a negation so that NaN, which fails every comparison, also ends at the minimum
  // instead of reaching the integer cast.
  if (!(depth >= float(config_.min_depth))) {
    target_ = config_.min_depth;
  } else if (depth > float(config_.max_depth)) {
    target_ = config_.max_depth;
  } else {
    target_ = static_cast<int32_t>(depth);
  }
  peak_target_ = std::max(peak_target_, target_);
  return target_;
}

void JitterBuffer::update_jitter(uint32_t frame, uint64_t arrival_ms) {
  if (arrival_ms == 0) return;
  if (!has_last_) {
    has_last_ = true;
    last_frame_ = frame;
    last_arrival_ = arrival_ms;
    skipped_since_arrival_ = 0;
    return;
  }
  if (frame <= last_frame_) return;  // late or reordered frames do not feed the estimate
  const uint32_t d = frame - last_frame_;
  if (d <= kSlots - 1) {
    // Skip-marked numbers carried no voice time. With frame 0 at 1000 ms, 1 skipped and 2 at 1020
    // ms, one frame time is expected and the deviation is 0.
    const int64_t expected =
        skipped_since_arrival_ < d ? int64_t{d - skipped_since_arrival_} * kFrameMs : kFrameMs;
    const int64_t gap = static_cast<int64_t>(arrival_ms - last_arrival_);
    const float deviation = static_cast<float>(std::abs(gap - expected));
    jitter_ = jitter_ + (deviation - jitter_) / 16.0f;
  }
  // The baseline moves even after a jump too wide to measure, so the next frame is compared with
  // this one.
  last_frame_ = frame;
  last_arrival_ = arrival_ms;
  skipped_since_arrival_ = 0;
}

bool JitterBuffer::push(uint32_t frame, const uint8_t* bytes, uint64_t arrival_ms) {
  return push(frame, bytes, kNarrowFrame, 0, arrival_ms);
}

bool JitterBuffer::push(uint32_t frame, const uint8_t* bytes, size_t length, uint8_t kind,
                        uint64_t arrival_ms) {
  if (bytes == nullptr || length < 1 || length > kMaxFrame) return false;
  if (!started_) {
    started_ = true;
    next_ = frame;
  }
  update_jitter(frame, arrival_ms);
  if (frame < next_) {
    ++stats_.late;
    return false;
  }
  // At a distance of 32 the frame would share a slot with next_: 10 and 42 both map to slot 10.
  // The subtraction cannot wrap, as late frames have already returned.
  if (frame - next_ > kSlots - 1) {
    clear_slots();
    buffered_ = 0;
    ++stats_.flushes;
    next_ = frame;
    playing_ = false;
  }
  Slot& s = slot(frame);
  // A real frame may replace a skip mark for its number; the mark was never counted, so buffered_
  // still rises by one.
  if (s.frame == frame && s.present && !s.skipped) {
    ++stats_.duplicates;
    return false;
  }
  s.frame = frame;
  s.present = true;
  s.skipped = false;
  s.kind = kind;
  s.length = static_cast<uint8_t>(length);
  std::memcpy(s.payload, bytes, length);
  ++buffered_;
  recompute_target();
  return true;
}

bool JitterBuffer::skip(uint32_t frame) {
  if (!started_ || frame < next_ || frame - next_ > kSlots - 1) return false;
  Slot& s = slot(frame);
  if (s.present) return false;
  s.frame = frame;
  s.present = true;
  s.skipped = true;
  if (has_last_ && frame > last_frame_) ++skipped_since_arrival_;
  return true;
}

int JitterBuffer::pop(uint8_t* out, uint8_t& kind, size_t& length) {
  length = 0;
  kind = last_kind_;
  if (!started_) return kNothing;
  if (!playing_) {
    recompute_target();
    // The target gates only filling; if it rises during play, playback does not pause.
    if (buffered_ < target_) return kNothing;
    playing_ = true;
  }
  for (int i = 0; i < kSlots; ++i) {
    Slot& s = slot(next_);
    if (!(s.present && s.skipped && s.frame == next_)) break;
    s.present = false;
    s.skipped = false;
    ++next_;
    ++stats_.skipped_passed;
  }
  Slot& s = slot(next_);
  if (s.present && !s.skipped && s.frame == next_) {
    std::memcpy(out, s.payload, s.length);
    length = s.length;
    kind = s.kind;
    last_kind_ = s.kind;
    s.present = false;
    --buffered_;
    ++next_;
    return kFrame;
  }
  // next_ stays put when dry, so the awaited frame can still play if it arrives later.
  if (buffered_ == 0) {
    playing_ = false;
    return kNothing;
  }
  ++stats_.lost;
  ++next_;
  return kLost;
}

int JitterBuffer::pop(uint8_t* out) {
  // Sized for the longest frame, since the caller's buffer holds only 33 bytes.
  uint8_t scratch[kMaxFrame] = {};
  uint8_t kind = 0;
  size_t length = 0;
  const int r = pop(scratch, kind, length);
  if (r == kFrame) std::memcpy(out, scratch, kNarrowFrame);
  return r;
}

}  // namespace nq::call
