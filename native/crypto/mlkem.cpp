/*
 * Implements ML-KEM-768: key generation from a seed, encapsulation to a public key and
 * decapsulation. Polynomials are sampled from Keccak output, multiplied in the NTT domain and
 * packed into bytes; public-key encryption is built on that, and the outer functions add the
 * hashing and the re-encryption check. The hot loops exist in a portable and an AVX2 form, chosen
 * at run time, which give the same values. Expanded key objects save repeated calls from sampling
 * the matrix again. Secret intermediates are gathered in local structs and wiped before return.
 */
#include "native/crypto/mlkem.h"

#include <immintrin.h>
#include <valgrind/memcheck.h>

#include <cstring>
#include <new>

#include "native/crypto/keccak.h"
#include "native/crypto/secure.h"

namespace nq::crypto::mlkem {
namespace {

// Values computed from secrets that are public by design (rho, t-hat). The constant-time
// test runs under valgrind with the secrets marked undefined; this stops it tracking them.
// Outside valgrind the request is a few no-op instructions.
void public_value(const void* p, size_t n) { (void)VALGRIND_MAKE_MEM_DEFINED(p, n); }

constexpr int kN = 256;
constexpr int kEta = 2;                    // eta1 = eta2 = 2 for ML-KEM-768
constexpr size_t kPrfBytes = 64 * kEta;    // 128
// 256 coefficients of 12 bits are 384 bytes; at 10 bits they are 320.
constexpr size_t kPolyBytes = 384;
constexpr size_t kPolyCompressedU = 320;   // du = 10
constexpr int16_t kQinv = -3327;           // q^-1 mod 2^16
constexpr int16_t kMont2 = 1353;           // 2^32 mod q
constexpr int16_t kInvNttScale = 1441;     // 2^32 / 128 mod q

// The alignment is required by the aligned vector loads and stores below, and structs that contain
// a Poly inherit it.
struct alignas(32) Poly {
  int16_t c[kN];
};
struct PolyVec {
  Poly p[kK];
};

// ---- modular arithmetic (int16 coefficients, Montgomery factor 2^16) ----

constexpr int16_t montgomery_reduce(int32_t a) {
  // t is chosen so that a - t * q is divisible by 2^16, which makes the shift exact. For a = 1, t
  // = -3327 and the result is (1 + 3327 * 3329) >> 16 = 169, which is 2^-16 mod q.
  const int16_t t = int16_t(a) * kQinv;
  return int16_t((a - int32_t(t) * kQ) >> 16);
}

// Returns a * b * 2^-16 mod q. If one factor is below q in absolute value, the other may be any
// int16 and the result still lies strictly between -q and q.
constexpr int16_t fqmul(int16_t a, int16_t b) { return montgomery_reduce(int32_t(a) * b); }

// Centered representative in [-(q-1)/2, (q-1)/2].
constexpr int16_t barrett_reduce(int16_t a) {
  // v is 2^26 / q rounded, 20159, so t is a / q rounded to nearest. 1664 gives t = 0 and stays as
  // it is; 1665 gives t = 1 and becomes -1664.
  constexpr int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const int16_t t = int16_t((v * a + (1 << 25)) >> 26);
  return int16_t(a - t * kQ);
}

// [-(q-1), q-1] to [0, q-1] without a branch.
constexpr int16_t to_unsigned(int16_t a) { return int16_t(a + ((a >> 15) & kQ)); }

// Montgomery forms of 17^bitrev7(i), centered.
constexpr struct Zetas {
  int16_t z[128];
  constexpr Zetas() : z{} {
    for (int i = 0; i < 128; ++i) {
      int br = 0;
      // The table index is the exponent with its seven bits reversed, the order in which the NTT
      // loops consume the zetas: index 1 holds 17^64.
      for (int b = 0; b < 7; ++b) br |= ((i >> b) & 1) << (6 - b);
      int64_t v = 2285;  // 2^16 mod q
      for (int e = 0; e < br; ++e) v = v * 17 % kQ;
      // Centering keeps the factors small. At index 1 the value 2571 is above q / 2 and is stored
      // as -758, as the assertion below confirms.
      z[i] = int16_t(v > kQ / 2 ? v - kQ : v);
    }
  }
} kZetas;
static_assert(kZetas.z[0] == -1044 && kZetas.z[1] == -758 && kZetas.z[127] == 1628);

// Compress_d(x) = round(2^d x / q) mod 2^d for x in [0, q), division-free.
constexpr uint32_t compress10(int16_t x) {
  // 1290167 is 2^32 / q rounded down, and adding 1665 instead of 1664 makes up for that. The mask
  // handles the wrap: x = 3328 rounds to 1024 and becomes 0.
  return uint32_t(((uint64_t(uint16_t(x)) << 10) + 1665) * 1290167 >> 32) & 0x3ff;
}
constexpr uint32_t compress4(int16_t x) {
  return uint32_t(((uint64_t(uint16_t(x)) << 4) + 1665) * 80635 >> 28) & 0xf;
}
// The values 833 to 2496, those nearer to q / 2 than to 0 modulo q, give 1 and the others 0.
constexpr uint32_t compress1(int16_t x) {
  return uint32_t(((uint64_t(uint16_t(x)) << 1) + 1665) * 80635 >> 28) & 1;
}
// Compares the multiply-and-shift forms with plain rounded division for every x in [0, q), so
// changing a constant wrongly stops the build.
constexpr bool compress_exact() {
  for (int x = 0; x < kQ; ++x) {
    if (compress10(int16_t(x)) != ((uint32_t(x) << 10) * 2 + kQ) / (2 * kQ) % 1024) return false;
    if (compress4(int16_t(x)) != ((uint32_t(x) << 4) * 2 + kQ) / (2 * kQ) % 16) return false;
    if (compress1(int16_t(x)) != ((uint32_t(x) << 1) * 2 + kQ) / (2 * kQ) % 2) return false;
  }
  return true;
}
static_assert(compress_exact());

// Covers the whole int16 range, which lets callers pass any sum that has not overflowed.
constexpr bool reductions_exact() {
  for (int32_t a = -32768; a < 32768; ++a) {
    const int16_t r = barrett_reduce(int16_t(a));
    if ((r - a) % kQ != 0 || r < -(kQ - 1) / 2 || r > (kQ - 1) / 2) return false;
  }
  return true;
}
static_assert(reductions_exact());

// ---- NTT ----

void ntt_portable(Poly& r) {
  // Index 0 is not used: the seven layers take 1 + 2 + ... + 64 = 127 zetas, in table order.
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas.z[k++];
      for (int j = start; j < start + len; ++j) {
        // t stays below q in absolute value, so a coefficient grows by less than q per layer.
        // Starting below q, it ends below 8q = 26632, which fits int16 without reducing between
        // layers.
        const int16_t t = fqmul(zeta, r.c[j + len]);
        r.c[j + len] = int16_t(r.c[j] - t);
        r.c[j] = int16_t(r.c[j] + t);
      }
    }
  }
  for (auto& x : r.c) x = barrett_reduce(x);
}

