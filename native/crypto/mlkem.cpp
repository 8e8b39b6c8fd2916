#include "native/crypto/mlkem.h"

#include <cstring>

#include "native/crypto/keccak.h"
#include "native/crypto/random.h"

namespace nq::crypto::mlkem {
namespace {

constexpr int kN = 256;
constexpr int kEta = 2;                    // eta1 = eta2 = 2 for ML-KEM-768
constexpr size_t kPrfBytes = 64 * kEta;    // 128
constexpr size_t kPolyBytes = 384;
constexpr size_t kPolyCompressedU = 320;   // du = 10
constexpr size_t kPolyCompressedV = 128;   // dv = 4
constexpr int16_t kQinv = -3327;           // q^-1 mod 2^16
constexpr int16_t kMont2 = 1353;           // 2^32 mod q
constexpr int16_t kInvNttScale = 1441;     // 2^32 / 128 mod q

struct Poly {
  int16_t c[kN];
};
struct PolyVec {
  Poly p[kK];
};

// ---- modular arithmetic (int16 coefficients, Montgomery factor 2^16) ----

constexpr int16_t montgomery_reduce(int32_t a) {
  const int16_t t = int16_t(a) * kQinv;
  return int16_t((a - int32_t(t) * kQ) >> 16);
}

constexpr int16_t fqmul(int16_t a, int16_t b) { return montgomery_reduce(int32_t(a) * b); }

// Centered representative in [-(q-1)/2, (q-1)/2].
constexpr int16_t barrett_reduce(int16_t a) {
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
      for (int b = 0; b < 7; ++b) br |= ((i >> b) & 1) << (6 - b);
      int64_t v = 2285;  // 2^16 mod q
      for (int e = 0; e < br; ++e) v = v * 17 % kQ;
      z[i] = int16_t(v > kQ / 2 ? v - kQ : v);
    }
  }
} kZetas;
static_assert(kZetas.z[0] == -1044 && kZetas.z[1] == -758 && kZetas.z[127] == 1628);

// Compress_d(x) = round(2^d x / q) mod 2^d for x in [0, q), division-free.
constexpr uint32_t compress10(int16_t x) {
  return uint32_t(((uint64_t(uint16_t(x)) << 10) + 1665) * 1290167 >> 32) & 0x3ff;
}
constexpr uint32_t compress4(int16_t x) {
  return uint32_t(((uint64_t(uint16_t(x)) << 4) + 1665) * 80635 >> 28) & 0xf;
}
constexpr uint32_t compress1(int16_t x) {
  return uint32_t(((uint64_t(uint16_t(x)) << 1) + 1665) * 80635 >> 28) & 1;
}
constexpr bool compress_exact() {
  for (int x = 0; x < kQ; ++x) {
    if (compress10(int16_t(x)) != ((uint32_t(x) << 10) * 2 + kQ) / (2 * kQ) % 1024) return false;
    if (compress4(int16_t(x)) != ((uint32_t(x) << 4) * 2 + kQ) / (2 * kQ) % 16) return false;
    if (compress1(int16_t(x)) != ((uint32_t(x) << 1) * 2 + kQ) / (2 * kQ) % 2) return false;
  }
  return true;
}
static_assert(compress_exact());

constexpr bool reductions_exact() {
  for (int32_t a = -32768; a < 32768; ++a) {
    const int16_t r = barrett_reduce(int16_t(a));
    if ((r - a) % kQ != 0 || r < -(kQ - 1) / 2 || r > (kQ - 1) / 2) return false;
  }
  return true;
}
static_assert(reductions_exact());

// ---- NTT ----

void ntt(Poly& r) {
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas.z[k++];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = fqmul(zeta, r.c[j + len]);
        r.c[j + len] = int16_t(r.c[j] - t);
        r.c[j] = int16_t(r.c[j] + t);
      }
    }
  }
  for (auto& x : r.c) x = barrett_reduce(x);
}

// Inverse NTT; also removes the 2^-16 left by basemul.
void invntt(Poly& r) {
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas.z[k--];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = r.c[j];
        r.c[j] = barrett_reduce(int16_t(t + r.c[j + len]));
        r.c[j + len] = fqmul(zeta, int16_t(r.c[j + len] - t));
      }
    }
  }
  for (auto& x : r.c) x = fqmul(x, kInvNttScale);
}

// r = sum a[i] * b[i] in the NTT domain, times 2^-16, reduced.
void basemul_acc(Poly& r, const Poly* const* a, const PolyVec& b) {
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
    r.c[4 * i] = barrett_reduce(int16_t(r0));
    r.c[4 * i + 1] = barrett_reduce(int16_t(r1));
    r.c[4 * i + 2] = barrett_reduce(int16_t(r2));
    r.c[4 * i + 3] = barrett_reduce(int16_t(r3));
  }
}

// ---- sampling ----

