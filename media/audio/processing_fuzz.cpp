// Device blocks as PulseAudio hands them over: any length, any values (NaN and infinities
// included), at any rate and channel count the session accepts. Every frame given out
// must be whole, and every whole device frame of a playback buffer written.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/audio/processing.h"

namespace {

struct Pass : media::echo::EchoCanceller {
  void render(std::span<const int16_t>) override {}
  void capture(std::span<int16_t>) override {}
};

constexpr uint32_t kRates[] = {8000, 11025, 16000, 22050, 44100, 48000, 96000, 8001, 384000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t in_rate = kRates[data[0] % std::size(kRates)];
  const uint32_t out_rate = kRates[data[1] % std::size(kRates)];
  const uint16_t in_ch = uint16_t(1 + data[2] % 32), out_ch = uint16_t(1 + data[3] % 32);
  data += 4;
  size -= 4;
  auto made = media::audio::pair(in_rate, in_ch, out_rate, out_ch, std::make_unique<Pass>());
  if (!made) return 0;
  auto& [capture, playback] = *made;
  while (size >= 2) {
    const size_t len = (size_t(data[0]) << 4 | data[1] >> 4) % 8192;
    const bool play = data[1] & 1;
    data += 2;
    size -= 2;
    const size_t floats = std::min(len, size / 4);
    std::vector<float> block(play ? len : floats);
    if (!play) {
      if (floats) std::memcpy(block.data(), data, floats * 4);
      data += floats * 4;
      size -= floats * 4;
      capture.process(block, [](std::span<const int16_t> f) {
        if (f.size() != media::audio::kFrame) __builtin_trap();
      });
    } else {
      std::vector<float> before(block.size(), 7.0f);
      block = before;
      playback.fill(block, [](std::span<int16_t> f) {
        if (f.size() != media::audio::kFrame) __builtin_trap();
        f[0] = 32767;
      });
      const size_t whole = block.size() / out_ch * out_ch;
      for (size_t i = 0; i < block.size(); ++i)
        if ((i < whole) == (block[i] == 7.0f)) __builtin_trap();
    }
  }
  return 0;
}
