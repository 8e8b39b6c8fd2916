// Keccak-f[1600] and the SHA-3 functions (SHA3-256, SHA3-512, SHAKE-128, SHAKE-256).
// Internal to the native library: ML-KEM is their only user.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nq::crypto {

void keccak_f1600(uint64_t state[25]);

// One sponge: absorb any number of pieces, then squeeze any number of times.
// The state is wiped on destruction, so a sponge may absorb secrets.
class KeccakSponge {
 public:
  // rate in bytes; suffix is the domain byte (0x06 for SHA-3, 0x1f for SHAKE).
  KeccakSponge(size_t rate, uint8_t suffix);
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) = delete;
  KeccakSponge& operator=(const KeccakSponge&) = delete;

  void absorb(const uint8_t* data, size_t length);
  // Absorbing after the first squeeze is not allowed (ignored).
  void squeeze(uint8_t* out, size_t length);
  // Whole blocks straight from the state; only before any partial squeeze.
  void squeeze_blocks(uint8_t* out, size_t blocks);
  size_t rate() const { return rate_; }

 private:
  void finish();

  uint64_t state_[25];
  size_t rate_;
  size_t pos_;
  uint8_t suffix_;
  bool squeezing_;
};

inline constexpr size_t kShake128Rate = 168;
inline constexpr size_t kShake256Rate = 136;

struct Shake128 : KeccakSponge {
  Shake128() : KeccakSponge(kShake128Rate, 0x1f) {}
};
struct Shake256 : KeccakSponge {
  Shake256() : KeccakSponge(kShake256Rate, 0x1f) {}
};
struct Sha3_256 : KeccakSponge {
  Sha3_256() : KeccakSponge(136, 0x06) {}
  void final(uint8_t out[32]) { squeeze(out, 32); }
};
struct Sha3_512 : KeccakSponge {
  Sha3_512() : KeccakSponge(72, 0x06) {}
  void final(uint8_t out[64]) { squeeze(out, 64); }
};

void sha3_256(const uint8_t* data, size_t length, uint8_t out[32]);
void sha3_512(const uint8_t* data, size_t length, uint8_t out[64]);
void shake128(const uint8_t* data, size_t length, uint8_t* out, size_t out_length);
void shake256(const uint8_t* data, size_t length, uint8_t* out, size_t out_length);

}  // namespace nq::crypto
