// Echo cancellers for 16 kHz mono 10 ms blocks: far-end blocks (what is about to be
// played) go in through `render`, near-end blocks (what the microphone heard) come back
// cleaned through `capture`. No echo-path delay is given; the engine finds it.
//
// Thread model: one thread at a time (the capture thread of one audio session); movable
// to another thread between uses. No locks, nothing shared.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace media::echo {

constexpr size_t kBlock = 160;

class EchoCanceller {
 public:
  virtual ~EchoCanceller() = default;
  virtual void render(std::span<const int16_t> far_end) = 0;
  virtual void capture(std::span<int16_t> near_end) = 0;
};

// The float conversions of the pipeline's interface: s / 32768 in, x * 32768 out, rounded
// with halves away from zero and clamped to -32768..32767.
float pipeline_in(int16_t s);
int16_t pipeline_out(float x);

// webrtc-audio-processing's pipeline: high-pass filter and echo canceller on (delay
// agnostic, extended filter), noise suppression and gain control off. Building throws
// std::runtime_error when the engine cannot be made.
class PipelineCanceller final : public EchoCanceller {
 public:
  PipelineCanceller();
  ~PipelineCanceller() override;
  PipelineCanceller(PipelineCanceller&&) noexcept;
  PipelineCanceller& operator=(PipelineCanceller&&) noexcept;
  void render(std::span<const int16_t> far_end) override;
  void capture(std::span<int16_t> near_end) override;

 private:
  struct Engine;
  std::unique_ptr<Engine> e_;
  float in_[kBlock] = {};
  float out_[kBlock] = {};
};

// speexdsp's echo canceller on i16 blocks. Far-end blocks wait in a short queue of their
// own until the next near-end block, which is cancelled against the oldest of them (or
// against silence when none came).
class ProcessingCanceller final : public EchoCanceller {
 public:
  ProcessingCanceller();
  ~ProcessingCanceller() override;
  ProcessingCanceller(ProcessingCanceller&&) noexcept;
  ProcessingCanceller& operator=(ProcessingCanceller&&) noexcept;
  void render(std::span<const int16_t> far_end) override;
  // `near_end` must hold exactly 160 samples.
  void capture(std::span<int16_t> near_end) override;

 private:
  struct Engine;
  std::unique_ptr<Engine> e_;
};

}  // namespace media::echo
