// Base64 as the native library reads keys, signatures and boxes: the shared strict reader,
// except that the spare bits of a padded last group are dropped whatever they are, as this
// library has always read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/base64.h"

namespace nq::crypto {

inline std::string base64_encode(const uint8_t* data, size_t length) {
  return util::base64::encode(std::span<const uint8_t>(data, length));
}

// Strict RFC 4648: no whitespace, no URL-safe alphabet, padding only at the end. `out` is
// empty when the text does not decode.
inline bool base64_decode(const std::string& text, std::vector<uint8_t>& out) {
  auto bytes = util::base64::decode(text, util::base64::SpareBits::Any);
  if (!bytes) {
    out.clear();
    return false;
  }
  out = std::move(*bytes);
  return true;
}

}  // namespace nq::crypto
