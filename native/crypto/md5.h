// MD5 (RFC 1321): always our own code, never counted. Only for the TURN long-term key.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nq::crypto {

class Md5 {
 public:
  static constexpr size_t kDigestSize = 16;
  static constexpr size_t kBlockSize = 64;

  Md5() { reset(); }

  void reset();
  void update(const void* data, uint64_t length);
  void finish(uint8_t* out);

  static void hash(const void* data, uint64_t length, uint8_t* out);

 private:
  uint32_t state_[4];
  uint64_t bits_;
  uint8_t block_[kBlockSize];
  uint64_t buffered_;
};

}  // namespace nq::crypto
