// Block buffering and length padding shared by the hand-written MD5, SHA-1 and SHA-256:
// 64-byte blocks, a 0x80 byte, zeros, and the message length in bits as 64 bits.
#pragma once

#include <cstdint>
#include <cstring>

#include "native/crypto/secure.h"

namespace nq::crypto::md {

inline constexpr uint64_t kBlockSize = 64;

// Runs `count` whole blocks through the compression function.
using CompressFn = void (*)(uint32_t* state, const uint8_t* blocks, uint64_t count);

enum class LengthOrder { kLittleEndian, kBigEndian };

// Fills a started block first, then compresses whole blocks straight from the input,
// and keeps the tail for the next call.
template <CompressFn compress>
inline void absorb(uint32_t* state, uint8_t (&block)[kBlockSize], uint64_t& buffered,
                   uint64_t& bits, const void* data, uint64_t length) {
  if (length == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  bits += length * 8;
  if (buffered != 0) {
    uint64_t take = kBlockSize - buffered;
    if (take > length) take = length;
    std::memcpy(block + buffered, p, take);
    buffered += take;
    p += take;
    length -= take;
    if (buffered < kBlockSize) return;
    compress(state, block, 1);
    buffered = 0;
  }
  uint64_t whole = length / kBlockSize;
  if (whole != 0) {
    compress(state, p, whole);
    p += whole * kBlockSize;
    length -= whole * kBlockSize;
  }
  if (length != 0) {
    std::memcpy(block, p, length);
    buffered = length;
  }
}

// Pads and compresses the last block (two when the length no longer fits), then wipes
// the buffer; the caller writes the digest out of `state`.
template <CompressFn compress, LengthOrder order>
inline void pad(uint32_t* state, uint8_t (&block)[kBlockSize], uint64_t& buffered,
                uint64_t bits) {
  block[buffered++] = 0x80;
  if (buffered > kBlockSize - 8) {
    std::memset(block + buffered, 0, kBlockSize - buffered);
    compress(state, block, 1);
    buffered = 0;
  }
  std::memset(block + buffered, 0, kBlockSize - 8 - buffered);
  for (int i = 0; i < 8; ++i) {
    const int shift = order == LengthOrder::kBigEndian ? 56 - 8 * i : 8 * i;
    block[kBlockSize - 8 + i] = static_cast<uint8_t>(bits >> shift);
  }
  compress(state, block, 1);
  secure_zero(block, kBlockSize);
  buffered = 0;
}

}  // namespace nq::crypto::md
