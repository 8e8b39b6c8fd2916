/*
 * Derives X25519 public keys and shared secrets, through the vetted back end or with a Montgomery
 * ladder over hand-written field arithmetic. In the ladder path scalar_mult clamps a copy of the
 * scalar, loads the u-coordinate into limbs, runs 255 identical steps, then divides x2 by z2
 * through one inversion and packs the bytes. Inside the ladder secret bits feed masks and
 * arithmetic, not branches or indexes, and changes must keep it so.
 */
#include "native/crypto/x25519.h"

#include <cstring>

#include "native/crypto/backend.h"
#include "native/crypto/random.h"
#include "native/crypto/secure.h"
#include "native/crypto/vetted.h"

namespace nq::crypto {

namespace {

// Field elements mod p = 2^255 - 19 as five 64-bit limbs of 51 bits (limb 0 least
// significant); products in 128 bits, the part above 2^255 folded back times 19.
using u64 = uint64_t;
using u128 = unsigned __int128;
// Limbs may pass 51 bits between carries: fe_carry output plus one fe_add or fe_sub stays below
// 2^53, which fe_mul and fe_sq take without overflow.
struct Fe {
  u64 v[5];
};
constexpr u64 kMask = (u64{1} << 51) - 1;

inline u64 load_le64(const uint8_t* p) {
  u64 r;
  std::memcpy(&r, p, 8);
  return r;  // x86-64 is little-endian
}

// Bit 255 is ignored: values from p to 2^255 - 1 are accepted and reduced later.
inline void fe_from_bytes(Fe& h, const uint8_t* s) {
  // Limbs start at bits 0, 51, 102, 153 and 204. Limb 1, for example, loads from byte 6, which is
  // bit 48, and shifts by 3. The last load starts at byte 24 so that it ends with the input.
  h.v[0] = load_le64(s) & kMask;
  h.v[1] = (load_le64(s + 6) >> 3) & kMask;
  h.v[2] = (load_le64(s + 12) >> 6) & kMask;
  h.v[3] = (load_le64(s + 19) >> 1) & kMask;
  h.v[4] = (load_le64(s + 24) >> 12) & kMask;
}

inline void fe_add(Fe& h, const Fe& f, const Fe& g) {
  for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
}

// f + 2p - g: g's limbs stay below 2p's, so nothing goes negative.
inline void fe_sub(Fe& h, const Fe& f, const Fe& g) {
  // The constants are the limbs of 2p: 2^52 - 38, then 2^52 - 2 four times.
  h.v[0] = f.v[0] + 0xFFFFFFFFFFFDAull - g.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = f.v[i] + 0xFFFFFFFFFFFFEull - g.v[i];
}

// For input limbs below 2^53, r0 is at most 77 * 2^106, so r0 >> 51 fits in 64 bits and the casts
// lose nothing. The last carry stops at limb 1, which may end slightly above 2^51; fe_sub still
// accepts that.
inline void fe_carry(Fe& h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += static_cast<u64>(r0 >> 51);
  u64 h0 = static_cast<u64>(r0) & kMask;
  r2 += static_cast<u64>(r1 >> 51);
  u64 h1 = static_cast<u64>(r1) & kMask;
  r3 += static_cast<u64>(r2 >> 51);
  u64 h2 = static_cast<u64>(r2) & kMask;
  r4 += static_cast<u64>(r3 >> 51);
  u64 h3 = static_cast<u64>(r3) & kMask;
  u64 c = static_cast<u64>(r4 >> 51);
  u64 h4 = static_cast<u64>(r4) & kMask;
  h0 += c * 19;
  h1 += h0 >> 51;
  h0 &= kMask;
  h.v[0] = h0;
  h.v[1] = h1;
  h.v[2] = h2;
  h.v[3] = h3;
  h.v[4] = h4;
}

// h may be f or g, since their limbs are copied out first. Limbs i and j with i + j >= 5 multiply
// to 2^255 or above, so f1 * g4 joins r0 times 19.
inline void fe_mul(Fe& h, const Fe& f, const Fe& g) {
  const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const u64 g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
  const u64 g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
  u128 r0 =
      (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 + (u128)f4 * g1_19;
  u128 r1 = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 + (u128)f4 * g2_19;
  u128 r2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 + (u128)f4 * g3_19;
  u128 r3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 + (u128)f4 * g4_19;
  u128 r4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 + (u128)f4 * g0;
  fe_carry(h, r0, r1, r2, r3, r4);
}

inline void fe_sq(Fe& h, const Fe& f) {
  const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const u64 d0 = 2 * f0, d1 = 2 * f1;
  const u64 f3_19 = 19 * f3, f3_38 = 38 * f3, f4_19 = 19 * f4, f4_38 = 38 * f4;
  u128 r0 = (u128)f0 * f0 + (u128)f1 * f4_38 + (u128)f2 * f3_38;
  u128 r1 = (u128)d0 * f1 + (u128)f2 * f4_38 + (u128)f3 * f3_19;
  u128 r2 = (u128)d0 * f2 + (u128)f1 * f1 + (u128)f3 * f4_38;
  u128 r3 = (u128)d0 * f3 + (u128)d1 * f2 + (u128)f4 * f4_19;
  u128 r4 = (u128)d0 * f4 + (u128)d1 * f3 + (u128)f2 * f2;
  fe_carry(h, r0, r1, r2, r3, r4);
}

inline void fe_sq_n(Fe& h, const Fe& f, int n) {
  fe_sq(h, f);
  for (int i = 1; i < n; ++i) fe_sq(h, h);
}

inline void fe_mul_small(Fe& h, const Fe& f, u64 k) {
  fe_carry(h, (u128)f.v[0] * k, (u128)f.v[1] * k, (u128)f.v[2] * k, (u128)f.v[3] * k,
           (u128)f.v[4] * k);
}

// Swaps f and g when bit is 1, without a branch on it.
inline void fe_cswap(Fe& f, Fe& g, u64 bit) {
  const u64 mask = 0 - bit;
  for (int i = 0; i < 5; ++i) {
    u64 x = mask & (f.v[i] ^ g.v[i]);
    f.v[i] ^= x;
    g.v[i] ^= x;
  }
}

// z^(p - 2) = z^(2^255 - 21).
void fe_invert(Fe& out, const Fe& z) {
  // Zero maps to zero without a special case. out may be z itself, because z is last read before
  // out is written. The notes give the exponent reached: 9 + 22 = 31 = 2^5 - 1.
  Fe t0, t1, t2, t3;
  fe_sq(t0, z);        // 2
  fe_sq_n(t1, t0, 2);  // 8
  fe_mul(t1, z, t1);   // 9
  fe_mul(t0, t0, t1);  // 11
  fe_sq(t2, t0);       // 22
  fe_mul(t1, t1, t2);  // 2^5 - 1
  fe_sq_n(t2, t1, 5);
  fe_mul(t1, t2, t1);  // 2^10 - 1
  fe_sq_n(t2, t1, 10);
  fe_mul(t2, t2, t1);  // 2^20 - 1
  fe_sq_n(t3, t2, 20);
  fe_mul(t2, t3, t2);  // 2^40 - 1
  fe_sq_n(t2, t2, 10);
  fe_mul(t1, t2, t1);  // 2^50 - 1
  fe_sq_n(t2, t1, 50);
  fe_mul(t2, t2, t1);  // 2^100 - 1
  fe_sq_n(t3, t2, 100);
  fe_mul(t2, t3, t2);  // 2^200 - 1
  fe_sq_n(t2, t2, 50);
  fe_mul(t1, t2, t1);   // 2^250 - 1
  fe_sq_n(t1, t1, 5);   // 2^255 - 32
  fe_mul(out, t1, t0);  // 2^255 - 21
  secure_zero(&t0, sizeof t0);
  secure_zero(&t1, sizeof t1);
  secure_zero(&t2, sizeof t2);
  secure_zero(&t3, sizeof t3);
}

// Fully reduced modulo p, little-endian.
void fe_to_bytes(uint8_t* s, const Fe& f) {
  u64 h[5] = {f.v[0], f.v[1], f.v[2], f.v[3], f.v[4]};
  // Bring every limb under 2^51 (limb 0 may keep a little more), value below 2p.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 4; ++i) {
      h[i + 1] += h[i] >> 51;
      h[i] &= kMask;
    }
    h[0] += 19 * (h[4] >> 51);
    h[4] &= kMask;
  }
  // q = 1 exactly when h >= p.
  u64 q = (h[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h[i] + q) >> 51;
  // Subtracts p by adding 19 and dropping bit 255. For h = p, limb 0 is 2^51 - 19, so q is 1, the
  // added 19 carries through all limbs and the result is 0.
  h[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h[i + 1] += h[i] >> 51;
    h[i] &= kMask;
  }
  h[4] &= kMask;  // drops q * 2^255
  u64 w0 = h[0] | (h[1] << 51);
  u64 w1 = (h[1] >> 13) | (h[2] << 38);
  u64 w2 = (h[2] >> 26) | (h[3] << 25);
  u64 w3 = (h[3] >> 39) | (h[4] << 12);
  std::memcpy(s, &w0, 8);
  std::memcpy(s + 8, &w1, 8);
  std::memcpy(s + 16, &w2, 8);
  std::memcpy(s + 24, &w3, 8);
  secure_zero(h, sizeof h);
}

// Gives a multiple of 8 with bit 254 set and bit 255 clear; a last byte of 0xC4 becomes 0x44.
// Clamping twice changes nothing.
inline void clamp(uint8_t* k) {
  k[0] &= 0xF8;
  k[31] &= 0x7F;
  k[31] |= 0x40;
}

void scalar_mult(uint8_t* out, const uint8_t* scalar, const uint8_t* point) {
  uint8_t e[32];
  std::memcpy(e, scalar, 32);
  clamp(e);

  Fe x1, x2{{1, 0, 0, 0, 0}}, z2{{0, 0, 0, 0, 0}}, x3, z3{{1, 0, 0, 0, 0}}, t0, t1;
  fe_from_bytes(x1, point);
  x3 = x1;

  // Holds the previous bit, so the pairs are exchanged just when the bit changes: bits 1, 1, 0
  // give swaps 1, 0, 1. The two points stay one input point apart, which is why x1 enters the z3
  // formula.
  u64 swap = 0;
  for (int pos = 254; pos >= 0; --pos) {
    u64 bit = (e[pos >> 3] >> (pos & 7)) & 1;
    swap ^= bit;
    fe_cswap(x2, x3, swap);
    fe_cswap(z2, z3, swap);
    swap = bit;

    // D and B must be taken before x2 and z2 are overwritten with A and C.
    fe_sub(t0, x3, z3);  // D
    fe_sub(t1, x2, z2);  // B
    fe_add(x2, x2, z2);  // A
    fe_add(z2, x3, z3);  // C
    fe_mul(z3, t0, x2);  // DA
    fe_mul(z2, z2, t1);  // CB
    fe_sq(t0, t1);       // BB
    fe_sq(t1, x2);       // AA
    fe_add(x3, z3, z2);  // DA + CB
    fe_sub(z2, z3, z2);  // DA - CB
    fe_mul(x2, t1, t0);  // x2 = AA * BB
    fe_sub(t1, t1, t0);  // E = AA - BB
    fe_sq(z2, z2);       // (DA - CB)^2
    // BB + 121666 E equals AA + 121665 E, because AA = BB + E.
    fe_mul_small(z3, t1, 121666);
    fe_sq(x3, x3);       // x3 = (DA + CB)^2
    fe_add(t0, t0, z3);  // BB + 121666 E
    fe_mul(z3, x1, z2);  // z3 = x1 (DA - CB)^2
    fe_mul(z2, t1, t0);  // z2 = E (BB + 121666 E)
  }
  fe_cswap(x2, x3, swap);
  fe_cswap(z2, z3, swap);

  // A result at infinity has z2 = 0, whose inverse is 0, so out becomes all zeros.
  fe_invert(z2, z2);
  fe_mul(x2, x2, z2);
  fe_to_bytes(out, x2);

  secure_zero(e, sizeof e);
  for (Fe* f : {&x1, &x2, &z2, &x3, &z3, &t0, &t1}) secure_zero(f, sizeof *f);
}

constexpr uint8_t kBasePoint[32] = {9};

}  // namespace

bool x25519_generate_secret(uint8_t* out) {
  if (!random_bytes(out, kX25519Size)) return false;
  clamp(out);
  return true;
}

void x25519_public_from_secret(const uint8_t* secret, uint8_t* out) {
  if (backend() == Backend::kBoringSsl) {
    count_vetted(Primitive::kX25519);
    vetted::x25519_public(secret, out);
    return;
  }
  scalar_mult(out, secret, kBasePoint);
}

bool x25519_shared(const uint8_t* secret, const uint8_t* peer_public, uint8_t* out) {
  if (backend() == Backend::kBoringSsl) {
    count_vetted(Primitive::kX25519);
    return vetted::x25519_shared(secret, peer_public, out);
  }
  scalar_mult(out, secret, peer_public);
  uint8_t any = 0;
  for (size_t i = 0; i < kX25519Size; ++i) any |= out[i];
  return any != 0;
}

}  // namespace nq::crypto
