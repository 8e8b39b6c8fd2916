/*
 * Encodes NV12 pictures to H.264 with x264 and decodes a peer's stream to I420 with libavcodec.
 * The encoder gives out frames whose bytes it owns, with the parameter sets kept from earlier
 * output. The decoder holds back pictures until it has an SPS, a PPS and an IDR, then passes each
 * frame through and drains what is ready. Library failures come back as error results; after a
 * decoding error the owner is expected to build a new decoder.
 */
#include "media/h264/codec.h"

#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <x264.h>
}

#include "media/h264/nal.h"

namespace media::h264 {

namespace {

Error codec_error(std::string_view what, int64_t code) {
  return {mf::Failure::Codec, mf::failed(what, code)};
}

Error av_failure(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return codec_error(text, err);
}

// Rounds to the nearest kbit/s, so 1499 gives 1 and 1500 gives 2, and never returns 0.
int kbps_of(uint32_t bps) { return int(std::max<uint32_t>((bps + 500) / 1000, 1)); }

// Average rate with a ceiling equal to it over a one-second buffer: no filler, and no
// frame comes near the call's per-frame bound.
void rate(x264_param_t& p, uint32_t bps) {
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbps_of(bps);
  p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
  p.rc.i_vbv_buffer_size = p.rc.i_bitrate;
  p.rc.b_filler = 0;
  p.i_nal_hrd = X264_NAL_HRD_NONE;
}

}  // namespace

void Encoder::Closer::operator()(x264_t* h) const { x264_encoder_close(h); }

Result<Encoder> Encoder::create(uint32_t width, uint32_t height, uint32_t fps, uint32_t bps) {
  // Making a black picture serves as the size check: a size that I420 cannot hold, such as an odd
  // width of 321, is refused here before x264 sees it.
  if (!video::I420::black(width, height) || fps == 0 || fps > 240)
    return std::unexpected(codec_error("bad encoder size", EINVAL));
  x264_param_t p;
  // The preset fills the whole struct, so it must come before the settings below, which override
  // parts of it. The zerolatency tuning drops lookahead, so a frame need not wait for later ones.
  if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0)
    return std::unexpected(codec_error("no encoder preset", EINVAL));
  p.i_log_level = X264_LOG_NONE;
  p.i_threads = 1;
  p.i_width = int(width);
  p.i_height = int(height);
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = fps;
  p.i_fps_den = 1;
  p.b_vfr_input = 0;
  // Five seconds between key frames: 150 frames at 30 fps.
  p.i_keyint_max = int(fps * 5);
  p.i_keyint_min = int(fps * 5);
  p.i_scenecut_threshold = 0;  // key frames only when asked or at the interval
  p.i_bframe = 0;
  // Repeats the SPS and PPS in front of each key frame, so a receiver can start at any of them.
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  rate(p, bps);
  // Applied last, because it switches off tools the preset chose that Baseline does not allow.
  if (x264_param_apply_profile(&p, "baseline") < 0)
    return std::unexpected(codec_error("no baseline profile", EINVAL));
  x264_t* h = x264_encoder_open(&p);
  if (!h) return std::unexpected(codec_error("encoder refused its settings", EINVAL));
  // The handle gets its owner at once, so it is closed whichever way the object goes.
  Encoder e;
  e.x264_.reset(h);
  e.width_ = width;
  e.height_ = height;
  e.fps_ = fps;
  return e;
}

Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

