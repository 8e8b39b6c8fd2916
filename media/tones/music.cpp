/*
 * Turns a song file, or the same bytes in memory, into one looping mono clip. Both entry points
 * wrap their data in a Source and share decode, which opens the container, picks a track and mixes
 * each decoded frame to mono as it arrives. Reading stops once a minute is gathered, so the rest
 * of a long song is not decoded. The samples are then cut to length, resampled to the caller's
 * rate and, last, scaled down if they peak above 1. Failures come back as a ToneError whose kind
 * picks the wording.
 */
#include "media/tones/music.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "media/audio/processing.h"
#include "media/tones/input.h"
#include "util/utf8.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace media::tones {
namespace {

using input::allowed_codec;
using input::av_text;

// Both rate bounds are inclusive. A channel count of zero passes, so the decoding loop raises it
// to one before mixing divides by it.
bool sound_shape(int rate, int channels) {
  return rate >= int(kMinRate) && rate <= int(kMaxRate) && channels <= kMaxChannels;
}

// Appends one mono value per sample frame: the channels' sum divided by their count (integers
// scaled as FFmpeg's own converter does). A NaN or infinity becomes silence, never played.
template <class T, class Scale>
void mix_as(const AVFrame* f, int c, bool planar, Scale scale, std::vector<float>& mono) {
  const size_t n = size_t(f->nb_samples), at = mono.size();
  mono.resize(at + n);
  // Taken after the resize, which may move the buffer.
  float* out = mono.data() + at;
  const float inv = 1.0f / float(c);
  if (planar) {
    std::fill_n(out, n, 0.0f);
    for (int k = 0; k < c; ++k) {
      // Planar audio has one plane per channel, so sums build up plane by plane; packed audio
      // interleaves them in plane 0, with channel k of frame j at j * c + k.
      const T* p = reinterpret_cast<const T*>(f->extended_data[k]);
      for (size_t j = 0; j < n; ++j) out[j] += scale(p[j]);
    }
  } else {
    const T* p = reinterpret_cast<const T*>(f->extended_data[0]);
    for (size_t j = 0; j < n; ++j) {
      float sum = 0.0f;
      for (int k = 0; k < c; ++k) sum += scale(p[j * size_t(c) + size_t(k)]);
      out[j] = sum;
    }
  }
  // Stereo 0.5 and 0.25 give 0.75 * 0.5 = 0.375. Testing after the sum also catches opposite
  // infinities, which add up to NaN.
  for (size_t j = 0; j < n; ++j) {
    const float v = out[j] * inv;
    out[j] = std::isfinite(v) ? v : 0.0f;
  }
}

void mix(const AVFrame* f, int c, std::vector<float>& mono) {
  const auto fmt = AVSampleFormat(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  // The packed form folds both layouts of a format into one case; `planar` carries the difference.
  // For U8, 0 becomes -1, 128 becomes 0 and 255 about 0.992.
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      return mix_as<uint8_t>(
          f, c, planar, [](uint8_t v) { return (float(v) - 128.0f) * (1.0f / 128); }, mono);
    case AV_SAMPLE_FMT_S16:
      return mix_as<int16_t>(
          f, c, planar, [](int16_t v) { return float(v) * (1.0f / 32768); }, mono);
    case AV_SAMPLE_FMT_S32:
      return mix_as<int32_t>(
          f, c, planar, [](int32_t v) { return float(v) * 0x1p-31f; }, mono);
    case AV_SAMPLE_FMT_S64:
      return mix_as<int64_t>(
          f, c, planar, [](int64_t v) { return float(v) * 0x1p-63f; }, mono);
    case AV_SAMPLE_FMT_FLT:
      return mix_as<float>(
          f, c, planar, [](float v) { return v; }, mono);
    case AV_SAMPLE_FMT_DBL:
      return mix_as<double>(
          f, c, planar, [](double v) { return float(v); }, mono);
    default:
      // Silence of the frame's length keeps the clip's timing.
      mono.resize(mono.size() + size_t(f->nb_samples), 0.0f);
  }
}

ToneError not_sound(std::string why) { return ToneError{ToneFailure::NotSound, std::move(why)}; }

std::expected<Clip, ToneError> decode(input::Source& source, std::string_view extension, uint32_t rate) {
  input::Demuxer d;
  if (int rc = input::open(d, source, extension); rc < 0)
    return std::unexpected(not_sound(av_text(rc)));

  const int track = input::default_audio_track(d.fmt);
  if (track < 0) return std::unexpected(not_sound("no sound in it"));
  const AVCodecParameters* par = d.fmt->streams[track]->codecpar;
  if (!allowed_codec(par->codec_id))
    return std::unexpected(
        not_sound(std::string("no decoder for ") + avcodec_get_name(par->codec_id)));
  // A rate of 0 means the container stated none; the check on each decoded frame then decides.
  if (par->sample_rate != 0 && !sound_shape(par->sample_rate, par->ch_layout.nb_channels))
    return std::unexpected(not_sound("not a rate or channel count of music"));
  if (int rc = input::open_decoder(d, track); rc < 0) return std::unexpected(not_sound(av_text(rc)));

  uint32_t source_rate = 0;
  std::vector<float> mono;
  bool full = false;
  bool odd = false;
  auto drain = [&] {
    // Takes every frame the decoder has ready, so it can accept the next packet. The shape is
    // checked again here because decoded audio can differ from what the container declared.
    while (!full && avcodec_receive_frame(d.codec, d.frame) == 0) {
      const int c = std::max(d.frame->ch_layout.nb_channels, 1);
      if (!sound_shape(d.frame->sample_rate, c)) {
        odd = true;
        full = true;
        break;
      }
      if (source_rate != uint32_t(d.frame->sample_rate)) {
        source_rate = uint32_t(d.frame->sample_rate);
        mono.reserve(size_t(source_rate) * 61);
      }
      mix(d.frame, c, mono);
      av_frame_unref(d.frame);
      if (mono.size() >= size_t(source_rate) * 60) full = true;
    }
  };
  while (!full) {
    if (av_read_frame(d.fmt, d.packet) < 0) break;  // the end, or damage: play what we have
    const bool ours = d.packet->stream_index == track;
    // Packets of other tracks, and those the decoder refuses, are dropped and reading goes on, so
    // one damaged packet does not lose the song.
    const int sent = ours ? avcodec_send_packet(d.codec, d.packet) : -1;
    av_packet_unref(d.packet);
    if (sent == 0) drain();
  }
  // A null packet marks the end of input and releases frames the decoder was holding back.
  if (!full && avcodec_send_packet(d.codec, nullptr) == 0) drain();
  if (odd) return std::unexpected(not_sound("not a rate or channel count of music"));

  // If no frame was decoded the rate is still 0, which counts as too short. At 8000 Hz the limit
  // is 2000 samples: 1999 fail, 2000 pass.
  if (source_rate == 0 || mono.size() < source_rate / 4)
    return std::unexpected(ToneError{ToneFailure::TooShort, {}});
  // Whole frames can overshoot the minute: at 48000 Hz the 2813th frame of 1024 samples makes
  // 2,880,512, and the last 512 go.
  mono.resize(std::min(mono.size(), size_t(source_rate) * 60));
  auto out = resample(mono, source_rate, rate);
  if (!out) return std::unexpected(not_sound(out.error().detail));
  // Measured after resampling, whose filter can raise peaks. Quiet songs are not made louder.
  float peak = 0.0f;
  for (float x : *out)
    if (std::fabs(x) > peak) peak = std::fabs(x);  // NaN compares false and does not count
  if (peak > 1.0f)
    for (float& x : *out) x /= peak;
  return Clip{std::move(*out), rate, true};
}

}  // namespace

