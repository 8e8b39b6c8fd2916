/*
 * Carries sound between the devices and the call in two halves joined by a ring. Capture mixes
 * device frames to mono, resamples them, lets the canceller clean each block in place and hands
 * full frames to a sink. Playback pulls frames from a source, copies them to the ring while it has
 * room, resamples them into a queue and spreads each sample over the channels. Capture renders the
 * whole reference blocks waiting in the ring before it cleans a near-end block. `pair` builds both
 * halves, because each needs one end of the same ring.
 */
#include "media/audio/processing.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace media::audio {
namespace {
constexpr int kQuality = 5;
}

int16_t to_i16(float x) {
  // std::clamp lets NaN through, since comparisons with it are false, and std::lround has no
  // defined result for it.
  if (std::isnan(x)) return 0;
  const float c = std::clamp(x, -1.0f, 1.0f);
  // -1.0 gives -32767, so -32768 is not produced. 0.5 gives 16383.5, which rounds to 16384.
  return int16_t(std::lround(double(c) * 32767.0));
}

float to_f32(int16_t s) { return float(s) / 32767.0f; }

// ---- Resample

Result<Resample> Resample::create(uint32_t from, uint32_t to) {
  if (from == 0 || to == 0)
    return fail(Failure::Unsupported, "a sample rate of " + std::to_string(from == 0 ? from : to) +
                                          " Hz cannot be resampled");
  Resample r;
  const size_t req = std::max<size_t>(1, from / 100);
  // With equal rates `st_` stays null, which `push` and `max_output` read as the sign to pass
  // samples through.
  if (from == to) {
    r.in_block_ = r.out_block_ = req;
    return r;
  }
  // `step_in` inputs make exactly `step_out` outputs, and `k` is the fewest such steps that cover
  // 10 ms. From 22050 to 16000 the gcd is 50 and the steps are 441 and 320; 10 ms is 220 samples,
  // so `k` is 1, and 441 just meets the limit of 22050 / 50.
  const uint64_t g = std::gcd(from, to);
  const uint64_t step_in = from / g, step_out = to / g;
  const uint64_t k = (req + step_in - 1) / step_in;
  if (k * step_in <= std::max<uint64_t>(req, from / 50)) {
    r.in_block_ = size_t(k * step_in);
    r.out_block_ = size_t(k * step_out);
  } else {
    r.fixed_ = false;
    r.in_block_ = req;
    // From 8001 to 16000 no short whole-ratio block exists, so 80 samples go in; 80 * 16000 / 8001
    // truncates to 159, and the 2 extra places leave room for rounding.
    r.out_block_ = size_t(uint64_t(req) * to / from + 2);
  }
  int err = 0;
  r.st_ = speex_resampler_init(1, from, to, kQuality, &err);
  if (!r.st_ || err != RESAMPLER_ERR_SUCCESS)
    return fail(Failure::System,
                std::string("the resampler cannot be made: ") + speex_resampler_strerror(err));
  r.pending_.reserve(r.in_block_);
  r.scratch_.resize(r.out_block_);
  return r;
}

// Nulling the source's `st_` leaves one owner to destroy the resampler state.
Resample::Resample(Resample&& o) noexcept
    : st_(std::exchange(o.st_, nullptr)),
      in_block_(o.in_block_),
      out_block_(o.out_block_),
      fixed_(o.fixed_),
      pending_(std::move(o.pending_)),
      scratch_(std::move(o.scratch_)) {}

Resample& Resample::operator=(Resample&& o) noexcept {
  if (this != &o) {
    if (st_) speex_resampler_destroy(st_);
    st_ = std::exchange(o.st_, nullptr);
    in_block_ = o.in_block_;
    out_block_ = o.out_block_;
    fixed_ = o.fixed_;
    pending_ = std::move(o.pending_);
    scratch_ = std::move(o.scratch_);
  }
  return *this;
}

Resample::~Resample() {
  if (st_) speex_resampler_destroy(st_);
}

size_t Resample::max_output(size_t input) const {
  if (!st_) return input;
  // Up to `in_block_ - 1` samples may already wait, so a push can finish one block more than its
  // own length holds: with 479 of 480 waiting, one sample completes a block.
  return (input / in_block_ + 1) * out_block_;
}

void Resample::push(std::span<const float> in, std::vector<float>& out) {
  if (!st_) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  while (!in.empty()) {
    const size_t take = std::min(in.size(), in_block_ - pending_.size());
    pending_.insert(pending_.end(), in.begin(), in.begin() + take);
    in = in.subspan(take);
    if (pending_.size() < in_block_) break;
    spx_uint32_t in_len = spx_uint32_t(in_block_);
    spx_uint32_t out_len = spx_uint32_t(out_block_);
    const int rc =
        speex_resampler_process_float(st_, 0, pending_.data(), &in_len, scratch_.data(), &out_len);
    // A refused block is dropped and adds nothing to `out`; `Playback::fill` counts frames that
    // end this way.
    if (rc == RESAMPLER_ERR_SUCCESS)
      out.insert(out.end(), scratch_.begin(), scratch_.begin() + out_len);
    pending_.clear();
  }
}

// ---- Capture

Capture::Capture(Resample r, uint16_t channels, std::unique_ptr<echo::EchoCanceller> c,
                 SampleRing::Consumer ring, uint32_t rate)
    : resample_(std::move(r)),
      channels_(std::max<uint16_t>(channels, 1)),
      canceller_(std::move(c)),
      reference_(std::move(ring)) {
  // A whole number of device frames, so cutting input into pieces splits none: 960 samples for
  // 48000 Hz stereo.
  chunk_samples_ = size_t(channels_) * std::max<size_t>(1, rate / 100);
  mono_.reserve(chunk_samples_);
  resampled_.reserve(resample_.max_output(chunk_samples_));
  pending_.reserve(echo::kBlock + resampled_.capacity());
}

