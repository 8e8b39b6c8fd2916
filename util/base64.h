// Standard base64 (RFC 4648: "+" and "/", "=" padding), written whole and read strictly:
// the length a multiple of four, padding only at the end, no white space, no other alphabet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nq::util::base64 {

inline constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline std::string encode(std::span<const uint8_t> bytes) {
  // Written in place: appending a character at a time costs more than the encoding.
  std::string out(4 * ((bytes.size() + 2) / 3), '=');
  char* o = out.data();
  const uint8_t* d = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    const uint32_t v = uint32_t{d[i]} << 16 | uint32_t{d[i + 1]} << 8 | d[i + 2];
    o[0] = kAlphabet[v >> 18 & 63];
    o[1] = kAlphabet[v >> 12 & 63];
    o[2] = kAlphabet[v >> 6 & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (const size_t rest = n - i) {
    uint32_t v = uint32_t{d[i]} << 16;
    if (rest == 2) v |= uint32_t{d[i + 1]} << 8;
    o[0] = kAlphabet[v >> 18 & 63];
    o[1] = kAlphabet[v >> 12 & 63];
    if (rest == 2) o[2] = kAlphabet[v >> 6 & 63];
  }
  return out;
}
inline std::string encode(std::string_view bytes) {
  return encode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// The bits a padded last group carries past its last byte.
enum class SpareBits {
  Zero,  // must be zero: one text for each byte string
  Any,   // dropped, whatever they are (what some peers and stored keys have)
};

inline std::optional<std::vector<uint8_t>> decode(std::string_view text,
                                                  SpareBits spare = SpareBits::Zero) {
  static constexpr auto kValues = [] {
    std::array<int8_t, 256> v{};
    v.fill(-1);
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return v;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    // "=" only in the last group, as its fourth character or its last two.
    size_t pad = 0;
    if (last && text[g + 3] == '=') pad = text[g + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int8_t d = 0;
      if (k < 4 - pad) {
        d = kValues[static_cast<uint8_t>(text[g + k])];
        if (d < 0) return std::nullopt;
      }
      v = v << 6 | static_cast<uint32_t>(d);
    }
    if (spare == SpareBits::Zero && (pad == 1 ? v & 0xFF : pad == 2 ? v & 0xFFFF : 0) != 0)
      return std::nullopt;
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

}  // namespace nq::util::base64