std::string ToneError::text() const {
  switch (kind) {
    case ToneFailure::Unreadable:
      return "could not read the file: " + detail;
    case ToneFailure::NotSound:
      return "not a sound this app can play: " + detail;
    case ToneFailure::TooShort:
      return "too short to ring with";
  }
  return detail;
}

std::expected<Clip, ToneError> decode_music(const std::filesystem::path& path, uint32_t rate) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(ToneError{ToneFailure::Unreadable,
                                     std::error_code(errno, std::generic_category()).message()});
  input::FileSource source(fd);
  std::string extension;
  // The extension comes with its dot, so "song.mp3" gives the hint "mp3".
  if (path.has_extension()) extension = path.extension().string().substr(1);
  // Only a UTF-8 extension is a hint (checked by shape only, as it always was).
  if (!nq::util::utf8::valid(extension, nq::util::utf8::Rule::Shape)) extension.clear();
  return decode(source, extension, rate);
}

std::expected<Clip, ToneError> decode_music_bytes(std::span<const uint8_t> bytes,
                                                  std::string_view extension, uint32_t rate) {
  input::MemorySource source(bytes);
  return decode(source, extension, rate);
}

audio::Result<std::vector<float>> resample(std::span<const float> samples, uint32_t from,
                                           uint32_t to) {
  if (from == to) return std::vector<float>(samples.begin(), samples.end());
  auto r = audio::Resample::create(from, to);
  if (!r) return std::unexpected(r.error());
  if (from == 0) return audio::fail(audio::Failure::Unsupported, "no source rate");
  // Widened to 64 bits: a minute at 44100 Hz times 48000 is about 1.27e11.
  const uint64_t expected = uint64_t(samples.size()) * to / from;
  // A fiftieth of a second of zeros, 883 samples at 44100 Hz, pushes out the tail the resampler
  // still holds. Whatever this adds beyond the expected length is trimmed.
  const std::vector<float> flush(from / 50 + 1, 0.0f);
  std::vector<float> out;
  out.reserve(r->max_output(samples.size() + flush.size()));
  r->push(samples, out);
  r->push(flush, out);
  if (out.size() > expected) out.resize(size_t(expected));
  return out;
}

}  // namespace media::tones
