/*
 * Runs the Keccak-f[1600] permutation on one sponge or on four side by side, and builds hashing
 * and extendable output on it. One template holds the rounds: with a 64-bit integer it serves the
 * scalar sponge, with a four-lane vector it serves KeccakX4. KeccakX4 picks its code path at each
 * permutation from the CPU and a test limit. Both sponges absorb first and squeeze later: KeccakX4
 * pads within its single absorb_once call, while KeccakSponge accepts pieces until the first
 * squeeze pads and closes the input.
 */
#include "native/crypto/keccak.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "native/crypto/secure.h"

namespace nq::crypto {
namespace {

// Whole lanes are copied with memcpy while single bytes are placed by shifts; the two agree only
// in this byte order.
static_assert(std::endian::native == std::endian::little, "lanes are loaded little-endian");

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets by lane index x + 5y.
constexpr int kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                          25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// One lane type for the scalar permutation and one for four sponges in AVX2 registers.
typedef uint64_t U64x4 __attribute__((vector_size(32)));

// In place, so no function passes or returns a vector.
template <typename T>
[[gnu::always_inline]] inline void rol(T& v, int n) {
  // Lane 0 has offset 0, and the shift by 64 that it would cause is undefined.
  if (n != 0) v = (v << n) | (v >> (64 - n));
}

// The lanes stay in registers; a spilled copy is the compiler's, as in any C code.
template <typename T>
[[gnu::always_inline]] inline void permute(T* s) {
  T a[25];
  for (int i = 0; i < 25; ++i) a[i] = s[i];
  for (int round = 0; round < 24; ++round) {
    T c[5], d[5], b[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      // Each column is mixed with its two neighbours' parities; (x + 4) % 5 is x - 1 without going
      // negative.
      d[x] = c[(x + 1) % 5];
      rol(d[x], 1);
      d[x] ^= c[(x + 4) % 5];
    }
    // Theta, rho and pi together: lane (x, y) moves to (y, 2x + 3y).
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
      // For i = 1, x = 1 and y = 0, so the lane lands in b[10], rotated by 1.
      const int x = i % 5, y = i / 5;
      T& lane = b[y + 5 * ((2 * x + 3 * y) % 5)];
      lane = a[i] ^ d[x];
      rol(lane, kRho[i]);
    }
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
      const int x = i % 5, y5 = i - x;
      // Chi reads b only, so writing a in place cannot disturb the rest of the row. For i = 7 the
      // row starts at 5 and the inputs are b[7], b[8] and b[9].
      a[i] = b[i] ^ (~b[y5 + (x + 1) % 5] & b[y5 + (x + 2) % 5]);
    }
    a[0] ^= kRoundConstants[round];
  }
  for (int i = 0; i < 25; ++i) s[i] = a[i];
}

Simd detect_simd() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2")) return Simd::kPortable;
  // Both features are required because the 256-bit forms of the AVX-512 instructions come from VL.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return Simd::kAvx512;
  return Simd::kAvx2;
}

Simd hardware_simd() {
  static const Simd level = detect_simd();
  return level;
}
std::atomic<int> g_simd_limit{int(Simd::kAvx512)};

// Row i of s holds lane i of all four sponges, so each row is exactly one vector.
[[gnu::target("avx2")]] void permute_x4_avx2(uint64_t (*s)[4]) {
  U64x4 v[25];
  std::memcpy(v, s, sizeof v);
  permute(v);
  std::memcpy(s, v, sizeof v);
}

// The same code; the compiler gets rotations, three-input logic and 32 registers.
[[gnu::target("avx2,avx512f,avx512vl")]] void permute_x4_avx512(uint64_t (*s)[4]) {
  U64x4 v[25];
  std::memcpy(v, s, sizeof v);
  permute(v);
  std::memcpy(s, v, sizeof v);
}

void permute_x4_portable(uint64_t (*s)[4]) {
  for (int k = 0; k < 4; ++k) {
    uint64_t lane[25];
    // Gathers sponge k's lanes out of the interleaved rows; the loop after the permutation
    // scatters them back.
    for (int i = 0; i < 25; ++i) lane[i] = s[i][k];
    permute(lane);
    for (int i = 0; i < 25; ++i) s[i][k] = lane[i];
  }
}

}  // namespace

