// Call video's H.264: the x264 encoder (Baseline, no B frames, key frames always led by
// their parameter sets), libavcodec's decoder bounded against the peer's stream, and the
// probe of whether this computer can take part in video calls.
//
// Thread model: each codec belongs to one thread (the camera thread, the video receive
// thread); `capable` may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "media/mf/mf.h"
#include "media/video/i420.h"

struct x264_t;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace media::h264 {

using mf::Error;
using mf::Result;

// The call's bound on one encoded frame; larger frames from the peer are refused.
inline constexpr size_t kMaxFrameBytes = 524288;
// The largest picture the decoder makes (4096 × 2304); a stream asking more fails.
inline constexpr int64_t kMaxPixels = 4096 * 2304;

struct EncodedFrame {
  std::vector<uint8_t> data;  // Annex B
  bool key = false;           // holds an IDR slice
};

class Encoder {
 public:
  static Result<Encoder> create(uint32_t width, uint32_t height, uint32_t fps, uint32_t bps);
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  // `nv12` is tight NV12 of the built size; `time_us` is its capture time in the run.
  Result<std::vector<EncodedFrame>> encode(std::span<const uint8_t> nv12, uint64_t time_us,
                                           bool key);
  // The mean rate (and the buffer's ceiling) while encoding; a refusal is ignored.
  void set_bitrate(uint32_t bps);

  const std::vector<uint8_t>& parameter_sets() const { return parameter_sets_; }

 private:
  Encoder() = default;
  std::vector<uint8_t> parameter_sets_;
  struct Closer {
    void operator()(x264_t* h) const;
  };
  std::unique_ptr<x264_t, Closer> x264_;
  uint32_t width_ = 0, height_ = 0, fps_ = 0;
  bool started_ = false;
  uint64_t frames_ = 0;
};

class Decoder {
 public:
  static Result<Decoder> create();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  // One Annex B frame of the peer; empty while no picture is ready yet (also before the
  // first IDR with its parameter sets).
  Result<std::vector<video::I420>> decode(std::span<const uint8_t> frame, uint32_t time_ms);

 private:
  Decoder() = default;
  Result<void> send(std::span<const uint8_t> bytes, uint32_t time_ms,
                    std::vector<video::I420>& out);
  Result<void> pictures(std::vector<video::I420>& out);
  struct Closer {
    void operator()(AVCodecContext* c) const;
    void operator()(AVPacket* p) const;
    void operator()(AVFrame* f) const;
  };
  std::unique_ptr<AVCodecContext, Closer> ctx_;
  std::unique_ptr<AVPacket, Closer> packet_;
  std::unique_ptr<AVFrame, Closer> frame_;
  bool have_sps_ = false, have_pps_ = false, started_ = false;
};

// A camera is present and a 640 × 480, 24 fps, 300 kbit/s encoder and a decoder build.
bool capable();

}  // namespace media::h264
