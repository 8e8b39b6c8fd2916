// The 32-byte fingerprint by which a person is known, and its text forms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nq::id {

// Crockford's base-32: digits, then the upper-case letters without I, L, O and U.
inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Index = byte value. The order is part of the format: every installation must
// show the same words for the same fingerprint.
extern const std::array<std::string_view, 256> kWords;

struct Fingerprint {
  std::array<uint8_t, 32> bytes{};

  // 64 lower-case hex digits, high nibble first.
  std::string to_hex() const;
  // The bare 52-character base-32 code of all 32 bytes.
  std::string to_code() const;
  // The code cut into groups of four joined by "-" (the application's grouped code).
  std::string to_grouped_code() const;
  // "nq://" followed by the 52-character code (57 characters).
  std::string to_uri() const;
  // Base-32 of the first 10 bytes as four groups of four: "000G-40R4-0M30-E209".
  std::string to_display() const;
  // The words of bytes 0 to 3 joined by single blanks.
  std::string to_words() const;

  // Constant time.
  bool operator==(const Fingerprint& other) const;

  // Accepts the link, the bare code in any case, and grouped forms (blanks, '-' and
  // '_' anywhere). On failure returns false and leaves `out` unchanged.
  static bool from_uri(std::string_view text, Fingerprint& out);
};

// The words of the first min(count, 4) bytes joined by single blanks; empty for 0.
std::string words_from_bytes(const uint8_t* bytes, size_t count);

}  // namespace nq::id