Simd simd_level() {
  const int limit = g_simd_limit.load(std::memory_order_relaxed);
  const Simd hw = hardware_simd();
  // Takes the lower of the two, relying on Simd's values rising with capability. A limit can
  // therefore never select instructions the CPU lacks.
  return int(hw) < limit ? hw : Simd(limit);
}

void limit_simd_for_testing(Simd max) { g_simd_limit.store(int(max), std::memory_order_relaxed); }

void keccak_f1600(uint64_t s[25]) { permute(s); }

KeccakX4::KeccakX4(size_t rate, uint8_t suffix)
    : state_{}, rate_(rate), suffix_{suffix, suffix, suffix, suffix}, fresh_(true) {}

KeccakX4::~KeccakX4() {
  if (wipe_) secure_zero(state_, sizeof state_);
}

void KeccakX4::permute() {
  switch (simd_level()) {
    case Simd::kAvx512: permute_x4_avx512(state_); break;
    case Simd::kAvx2: permute_x4_avx2(state_); break;
    default: permute_x4_portable(state_); break;
  }
}

// All four inputs must have the same number of full blocks, because the sponges permute together.
// At rate 136, lengths 136 and 271 fit together, but 272 does not. Only the first accepted call
// has an effect.
void KeccakX4::absorb_once(const uint8_t* const in[4], const size_t length[4]) {
  const size_t blocks = length[0] / rate_;
  for (int k = 1; k < 4; ++k)
    if (length[k] / rate_ != blocks) return;  // a caller's mistake: absorb nothing
  if (!fresh_) return;
  fresh_ = false;
  for (size_t b = 0; b < blocks; ++b) {
    for (int k = 0; k < 4; ++k)
      for (size_t i = 0; i < rate_ / 8; ++i) {
        uint64_t lane;
        std::memcpy(&lane, in[k] + b * rate_ + 8 * i, 8);
        state_[i][k] ^= lane;
      }
    permute();
  }
  for (int k = 0; k < 4; ++k) {
    const size_t pos = blocks * rate_;
    const size_t rest = length[k] - pos;  // below the rate
    for (size_t i = 0; i < rest; ++i) state_[i / 8][k] ^= uint64_t(in[k][pos + i]) << (8 * (i % 8));
    // The suffix follows the last input byte and 0x80 goes into the block's last byte. With rest =
    // rate - 1 they share that byte, which XOR allows.
    state_[rest / 8][k] ^= uint64_t(suffix_[k]) << (8 * (rest % 8));
    state_[(rate_ - 1) / 8][k] ^= uint64_t(0x80) << (8 * ((rate_ - 1) % 8));
  }
  permute();
  // The permutation above already produced the first output block, so squeeze_blocks must not
  // permute before copying it.
  squeezed_ = false;
}

// XORs whole lanes while offset is lane-aligned and finishes by bytes: offset 16 with n = 20 fills
// lanes 2 and 3, then half of lane 4. The caller keeps offset + n within the 200-byte state.
void KeccakX4::xor_bytes(int k, size_t offset, const uint8_t* data, size_t n) {
  k &= 3;
  size_t i = 0;
  if (offset % 8 == 0)
    for (; i + 8 <= n; i += 8) {
      uint64_t lane;
      std::memcpy(&lane, data + i, 8);
      state_[(offset + i) / 8][k] ^= lane;
    }
  for (; i < n; ++i) state_[(offset + i) / 8][k] ^= uint64_t(data[i]) << (8 * ((offset + i) % 8));
}

void KeccakX4::read_bytes(int k, size_t offset, uint8_t* out, size_t n) const {
  k &= 3;
  size_t i = 0;
  if (offset % 8 == 0)
    for (; i + 8 <= n; i += 8) std::memcpy(out + i, &state_[(offset + i) / 8][k], 8);
  for (; i < n; ++i) out[i] = uint8_t(state_[(offset + i) / 8][k] >> (8 * ((offset + i) % 8)));
}