// Inverse NTT; also removes the 2^-16 left by basemul.
void invntt_portable(Poly& r) {
  // Reading the table backwards yields negated inverse zetas, because 17^128 = -1 mod q. That is
  // why the difference below is upper minus lower.
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas.z[k--];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = r.c[j];
        // Sums would double from layer to layer, so they are reduced at once; the product on the
        // next line is already below q.
        r.c[j] = barrett_reduce(int16_t(t + r.c[j + len]));
        r.c[j + len] = fqmul(zeta, int16_t(r.c[j + len] - t));
      }
    }
  }
  // The seven layers leave a factor of 128. Multiplying by 2^32 / 128 removes it, and the 2^16
  // that remains after the Montgomery step cancels the one missing from basemul.
  for (auto& x : r.c) x = fqmul(x, kInvNttScale);
}

// r = sum a[i] * b[i] in the NTT domain, times 2^-16, reduced.
void basemul_acc_portable(Poly& r, const Poly* const* a, const PolyVec& b) {
  // The NTT stops at pairs, so each product is one of two linear polynomials modulo X^2 - zeta.
  // The two pairs of a group of four use zeta and -zeta.
  for (int i = 0; i < kN / 4; ++i) {
    const int16_t zeta = kZetas.z[64 + i];
    int32_t r0 = 0, r1 = 0, r2 = 0, r3 = 0;
    for (int v = 0; v < kK; ++v) {
      const int16_t* x = a[v]->c + 4 * i;
      const int16_t* y = b.p[v].c + 4 * i;
      r0 += fqmul(fqmul(x[1], y[1]), zeta) + fqmul(x[0], y[0]);
      r1 += fqmul(x[0], y[1]) + fqmul(x[1], y[0]);
      r2 += fqmul(fqmul(x[3], y[3]), int16_t(-zeta)) + fqmul(x[2], y[2]);
      r3 += fqmul(x[2], y[3]) + fqmul(x[3], y[2]);
    }
    // Each sum has six terms below q, at most 6 * 3328 = 19968, so the narrowing to int16 loses
    // nothing.
    r.c[4 * i] = barrett_reduce(int16_t(r0));
    r.c[4 * i + 1] = barrett_reduce(int16_t(r1));
    r.c[4 * i + 2] = barrett_reduce(int16_t(r2));
    r.c[4 * i + 3] = barrett_reduce(int16_t(r3));
  }
}


// ---- the same arithmetic on AVX2, sixteen coefficients at a time ----
// Every step computes exactly the value of the portable code above.

// Which original index (in a block of 32) sits at position p of the "low" vector after
// the regrouping for a butterfly distance of 8, 4 or 2.
constexpr int low_index(int len, int p) {
  // Must mirror v_split exactly, since the zeta tables are built from it. For len = 4, position 5
  // gives 16 + 0 + 1 = 17, the second coefficient of the second vector.
  const int lane = p / 8, r = p % 8;
  if (len == 8) return p < 8 ? p : 16 + (p - 8);
  if (len == 4) return (r < 4 ? 0 : 16) + lane * 8 + r % 4;
  const int dword = r / 2, e = r % 2;  // len == 2
  return (dword % 2 ? 16 : 0) + lane * 8 + (dword / 2) * 4 + e;
}

// Zetas per lane: [layer 8,4,2][block][position], forward and inverse.
struct SmallZetas {
  alignas(32) int16_t fwd[3][8][16];
  alignas(32) int16_t inv[3][8][16];
  alignas(32) int16_t base[kN];  // basemul: +-zeta of the pair holding each coefficient
  constexpr SmallZetas() : fwd{}, inv{}, base{} {
    const int lens[3] = {8, 4, 2};
    for (int l = 0; l < 3; ++l) {
      const int len = lens[l];
      for (int m = 0; m < 8; ++m)
        for (int p = 0; p < 16; ++p) {
          const int idx = 32 * m + low_index(len, p);
          // The layer with distance len starts at table index 128 / len, and the block number is
          // added. For len = 8, coefficient 32 lies in block 2 and uses zeta 18.
          fwd[l][m][p] = kZetas.z[128 / len + idx / (2 * len)];
          // The inverse walks the same layer from its end: for len = 8 from index 31 down to 16.
          inv[l][m][p] = kZetas.z[256 / len - 1 - idx / (2 * len)];
        }
    }
    for (int n = 0; n < kN; ++n) {
      const int16_t z = kZetas.z[64 + n / 4];
      base[n] = (n / 2) % 2 ? int16_t(-z) : z;
    }
  }
};
constexpr SmallZetas kSmallZetas;

#define NQ_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline

NQ_AVX2 __m256i v_fqmul(__m256i a, __m256i b) {
  const __m256i lo = _mm256_mullo_epi16(a, b), hi = _mm256_mulhi_epi16(a, b);
  const __m256i t = _mm256_mullo_epi16(lo, _mm256_set1_epi16(kQinv));
  // The low halves of a * b and t * q are equal, so subtracting the high halves gives the exact
  // quotient with no borrow.
  return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

NQ_AVX2 __m256i v_barrett(__m256i a) {
  constexpr int16_t v = ((1 << 26) + kQ / 2) / kQ;
  __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(v));
  // The high multiply has already dropped 16 bits. Adding 2^9 and shifting by 10 completes the
  // rounded shift by 26 of the scalar version.
  t = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(512)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

NQ_AVX2 __m256i v_load(const int16_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
NQ_AVX2 void v_store(int16_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }

// Regroup two vectors so that butterfly partners at distance len share a position.
NQ_AVX2 void v_split(int len, __m256i a, __m256i b, __m256i& lo, __m256i& hi) {
  if (len == 8) {
    lo = _mm256_permute2x128_si256(a, b, 0x20);
    hi = _mm256_permute2x128_si256(a, b, 0x31);
  } else if (len == 4) {
    lo = _mm256_unpacklo_epi64(a, b);
    hi = _mm256_unpackhi_epi64(a, b);
  } else {
    lo = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xaa);
    hi = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xaa);
  }
}

// Undoes v_split for the same len. The regrouping is its own inverse, so both use the same
// instructions, and coefficients are back in natural order between layers.
NQ_AVX2 void v_join(int len, __m256i lo, __m256i hi, __m256i& a, __m256i& b) {
  if (len == 8) {
    a = _mm256_permute2x128_si256(lo, hi, 0x20);
    b = _mm256_permute2x128_si256(lo, hi, 0x31);
  } else if (len == 4) {
    a = _mm256_unpacklo_epi64(lo, hi);
    b = _mm256_unpackhi_epi64(lo, hi);
  } else {
    a = _mm256_blend_epi32(lo, _mm256_slli_epi64(hi, 32), 0xaa);
    b = _mm256_blend_epi32(_mm256_srli_epi64(lo, 32), hi, 0xaa);
  }
}