// SampleNTT(rho || j || i): rejection sampling of public data.
void sample_ntt(Poly& r, const uint8_t rho[32], uint8_t j, uint8_t i) {
  uint8_t ext[34];
  std::memcpy(ext, rho, 32);
  ext[32] = j;
  ext[33] = i;
  Shake128 xof;
  xof.absorb(ext, sizeof ext);
  uint8_t buf[3 * kShake128Rate];
  xof.squeeze_blocks(buf, 3);
  size_t len = sizeof buf, pos = 0;
  int n = 0;
  while (n < kN) {
    if (pos + 3 > len) {
      xof.squeeze_blocks(buf, 1);
      len = kShake128Rate;
      pos = 0;
    }
    const uint16_t d1 = uint16_t((buf[pos] | (buf[pos + 1] << 8)) & 0xfff);
    const uint16_t d2 = uint16_t((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    if (d1 < kQ) r.c[n++] = int16_t(d1);
    if (d2 < kQ && n < kN) r.c[n++] = int16_t(d2);
  }
}

// Â[i][j] = SampleNTT(rho || j || i).
void gen_matrix(Poly a[kK][kK], const uint8_t rho[32]) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) sample_ntt(a[i][j], rho, uint8_t(j), uint8_t(i));
}

// SamplePolyCBD_2(PRF_2(s, nonce)).
void sample_cbd(Poly& r, const uint8_t s[32], uint8_t nonce) {
  uint8_t buf[kPrfBytes];
  Shake256 prf;
  prf.absorb(s, 32);
  prf.absorb(&nonce, 1);
  prf.squeeze(buf, sizeof buf);
  for (int i = 0; i < kN / 8; ++i) {
    uint32_t t;
    std::memcpy(&t, buf + 4 * i, 4);
    uint32_t d = (t & 0x55555555) + ((t >> 1) & 0x55555555);
    for (int k = 0; k < 8; ++k) {
      const int16_t a = int16_t((d >> (4 * k)) & 3), b = int16_t((d >> (4 * k + 2)) & 3);
      r.c[8 * i + k] = int16_t(a - b);
    }
  }
  secure_zero(buf, sizeof buf);
}

// ---- encodings ----

void encode12(uint8_t* out, const Poly& a) {
  for (int i = 0; i < kN / 2; ++i) {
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
    bad |= uint16_t(kQ - 1 - t0) | uint16_t(kQ - 1 - t1);  // top bit set iff >= q
    r.c[2 * i] = int16_t(t0);
    r.c[2 * i + 1] = int16_t(t1);
  }
  return (bad & 0x8000) == 0;
}

void compress_u(uint8_t* out, const Poly& a) {
  for (int i = 0; i < kN / 4; ++i) {
    uint32_t t[4];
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
    r.c[2 * i] = int16_t(((in[i] & 15) * kQ + 8) >> 4);
    r.c[2 * i + 1] = int16_t(((in[i] >> 4) * kQ + 8) >> 4);
  }
}

