// A voice note: 16 kHz mono signed 16-bit samples as AAC-LC (FFmpeg's own encoder, 24 kbit/s)
// in an MPEG-4 audio file (".m4a"), and the way back. Files read back are outside input:
// only the call sounds' listed containers and codecs, through its own reader.
//
// Blocking (file work and coding); any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace media::voice_note {

enum class Failure : uint8_t { NothingRecorded = 0, EncodingFailed = 1, NotPlayable = 2, Io = 3 };

struct VoiceNoteError {
  Failure kind;
  std::string detail;  // the encoder's or decoder's message, or the file error's text
  // "nothing was recorded", "the AAC encoder failed: ...", "not a playable voice note: ...",
  // or the file error's own text.
  std::string text() const;
};

inline constexpr int kRate = 16'000;
inline constexpr int64_t kBitRate = 24'000;
inline constexpr size_t kChunk = 1024;  // samples per encoder frame
// FFmpeg's aac encoder's coder (its default).
inline constexpr const char* kCoder = "twoloop";
// 100-nanosecond units per sample at 16 kHz.
inline constexpr int64_t kTicksPerSample = 625;
// The most read back (a note is at most five minutes of mono): ten minutes of stereo at
// 48 kHz, 115 MB of samples.
inline constexpr size_t kMaxDecoded = size_t(48'000) * 2 * 600;

// The encoder's pieces: time and duration in 100-nanosecond units, and the samples' range.
struct Chunk {
  int64_t time;
  int64_t duration;
  size_t first, count;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};
std::vector<Chunk> chunks(size_t samples);

// Writes `path`. No samples: NothingRecorded and no file. The file may be missing or
// incomplete after EncodingFailed; the caller removes it.
std::expected<void, VoiceNoteError> encode(std::span<const int16_t> samples,
                                           const std::filesystem::path& path);

struct Decoded {
  std::vector<int16_t> samples;  // interleaved
  int channels = 0;
  int rate = 0;
};
std::expected<Decoded, VoiceNoteError> decode(const std::filesystem::path& path);
// The same over bytes in memory.
std::expected<Decoded, VoiceNoteError> decode_bytes(std::span<const uint8_t> bytes);

}  // namespace media::voice_note
