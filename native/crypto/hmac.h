// HMAC (RFC 2104) over SHA-256 (switched, counted through Sha256) and over SHA-1 (own).
#pragma once

#include <cstddef>
#include <cstdint>

#include "native/crypto/sha256.h"

namespace nq::crypto {

class HmacSha256 {
 public:
  static constexpr size_t kTagSize = 32;

  HmacSha256() = default;
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // A key longer than 64 bytes is replaced by its SHA-256.
  void init(const void* key, uint64_t key_length);
  void update(const void* data, uint64_t length);
  // Writes the tag; afterwards the object holds no key.
  void finish(uint8_t* out);

 private:
  Sha256 inner_;
  uint8_t outer_[Sha256::kBlockSize] = {};
};

void hmac_sha256(const void* key, uint64_t key_length, const void* data, uint64_t length,
                 uint8_t* out);
void hmac_sha1(const void* key, uint64_t key_length, const void* data, uint64_t length,
               uint8_t* out);

}  // namespace nq::crypto