[[gnu::target("avx2")]] void ntt_avx2(Poly& r) {
  int16_t* c = r.c;
  int k = 1;
  // Down to distance 16 the butterfly partners lie in different vectors, so whole vectors can be
  // combined under one zeta.
  for (int len = 128; len >= 16; len >>= 1)
    for (int start = 0; start < kN; start += 2 * len) {
      const __m256i z = _mm256_set1_epi16(kZetas.z[k++]);
      for (int j = start; j < start + len; j += 16) {
        const __m256i a = v_load(c + j), t = v_fqmul(z, v_load(c + j + len));
        v_store(c + j + len, _mm256_sub_epi16(a, t));
        v_store(c + j, _mm256_add_epi16(a, t));
      }
    }
  // Distances 8, 4 and 2 fall inside a block of 32 coefficients, which stays in two registers for
  // all three layers.
  for (int m = 0; m < 8; ++m) {
    __m256i a = v_load(c + 32 * m), b = v_load(c + 32 * m + 16);
    int l = 0;
    for (int len = 8; len >= 2; len >>= 1, ++l) {
      __m256i lo, hi;
      v_split(len, a, b, lo, hi);
      const __m256i t = v_fqmul(v_load(kSmallZetas.fwd[l][m]), hi);
      v_join(len, _mm256_add_epi16(lo, t), _mm256_sub_epi16(lo, t), a, b);
    }
    v_store(c + 32 * m, v_barrett(a));
    v_store(c + 32 * m + 16, v_barrett(b));
  }
}

[[gnu::target("avx2")]] void invntt_avx2(Poly& r) {
  int16_t* c = r.c;
  for (int m = 0; m < 8; ++m) {
    __m256i a = v_load(c + 32 * m), b = v_load(c + 32 * m + 16);
    // The tables are stored in the order 8, 4, 2, so the inverse, which starts with distance 2,
    // goes through them from the last.
    int l = 2;
    for (int len = 2; len <= 8; len <<= 1, --l) {
      __m256i lo, hi;
      v_split(len, a, b, lo, hi);
      const __m256i sum = v_barrett(_mm256_add_epi16(lo, hi));
      const __m256i diff = v_fqmul(v_load(kSmallZetas.inv[l][m]), _mm256_sub_epi16(hi, lo));
      v_join(len, sum, diff, a, b);
    }
    v_store(c + 32 * m, a);
    v_store(c + 32 * m + 16, b);
  }
  // The three small layers have used zetas 127 down to 16, so this part continues at 15.
  int k = 256 / 16 - 1;
  for (int len = 16; len <= 128; len <<= 1)
    for (int start = 0; start < kN; start += 2 * len) {
      const __m256i z = _mm256_set1_epi16(kZetas.z[k--]);
      for (int j = start; j < start + len; j += 16) {
        const __m256i a = v_load(c + j), b = v_load(c + j + len);
        v_store(c + j, v_barrett(_mm256_add_epi16(a, b)));
        v_store(c + j + len, v_fqmul(z, _mm256_sub_epi16(b, a)));
      }
    }
  const __m256i f = _mm256_set1_epi16(kInvNttScale);
  for (int j = 0; j < kN; j += 16) v_store(c + j, v_fqmul(v_load(c + j), f));
}

// Swaps the two coefficients of each pair: a0 a1 a2 a3 becomes a1 a0 a3 a2.
NQ_AVX2 __m256i v_swap_pairs(__m256i x) {
  return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(x, 0xb1), 0xb1);
}

[[gnu::target("avx2")]] void basemul_acc_avx2(Poly& r, const Poly* const* a, const PolyVec& b) {
  for (int j = 0; j < kN; j += 16) {
    const __m256i z = v_load(kSmallZetas.base + j);
    __m256i acc = _mm256_setzero_si256();
    for (int v = 0; v < kK; ++v) {
      const __m256i x = v_load(a[v]->c + j), y = v_load(b.p[v].c + j);
      const __m256i p = v_fqmul(x, y);                  // a0b0, a1b1
      const __m256i q = v_fqmul(x, v_swap_pairs(y));    // a0b1, a1b0
      const __m256i w = v_fqmul(p, z);                  // odd: a1b1 zeta
      // At even positions this is a0b0 + a1b1 zeta. The odd positions hold nothing useful and are
      // replaced from r1 by the blend.
      const __m256i r0 = _mm256_add_epi16(p, v_swap_pairs(w));
      const __m256i r1 = _mm256_add_epi16(q, v_swap_pairs(q));
      // Three rounds add at most six values below q to a lane, so the 16-bit lanes cannot overflow
      // before the final reduction.
      acc = _mm256_add_epi16(acc, _mm256_blend_epi16(r0, r1, 0xaa));
    }
    v_store(r.c + j, v_barrett(acc));
  }
}

void ntt(Poly& r) {
  if (simd_enabled())
    ntt_avx2(r);
  else
    ntt_portable(r);
}

void invntt(Poly& r) {
  if (simd_enabled())
    invntt_avx2(r);
  else
    invntt_portable(r);
}

void basemul_acc(Poly& r, const Poly* const* a, const PolyVec& b) {
  if (simd_enabled())
    basemul_acc_avx2(r, a, b);
  else
    basemul_acc_portable(r, a, b);
}

// ---- sampling ----