Result<std::vector<EncodedFrame>> Encoder::encode(std::span<const uint8_t> nv12,
                                                  uint64_t /*time_us*/, bool key) {
  // NV12 is a full luma plane, then interleaved chroma at half height with the same stride. 640 ×
  // 480 gives 307200 luma bytes and 460800 in all.
  const size_t luma = size_t{width_} * height_;
  if (nv12.size() != luma * 3 / 2) return std::unexpected(codec_error("bad frame size", EINVAL));
  x264_picture_t in, out;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  // x264 reads the planes only.
  in.img.plane[0] = const_cast<uint8_t*>(nv12.data());
  in.img.plane[1] = const_cast<uint8_t*>(nv12.data() + luma);
  in.img.i_stride[0] = in.img.i_stride[1] = int(width_);
  // The rate follows the built frame rate, so x264 needs only the frames' order, which a
  // capture clock stepping back cannot upset.
  in.i_pts = int64_t(frames_++);
  // The first frame is forced to IDR even when not asked for, since nothing earlier exists to
  // predict from. AUTO leaves the interval key frames to x264.
  in.i_type = (key || !started_) ? X264_TYPE_IDR : X264_TYPE_AUTO;
  started_ = true;
  // x264 keeps ownership of these units and reuses their memory on later calls, so the frame
  // returned below holds its own bytes.
  x264_nal_t* nals = nullptr;
  int count = 0;
  const int bytes = x264_encoder_encode(x264_.get(), &nals, &count, &in, &out);
  if (bytes < 0) return std::unexpected(codec_error("encoding failed", bytes));
  std::vector<EncodedFrame> frames;
  // No output is not an error: the caller gets an empty list.
  if (bytes == 0 || count == 0) return frames;
  // The units of one frame lie back to back from the first payload.
  const std::span<const uint8_t> stream(nals[0].p_payload, size_t(bytes));
  // Frames without sets leave the stored ones alone, so parameter_sets() keeps giving the latest
  // pair.
  if (auto sets = h264::parameter_sets(stream); !sets.empty()) parameter_sets_ = std::move(sets);
  if (parameter_sets_.empty()) {
    x264_nal_t* hdr = nullptr;
    int n = 0;
    const int size = x264_encoder_headers(x264_.get(), &hdr, &n);
    if (size > 0 && n > 0) parameter_sets_ = h264::parameter_sets({hdr[0].p_payload, size_t(size)});
  }
  frames.push_back({with_parameter_sets(stream, parameter_sets_), is_keyframe(stream)});
  return frames;
}

void Encoder::set_bitrate(uint32_t bps) {
  x264_param_t p;
  // Starts from the running settings so that only the rate fields change.
  x264_encoder_parameters(x264_.get(), &p);
  rate(p, bps);
  x264_encoder_reconfig(x264_.get(), &p);
}

// The free functions want the address of a pointer and null it; here that is the by-value
// argument, which unique_ptr no longer needs.
void Decoder::Closer::operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
void Decoder::Closer::operator()(AVPacket* p) const { av_packet_free(&p); }
void Decoder::Closer::operator()(AVFrame* f) const { av_frame_free(&f); }

Result<Decoder> Decoder::create() {
  static std::once_flag quiet;
  // A hostile stream would otherwise fill the log with the decoder's complaints.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return std::unexpected(codec_error("no H.264 decoder", AVERROR_DECODER_NOT_FOUND));
  Decoder d;
  d.ctx_.reset(avcodec_alloc_context3(codec));
  d.packet_.reset(av_packet_alloc());
  d.frame_.reset(av_frame_alloc());
  // One test is enough for all three, since each owner frees whatever was allocated.
  if (!d.ctx_ || !d.packet_ || !d.frame_) return std::unexpected(av_failure(AVERROR(ENOMEM)));
  d.ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Frame threading would hold pictures back by some frames; a single thread avoids that delay.
  d.ctx_->thread_count = 1;
  d.ctx_->max_pixels = kMaxPixels;
  // A picture the decoder cannot make (over the size cap, broken slices) is a failure,
  // so the owner rebuilds the decoder and starts again at the next key frame.
  d.ctx_->err_recognition |= AV_EF_EXPLODE;
  if (int r = avcodec_open2(d.ctx_.get(), codec, nullptr); r < 0)
    return std::unexpected(av_failure(r));
  return d;
}

Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

