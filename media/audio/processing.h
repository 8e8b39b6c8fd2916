// Device audio to the call's frames and back. Capture: interleaved microphone samples at
// the device's rate become mono 16 kHz i16, are cleaned of the speaker's echo in 10 ms
// blocks and handed out as 20 ms frames of 320 samples. Playback: 320-sample frames from
// the caller are kept as the canceller's far-end reference, resampled to the speaker's
// rate and written into every channel. The two halves share only the reference ring.
//
// Thread model: Capture on the capture thread, Playback on the device's output thread.
// After creation neither allocates, locks or waits.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "media/audio/error.h"
#include "media/audio/ring.h"
#include "media/echo/echo.h"

struct SpeexResamplerState_;

namespace media::audio {

constexpr uint32_t kRate = 16000;
constexpr size_t kFrame = 320;        // 20 ms at 16 kHz
constexpr size_t kReference = 32000;  // 2 s of far-end reference

// Float to i16: clamp to [-1, 1], times 32767, halves away from zero; NaN gives 0.
int16_t to_i16(float x);
// i16 to float: s / 32767.
float to_f32(int16_t s);

using FrameSink = std::function<void(std::span<const int16_t>)>;
using FrameSource = std::function<void(std::span<int16_t>)>;

// One channel from one rate to another in fixed blocks over speexdsp's resampler. The
// input block is 10 ms, stretched to the shortest whole-ratio block when that stays within
// 20 ms (22050 Hz: 441 in, 320 out); other rates give blocks of varying length.
class Resample {
 public:
  static Result<Resample> create(uint32_t from, uint32_t to);
  Resample(Resample&&) noexcept;
  Resample& operator=(Resample&&) noexcept;
  ~Resample();

  // Appends the output of every whole input block to `out`; a remainder waits. `out`
  // does not grow past its capacity when that holds max_output(in.size()) more.
  void push(std::span<const float> in, std::vector<float>& out);
  size_t input_block() const { return in_block_; }
  size_t output_block() const { return out_block_; }  // the most one block gives
  bool fixed() const { return fixed_; }
  size_t max_output(size_t input) const;

 private:
  Resample() = default;
  SpeexResamplerState_* st_ = nullptr;
  size_t in_block_ = 0, out_block_ = 0;
  bool fixed_ = true;
  std::vector<float> pending_;  // capacity in_block_
  std::vector<float> scratch_;  // capacity out_block_
};

class Playback;

class Capture {
 public:
  // Any length; finished frames go to `sink` on this thread.
  void process(std::span<const float> interleaved, const FrameSink& sink);

 private:
  friend Result<std::pair<Capture, Playback>> pair(uint32_t, uint16_t, uint32_t, uint16_t,
                                                   std::unique_ptr<echo::EchoCanceller>);
  Capture(Resample r, uint16_t channels, std::unique_ptr<echo::EchoCanceller> c,
          SampleRing::Consumer ring, uint32_t rate);
  void chunk(std::span<const float> interleaved, const FrameSink& sink);

  Resample resample_;
  uint16_t channels_;
  std::unique_ptr<echo::EchoCanceller> canceller_;
  SampleRing::Consumer reference_;
  size_t chunk_samples_;  // 10 ms of interleaved input
  std::vector<float> mono_, resampled_;
  std::vector<int16_t> pending_;
  int16_t far_[echo::kBlock] = {};
  int16_t frame_[kFrame] = {};
  size_t frame_len_ = 0;
};

class Playback {
 public:
  // Writes every whole device frame of `buffer`; asks `source` for as many 20 ms frames
  // as that takes. Buffers of any length.
  void fill(std::span<float> buffer, const FrameSource& source);

 private:
  friend Result<std::pair<Capture, Playback>> pair(uint32_t, uint16_t, uint32_t, uint16_t,
                                                   std::unique_ptr<echo::EchoCanceller>);
  Playback(Resample r, uint16_t channels, SampleRing::Producer ring, uint32_t rate);

  Resample resample_;
  uint16_t channels_;
  SampleRing::Producer reference_;
  // The output queue: a preallocated ring of mono samples at the output rate.
  std::vector<float> queue_;
  size_t q_head_ = 0, q_len_ = 0;
  size_t refill_below_;  // queue length up to which frames are pulled in one go
  std::vector<float> resampled_;
  int16_t frame_[kFrame] = {};
  float frame_f_[kFrame] = {};
};

Result<std::pair<Capture, Playback>> pair(uint32_t in_rate, uint16_t in_channels, uint32_t out_rate,
                                          uint16_t out_channels,
                                          std::unique_ptr<echo::EchoCanceller> canceller);

}  // namespace media::audio