void poly_from_msg(Poly& r, const uint8_t m[32]) {
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 8; ++j) {
      const int16_t mask = int16_t(-int16_t((m[i] >> j) & 1));
      r.c[8 * i + j] = int16_t(mask & ((kQ + 1) / 2));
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

void expand(Expanded& x, const uint8_t d[32]) {
  uint8_t g_in[33], g[64];  // rho = g[0..32), sigma = g[32..64)
  std::memcpy(g_in, d, 32);
  g_in[32] = kK;  // the rank byte keeps keys of different parameter sets apart
  sha3_512(g_in, sizeof g_in, g);
  const uint8_t* rho = g;
  const uint8_t* sigma = g + 32;

  gen_matrix(x.a, rho);
  PolyVec e;
  for (int i = 0; i < kK; ++i) sample_cbd(x.s.p[i], sigma, uint8_t(i));
  for (int i = 0; i < kK; ++i) sample_cbd(e.p[i], sigma, uint8_t(kK + i));
  for (int i = 0; i < kK; ++i) {
    ntt(x.s.p[i]);
    ntt(e.p[i]);
  }
  for (int i = 0; i < kK; ++i) {
    const Poly* row[kK] = {&x.a[i][0], &x.a[i][1], &x.a[i][2]};
    Poly& t = x.t.p[i];
    basemul_acc(t, row, x.s);
    for (int n = 0; n < kN; ++n)
      t.c[n] = to_unsigned(barrett_reduce(int16_t(fqmul(t.c[n], kMont2) + e.p[i].c[n])));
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
    PolyVec y, e1, u;
    Poly e2, mu, v;
  } s;
  for (int i = 0; i < kK; ++i) sample_cbd(s.y.p[i], r, uint8_t(i));
  for (int i = 0; i < kK; ++i) sample_cbd(s.e1.p[i], r, uint8_t(kK + i));
  sample_cbd(s.e2, r, uint8_t(2 * kK));
  for (int i = 0; i < kK; ++i) ntt(s.y.p[i]);

  for (int i = 0; i < kK; ++i) {
    const Poly* col[kK] = {&a[0][i], &a[1][i], &a[2][i]};  // Â transposed
    Poly& u = s.u.p[i];
    basemul_acc(u, col, s.y);
    invntt(u);
    for (int n = 0; n < kN; ++n) u.c[n] = barrett_reduce(int16_t(u.c[n] + s.e1.p[i].c[n]));
    compress_u(c + kPolyCompressedU * i, u);
  }
  const Poly* tv[kK] = {&t.p[0], &t.p[1], &t.p[2]};
  basemul_acc(s.v, tv, s.y);
  invntt(s.v);
  poly_from_msg(s.mu, m);
  for (int n = 0; n < kN; ++n)
    s.v.c[n] = barrett_reduce(int16_t(s.v.c[n] + s.e2.c[n] + s.mu.c[n]));
  compress_v(c + kPolyCompressedU * kK, s.v);
  secure_zero(&s, sizeof s);
}

void pke_decrypt(uint8_t m[32], const PolyVec& s, const uint8_t c[kCiphertextBytes]) {
  struct Work {
    PolyVec u;
    Poly v, w;
  } x;
  for (int i = 0; i < kK; ++i) {
    decompress_u(x.u.p[i], c + kPolyCompressedU * i);
    ntt(x.u.p[i]);
  }
  decompress_v(x.v, c + kPolyCompressedU * kK);
  const Poly* sv[kK] = {&s.p[0], &s.p[1], &s.p[2]};
  basemul_acc(x.w, sv, x.u);
  invntt(x.w);
  for (int n = 0; n < kN; ++n) x.w.c[n] = barrett_reduce(int16_t(x.v.c[n] - x.w.c[n]));
  poly_to_msg(m, x.w);
  secure_zero(&x, sizeof x);
}

// (K, r) = G(m || H(ek)).
void derive_k_r(uint8_t kr[64], const uint8_t m[32], const uint8_t h[32]) {
  Sha3_512 g;
  g.absorb(m, 32);
  g.absorb(h, 32);
  g.final(kr);
}

// All ones when the buffers differ, else zero; the compiler cannot see the value.
uint8_t differ_mask(const uint8_t* a, const uint8_t* b, size_t n) {
  uint32_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= uint32_t(a[i] ^ b[i]);
  __asm__("" : "+r"(acc));
  return uint8_t(0u - ((acc + 0xff) >> 8));
}

}  // namespace

void keygen_internal(const uint8_t seed[kSeedBytes], uint8_t ek[kPublicKeyBytes], uint8_t* dk) {
  Expanded x;
  expand(x, seed);
  std::memcpy(ek, x.ek, kPublicKeyBytes);
  if (dk != nullptr) {
    for (int i = 0; i < kK; ++i) encode12(dk + kPolyBytes * i, x.s.p[i]);
    std::memcpy(dk + kPolyBytes * kK, x.ek, kPublicKeyBytes);
    sha3_256(x.ek, kPublicKeyBytes, dk + kPolyBytes * kK + kPublicKeyBytes);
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
  for (int i = 0; i < kK; ++i) in_range &= decode12(p.t.p[i], ek + kPolyBytes * i);
  if (!in_range) return false;
  const uint8_t* rho = ek + kPolyBytes * kK;
  gen_matrix(p.a, rho);

  uint8_t h[32], kr[64];
  sha3_256(ek, kPublicKeyBytes, h);
  derive_k_r(kr, m, h);
  pke_encrypt(c, p.a, p.t, m, kr + 32);
  std::memcpy(k, kr, kSharedSecretBytes);
  secure_zero(kr, sizeof kr);
  return true;
}

void decaps_from_seed(const uint8_t seed[kSeedBytes], const uint8_t c[kCiphertextBytes],
                      uint8_t k[kSharedSecretBytes]) {
  const uint8_t* z = seed + 32;
  Expanded x;
  expand(x, seed);
  struct Secrets {
    uint8_t m[32];
    uint8_t h[32];
    uint8_t kr[64];
    uint8_t k_bar[32];
    uint8_t c2[kCiphertextBytes];
  } s;
  pke_decrypt(s.m, x.s, c);
  sha3_256(x.ek, kPublicKeyBytes, s.h);
  derive_k_r(s.kr, s.m, s.h);
  pke_encrypt(s.c2, x.a, x.t, s.m, s.kr + 32);

  Shake256 j;
  j.absorb(z, 32);
  j.absorb(c, kCiphertextBytes);
  j.squeeze(s.k_bar, 32);

  const uint8_t reject = differ_mask(c, s.c2, kCiphertextBytes);
  for (size_t i = 0; i < kSharedSecretBytes; ++i)
    k[i] = uint8_t(s.kr[i] ^ (reject & (s.kr[i] ^ s.k_bar[i])));
  secure_zero(&s, sizeof s);
  secure_zero(&x.s, sizeof x.s);
}

}  // namespace nq::crypto::mlkem
