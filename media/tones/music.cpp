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

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace media::tones {
namespace {

// Where the demuxer reads from: a file descriptor or bytes in memory.
class Source {
 public:
  virtual ~Source() = default;
  virtual int read(uint8_t* buf, int size) = 0;
  virtual int64_t seek(int64_t offset, int whence) = 0;  // whence may be AVSEEK_SIZE
};

class FileSource final : public Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  int read(uint8_t* buf, int size) override {
    const ssize_t n = ::read(fd_, buf, size_t(size));
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    return int(n);
  }
  int64_t seek(int64_t offset, int whence) override {
    if (whence == AVSEEK_SIZE) {
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return AVERROR(errno);
      return st.st_size;
    }
    const off_t at = ::lseek(fd_, off_t(offset), whence);
    return at < 0 ? AVERROR(errno) : int64_t(at);
  }

 private:
  int fd_;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  int read(uint8_t* buf, int size) override {
    if (pos_ >= bytes_.size()) return AVERROR_EOF;
    const size_t n = std::min(bytes_.size() - pos_, size_t(size));
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return int(n);
  }
  int64_t seek(int64_t offset, int whence) override {
    const auto size = int64_t(bytes_.size());
    if (whence == AVSEEK_SIZE) return size;
    int64_t base = 0;
    if (whence == SEEK_CUR)
      base = int64_t(pos_);
    else if (whence == SEEK_END)
      base = size;
    else if (whence != SEEK_SET)
      return AVERROR(EINVAL);
    if (offset > size - base || offset < -base) return AVERROR(EINVAL);
    pos_ = size_t(base + offset);
    return int64_t(pos_);
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

int read_cb(void* opaque, uint8_t* buf, int size) {
  return static_cast<Source*>(opaque)->read(buf, size);
}
int64_t seek_cb(void* opaque, int64_t offset, int whence) {
  return static_cast<Source*>(opaque)->seek(offset, whence & ~AVSEEK_FORCE);
}
// Demuxers that follow references (playlists, concat lists, external tracks) open other
// files or URLs through this hook: nothing but the one file we were given is read.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

bool allowed_codec(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F32BE:
    case AV_CODEC_ID_PCM_F64LE:
    case AV_CODEC_ID_PCM_F64BE:
      return true;
    default:
      return false;
  }
}

bool sound_shape(int rate, int channels) {
  return rate >= int(kMinRate) && rate <= int(kMaxRate) && channels <= kMaxChannels;
}

// Appends one mono value per sample frame: the channels' sum divided by their count (integers
// scaled as FFmpeg's own converter does). A NaN or infinity becomes silence, never played.
template <class T, class Scale>
void mix_as(const AVFrame* f, int c, bool planar, Scale scale, std::vector<float>& mono) {
  const size_t n = size_t(f->nb_samples), at = mono.size();
  mono.resize(at + n);
  float* out = mono.data() + at;
  const float inv = 1.0f / float(c);
  if (planar) {
    std::fill_n(out, n, 0.0f);
    for (int k = 0; k < c; ++k) {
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
  for (size_t j = 0; j < n; ++j) {
    const float v = out[j] * inv;
    out[j] = std::isfinite(v) ? v : 0.0f;
  }
}

void mix(const AVFrame* f, int c, std::vector<float>& mono) {
  const auto fmt = AVSampleFormat(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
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
      mono.resize(mono.size() + size_t(f->nb_samples), 0.0f);
  }
}

struct Demuxer {
  AVFormatContext* fmt = nullptr;
  AVIOContext* io = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  ~Demuxer() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&fmt);  // a custom reader stays ours to free
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = uint8_t(s[i]);
    const size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((uint8_t(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

ToneError not_sound(std::string why) { return ToneError{ToneFailure::NotSound, std::move(why)}; }

std::expected<Clip, ToneError> decode(Source& source, std::string_view extension, uint32_t rate) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

  Demuxer d;
  if (!d.packet || !d.frame) return std::unexpected(not_sound(av_text(AVERROR(ENOMEM))));
  auto* buffer = static_cast<uint8_t*>(av_malloc(kReadAhead));
  if (!buffer) return std::unexpected(not_sound(av_text(AVERROR(ENOMEM))));
  d.io = avio_alloc_context(buffer, int(kReadAhead), 0, &source, read_cb, nullptr, seek_cb);
  if (!d.io) {
    av_free(buffer);
    return std::unexpected(not_sound(av_text(AVERROR(ENOMEM))));
  }
  d.fmt = avformat_alloc_context();
  if (!d.fmt) return std::unexpected(not_sound(av_text(AVERROR(ENOMEM))));
  d.fmt->pb = d.io;
  d.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  d.fmt->format_whitelist = av_strdup(kFormats);
  d.fmt->protocol_whitelist = av_strdup("none");
  d.fmt->io_open = refuse_open;
  // The name is only the probe's hint: our reader is the input.
  const std::string hint = extension.empty() ? "" : "music." + std::string(extension);
  if (int rc = avformat_open_input(&d.fmt, hint.c_str(), nullptr, nullptr); rc < 0)
    return std::unexpected(not_sound(av_text(rc)));

  // The default audio track: the one marked default, else the first.
  int track = -1;
  for (unsigned i = 0; i < d.fmt->nb_streams; ++i) {
    const AVStream* st = d.fmt->streams[i];
    if (!st->codecpar || st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (track < 0 || (st->disposition & AV_DISPOSITION_DEFAULT)) track = int(i);
    if (st->disposition & AV_DISPOSITION_DEFAULT) break;
  }
  if (track < 0) return std::unexpected(not_sound("no sound in it"));
  const AVCodecParameters* par = d.fmt->streams[track]->codecpar;
  if (!allowed_codec(par->codec_id))
    return std::unexpected(
        not_sound(std::string("no decoder for ") + avcodec_get_name(par->codec_id)));
  if (par->sample_rate != 0 && !sound_shape(par->sample_rate, par->ch_layout.nb_channels))
    return std::unexpected(not_sound("not a rate or channel count of music"));
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return std::unexpected(not_sound(av_text(AVERROR_DECODER_NOT_FOUND)));
  d.codec = avcodec_alloc_context3(codec);
  if (!d.codec) return std::unexpected(not_sound(av_text(AVERROR(ENOMEM))));
  if (int rc = avcodec_parameters_to_context(d.codec, par); rc < 0)
    return std::unexpected(not_sound(av_text(rc)));
  d.codec->thread_count = 1;
  if (int rc = avcodec_open2(d.codec, codec, nullptr); rc < 0)
    return std::unexpected(not_sound(av_text(rc)));

  uint32_t source_rate = 0;
  std::vector<float> mono;
  bool full = false;
  bool odd = false;
  auto drain = [&] {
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
    const int sent = ours ? avcodec_send_packet(d.codec, d.packet) : -1;
    av_packet_unref(d.packet);
    if (sent == 0) drain();
  }
  if (!full && avcodec_send_packet(d.codec, nullptr) == 0) drain();
  if (odd) return std::unexpected(not_sound("not a rate or channel count of music"));

  if (source_rate == 0 || mono.size() < source_rate / 4)
    return std::unexpected(ToneError{ToneFailure::TooShort, {}});
  mono.resize(std::min(mono.size(), size_t(source_rate) * 60));
  auto out = resample(mono, source_rate, rate);
  if (!out) return std::unexpected(not_sound(out.error()));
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
  FileSource source(fd);
  std::string extension;
  if (path.has_extension()) extension = path.extension().string().substr(1);
  if (!valid_utf8(extension)) extension.clear();
  return decode(source, extension, rate);
}

std::expected<Clip, ToneError> decode_music_bytes(std::span<const uint8_t> bytes,
                                                  std::string_view extension, uint32_t rate) {
  MemorySource source(bytes);
  return decode(source, extension, rate);
}

std::expected<std::vector<float>, std::string> resample(std::span<const float> samples,
                                                        uint32_t from, uint32_t to) {
  if (from == to) return std::vector<float>(samples.begin(), samples.end());
  auto r = audio::Resample::create(from, to);
  if (!r) return std::unexpected(r.error());
  if (from == 0) return std::unexpected(std::string("no source rate"));
  const uint64_t expected = uint64_t(samples.size()) * to / from;
  const std::vector<float> flush(from / 50 + 1, 0.0f);
  std::vector<float> out;
  out.reserve(r->max_output(samples.size() + flush.size()));
  r->push(samples, out);
  r->push(flush, out);
  if (out.size() > expected) out.resize(size_t(expected));
  return out;
}

}  // namespace media::tones