Result<std::vector<video::I420>> Decoder::decode(std::span<const uint8_t> frame, uint32_t time_ms) {
  if (frame.size() > kMaxFrameBytes)
    return std::unexpected(codec_error("frame too large", AVERROR_INVALIDDATA));
  std::vector<video::I420> out;
  // Nothing to decode is no failure, so the owner has no reason to rebuild.
  if (frame.empty()) return out;
  if (!started_) {
    // Until the first IDR whose parameter sets are known, only the sets go in: what
    // comes before cannot give a picture.
    for (auto u : nal_units(frame)) {
      // The flags add up over calls, so the SPS and PPS may arrive in earlier frames than the IDR
      // that needs them.
      have_sps_ |= nal_type(u) == kSps;
      have_pps_ |= nal_type(u) == kPps;
    }
    if (!(have_sps_ && have_pps_ && is_keyframe(frame))) {
      const auto sets = parameter_sets(frame);
      // A P frame or a bare IDR ends here without an error, as the stream may simply have been
      // joined midway.
      if (sets.empty()) return out;
      if (auto r = send(sets, time_ms, out); !r) return std::unexpected(r.error());
      return out;
    }
    started_ = true;
  }
  if (auto r = send(frame, time_ms, out); !r) return std::unexpected(r.error());
  return out;
}

Result<void> Decoder::send(std::span<const uint8_t> bytes, uint32_t time_ms,
                           std::vector<video::I420>& out) {
  // Copied into a packet of its own because libavcodec may read a little past the end, and
  // av_new_packet adds the padding for that.
  if (int r = av_new_packet(packet_.get(), int(bytes.size())); r < 0)
    return std::unexpected(av_failure(r));
  std::memcpy(packet_->data, bytes.data(), bytes.size());
  packet_->pts = time_ms;
  int r = avcodec_send_packet(ctx_.get(), packet_.get());
  if (r == AVERROR(EAGAIN)) {
    // Not accepting: take what is ready, then the same packet once more.
    if (auto p = pictures(out); !p) return p;
    r = avcodec_send_packet(ctx_.get(), packet_.get());
  }
  // Released before the result is looked at, so a refused packet is freed too.
  av_packet_unref(packet_.get());
  if (r < 0) return std::unexpected(av_failure(r));
  return pictures(out);
}

Result<void> Decoder::pictures(std::vector<video::I420>& out) {
  for (;;) {
    const int r = avcodec_receive_frame(ctx_.get(), frame_.get());
    // EAGAIN means the decoder wants more input, which is the normal way out of the loop.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
    if (r < 0) return std::unexpected(av_failure(r));
    const AVFrame& f = *frame_;
    const bool planar420 = f.format == AV_PIX_FMT_YUV420P || f.format == AV_PIX_FMT_YUVJ420P;
    // Rounds down to even, as 4:2:0 chroma needs: 641 becomes 640. A negative size is raised to 0
    // first, so it cannot turn into a huge unsigned one.
    const uint32_t w = uint32_t(std::max(f.width, 0)) & ~1u;
    const uint32_t h = uint32_t(std::max(f.height, 0)) & ~1u;
    auto pic = video::I420::black(w, h);
    // Other pixel formats are dropped without an error. The stride tests also keep negative
    // strides away from the copy below.
    if (planar420 && pic && f.linesize[0] >= int(w) && f.linesize[1] >= int(w / 2) &&
        f.linesize[2] >= int(w / 2)) {
      uint8_t* to = pic->samples().data();
      for (int p = 0; p < 3; ++p) {
        const uint32_t pw = p ? w / 2 : w, ph = p ? h / 2 : h;
        // Decoder rows may be padded, so each is copied by itself, while the target moves on by
        // the visible width and packs the three planes without gaps.
        for (uint32_t row = 0; row < ph; ++row, to += pw)
          std::memcpy(to, f.data[p] + size_t(row) * f.linesize[p], pw);
      }
      out.push_back(std::move(*pic));
    }
    av_frame_unref(frame_.get());
  }
}

bool capable() {
  // Asked first, so a computer without a camera never pays for building codecs.
  if (!mf::camera_present()) return false;
  if (!Encoder::create(640, 480, 24, 300000)) return false;
  return Decoder::create().has_value();
}

}  // namespace media::h264
