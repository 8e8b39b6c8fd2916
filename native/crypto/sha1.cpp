/*
 * Computes SHA-1 over a five-word chaining state, handing sha1_compress to the shared md helpers
 * that buffer input and pad the end. The constructor resets, update may run any number of times,
 * and finish pads within the same state, so another message needs a reset first.
 */
#include "native/crypto/sha1.h"

#include <bit>

#include "native/crypto/endian.h"
#include "native/crypto/merkle_damgard.h"

namespace nq::crypto {

namespace {


void sha1_compress(uint32_t* h, const uint8_t* p, uint64_t blocks) {
  for (; blocks != 0; --blocks, p += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
    // Stretches the block's 16 words to 80, each from four earlier ones, so the order must ascend.
    for (int i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5a827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      // Needs the old a and e, so it is computed before the registers shift.
      uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = t;
    }
    // Adding to the previous state, not replacing it, chains the blocks.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
}

}  // namespace

void Sha1::reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  state_[4] = 0xc3d2e1f0;
  bits_ = 0;
  buffered_ = 0;
}

void Sha1::update(const void* data, uint64_t length) {
  md::absorb<sha1_compress>(state_, block_, buffered_, bits_, data, length);
}

void Sha1::finish(uint8_t* out) {
  md::pad<sha1_compress, md::LengthOrder::kBigEndian>(state_, block_, buffered_, bits_);
  for (int i = 0; i < 5; ++i) store_be32(out + 4 * i, state_[i]);
}

void Sha1::hash(const void* data, uint64_t length, uint8_t* out) {
  Sha1 h;
  h.update(data, length);
  h.finish(out);
}

}  // namespace nq::crypto
