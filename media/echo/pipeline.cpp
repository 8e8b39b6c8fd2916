/*
 * Cancels echo with WebRTC's audio processing module, working on 10 ms mono blocks at 16 kHz.
 * Far-end blocks go in through the reverse stream as the reference, and near-end blocks are then
 * cleaned in place. Both paths convert int16 to float through the same two member buffers, so they
 * must not run at the same time.
 */
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "media/echo/echo.h"

namespace media::echo {

float pipeline_in(int16_t s) { return float(s) * (1.0f / 32768.0f); }

int16_t pipeline_out(float x) {
  // NaN would pass through the clamp, and casting it to int16_t is undefined.
  if (std::isnan(x)) return 0;
  const double v = std::round(double(x) * 32768.0);  // halves away from zero
  // Clamping comes before the cast because an out-of-range cast is undefined: 1.0 scales to 32768
  // and becomes 32767.
  return int16_t(std::clamp(v, -32768.0, 32767.0));
}

struct PipelineCanceller::Engine {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig stream{16000, 1, false};
};

PipelineCanceller::PipelineCanceller() : e_(std::make_unique<Engine>()) {
  webrtc::Config config;
  // The config takes ownership of both options, and Create has to see them, so they are set first.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  e_->apm.reset(webrtc::AudioProcessing::Create(config));
  auto* apm = e_->apm.get();
  // The null test comes first, so the chain stops before using a missing module; the first call
  // that returns nonzero also ends in the throw.
  if (!apm || apm->high_pass_filter()->Enable(true) != 0 ||
      apm->echo_cancellation()->Enable(true) != 0 ||
      apm->echo_cancellation()->enable_metrics(false) != 0 ||
      apm->echo_cancellation()->enable_delay_logging(false) != 0 ||
      apm->noise_suppression()->Enable(false) != 0 || apm->gain_control()->Enable(false) != 0)
    throw std::runtime_error("the echo-cancellation pipeline could not be built");
}

PipelineCanceller::~PipelineCanceller() = default;
PipelineCanceller::PipelineCanceller(PipelineCanceller&&) noexcept = default;
PipelineCanceller& PipelineCanceller::operator=(PipelineCanceller&&) noexcept = default;

void PipelineCanceller::render(std::span<const int16_t> far_end) {
  const size_t n = std::min(far_end.size(), kBlock);
  for (size_t i = 0; i < n; ++i) in_[i] = pipeline_in(far_end[i]);
  const float* src[1] = {in_};
  float* dst[1] = {out_};
  (void)e_->apm->ProcessReverseStream(src, e_->stream, e_->stream, dst);
}

void PipelineCanceller::capture(std::span<int16_t> near_end) {
  const size_t n = std::min(near_end.size(), kBlock);
  for (size_t i = 0; i < n; ++i) in_[i] = pipeline_in(near_end[i]);
  // Without a delay this engine refuses every block; 0 with delay-agnostic mode on lets it
  // find the delay itself.
  e_->apm->set_stream_delay_ms(0);
  const float* src[1] = {in_};
  float* dst[1] = {out_};
  // Samples are written back only after success, so a refused block reaches the caller unchanged,
  // echo included.
  if (e_->apm->ProcessStream(src, e_->stream, e_->stream, dst) != webrtc::AudioProcessing::kNoError)
    return;
  for (size_t i = 0; i < n; ++i) near_end[i] = pipeline_out(out_[i]);
}

}  // namespace media::echo