// Rejection sampling of 12-bit values below q from public XOF output; returns the count.
int rej_uniform_portable(Poly& r, int n, const uint8_t* buf, size_t len) {
  // Three bytes hold two candidates. The bytes 01 23 45 give d1 = 0x301 and d2 = 0x452, both below
  // 3329 and accepted.
  for (size_t pos = 0; n < kN && pos + 3 <= len; pos += 3) {
    const uint16_t d1 = uint16_t((buf[pos] | (buf[pos + 1] << 8)) & 0xfff);
    const uint16_t d2 = uint16_t((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    if (d1 < kQ) r.c[n++] = int16_t(d1);
    // The second check on n matters because d1 may just have filled the last slot.
    if (d2 < kQ && n < kN) r.c[n++] = int16_t(d2);
  }
  return n;
}

// For each 8-bit acceptance mask: the byte shuffle that packs the accepted 16-bit values to
// the front, and how many there are.
struct PackTable {
  alignas(16) uint8_t shuffle[256][16];
  uint8_t count[256];
  constexpr PackTable() : shuffle{}, count{} {
    for (int m = 0; m < 256; ++m) {
      int k = 0;
      for (int i = 0; i < 8; ++i)
        if (m & (1 << i)) {
          // A 16-bit value is moved as two bytes. Mask 0b101 gives the indices 0, 1, 4, 5 and a
          // count of 2.
          shuffle[m][2 * k] = uint8_t(2 * i);
          shuffle[m][2 * k + 1] = uint8_t(2 * i + 1);
          ++k;
        }
      // An index with the top bit set makes the byte shuffle write zero.
      for (int j = 2 * k; j < 16; ++j) shuffle[m][j] = 0x80;
      count[m] = uint8_t(k);
    }
  }
};
constexpr PackTable kPack;

// Sixteen candidates from every 24 bytes; the last few bytes go through the portable loop.
[[gnu::target("avx2")]] int rej_uniform_avx2(Poly& r, int n, const uint8_t* buf, size_t len) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,
                                          4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
  const __m256i low12 = _mm256_set1_epi16(0xfff), q = _mm256_set1_epi16(kQ);
  size_t pos = 0;
  // The load reads 32 bytes although only 24 are used, hence the bound on pos. Up to 16 values may
  // be accepted, and each store writes eight slots, so n may be at most 240 here.
  while (n <= kN - 16 && pos + 32 <= len) {
    __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + pos));
    f = _mm256_permute4x64_epi64(f, 0x94);  // bytes 0..15 | 8..23
    f = _mm256_shuffle_epi8(f, spread);
    // Odd words hold their candidate in the upper 12 bits and are shifted down; even words need
    // only the mask that follows.
    f = _mm256_blend_epi16(f, _mm256_srli_epi16(f, 4), 0xaa);
    f = _mm256_and_si256(f, low12);
    const __m256i good = _mm256_cmpgt_epi16(q, f);
    // Packing the comparison to bytes gives one mask bit per candidate, the low eight for the
    // lower lane.
    const __m128i packed = _mm_packs_epi16(_mm256_castsi256_si128(good), _mm256_extracti128_si256(good, 1));
    const unsigned mask = unsigned(_mm_movemask_epi8(packed));
    const unsigned m0 = mask & 0xff, m1 = mask >> 8;
    const __m128i lo = _mm_shuffle_epi8(_mm256_castsi256_si128(f),
                                        _mm_load_si128(reinterpret_cast<const __m128i*>(kPack.shuffle[m0])));
    // The full eight slots are written even if fewer values were accepted. The zeros behind them
    // are overwritten, because n advances only by the accepted count.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r.c + n), lo);
    n += kPack.count[m0];
    const __m128i hi = _mm_shuffle_epi8(_mm256_extracti128_si256(f, 1),
                                        _mm_load_si128(reinterpret_cast<const __m128i*>(kPack.shuffle[m1])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r.c + n), hi);
    n += kPack.count[m1];
    pos += 24;
  }
  // The leftover bytes are read in the same order, so both versions accept the same values. Of 504
  // bytes, up to 24 end up here.
  return rej_uniform_portable(r, n, buf + pos, len - pos);
}

int rej_uniform(Poly& r, int n, const uint8_t* buf, size_t len) {
  return simd_enabled() ? rej_uniform_avx2(r, n, buf, len) : rej_uniform_portable(r, n, buf, len);
}

// Three blocks nearly always suffice (expected need: about 2.8).
constexpr size_t kMatrixBlocks = 3;

// SampleNTT(rho || j || i).
void sample_ntt(Poly& r, const uint8_t rho[32], uint8_t j, uint8_t i) {
  uint8_t ext[34];
  std::memcpy(ext, rho, 32);
  ext[32] = j;
  ext[33] = i;
  Shake128 xof;
  xof.set_public();
  xof.absorb(ext, sizeof ext);
  uint8_t buf[kMatrixBlocks * kShake128Rate];
  xof.squeeze_blocks(buf, kMatrixBlocks);
  int n = rej_uniform(r, 0, buf, sizeof buf);
  while (n < kN) {
    // The buffer can be overwritten: 168 is a multiple of 3, so no candidate straddles two blocks.
    xof.squeeze_blocks(buf, 1);
    n = rej_uniform(r, n, buf, kShake128Rate);
  }
}

// Â[i][j] = SampleNTT(rho || j || i), four entries at a time and the ninth alone.
void gen_matrix(Poly a[kK][kK], const uint8_t rho[32]) {
  Poly* flat = &a[0][0];
  int e = 0;
  // Two rounds cover entries 0 to 7 and leave entry 8 to the loop at the end.
  for (; e + 4 <= kK * kK; e += 4) {
    uint8_t ext[4][34];
    uint8_t buf[4][kMatrixBlocks * kShake128Rate];
    const uint8_t* in[4];
    uint8_t* out[4];
    for (int k = 0; k < 4; ++k) {
      std::memcpy(ext[k], rho, 32);
      // The flat index counts along rows and the column byte goes first: entry 5 is row 1, column
      // 2, hashed with 2 and then 1.
      ext[k][32] = uint8_t((e + k) % kK);
      ext[k][33] = uint8_t((e + k) / kK);
      in[k] = ext[k];
      out[k] = buf[k];
    }
    Shake128X4 xof;
    xof.set_public();
    xof.absorb_once(in, sizeof ext[0]);
    xof.squeeze_blocks(out, kMatrixBlocks);
    int n[4];
    for (int k = 0; k < 4; ++k) n[k] = rej_uniform(flat[e + k], 0, buf[k], sizeof buf[k]);
    // All lanes squeeze together until the slowest is full. A finished lane passes n = 256, and
    // rej_uniform returns it unchanged.
    while (n[0] < kN || n[1] < kN || n[2] < kN || n[3] < kN) {
      xof.squeeze_blocks(out, 1);
      for (int k = 0; k < 4; ++k) n[k] = rej_uniform(flat[e + k], n[k], buf[k], kShake128Rate);
    }
  }
  for (; e < kK * kK; ++e) sample_ntt(flat[e], rho, uint8_t(e % kK), uint8_t(e / kK));
}

