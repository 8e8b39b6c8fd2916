/*
 * Feeds audio from a file or from memory to FFmpeg through custom read and seek callbacks, and
 * prepares a demuxer and decoder for it. `open` comes first, then a track is chosen, then
 * `open_decoder` is called with it. What these steps allocate is stored in the `Demuxer`, whose
 * destructor also cleans up after a step that failed. The source is merely borrowed and must
 * outlive the demuxer that reads from it.
 */
#include "media/tones/input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace media::tones::input {
namespace {

int read_cb(void* opaque, uint8_t* buf, int size) {
  return static_cast<Source*>(opaque)->read(buf, size);
}
// FFmpeg can combine AVSEEK_FORCE with `whence`; it is masked out because the sources compare
// `whence` with plain values or pass it to `lseek`.
int64_t seek_cb(void* opaque, int64_t offset, int whence) {
  return static_cast<Source*>(opaque)->seek(offset, whence & ~AVSEEK_FORCE);
}
// Demuxers that follow references (playlists, concat lists, external tracks) open other
// files or URLs through this hook: nothing but the one file we were given is read.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

}  // namespace

FileSource::~FileSource() { ::close(fd_); }

int FileSource::read(uint8_t* buf, int size) {
  const ssize_t n = ::read(fd_, buf, size_t(size));
  if (n < 0) return AVERROR(errno);
  // FFmpeg expects the end of input as AVERROR_EOF, not as a read of 0 bytes.
  if (n == 0) return AVERROR_EOF;
  return int(n);
}

int64_t FileSource::seek(int64_t offset, int whence) {
  // This asks for the total size and must not move the read position.
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  const off_t at = ::lseek(fd_, off_t(offset), whence);
  return at < 0 ? AVERROR(errno) : int64_t(at);
}

int MemorySource::read(uint8_t* buf, int size) {
  if (pos_ >= bytes_.size()) return AVERROR_EOF;
  const size_t n = std::min(bytes_.size() - pos_, size_t(size));
  std::memcpy(buf, bytes_.data() + pos_, n);
  pos_ += n;
  return int(n);
}

int64_t MemorySource::seek(int64_t offset, int whence) {
  const auto size = int64_t(bytes_.size());
  if (whence == AVSEEK_SIZE) return size;
  int64_t base = 0;
  if (whence == SEEK_CUR)
    base = int64_t(pos_);
  else if (whence == SEEK_END)
    base = size;
  else if (whence != SEEK_SET)
    return AVERROR(EINVAL);
  // Comparing before adding avoids overflow with extreme offsets. With 100 bytes and the base at
  // 40, offsets from −40 to 60 pass. Landing exactly on the end is allowed, and the next read then
  // reports the end.
  if (offset > size - base || offset < -base) return AVERROR(EINVAL);
  pos_ = size_t(base + offset);
  return int64_t(pos_);
}

Demuxer::~Demuxer() {
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&codec);
  avformat_close_input(&fmt);  // a custom reader stays ours to free
  // The buffer is freed through `io` because FFmpeg may have replaced the one `open` allocated,
  // and `avio_context_free` does not free it. This comes after closing `fmt`, which still refers
  // to `io`.
  if (io) av_freep(&io->buffer);
  avio_context_free(&io);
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

// Both settings apply to the whole process, so they are made once, however many inputs are opened
// and from whichever thread.
void quiet() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(kMaxAllocation);
  });
}

int open(Demuxer& d, Source& source, std::string_view extension) {
  quiet();
  if (!d.packet || !d.frame) return AVERROR(ENOMEM);
  auto* buffer = static_cast<uint8_t*>(av_malloc(kReadAhead));
  if (!buffer) return AVERROR(ENOMEM);
  d.io = avio_alloc_context(buffer, int(kReadAhead), 0, &source, read_cb, nullptr, seek_cb);
  if (!d.io) {
    // Until the I/O context exists nothing else owns the buffer; later failures leave it to the
    // destructor.
    av_free(buffer);
    return AVERROR(ENOMEM);
  }
  d.fmt = avformat_alloc_context();
  if (!d.fmt) return AVERROR(ENOMEM);
  d.fmt->pb = d.io;
  d.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  d.fmt->format_whitelist = av_strdup(kFormats);
  d.fmt->protocol_whitelist = av_strdup("none");
  d.fmt->io_open = refuse_open;
  // The name is only the probe's hint: our reader is the input.
  const std::string hint = extension.empty() ? "" : "music." + std::string(extension);
  // On failure FFmpeg frees the format context and sets `d.fmt` to null, so the destructor does
  // not free it twice.
  return avformat_open_input(&d.fmt, hint.c_str(), nullptr, nullptr);
}

// The first audio stream marked as default wins, otherwise the first audio stream, or −1 if there
// is none. With video, audio and default audio in that order, the answer is 2.
int default_audio_track(const AVFormatContext* fmt) {
  int track = -1;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream* st = fmt->streams[i];
    if (!st->codecpar || st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (track < 0 || (st->disposition & AV_DISPOSITION_DEFAULT)) track = int(i);
    if (st->disposition & AV_DISPOSITION_DEFAULT) break;
  }
  return track;
}

// `track` must be a valid stream index, so a −1 from `default_audio_track` has to be handled
// before this call.
int open_decoder(Demuxer& d, int track) {
  const AVCodecParameters* par = d.fmt->streams[track]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return AVERROR_DECODER_NOT_FOUND;
  d.codec = avcodec_alloc_context3(codec);
  if (!d.codec) return AVERROR(ENOMEM);
  if (int rc = avcodec_parameters_to_context(d.codec, par); rc < 0) return rc;
  d.codec->thread_count = 1;
  return avcodec_open2(d.codec, codec, nullptr);
}

}  // namespace media::tones::input
