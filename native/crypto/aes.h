// AES (FIPS 197, encryption only) on the back end selected at set_key, and counter mode
// with a 32-bit big-endian counter in bytes 12..15.
#pragma once

#include <cstddef>
#include <cstdint>

#include "native/crypto/vetted.h"

namespace nq::crypto {

class Aes {
 public:
  static constexpr size_t kBlockSize = 16;

  Aes() = default;
  ~Aes();
  Aes(const Aes&) = delete;
  Aes& operator=(const Aes&) = delete;

  // 128, 192 or 256 bits; anything else is refused (and still counted on BoringSSL).
  bool set_key(const uint8_t* key, int bits);
  void encrypt_block(const uint8_t* in, uint8_t* out) const;

 private:
  friend class AesCtr;
  bool uses_vetted() const { return backend_ == 0; }
  void encrypt_ctr32_vetted(const uint8_t* counter, const uint8_t* in, uint8_t* out,
                            uint64_t length) const;

  uint32_t round_keys_[60] = {};
  int rounds_ = 0;
  int backend_ = 0;
  alignas(vetted::kStorageAlign) unsigned char vetted_[vetted::kAesKeyStorage] = {};
};

class AesCtr {
 public:
  bool init(const uint8_t* key, int bits) { return aes_.set_key(key, bits); }
  // Keeps no position: to continue a stream pass the counter block of the next block.
  // The counter wraps within bytes 12..15; in and out may be the same buffer.
  void process(const uint8_t* counter, const uint8_t* in, uint8_t* out, uint64_t length) const;

 private:
  Aes aes_;
};

// Names the AES implementation of the current selection.
const char* aes_implementation();

}  // namespace nq::crypto