// Â together with H(ek), for encapsulation: the hash's nine blocks run in lane 0 while
// lanes 1 to 3 sample three matrix entries each, three blocks apiece, through the same nine
// permutations. An entry that needs more than three blocks (rare) is sampled again alone.
void gen_matrix_and_hash(Poly a[kK][kK], const uint8_t ek[kPublicKeyBytes], uint8_t h[32]) {
  constexpr size_t kHashRate = 136;
  constexpr size_t kWhole = kPublicKeyBytes / kHashRate, kRest = kPublicKeyBytes % kHashRate;
  static_assert(kWhole == 8 && kK * kK == 9);
  const uint8_t* rho = ek + kPolyBytes * kK;
  const uint8_t sha3_pad = 0x06, shake_pad = 0x1f, last_bit = 0x80;
  KeccakX4 x(kHashRate, sha3_pad);
  x.set_public();
  Poly* flat = &a[0][0];
  uint8_t buf[3][kMatrixBlocks * kShake128Rate];
  // The key's 1184 bytes are eight blocks of 136 plus 96 bytes, so the padded last block is the
  // ninth.
  for (size_t p = 0; p <= kWhole; ++p) {
    if (p < kWhole) {
      x.xor_bytes(0, 0, ek + p * kHashRate, kHashRate);
    } else {
      x.xor_bytes(0, 0, ek + p * kHashRate, kRest);
      x.xor_bytes(0, kRest, &sha3_pad, 1);
      x.xor_bytes(0, kHashRate - 1, &last_bit, 1);
    }
    if (p % kMatrixBlocks == 0)
      for (int l = 1; l < 4; ++l) {
        // Lane l owns entries 3(l - 1) to 3(l - 1) + 2 and starts a new one at p = 0, 3 and 6. At
        // p = 3, lane 2 begins entry 4.
        const int e = 3 * (l - 1) + int(p / kMatrixBlocks);
        uint8_t ext[34];
        std::memcpy(ext, rho, 32);
        ext[32] = uint8_t(e % kK);
        ext[33] = uint8_t(e / kK);
        // The lane still holds the state of its previous entry, which must not run into the new
        // input.
        x.clear(l);
        x.xor_bytes(l, 0, ext, sizeof ext);
        x.xor_bytes(l, sizeof ext, &shake_pad, 1);
        // The matrix lanes are padded at the SHAKE-128 rate, byte 167, whatever rate the object
        // was built with.
        x.xor_bytes(l, kShake128Rate - 1, &last_bit, 1);
      }
    x.permute_all();
    // With nothing absorbed in between, each further permutation gives the next output block,
    // stored in slot 0, 1 or 2.
    for (int l = 1; l < 4; ++l)
      x.read_bytes(l, 0, buf[l - 1] + (p % kMatrixBlocks) * kShake128Rate, kShake128Rate);
    if (p % kMatrixBlocks == kMatrixBlocks - 1)
      for (int l = 1; l < 4; ++l) {
        const int e = 3 * (l - 1) + int(p / kMatrixBlocks);
        if (rej_uniform(flat[e], 0, buf[l - 1], sizeof buf[0]) < kN)
          sample_ntt(flat[e], rho, uint8_t(e % kK), uint8_t(e / kK));
      }
  }
  x.read_bytes(0, 0, h, 32);
}

// SamplePolyCBD_2 of 128 PRF bytes: coefficient 2j from the low nibble of byte j, 2j + 1
// from the high one, each (bit 0 + bit 1) - (bit 2 + bit 3).
void cbd2_portable(Poly& r, const uint8_t* buf) {
  for (int i = 0; i < kN / 8; ++i) {
    uint32_t t;
    std::memcpy(&t, buf + 4 * i, 4);
    // Adds neighbouring bits in all sixteen 2-bit fields at once. The nibble 0b0111 yields 2 and
    // 1, hence the coefficient 2 - 1 = 1; results lie in [-2, 2].
    const uint32_t d = (t & 0x55555555) + ((t >> 1) & 0x55555555);
    for (int k = 0; k < 8; ++k) {
      const int16_t a = int16_t((d >> (4 * k)) & 3), b = int16_t((d >> (4 * k + 2)) & 3);
      r.c[8 * i + k] = int16_t(a - b);
    }
  }
}

[[gnu::target("avx2")]] void cbd2_avx2(Poly& r, const uint8_t* buf) {
  const __m256i m55 = _mm256_set1_epi8(0x55), m33 = _mm256_set1_epi8(0x33),
                m0f = _mm256_set1_epi8(0x0f), three = _mm256_set1_epi8(3);
  for (int i = 0; i < 4; ++i) {
    __m256i f0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 32 * i));
    __m256i f1 = _mm256_and_si256(_mm256_srli_epi16(f0, 1), m55);
    f0 = _mm256_add_epi8(_mm256_and_si256(f0, m55), f1);     // pair sums
    f1 = _mm256_and_si256(_mm256_srli_epi16(f0, 2), m33);
    // The bias of 3 keeps each nibble between 1 and 5, so no borrow reaches its neighbour. It is
    // taken off once the nibbles sit in bytes of their own.
    f0 = _mm256_sub_epi8(_mm256_add_epi8(_mm256_and_si256(f0, m33), m33), f1);  // a - b + 3 per nibble
    f1 = _mm256_sub_epi8(_mm256_and_si256(_mm256_srli_epi16(f0, 4), m0f), three);
    f0 = _mm256_sub_epi8(_mm256_and_si256(f0, m0f), three);
    const __m256i lo = _mm256_unpacklo_epi8(f0, f1);  // coefficients 0..15 | 32..47
    const __m256i hi = _mm256_unpackhi_epi8(f0, f1);  // 16..31 | 48..63
    int16_t* out = r.c + 64 * i;
    // Unpacking works within 128-bit lanes, so the four quarters have to be stored in the order
    // lo, hi, lo, hi.
    v_store(out, _mm256_cvtepi8_epi16(_mm256_castsi256_si128(lo)));
    v_store(out + 16, _mm256_cvtepi8_epi16(_mm256_castsi256_si128(hi)));
    v_store(out + 32, _mm256_cvtepi8_epi16(_mm256_extracti128_si256(lo, 1)));
    v_store(out + 48, _mm256_cvtepi8_epi16(_mm256_extracti128_si256(hi, 1)));
  }
}

void cbd2(Poly& r, const uint8_t* buf) {
  if (simd_enabled())
    cbd2_avx2(r, buf);
  else
    cbd2_portable(r, buf);
}

// SamplePolyCBD_2(PRF_2(s, nonce[k])) into r[k] for four nonces; a null r[k] is skipped.
void sample_cbd_x4(Poly* const r[4], const uint8_t s[32], const uint8_t nonce[4]) {
  // One struct for inputs and outputs, so a single wipe covers them all.
  struct Secrets {
    uint8_t ext[4][33];
    uint8_t buf[4][kShake256Rate];
  } x;
  const uint8_t* in[4];
  uint8_t* out[4];
  // A lane whose r[k] is null is still hashed, so s and its nonce must be readable; only the
  // output is dropped.
  for (int k = 0; k < 4; ++k) {
    std::memcpy(x.ext[k], s, 32);
    x.ext[k][32] = nonce[k];
    in[k] = x.ext[k];
    out[k] = x.buf[k];
  }
  static_assert(kPrfBytes <= kShake256Rate);
  Shake256X4 prf;
  prf.absorb_once(in, sizeof x.ext[0]);
  prf.squeeze_blocks(out, 1);
  for (int k = 0; k < 4; ++k)
    if (r[k] != nullptr) cbd2(*r[k], x.buf[k]);
  secure_zero(&x, sizeof x);
}

// ---- encodings ----

