// Fixtures and measures shared by the codec tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace nq::codec::testing {

inline std::string testdata(const std::string& name) {
  return std::string(NQ_SOURCE_DIR) + "/native/codec/testdata/" + name;
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Raw signed 16-bit little-endian mono, cut to whole frames of `frame` samples.
inline std::vector<int16_t> read_pcm(const std::string& name, size_t frame) {
  const auto bytes = read_bytes(testdata(name));
  std::vector<int16_t> pcm(bytes.size() / 2 / frame * frame);
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  return pcm;
}

// A frozen output changes only when someone means it to: set NQ_WRITE_GOLDEN=1 to rewrite.
inline bool writing_golden() { return std::getenv("NQ_WRITE_GOLDEN") != nullptr; }

inline uint64_t fnv1a(const void* data, size_t size) {
  uint64_t h = 0xcbf29ce484222325ull;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Mean over frames of the per-frame SNR in dB, each clamped to [-10, 35] dB; silent frames
// of the reference are left out, as is usual for speech.
inline double segmental_snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& out,
                            size_t frame) {
  double total = 0;
  int counted = 0;
  for (size_t f = 0; f + frame <= std::min(ref.size(), out.size()); f += frame) {
    double signal = 0, noise = 0;
    for (size_t i = f; i < f + frame; ++i) {
      const double d = double(ref[i]) - out[i];
      signal += double(ref[i]) * ref[i];
      noise += d * d;
    }
    if (signal < frame * 100.0 * 100.0) continue;  // below about -50 dBFS
    const double snr = 10 * std::log10(signal / std::max(noise, 1.0));
    total += std::clamp(snr, -10.0, 35.0);
    ++counted;
  }
  return counted ? total / counted : 0;
}

}  // namespace nq::codec::testing
