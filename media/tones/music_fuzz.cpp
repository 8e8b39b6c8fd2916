// A user's song file: any bytes, probed with any of the hints a file name may give. A
// decoded clip is at most one minute at the asked rate, loops, and never exceeds full scale.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/tones/music.h"

namespace {
constexpr const char* kHints[] = {"",    "mp3", "ogg", "flac", "wav",
                                  "m4a", "aac", "mp4", "m3u8", "txt"};
constexpr uint32_t kRate = 16000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* hint = kHints[data[0] % std::size(kHints)];
  auto clip = media::tones::decode_music_bytes(std::span(data + 1, size - 1), hint, kRate);
  if (!clip) return 0;
  if (clip->rate != kRate || !clip->looping || clip->samples.size() > 60 * kRate) std::abort();
  for (float x : clip->samples)
    if (!(std::fabs(x) <= 1.0f)) std::abort();
  return 0;
}