void KeccakX4::clear(int k) {
  for (auto& lane : state_) lane[k & 3] = 0;
}

void KeccakX4::squeeze_blocks(uint8_t* const out[4], size_t blocks) {
  for (size_t b = 0; b < blocks; ++b) {
    // Permuting before a block rather than after it lets two calls of one block give the same
    // output as one call of two.
    if (squeezed_) permute();
    for (int k = 0; k < 4; ++k)
      for (size_t i = 0; i < rate_ / 8; ++i) std::memcpy(out[k] + b * rate_ + 8 * i, &state_[i][k], 8);
    squeezed_ = true;
  }
}

KeccakSponge::KeccakSponge(size_t rate, uint8_t suffix)
    : state_{}, rate_(rate), pos_(0), suffix_(suffix), squeezing_(false) {}

KeccakSponge::~KeccakSponge() {
  if (wipe_) secure_zero(state_, sizeof state_);
}

void KeccakSponge::absorb(const uint8_t* data, size_t length) {
  // Once output has begun, further input is ignored.
  if (squeezing_) return;
  // Fill a partial block byte by byte, then whole blocks lane by lane.
  while (length > 0 && pos_ != 0) {
    state_[pos_ / 8] ^= uint64_t(*data++) << (8 * (pos_ % 8));
    --length;
    if (++pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
  }
  // Here pos_ is 0 or no input is left, so whole blocks always start at lane 0.
  while (length >= rate_) {
    for (size_t i = 0; i < rate_ / 8; ++i) {
      uint64_t lane;
      std::memcpy(&lane, data + 8 * i, 8);
      state_[i] ^= lane;
    }
    keccak_f1600(state_);
    data += rate_;
    length -= rate_;
  }
  // Less than a block remains, so pos_ stays below the rate, as finish needs.
  for (; length > 0; --length, ++pos_) state_[pos_ / 8] ^= uint64_t(*data++) << (8 * (pos_ % 8));
}

void KeccakSponge::finish() {
  state_[pos_ / 8] ^= uint64_t(suffix_) << (8 * (pos_ % 8));
  state_[(rate_ - 1) / 8] ^= uint64_t(0x80) << (8 * ((rate_ - 1) % 8));
  keccak_f1600(state_);
  // From here on pos_ counts the bytes already read from the current output block.
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(uint8_t* out, size_t length) {
  if (!squeezing_) finish();
  while (length > 0) {
    // The next permutation waits until more output is wanted. At rate 168, a first request for 200
    // bytes copies 168, permutes, then copies 32.
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    size_t n = rate_ - pos_;
    if (n > length) n = length;
    std::memcpy(out, reinterpret_cast<const uint8_t*>(state_) + pos_, n);
    out += n;
    pos_ += n;
    length -= n;
  }
}

// Copies from the start of the state whatever pos_ says, so call it only at a block boundary.
void KeccakSponge::squeeze_blocks(uint8_t* out, size_t blocks) {
  if (!squeezing_) finish();
  for (; blocks > 0; --blocks) {
    if (pos_ == rate_) keccak_f1600(state_);
    std::memcpy(out, state_, rate_);
    out += rate_;
    // Marks the block as used up, so the next call of either squeeze method permutes first.
    pos_ = rate_;
  }
}

void sha3_256(const uint8_t* data, size_t length, uint8_t out[32]) {
  Sha3_256 h;
  h.absorb(data, length);
  h.final(out);
}

void sha3_512(const uint8_t* data, size_t length, uint8_t out[64]) {
  Sha3_512 h;
  h.absorb(data, length);
  h.final(out);
}

void shake128(const uint8_t* data, size_t length, uint8_t* out, size_t out_length) {
  Shake128 x;
  x.absorb(data, length);
  // The first squeeze adds the padding, so no separate finish is needed.
  x.squeeze(out, out_length);
}

void shake256(const uint8_t* data, size_t length, uint8_t* out, size_t out_length) {
  Shake256 x;
  x.absorb(data, length);
  x.squeeze(out, out_length);
}

}  // namespace nq::crypto
