/*
 * Computes HMAC by hashing the message behind an inner pad, then hashing that digest behind an
 * outer pad. HmacSha256 does this incrementally: init derives both pads and feeds the inner one,
 * update extends the inner hash, and finish runs the outer hash. The SHA-1 version does it all in
 * one call.
 */
#include "native/crypto/hmac.h"

#include <cstring>

#include "native/crypto/secure.h"
#include "native/crypto/sha1.h"

namespace nq::crypto {

HmacSha256::~HmacSha256() { secure_zero(outer_, sizeof outer_); }

void HmacSha256::init(const void* key, uint64_t key_length) {
  // Zero-filled, so shorter keys are padded on the right; a 65-byte key becomes its 32-byte digest
  // and 32 zeros.
  uint8_t block[Sha256::kBlockSize] = {};
  if (key_length > sizeof block) {
    Sha256::hash(key, key_length, block);
  } else if (key_length != 0) {
    std::memcpy(block, key, key_length);
  }
  uint8_t inner_pad[Sha256::kBlockSize];
  for (size_t i = 0; i < sizeof block; ++i) {
    outer_[i] = block[i] ^ 0x5c;
    inner_pad[i] = block[i] ^ 0x36;
  }
  // Drops whatever an earlier message left in the hash, so the object can be keyed again.
  inner_.reset();
  inner_.update(inner_pad, sizeof inner_pad);
  secure_zero(block, sizeof block);
  secure_zero(inner_pad, sizeof inner_pad);
}

void HmacSha256::update(const void* data, uint64_t length) { inner_.update(data, length); }

void HmacSha256::finish(uint8_t* out) {
  uint8_t digest[Sha256::kDigestSize];
  inner_.finish(digest);
  Sha256 outer;  // reads the selection now, like every fresh digest
  outer.update(outer_, sizeof outer_);
  outer.update(digest, sizeof digest);
  outer.finish(out);
  secure_zero(digest, sizeof digest);
  // With the outer pad gone, another tag needs init first.
  secure_zero(outer_, sizeof outer_);
}

void hmac_sha256(const void* key, uint64_t key_length, const void* data, uint64_t length,
                 uint8_t* out) {
  HmacSha256 mac;
  mac.init(key, key_length);
  mac.update(data, length);
  mac.finish(out);
}

void hmac_sha1(const void* key, uint64_t key_length, const void* data, uint64_t length,
               uint8_t* out) {
  uint8_t block[Sha1::kBlockSize] = {};
  if (key_length > sizeof block) {
    Sha1::hash(key, key_length, block);
  } else if (key_length != 0) {
    // Skipped for an empty key, whose pointer may be null; memcpy must not be given one.
    std::memcpy(block, key, key_length);
  }
  uint8_t inner_pad[Sha1::kBlockSize];
  uint8_t outer_pad[Sha1::kBlockSize];
  for (size_t i = 0; i < sizeof block; ++i) {
    inner_pad[i] = block[i] ^ 0x36;
    outer_pad[i] = block[i] ^ 0x5c;
  }
  uint8_t digest[Sha1::kDigestSize];
  Sha1 h;
  h.update(inner_pad, sizeof inner_pad);
  h.update(data, length);
  h.finish(digest);
  // The same hash object serves both passes, so the inner state has to be cleared before the outer
  // pad goes in.
  h.reset();
  h.update(outer_pad, sizeof outer_pad);
  h.update(digest, sizeof digest);
  h.finish(out);
  secure_zero(block, sizeof block);
  secure_zero(inner_pad, sizeof inner_pad);
  secure_zero(outer_pad, sizeof outer_pad);
  secure_zero(digest, sizeof digest);
}

}  // namespace nq::crypto
