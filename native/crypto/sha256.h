// SHA-256 (FIPS 180-4) on the back end selected at the last reset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "native/crypto/vetted.h"

namespace nq::crypto {

class Sha256 {
 public:
  static constexpr size_t kDigestSize = 32;
  static constexpr size_t kBlockSize = 64;

  Sha256() { reset(); }

  // Reads the back-end selection; on BoringSSL counts one hash.
  void reset();
  // data may be null only with length 0.
  void update(const void* data, uint64_t length);
  void finish(uint8_t* out);

  static void hash(const void* data, uint64_t length, uint8_t* out);

  // This state runs on BoringSSL (so its work is counted there).
  bool vetted() const { return backend_ == 0; }

 private:
  uint32_t state_[8];
  uint64_t bits_;
  uint8_t block_[kBlockSize];
  uint64_t buffered_;
  int backend_;
  alignas(vetted::kStorageAlign) unsigned char vetted_[vetted::kSha256Storage];
};

}  // namespace nq::crypto
