// A user's own song as a ring: at most its first minute, mixed to mono, at the rate asked
// for, scaled down when it would clip. Music files are outside input: only the listed
// containers and codecs are read, through our own reader of the one open file, and no other
// file or URL is ever opened.
//
// Blocking (file reads and decoding); any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "media/audio/error.h"
#include "media/tones/tones.h"

namespace media::tones {

enum class ToneFailure : uint8_t { Unreadable = 0, NotSound = 1, TooShort = 2 };

struct ToneError {
  ToneFailure kind;
  std::string detail;  // the I/O error's text or the reason; empty for TooShort
  // "could not read the file: ...", "not a sound this app can play: ...", "too short to
  // ring with".
  std::string text() const;
};

inline constexpr uint32_t kMinRate = 8'000;
inline constexpr uint32_t kMaxRate = 384'000;
inline constexpr int kMaxChannels = 8;

std::expected<Clip, ToneError> decode_music(const std::filesystem::path& path, uint32_t rate);
// The same over bytes in memory; `extension` is the probe's hint (empty: none).
std::expected<Clip, ToneError> decode_music_bytes(std::span<const uint8_t> bytes,
                                                  std::string_view extension, uint32_t rate);

// One channel from `from` to `to` Hz: a copy at equal rates, else floor(n * to / from) samples.
// Fails as the audio layer's resampler does.
audio::Result<std::vector<float>> resample(std::span<const float> samples, uint32_t from,
                                           uint32_t to);

}  // namespace media::tones
