// SHA-1 (FIPS 180-4): always our own code, never counted. Only for STUN and TURN.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nq::crypto {

class Sha1 {
 public:
  static constexpr size_t kDigestSize = 20;
  static constexpr size_t kBlockSize = 64;

  Sha1() { reset(); }

  void reset();
  void update(const void* data, uint64_t length);
  void finish(uint8_t* out);

  static void hash(const void* data, uint64_t length, uint8_t* out);

 private:
  uint32_t state_[5];
  uint64_t bits_;
  uint8_t block_[kBlockSize];
  uint64_t buffered_;
};

}  // namespace nq::crypto
