// Fixed-capacity single-producer single-consumer sample rings (f32 and i16): the input ring
// between the microphone's handler and the capture thread, and the echo reference between
// the speaker's handler and the capture thread. A full ring takes no more: the newest
// samples are the ones dropped. Storage is made once at creation; push and pop never
// allocate, lock or wait.
//
// Thread model: the Producer half on one thread, the Consumer half on one other thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace media::audio {

template <class T>
class Ring {
  struct State {
    explicit State(size_t n) : capacity(n), data(std::make_unique<T[]>(n)) {}
    const size_t capacity;
    std::unique_ptr<T[]> data;
    alignas(64) std::atomic<size_t> head{0};  // written by the producer
    alignas(64) std::atomic<size_t> tail{0};  // written by the consumer
  };

 public:
  class Producer {
   public:
    // Appends as many samples as fit, in order; gives how many went in.
    size_t push(std::span<const T> in) noexcept {
      const size_t h = s_->head.load(std::memory_order_relaxed);
      const size_t t = s_->tail.load(std::memory_order_acquire);
      const size_t n = std::min(in.size(), s_->capacity - (h - t));
      for (size_t i = 0; i < n; ++i) s_->data[(h + i) % s_->capacity] = in[i];
      s_->head.store(h + n, std::memory_order_release);
      return n;
    }
    size_t free_space() const noexcept {
      return s_->capacity -
             (s_->head.load(std::memory_order_relaxed) - s_->tail.load(std::memory_order_acquire));
    }
    size_t capacity() const noexcept { return s_->capacity; }

   private:
    friend class Ring;
    explicit Producer(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  class Consumer {
   public:
    // Takes the oldest samples, at most out.size(); gives how many.
    size_t pop(std::span<T> out) noexcept {
      const size_t t = s_->tail.load(std::memory_order_relaxed);
      const size_t h = s_->head.load(std::memory_order_acquire);
      const size_t n = std::min(out.size(), h - t);
      for (size_t i = 0; i < n; ++i) out[i] = s_->data[(t + i) % s_->capacity];
      s_->tail.store(t + n, std::memory_order_release);
      return n;
    }
    size_t available() const noexcept {
      return s_->head.load(std::memory_order_acquire) - s_->tail.load(std::memory_order_relaxed);
    }

   private:
    friend class Ring;
    explicit Consumer(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  // A ring of `capacity` samples (at least 1), split into its two halves.
  static std::pair<Producer, Consumer> make(size_t capacity) {
    auto s = std::make_shared<State>(std::max<size_t>(capacity, 1));
    return {Producer(s), Consumer(s)};
  }
};

using FloatRing = Ring<float>;
using SampleRing = Ring<int16_t>;

}  // namespace media::audio
