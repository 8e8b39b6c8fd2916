/*
 * Encodes bytes as padded base64 and reads it back strictly. Both directions rest on one alphabet:
 * encoding indexes it, decoding uses the reverse table built from it at compile time. Each byte
 * sequence has exactly one accepted text.
 */
#include "quindrel/chat/text/base64.h"

#include <array>

namespace quindrel::chat::text {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks bytes outside the alphabet, '=' among them, so padding anywhere but the end is rejected
// as a bad digit.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}();

}  // namespace

std::string base64(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[v >> s & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    // "hi" gives v = 0x686900, whose first three sextets 26, 6 and 36 are "aGk"; one '=' completes
    // the group.
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::vector<uint8_t>> unbase64(std::string_view text) {
  if (text.size() % 4) return std::nullopt;
  size_t pad = 0;
  // A non-empty text has at least four characters here, so size() - 2 is in range.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const size_t digits = last ? 4 - pad : 4;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      int8_t d = 0;
      if (j < digits) {
        d = kValues[static_cast<uint8_t>(text[i + j])];
        if (d < 0) return std::nullopt;
      }
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (digits == 2) {
      if (v & 0xFFFF) return std::nullopt;  // spare bits must be zero
      continue;
    }
    out.push_back(static_cast<uint8_t>(v >> 8));
    if (digits == 3) {
      // In "aGl=" the last digit is 37, which leaves 0x40 in the low byte, so it is refused;
      // "aGk=" leaves 0.
      if (v & 0xFF) return std::nullopt;
      continue;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

}  // namespace quindrel::chat::text
