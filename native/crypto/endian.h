// Big-endian 32-bit loads and stores for the hand-written block primitives.
#pragma once

#include <cstdint>

#include "util/byte_writer.h"

namespace nq::crypto {

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void store_be32(uint8_t* p, uint32_t v) { util::store_u32be(p, v); }

}  // namespace nq::crypto
