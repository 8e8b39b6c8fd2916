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
  // Input and output are public (matrix sampling, hashes of keys): no wipe is needed.
  void set_public() { wipe_ = false; }

 private:
  void finish();

  uint64_t state_[25];
  size_t rate_;
  size_t pos_;
  uint8_t suffix_;
  bool squeezing_;
  bool wipe_ = true;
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

// Four sponges of the same kind side by side, for inputs of equal length (matrix and
// noise sampling). Runs on AVX2 when the processor has it.
class KeccakX4 {
 public:
  KeccakX4(size_t rate, uint8_t suffix);
  ~KeccakX4();
  KeccakX4(const KeccakX4&) = delete;
  KeccakX4& operator=(const KeccakX4&) = delete;

  // The whole input of each lane at once; call once, before squeezing. Lengths may
  // differ between lanes when they fill the same number of whole blocks.
  void absorb_once(const uint8_t* const in[4], const size_t length[4]);
  void absorb_once(const uint8_t* const in[4], size_t length) {
    const size_t all[4] = {length, length, length, length};
    absorb_once(in, all);
  }
  // A lane of another function of the same rate (SHA-3 beside SHAKE); before absorbing.
  void set_suffix(int lane, uint8_t suffix) { suffix_[lane & 3] = suffix; }
  // Every lane's input and output are public: no wipe is needed.
  void set_public() { wipe_ = false; }
  void squeeze_blocks(uint8_t* const out[4], size_t blocks);
  size_t rate() const { return rate_; }

  // Direct access, for callers that drive sponges of different rates through one
  // permutation: XOR bytes into sponge k's state, read them, clear it, permute all four.
  void xor_bytes(int k, size_t offset, const uint8_t* data, size_t n);
  void read_bytes(int k, size_t offset, uint8_t* out, size_t n) const;
  void clear(int k);
  void permute_all() { permute(); }

 private:
  void permute();

  uint64_t state_[25][4];  // lane i of sponge k at [i][k]
  size_t rate_;
  uint8_t suffix_[4];
  bool fresh_;
  bool squeezed_ = false;
  bool wipe_ = true;
};

struct Shake128X4 : KeccakX4 {
  Shake128X4() : KeccakX4(kShake128Rate, 0x1f) {}
};
struct Shake256X4 : KeccakX4 {
  Shake256X4() : KeccakX4(kShake256Rate, 0x1f) {}
};

// The vector units in use: the best the processor has, unless tests set a lower limit.
// AVX-512 (with VL) runs the four-way Keccak on 256-bit registers with native rotations.
enum class Simd : int { kPortable = 0, kAvx2 = 1, kAvx512 = 2 };
Simd simd_level();
inline bool simd_enabled() { return simd_level() >= Simd::kAvx2; }
// Tests run the lower paths on better machines too.
void limit_simd_for_testing(Simd max);

void sha3_256(const uint8_t* data, size_t length, uint8_t out[32]);
void sha3_512(const uint8_t* data, size_t length, uint8_t out[64]);
void shake128(const uint8_t* data, size_t length, uint8_t* out, size_t out_length);
void shake256(const uint8_t* data, size_t length, uint8_t* out, size_t out_length);

}  // namespace nq::crypto