void encode12(uint8_t* out, const Poly& a) {
  for (int i = 0; i < kN / 2; ++i) {
    // Coefficients must lie strictly between -q and q. The values 0x301 and 0x452 are written as
    // 01 23 45, the layout decode12 reads.
    const uint16_t t0 = uint16_t(to_unsigned(a.c[2 * i])), t1 = uint16_t(to_unsigned(a.c[2 * i + 1]));
    out[3 * i] = uint8_t(t0);
    out[3 * i + 1] = uint8_t((t0 >> 8) | (t1 << 4));
    out[3 * i + 2] = uint8_t(t1 >> 4);
  }
}

// ByteDecode_12; false when a value is >= q (the modulus check on public keys).
bool decode12(Poly& r, const uint8_t* in) {
  uint16_t bad = 0;
  for (int i = 0; i < kN / 2; ++i) {
    const uint16_t t0 = uint16_t((in[3 * i] | (in[3 * i + 1] << 8)) & 0xfff);
    const uint16_t t1 = uint16_t((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
    // 3328 gives 0, while 3329 gives -1, whose top bit is set. The loop runs to the end in either
    // case, and r is filled even when the result is false.
    bad |= uint16_t(kQ - 1 - t0) | uint16_t(kQ - 1 - t1);  // top bit set iff >= q
    r.c[2 * i] = int16_t(t0);
    r.c[2 * i + 1] = int16_t(t1);
  }
  return (bad & 0x8000) == 0;
}

void compress_u(uint8_t* out, const Poly& a) {
  for (int i = 0; i < kN / 4; ++i) {
    uint32_t t[4];
    // Four 10-bit values fill five bytes, lowest bits first. The input must lie strictly between
    // -q and q for to_unsigned to reach [0, q).
    for (int k = 0; k < 4; ++k) t[k] = compress10(to_unsigned(a.c[4 * i + k]));
    out[5 * i] = uint8_t(t[0]);
    out[5 * i + 1] = uint8_t((t[0] >> 8) | (t[1] << 2));
    out[5 * i + 2] = uint8_t((t[1] >> 6) | (t[2] << 4));
    out[5 * i + 3] = uint8_t((t[2] >> 4) | (t[3] << 6));
    out[5 * i + 4] = uint8_t(t[3] >> 2);
  }
}

void decompress_u(Poly& r, const uint8_t* in) {
  for (int i = 0; i < kN / 4; ++i) {
    const uint8_t* a = in + 5 * i;
    const uint32_t t[4] = {(a[0] | (uint32_t(a[1]) << 8)) & 0x3ff,
                           ((a[1] >> 2) | (uint32_t(a[2]) << 6)) & 0x3ff,
                           ((a[2] >> 4) | (uint32_t(a[3]) << 4)) & 0x3ff,
                           ((a[3] >> 6) | (uint32_t(a[4]) << 2)) & 0x3ff};
    // Rounds t * q / 1024 to nearest: 1 becomes 3 and 1023 becomes 3326, so the result stays below
    // q, as the NTT needs.
    for (int k = 0; k < 4; ++k) r.c[4 * i + k] = int16_t((t[k] * kQ + 512) >> 10);
  }
}

void compress_v(uint8_t* out, const Poly& a) {
  for (int i = 0; i < kN / 2; ++i)
    out[i] = uint8_t(compress4(to_unsigned(a.c[2 * i])) |
                     (compress4(to_unsigned(a.c[2 * i + 1])) << 4));
}

void decompress_v(Poly& r, const uint8_t* in) {
  for (int i = 0; i < kN / 2; ++i) {
    // The low nibble is the even coefficient. The largest value, 15, becomes (15 * 3329 + 8) >> 4
    // = 3121.
    r.c[2 * i] = int16_t(((in[i] & 15) * kQ + 8) >> 4);
    r.c[2 * i + 1] = int16_t(((in[i] >> 4) * kQ + 8) >> 4);
  }
}

// r += Decompress_1(m), without branching on the message bits.
void poly_add_msg(Poly& r, const uint8_t m[32]) {
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 8; ++j) {
      // A set bit becomes the all-ones mask and adds 1665, about half of q; a clear bit adds 0.
      const int16_t mask = int16_t(-int16_t((m[i] >> j) & 1));
      r.c[8 * i + j] = int16_t(r.c[8 * i + j] + (mask & ((kQ + 1) / 2)));
    }
}

void poly_to_msg(uint8_t m[32], const Poly& a) {
  for (int i = 0; i < 32; ++i) {
    uint32_t byte = 0;
    for (int j = 0; j < 8; ++j) byte |= compress1(to_unsigned(a.c[8 * i + j])) << j;
    m[i] = uint8_t(byte);
  }
}

// ---- K-PKE and the key expansion ----

// The key pair of d, kept in the NTT domain. Only s is secret.
struct Expanded {
  Poly a[kK][kK];
  PolyVec t;  // canonical, [0, q)
  PolyVec s;
  uint8_t ek[kPublicKeyBytes];
};

// Reads 32 bytes of d and fills every field of x. The caller has to wipe x.s, because only the
// local copies are wiped here.
void expand(Expanded& x, const uint8_t d[32]) {
  uint8_t g_in[33], g[64];  // rho = g[0..32), sigma = g[32..64)
  std::memcpy(g_in, d, 32);
  g_in[32] = kK;  // the rank byte keeps keys of different parameter sets apart
  sha3_512(g_in, sizeof g_in, g);
  public_value(g, 32);
  const uint8_t* rho = g;
  const uint8_t* sigma = g + 32;

  gen_matrix(x.a, rho);
  PolyVec e;
  // The nonces 0 to 2 give s and 3 to 5 give e. The two zeros at the end belong to lanes whose
  // output is skipped.
  const uint8_t n0[4] = {0, 1, 2, 3}, n1[4] = {4, 5, 0, 0};
  Poly* const r0[4] = {&x.s.p[0], &x.s.p[1], &x.s.p[2], &e.p[0]};
  Poly* const r1[4] = {&e.p[1], &e.p[2], nullptr, nullptr};
  sample_cbd_x4(r0, sigma, n0);
  sample_cbd_x4(r1, sigma, n1);
  for (int i = 0; i < kK; ++i) {
    ntt(x.s.p[i]);
    ntt(e.p[i]);
  }
  for (int i = 0; i < kK; ++i) {
    const Poly* row[kK] = {&x.a[i][0], &x.a[i][1], &x.a[i][2]};
    Poly& t = x.t.p[i];
    basemul_acc(t, row, x.s);
    // The product carries a factor 2^-16, and multiplying by 2^32 in Montgomery form cancels it.
    // There is no inverse NTT here to do so, and e would otherwise be added at the wrong scale.
    for (int n = 0; n < kN; ++n)
      t.c[n] = to_unsigned(barrett_reduce(int16_t(fqmul(t.c[n], kMont2) + e.p[i].c[n])));
    public_value(&t, sizeof t);
    encode12(x.ek + kPolyBytes * i, t);
  }
  std::memcpy(x.ek + kPolyBytes * kK, rho, 32);
  secure_zero(&e, sizeof e);
  secure_zero(g_in, sizeof g_in);
  secure_zero(g, sizeof g);
}

// K-PKE.Encrypt with Â and t̂ already at hand.
void pke_encrypt(uint8_t c[kCiphertextBytes], const Poly a[kK][kK], const PolyVec& t,
                 const uint8_t m[32], const uint8_t r[32]) {
  struct Secrets {
    PolyVec y;
    PolyVec u;  // starts as e1
    Poly v;     // starts as e2
    Poly tmp;
  } s;
  // Seven polynomials come from the same r under different nonces: y, then e1, then e2.
  const uint8_t n0[4] = {0, 1, 2, 3}, n1[4] = {4, 5, 6, 0};
  Poly* const r0[4] = {&s.y.p[0], &s.y.p[1], &s.y.p[2], &s.u.p[0]};
  Poly* const r1[4] = {&s.u.p[1], &s.u.p[2], &s.v, nullptr};
  sample_cbd_x4(r0, r, n0);
  sample_cbd_x4(r1, r, n1);
  for (int i = 0; i < kK; ++i) ntt(s.y.p[i]);

  for (int i = 0; i < kK; ++i) {
    const Poly* col[kK] = {&a[0][i], &a[1][i], &a[2][i]};  // Â transposed
    basemul_acc(s.tmp, col, s.y);
    invntt(s.tmp);
    Poly& u = s.u.p[i];
    // The inverse NTT has removed the Montgomery factor, so the noise can be added directly. The
    // sum stays far inside int16, and the reduction prepares it for compress_u.
    for (int n = 0; n < kN; ++n) u.c[n] = barrett_reduce(int16_t(u.c[n] + s.tmp.c[n]));
    compress_u(c + kPolyCompressedU * i, u);
  }
  const Poly* tv[kK] = {&t.p[0], &t.p[1], &t.p[2]};
  basemul_acc(s.tmp, tv, s.y);
  invntt(s.tmp);
  poly_add_msg(s.v, m);
  for (int n = 0; n < kN; ++n) s.v.c[n] = barrett_reduce(int16_t(s.v.c[n] + s.tmp.c[n]));
  compress_v(c + kPolyCompressedU * kK, s.v);
  secure_zero(&s, sizeof s);
}

void pke_decrypt(uint8_t m[32], const PolyVec& s, const uint8_t c[kCiphertextBytes]) {
  PolyVec u;  // from the ciphertext alone: public
  Poly v, w;
  for (int i = 0; i < kK; ++i) {
    decompress_u(u.p[i], c + kPolyCompressedU * i);
    ntt(u.p[i]);
  }
  decompress_v(v, c + kPolyCompressedU * kK);
  const Poly* sv[kK] = {&s.p[0], &s.p[1], &s.p[2]};
  basemul_acc(w, sv, u);
  invntt(w);
  // v minus s * u leaves the message, as 0 or about q / 2, plus small noise; poly_to_msg rounds
  // the noise away.
  for (int n = 0; n < kN; ++n) w.c[n] = barrett_reduce(int16_t(v.c[n] - w.c[n]));
  poly_to_msg(m, w);
  secure_zero(&w, sizeof w);
}

// H(ek).
void hash_public_key(const uint8_t ek[kPublicKeyBytes], uint8_t h[32]) {
  Sha3_256 hash;
  hash.set_public();
  hash.absorb(ek, kPublicKeyBytes);
  hash.final(h);
}

// (K, r) = G(m || H(ek)).
void derive_k_r(uint8_t kr[64], const uint8_t m[32], const uint8_t h[32]) {
  Sha3_512 g;
  // Two absorbs equal one over the joined bytes. The first half of kr is the shared secret and the
  // second half the encryption randomness.
  g.absorb(m, 32);
  g.absorb(h, 32);
  g.final(kr);
}

// All ones when the buffers differ, else zero; the compiler cannot see the value.
uint8_t differ_mask(const uint8_t* a, const uint8_t* b, size_t n) {
  uint32_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= uint32_t(a[i] ^ b[i]);
  __asm__("" : "+r"(acc));
  // acc is at most 255, so adding 255 reaches 256 for any nonzero value: 1 gives 256 >> 8 = 1 and
  // then 0xff, while 0 gives 0.
  return uint8_t(0u - ((acc + 0xff) >> 8));
}

// Decaps once K-PKE's keys are at hand: m' = Decrypt(s, c), (K', r') = G(m' || h),
// K̄ = J(z || c), and K' only when c re-encrypts to itself.
void decaps_with(const Poly a[kK][kK], const PolyVec& t, const PolyVec& s_hat, const uint8_t h[32],
                 const uint8_t z[32], const uint8_t c[kCiphertextBytes],
                 uint8_t k[kSharedSecretBytes]) {
  struct Secrets {
    uint8_t m[32];
    uint8_t kr[64];
    uint8_t k_bar[32];
    uint8_t c2[kCiphertextBytes];
  } s;
  pke_decrypt(s.m, s_hat, c);
  {
    // The rejection key is computed on every call, before it is known whether it is needed, so
    // timing does not tell the two outcomes apart.
    Shake256 j;
    j.absorb(z, 32);
    j.absorb(c, kCiphertextBytes);
    j.squeeze(s.k_bar, sizeof s.k_bar);
  }
  derive_k_r(s.kr, s.m, h);
  pke_encrypt(s.c2, a, t, s.m, s.kr + 32);
  const uint8_t reject = differ_mask(c, s.c2, kCiphertextBytes);
  // With reject 0 the XOR term vanishes and K' remains; with 0xff the two copies of K' cancel and
  // K̄ remains. The caller is not told which.
  for (size_t i = 0; i < kSharedSecretBytes; ++i)
    k[i] = uint8_t(s.kr[i] ^ (reject & (s.kr[i] ^ s.k_bar[i])));
  secure_zero(&s, sizeof s);
}

}  // namespace