void Capture::process(std::span<const float> interleaved, const FrameSink& sink) {
  // In 10 ms pieces, so that the buffers made at creation always suffice.
  while (!interleaved.empty()) {
    const size_t n = std::min(interleaved.size(), chunk_samples_);
    chunk(interleaved.first(n), sink);
    interleaved = interleaved.subspan(n);
  }
}

void Capture::chunk(std::span<const float> in, const FrameSink& sink) {
  mono_.clear();
  for (size_t i = 0; i < in.size(); i += channels_) {
    // A part frame at the end of the input is averaged over the samples it has.
    const size_t len = std::min<size_t>(channels_, in.size() - i);
    float sum = 0;
    for (size_t c = 0; c < len; ++c) sum += in[i + c];
    mono_.push_back(sum / float(len));
  }
  resample_.push(mono_, resampled_);
  for (float x : resampled_) pending_.push_back(to_i16(x));
  resampled_.clear();

  size_t used = 0;
  while (pending_.size() - used >= echo::kBlock) {
    // The `continue` repeats this test, so the far end catches up before the near-end block is
    // cleaned. With too little reference, capture goes on without waiting.
    if (reference_.available() >= echo::kBlock) {
      reference_.pop(far_);
      canceller_->render(far_);
      continue;
    }
    std::span<int16_t> block(pending_.data() + used, echo::kBlock);
    canceller_->capture(block);
    std::copy(block.begin(), block.end(), frame_ + frame_len_);
    frame_len_ += echo::kBlock;
    used += echo::kBlock;
    // `frame_len_` persists between calls, so a frame may be built from several device buffers.
    if (frame_len_ == kFrame) {
      sink(std::span<const int16_t>(frame_, kFrame));
      frame_len_ = 0;
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(used));
}

// ---- Playback

Playback::Playback(Resample r, uint16_t channels, SampleRing::Producer ring, uint32_t rate)
    : resample_(std::move(r)),
      channels_(std::max<uint16_t>(channels, 1)),
      reference_(std::move(ring)) {
  const size_t per_frame = resample_.max_output(kFrame);
  refill_below_ = std::max<size_t>(per_frame, size_t(rate) / 50);
  // Frames are pulled only while the queue is shorter than `refill_below_`, and each adds at most
  // `per_frame`, so this size suffices. For 48000 Hz both are 1440, giving 2880.
  queue_.resize(refill_below_ + per_frame);
  resampled_.reserve(per_frame);
}

void Playback::fill(std::span<float> buffer, const FrameSource& source) {
  const size_t wanted = buffer.size() / channels_;
  size_t done = 0;
  while (done < wanted) {
    // Longer buffers than the queue holds are filled piece by piece.
    const size_t goal = std::min(wanted - done, refill_below_);
    int barren = 0;  // frames that gave no output: a resampler refusing every block
    while (q_len_ < goal && barren < 4) {
      const size_t before = q_len_;
      // A source that writes nothing then yields silence, not the previous frame again.
      std::fill(std::begin(frame_), std::end(frame_), int16_t(0));
      source(std::span<int16_t>(frame_, kFrame));
      // The reference takes a whole frame or none; when the ring is full the frame is still
      // played.
      if (reference_.free_space() >= kFrame) reference_.push(std::span<const int16_t>(frame_));
      for (size_t i = 0; i < kFrame; ++i) frame_f_[i] = to_f32(frame_[i]);
      resampled_.clear();
      resample_.push(frame_f_, resampled_);
      for (float x : resampled_) {
        if (q_len_ == queue_.size()) break;  // cannot happen with the sizes above
        queue_[(q_head_ + q_len_) % queue_.size()] = x;
        ++q_len_;
      }
      barren = q_len_ == before ? barren + 1 : 0;
    }
    if (q_len_ == 0) {  // nothing to play: silence rather than a stuck device thread
      for (size_t i = done * channels_; i < wanted * channels_; ++i) buffer[i] = 0.0f;
      return;
    }
    const size_t n = std::min(goal, q_len_);
    for (size_t i = 0; i < n; ++i) {
      const float x = queue_[(q_head_ + i) % queue_.size()];
      float* f = buffer.data() + (done + i) * channels_;
      for (size_t c = 0; c < channels_; ++c) f[c] = x;
    }
    q_head_ = (q_head_ + n) % queue_.size();
    q_len_ -= n;
    done += n;
  }
}

// ---- pair

Result<std::pair<Capture, Playback>> pair(uint32_t in_rate, uint16_t in_channels, uint32_t out_rate,
                                          uint16_t out_channels,
                                          std::unique_ptr<echo::EchoCanceller> canceller) {
  auto [producer, consumer] = SampleRing::make(kReference);
  auto in = Resample::create(in_rate, kRate);
  if (!in) return std::unexpected(in.error());
  Capture capture(std::move(*in), in_channels, std::move(canceller), std::move(consumer), in_rate);
  auto out = Resample::create(kRate, out_rate);
  if (!out) return std::unexpected(out.error());
  Playback playback(std::move(*out), out_channels, std::move(producer), out_rate);
  return std::pair<Capture, Playback>(std::move(capture), std::move(playback));
}

}  // namespace media::audio
