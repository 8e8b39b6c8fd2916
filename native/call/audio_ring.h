// The ring of 20 ms audio frames between an application audio thread and the call thread:
// 25 slots, frame k in slot k mod 25, at most 24 readable. The writer never waits and
// overwrites the oldest unread frame when the reader falls behind; the reader skips what
// was overwritten and detects a frame torn by an overtaking writer by re-reading the
// writer count after its copy (a sequence lock whose sequence is the frame count).
//
// Thread model: exactly one producer thread (write) and one consumer thread (read); the
// media loop may request a jump from either end's thread. No lock, no allocation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace nq::call {

template <size_t Samples>
class AudioRing {
 public:
  static constexpr uint32_t kSlots = 25;
  static constexpr uint32_t kMaxReadable = kSlots - 1;
  static constexpr size_t kSamples = Samples;

  // Producer. Copies one frame in; counts an overrun when the oldest unread frame is lost.
  void write(const int16_t* frame) noexcept {
    const uint32_t w = writer_.load(std::memory_order_relaxed);
    const uint32_t r = reader_.load(std::memory_order_acquire);
    if (w - r > kMaxReadable - 1) overruns_.fetch_add(1, std::memory_order_relaxed);
    // A reader that copies this slot's old frame must see the count that announced this
    // write once it sees any of the new samples.
    std::atomic_thread_fence(std::memory_order_release);
    auto& slot = slots_[w % kSlots];
    for (size_t i = 0; i < Samples; ++i) slot[i].store(frame[i], std::memory_order_relaxed);
    writer_.store(w + 1, std::memory_order_release);
  }

  // Consumer. One frame into `out`, or false (out untouched) when none is readable.
  bool read(int16_t* out) noexcept {
    if (jump_requested_.exchange(false, std::memory_order_acq_rel)) {
      const uint32_t target = jump_target_.load(std::memory_order_relaxed);
      const uint32_t w = writer_.load(std::memory_order_acquire);
      const uint32_t r = reader_.load(std::memory_order_relaxed);
      if (w - r >= target - r) reader_.store(target, std::memory_order_release);
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      const uint32_t w = writer_.load(std::memory_order_acquire);
      uint32_t r = reader_.load(std::memory_order_relaxed);
      if (w == r) return false;
      if (w - r > kMaxReadable) r = w - kMaxReadable;
      const auto& slot = slots_[r % kSlots];
      for (size_t i = 0; i < Samples; ++i) out[i] = slot[i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (writer_.load(std::memory_order_relaxed) - r <= kMaxReadable) {
        reader_.store(r + 1, std::memory_order_release);
        return true;
      }
    }
    reader_.store(writer_.load(std::memory_order_acquire) - kMaxReadable,
                  std::memory_order_release);
    return false;
  }

  // The consumer's next read starts at the first frame written after this call.
  void request_jump() noexcept {
    jump_target_.store(writer_.load(std::memory_order_acquire), std::memory_order_relaxed);
    jump_requested_.store(true, std::memory_order_release);
  }

  uint32_t overruns() const noexcept { return overruns_.load(std::memory_order_relaxed); }
  uint32_t written() const noexcept { return writer_.load(std::memory_order_acquire); }
  uint32_t read_count() const noexcept { return reader_.load(std::memory_order_acquire); }

 private:
  alignas(64) std::atomic<uint32_t> jump_target_{0};
  std::atomic<bool> jump_requested_{false};
  alignas(64) std::atomic<uint32_t> writer_{0};
  alignas(64) std::atomic<uint32_t> reader_{0};
  std::atomic<uint32_t> overruns_{0};
  alignas(64) std::atomic<int16_t> slots_[kSlots][Samples] = {};
};

using NarrowRing = AudioRing<160>;
using WideRing = AudioRing<320>;

}  // namespace nq::call