struct ExpandedKey {
  Expanded x;
  uint8_t h[32];  // H(ek)
  uint8_t z[32];
};

// The seed is d followed by z. A null dk skips the secret key; otherwise it receives s, ek, H(ek)
// and z in that order, the layout decaps() reads.
void keygen_internal(const uint8_t seed[kSeedBytes], uint8_t ek[kPublicKeyBytes], uint8_t* dk) {
  Expanded x;
  expand(x, seed);
  std::memcpy(ek, x.ek, kPublicKeyBytes);
  if (dk != nullptr) {
    for (int i = 0; i < kK; ++i) encode12(dk + kPolyBytes * i, x.s.p[i]);
    std::memcpy(dk + kPolyBytes * kK, x.ek, kPublicKeyBytes);
    hash_public_key(x.ek, dk + kPolyBytes * kK + kPublicKeyBytes);
    std::memcpy(dk + kPolyBytes * kK + kPublicKeyBytes + 32, seed + 32, 32);
  }
  secure_zero(&x.s, sizeof x.s);
}

bool encaps_internal(const uint8_t* ek, size_t ek_length, const uint8_t m[kMessageBytes],
                     uint8_t c[kCiphertextBytes], uint8_t k[kSharedSecretBytes]) {
  if (ek == nullptr || ek_length != kPublicKeyBytes) return false;
  struct Public {
    Poly a[kK][kK];
    PolyVec t;
  } p;
  bool in_range = true;
  // All three polynomials are decoded before the verdict. On failure neither c nor k has been
  // written.
  for (int i = 0; i < kK; ++i) in_range &= decode12(p.t.p[i], ek + kPolyBytes * i);
  if (!in_range) return false;
  uint8_t h[32], kr[64];
  gen_matrix_and_hash(p.a, ek, h);
  derive_k_r(kr, m, h);
  pke_encrypt(c, p.a, p.t, m, kr + 32);
  std::memcpy(k, kr, kSharedSecretBytes);
  secure_zero(kr, sizeof kr);
  return true;
}

