// The one way outside media files are opened: FFmpeg's demuxers limited to the listed
// containers, reading only through our own reader of one open file or of bytes in memory,
// so no other file or URL is ever opened. Shared by the ring decoder and the voice notes.
//
// Blocking (file reads); any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace media::tones::input {

// Where the demuxer reads from: a file descriptor or bytes in memory.
class Source {
 public:
  virtual ~Source() = default;
  virtual int read(uint8_t* buf, int size) = 0;
  virtual int64_t seek(int64_t offset, int whence) = 0;  // whence may be AVSEEK_SIZE
};

class FileSource final : public Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}  // takes the descriptor
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  int read(uint8_t* buf, int size) override;
  int64_t seek(int64_t offset, int whence) override;

 private:
  int fd_;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  int read(uint8_t* buf, int size) override;
  int64_t seek(int64_t offset, int whence) override;

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// One opened input and its decoder; frees everything it holds.
struct Demuxer {
  AVFormatContext* fmt = nullptr;
  AVIOContext* io = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  Demuxer() = default;
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;
  ~Demuxer();
};

// The containers read, as FFmpeg names its demuxers.
inline constexpr const char* kFormats = "ogg,mov,mp4,m4a,3gp,3g2,mj2,mp3,flac,wav,aac";
inline constexpr size_t kReadAhead = 64 * 1024;

// FFmpeg's text for an error code.
std::string av_text(int err);
// PCM, Vorbis, AAC, MP3 and FLAC: the only decoders run.
bool allowed_codec(AVCodecID id);

// FFmpeg's largest single allocation. Its demuxers size some buffers by a length the file
// claims (a RIFF tag of 2 GB in a 300-byte WAV) and clear them before reading a byte; the
// largest honest one is a FLAC picture block, under 16 MiB.
inline constexpr size_t kMaxAllocation = size_t(32) << 20;

// Silences FFmpeg's own log lines and bounds its single allocations, for the whole process
// (once).
void quiet();

// Opens `source` in `d` with the listed demuxers, `extension` as the probe's hint (empty:
// none). 0, or FFmpeg's error code.
int open(Demuxer& d, Source& source, std::string_view extension);
// The default audio track: the one marked default, else the first audio one; -1 for none.
int default_audio_track(const AVFormatContext* fmt);
// A decoder for `track` in `d.codec`, one thread; 0, or FFmpeg's error code.
int open_decoder(Demuxer& d, int track);

}  // namespace media::tones::input