struct PublicKey {
  Poly a[kK][kK];
  PolyVec t;
  uint8_t h[32];  // H(ek)
};

// No wipe is needed, as the object holds only values derived from the public key.
void PublicKeyFree::operator()(PublicKey* key) const noexcept { delete key; }

// A null result means a null or wrongly sized key, a coefficient outside [0, q), or no memory; the
// caller cannot tell these apart.
PublicKeyPtr expand_public(const uint8_t* ek, size_t ek_length) {
  if (ek == nullptr || ek_length != kPublicKeyBytes) return nullptr;
  PublicKeyPtr key(new (std::nothrow) PublicKey);
  if (!key) return key;
  bool in_range = true;
  for (int i = 0; i < kK; ++i) in_range &= decode12(key->t.p[i], ek + kPolyBytes * i);
  if (!in_range) return nullptr;
  gen_matrix_and_hash(key->a, ek, key->h);
  return key;
}

// Gives the same c and k as encaps_internal for the same key and m, without decoding the key or
// sampling the matrix again.
void encaps_expanded(const PublicKey& key, const uint8_t m[kMessageBytes],
                     uint8_t c[kCiphertextBytes], uint8_t k[kSharedSecretBytes]) {
  uint8_t kr[64];
  derive_k_r(kr, m, key.h);
  pke_encrypt(c, key.a, key.t, m, kr + 32);
  std::memcpy(k, kr, kSharedSecretBytes);
  secure_zero(kr, sizeof kr);
}

void decaps_from_seed(const uint8_t seed[kSeedBytes], const uint8_t c[kCiphertextBytes],
                      uint8_t k[kSharedSecretBytes]) {
  const uint8_t* z = seed + 32;
  Expanded x;
  expand(x, seed);
  // j_in has to stay the last member: the wipe at the end stops after the 32 bytes of z at its
  // front.
  struct Secrets {
    uint8_t m[32];
    uint8_t kr[64];
    uint8_t hj[3][kShake256Rate];
    uint8_t c2[kCiphertextBytes];
    uint8_t j_in[32 + kCiphertextBytes];  // z || c
  } s;
  pke_decrypt(s.m, x.s, c);
  {
    // H(ek) and K̄ = J(z || c) side by side: the same rate and nine blocks each.
    std::memcpy(s.j_in, z, 32);
    std::memcpy(s.j_in + 32, c, kCiphertextBytes);
    const uint8_t* in[4] = {x.ek, s.j_in, x.ek, x.ek};
    const size_t len[4] = {kPublicKeyBytes, sizeof s.j_in, kPublicKeyBytes, kPublicKeyBytes};
    // Lanes 2 and 3 only fill the permutation. Their inputs are equal, so sharing one spare buffer
    // does no harm.
    uint8_t* out[4] = {s.hj[0], s.hj[1], s.hj[2], s.hj[2]};
    Shake256X4 hj;
    hj.set_suffix(0, 0x06);  // SHA3-256
    hj.absorb_once(in, len);
    hj.squeeze_blocks(out, 1);
  }
  const uint8_t* h = s.hj[0];
  const uint8_t* k_bar = s.hj[1];
  derive_k_r(s.kr, s.m, h);
  pke_encrypt(s.c2, x.a, x.t, s.m, s.kr + 32);

  const uint8_t reject = differ_mask(c, s.c2, kCiphertextBytes);
  for (size_t i = 0; i < kSharedSecretBytes; ++i)
    k[i] = uint8_t(s.kr[i] ^ (reject & (s.kr[i] ^ k_bar[i])));
  // Past z, j_in holds only the public ciphertext.
  secure_zero(&s, offsetof(Secrets, j_in) + 32);
  secure_zero(&x.s, sizeof x.s);
}

void decaps(const uint8_t dk[kSecretKeyBytes], const uint8_t c[kCiphertextBytes],
            uint8_t k[kSharedSecretBytes]) {
  // The offsets follow keygen_internal: ek at 1152, H(ek) at 2336, z at 2368.
  const uint8_t* ek = dk + kPolyBytes * kK;
  const uint8_t* h = ek + kPublicKeyBytes;
  const uint8_t* z = h + 32;
  struct Keys {
    Poly a[kK][kK];
    PolyVec t;
    PolyVec s;
  } x;
  for (int i = 0; i < kK; ++i) {
    decode12(x.s.p[i], dk + kPolyBytes * i);
    decode12(x.t.p[i], ek + kPolyBytes * i);
  }
  // The stored H(ek) is used, so the matrix is sampled without the hash lane.
  gen_matrix(x.a, ek + kPolyBytes * kK);
  decaps_with(x.a, x.t, x.s, h, z, c, k);
  secure_zero(&x.s, sizeof x.s);
}

void ExpandedKeyFree::operator()(ExpandedKey* key) const noexcept {
  if (key == nullptr) return;
  // The whole object is wiped before its memory is released, since s and z lie between public
  // fields.
  secure_zero(key, sizeof *key);
  delete key;
}

// Returns null only when memory runs out. The key keeps s in the NTT domain and z, so the seed is
// not needed again for decaps_expanded.
ExpandedKeyPtr expand_key(const uint8_t seed[kSeedBytes]) {
  ExpandedKeyPtr key(new (std::nothrow) ExpandedKey);
  if (!key) return key;
  expand(key->x, seed);
  hash_public_key(key->x.ek, key->h);
  std::memcpy(key->z, seed + 32, 32);
  return key;
}

void decaps_expanded(const ExpandedKey& key, const uint8_t c[kCiphertextBytes],
                     uint8_t k[kSharedSecretBytes]) {
  decaps_with(key.x.a, key.x.t, key.x.s, key.h, key.z, c, k);
}

}  // namespace nq::crypto::mlkem
