#include "native/crypto/bigint.h"

#include <cstring>
#include <initializer_list>

#include "native/crypto/random.h"
#include "native/crypto/secure.h"

namespace nq::crypto {
namespace {

using u128 = unsigned __int128;

constexpr int kMaxWide = (BigInt::kMaxLimbs + 1) / 2;  // 65 64-bit limbs

constexpr uint16_t kSmallPrimes[] = {
    2,    3,    5,    7,    11,   13,   17,   19,   23,   29,   31,   37,   41,   43,   47,   53,
    59,   61,   67,   71,   73,   79,   83,   89,   97,   101,  103,  107,  109,  113,  127,  131,
    137,  139,  149,  151,  157,  163,  167,  173,  179,  181,  191,  193,  197,  199,  211,  223,
    227,  229,  233,  239,  241,  251,  257,  263,  269,  271,  277,  281,  283,  293,  307,  311,
    313,  317,  331,  337,  347,  349,  353,  359,  367,  373,  379,  383,  389,  397,  401,  409,
    419,  421,  431,  433,  439,  443,  449,  457,  461,  463,  467,  479,  487,  491,  499,  503,
    509,  521,  523,  541,  547,  557,  563,  569,  571,  577,  587,  593,  599,  601,  607,  613,
    617,  619,  631,  641,  643,  647,  653,  659,  661,  673,  677,  683,  691,  701,  709,  719,
    727,  733,  739,  743,  751,  757,  761,  769,  773,  787,  797,  809,  811,  821,  823,  827,
    829,  839,  853,  857,  859,  863,  877,  881,  883,  887,  907,  911,  919,  929,  937,  941,
    947,  953,  967,  971,  977,  983,  991,  997,  1009, 1013, 1019, 1021, 1031, 1033, 1039, 1049,
    1051, 1061, 1063, 1069, 1087, 1091, 1093, 1097, 1103, 1109, 1117, 1123, 1129, 1151, 1153, 1163,
    1171, 1181, 1187, 1193, 1201, 1213, 1217, 1223, 1229, 1231, 1237, 1249, 1259, 1277, 1279, 1283,
    1289, 1291, 1297, 1301, 1303, 1307, 1319, 1321, 1327, 1361, 1367, 1373, 1381, 1399, 1409, 1423,
    1427, 1429, 1433, 1439, 1447, 1451, 1453, 1459, 1471, 1481, 1483, 1487, 1489, 1493, 1499, 1511,
    1523, 1531, 1543, 1549, 1553, 1559, 1567, 1571, 1579, 1583, 1597, 1601, 1607, 1609, 1613, 1619,
    1621, 1627, 1637, 1657, 1663, 1667, 1669, 1693, 1697, 1699, 1709, 1721, 1723, 1733, 1741, 1747,
    1753, 1759, 1777, 1783, 1787, 1789, 1801, 1811, 1823, 1831, 1847, 1861, 1867, 1871, 1873, 1877,
    1879, 1889, 1901, 1907, 1913, 1931, 1933, 1949, 1951, 1973, 1979, 1987, 1993, 1997, 1999,
};
static_assert(sizeof(kSmallPrimes) / sizeof(kSmallPrimes[0]) == 303);

constexpr int kPrimeAttempts = 1000;
constexpr int kPrimeSearchSteps = 100000;
constexpr int kPrimeRounds = 40;
constexpr uint32_t kTrialBound = 3999999;  // below 2000^2 trial division decides

// Montgomery context over 64-bit words; R = 2^(64 n).
struct MontCtx {
  int n;
  uint64_t k0;  // -m^-1 mod 2^64
  uint64_t m[kMaxWide];
  uint64_t one[kMaxWide];  // R mod m
  uint64_t rr[kMaxWide];   // R^2 mod m
};

void to_wide(const BigInt& a, uint64_t* out, int n) {
  for (int i = 0; i < n; ++i) {
    uint64_t lo = (2 * i < a.used) ? a.limbs[2 * i] : 0;
    uint64_t hi = (2 * i + 1 < a.used) ? a.limbs[2 * i + 1] : 0;
    out[i] = lo | (hi << 32);
  }
}

void from_wide(const uint64_t* in, int n, BigInt& out) {
  for (int i = 0; i < n; ++i) {
    out.limbs[2 * i] = static_cast<uint32_t>(in[i]);
    if (2 * i + 1 < BigInt::kMaxLimbs) out.limbs[2 * i + 1] = static_cast<uint32_t>(in[i] >> 32);
  }
  out.used = n * 2 > BigInt::kMaxLimbs ? BigInt::kMaxLimbs : n * 2;
  out.trim();
}

// Wipe of working buffers inside the arithmetic: a zeroing the compiler may not drop,
// at memset speed (the per-byte wipe dominated division-heavy loops such as Euclid's).
void scrub(void* p, size_t length) { explicit_bzero(p, length); }

// Arithmetic temporaries wipe only the limbs they wrote.
void wipe_limbs(BigInt& v, int count) {
  scrub(v.limbs, sizeof(uint32_t) * static_cast<size_t>(count));
  v.used = 0;
}

// out = a - b over n words; returns the borrow. out may be a.
uint64_t wide_sub(const uint64_t* a, const uint64_t* b, uint64_t* out, int n) {
  uint64_t borrow = 0;
  for (int i = 0; i < n; ++i) {
    u128 t = static_cast<u128>(a[i]) - b[i] - borrow;
    out[i] = static_cast<uint64_t>(t);
    borrow = static_cast<uint64_t>(t >> 64) & 1;
  }
  return borrow;
}

// x = 2x mod m, x < m, without branching on x.
void wide_double_mod(uint64_t* x, const uint64_t* m, int n) {
  uint64_t carry = 0;
  for (int i = 0; i < n; ++i) {
    uint64_t next = x[i] >> 63;
    x[i] = (x[i] << 1) | carry;
    carry = next;
  }
  uint64_t t[kMaxWide];
  uint64_t borrow = wide_sub(x, m, t, n);
  uint64_t take = 0 - ((carry | (borrow ^ 1)) & 1);
  for (int i = 0; i < n; ++i) x[i] = (t[i] & take) | (x[i] & ~take);
  scrub(t, sizeof(t));
}

// Working words of mont_mul, kept by the caller and wiped once when it is done.
struct MontScratch {
  uint64_t t[kMaxWide + 2];
  uint64_t u[kMaxWide];
};

// out = a * b / R mod m (CIOS). out may be a or b. N > 0 fixes the size at compile
// time so the common sizes get fully unrolled inner loops.
template <int N>
void mont_mul_n(const MontCtx& ctx, const uint64_t* a, const uint64_t* b, uint64_t* out,
                MontScratch& w) {
  const int n = N > 0 ? N : ctx.n;
  const uint64_t* m = ctx.m;
  uint64_t* t = w.t;
  for (int j = 0; j < n + 2; ++j) t[j] = 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t bi = b[i];
    uint64_t c = 0;
    for (int j = 0; j < n; ++j) {
      u128 s = static_cast<u128>(a[j]) * bi + t[j] + c;
      t[j] = static_cast<uint64_t>(s);
      c = static_cast<uint64_t>(s >> 64);
    }
    u128 s = static_cast<u128>(t[n]) + c;
    t[n] = static_cast<uint64_t>(s);
    t[n + 1] = static_cast<uint64_t>(s >> 64);

    const uint64_t q = t[0] * ctx.k0;
    s = static_cast<u128>(m[0]) * q + t[0];
    c = static_cast<uint64_t>(s >> 64);
    for (int j = 1; j < n; ++j) {
      s = static_cast<u128>(m[j]) * q + t[j] + c;
      t[j - 1] = static_cast<uint64_t>(s);
      c = static_cast<uint64_t>(s >> 64);
    }
    s = static_cast<u128>(t[n]) + c;
    t[n - 1] = static_cast<uint64_t>(s);
    t[n] = t[n + 1] + static_cast<uint64_t>(s >> 64);
  }
  uint64_t* u = w.u;
  uint64_t borrow = 0;
  for (int i = 0; i < n; ++i) {
    u128 d = static_cast<u128>(t[i]) - m[i] - borrow;
    u[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  const uint64_t take = 0 - ((t[n] | (borrow ^ 1)) & 1);
  for (int i = 0; i < n; ++i) out[i] = (u[i] & take) | (t[i] & ~take);
}

void mont_mul(const MontCtx& ctx, const uint64_t* a, const uint64_t* b, uint64_t* out,
              MontScratch& w) {
  switch (ctx.n) {
    case 16:
      return mont_mul_n<16>(ctx, a, b, out, w);
    case 32:
      return mont_mul_n<32>(ctx, a, b, out, w);
    case 64:
      return mont_mul_n<64>(ctx, a, b, out, w);
    default:
      return mont_mul_n<0>(ctx, a, b, out, w);
  }
}

bool mont_setup(MontCtx& ctx, const BigInt& modulus, MontScratch& w) {
  int n = (modulus.used + 1) / 2;
  ctx.n = n;
  to_wide(modulus, ctx.m, n);
  uint64_t m0 = ctx.m[0];
  uint64_t inv = (2 - m0 * m0) * m0;  // Newton: the correct low bits double each step
  for (int i = 0; i < 5; ++i) inv *= 2 - m0 * inv;
  ctx.k0 = 0 - inv;
  // R mod m = (R - m) mod m; R - m is the two's complement of m over 2n limbs.
  BigInt r_minus_m;
  uint64_t carry = 1;
  for (int i = 0; i < 2 * n; ++i) {
    uint64_t limb = i < modulus.used ? modulus.limbs[i] : 0;
    uint64_t v = static_cast<uint64_t>(static_cast<uint32_t>(~limb)) + carry;
    r_minus_m.limbs[i] = static_cast<uint32_t>(v);
    carry = v >> 32;
  }
  r_minus_m.used = 2 * n;
  r_minus_m.trim();
  BigInt one;
  if (!BigInt::mod(r_minus_m, modulus, one)) return false;
  to_wide(one, ctx.one, n);
  // R^2 mod m is 2^(64 n) in Montgomery form: left to right over the bits of 64 n,
  // a Montgomery squaring per bit and a doubling for each set bit.
  const unsigned e = 64u * static_cast<unsigned>(n);
  std::memcpy(ctx.rr, ctx.one, sizeof(uint64_t) * n);
  for (int bit = 31 - __builtin_clz(e); bit >= 0; --bit) {
    mont_mul(ctx, ctx.rr, ctx.rr, ctx.rr, w);
    if ((e >> bit) & 1u) wide_double_mod(ctx.rr, ctx.m, n);
  }
  return true;
}

// Fixed windows; the table is always scanned whole and every window does the same
// squarings and one multiplication, so time and accesses follow only the bit length.
void mont_exp(const MontCtx& ctx, const uint64_t* base_m, const BigInt& exponent, uint64_t* acc,
              MontScratch& w) {
  constexpr int kMaxWindow = 5;
  const int n = ctx.n;
  const int bits = exponent.bit_length();
  const int width = bits > 512 ? 5 : bits > 64 ? 4 : 1;
  const int entries = 1 << width;
  uint64_t table[(1 << kMaxWindow) * kMaxWide];
  uint64_t pick[kMaxWide];
  std::memcpy(table, ctx.one, sizeof(uint64_t) * n);
  std::memcpy(table + n, base_m, sizeof(uint64_t) * n);
  for (int i = 2; i < entries; ++i) mont_mul(ctx, table + (i - 1) * n, base_m, table + i * n, w);

  const int windows = (bits + width - 1) / width;
  std::memcpy(acc, ctx.one, sizeof(uint64_t) * n);
  for (int wi = windows - 1; wi >= 0; --wi) {
    uint32_t value = 0;
    for (int b = width - 1; b >= 0; --b)
      value = (value << 1) | static_cast<uint32_t>(exponent.get_bit(wi * width + b));
    if (wi != windows - 1)
      for (int s = 0; s < width; ++s) mont_mul(ctx, acc, acc, acc, w);
    std::memset(pick, 0, sizeof(uint64_t) * n);
    for (int e = 0; e < entries; ++e) {
      uint64_t mask = 0 - static_cast<uint64_t>(((static_cast<uint32_t>(e) ^ value) - 1) >> 31);
      const uint64_t* row = table + e * n;
      for (int i = 0; i < n; ++i) pick[i] |= row[i] & mask;
    }
    mont_mul(ctx, acc, pick, acc, w);
    value = 0;
  }
  secure_zero(table, sizeof(uint64_t) * entries * n);
  secure_zero(pick, sizeof(pick));
}

uint32_t mod_small(const BigInt& a, uint32_t d) {
  uint64_t r = 0;
  for (int i = a.used - 1; i >= 0; --i) r = ((r << 32) | a.limbs[i]) % d;
  return static_cast<uint32_t>(r);
}

enum class Trial { kPrime, kComposite, kUnknown };

Trial trial_division(const BigInt& n) {
  for (uint16_t p : kSmallPrimes) {
    if (n.used == 1 && n.limbs[0] == p) return Trial::kPrime;
    if (mod_small(n, p) == 0) return Trial::kComposite;
  }
  if (n.used == 1 && n.limbs[0] <= kTrialBound) return Trial::kPrime;
  return Trial::kUnknown;
}

// True only when every round passed; any failing operation reads as composite.
bool miller_rabin(const BigInt& n, int rounds) {
  BigInt one, two, three, n1, n3, d, base, x;
  one.set_u32(1);
  two.set_u32(2);
  three.set_u32(3);
  if (!BigInt::sub(n, one, n1) || !BigInt::sub(n, three, n3) || n3.is_zero()) return false;
  int s = 0;
  while (n1.get_bit(s) == 0) ++s;
  // d = (n - 1) >> s
  d.used = 0;
  {
    int limb = s / 32, shift = s % 32;
    int out = 0;
    for (int i = limb; i < n1.used; ++i) {
      uint64_t lo = n1.limbs[i] >> shift;
      uint64_t hi =
          (shift && i + 1 < n1.used) ? (static_cast<uint64_t>(n1.limbs[i + 1]) << (32 - shift)) : 0;
      d.limbs[out++] = static_cast<uint32_t>(lo | hi);
    }
    d.used = out;
    d.trim();
  }
  const int bits = n.bit_length();
  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    if (!BigInt::random(bits, base) || !BigInt::mod(base, n3, base) ||
        !BigInt::add(base, two, base) || !BigInt::mod_exp(base, d, n, x)) {
      ok = false;
      break;
    }
    if (BigInt::compare(x, one) == 0 || BigInt::compare(x, n1) == 0) continue;
    bool passed = false;
    for (int i = 1; i < s; ++i) {
      if (!BigInt::mod_exp(x, two, n, x)) break;
      if (BigInt::compare(x, n1) == 0) {
        passed = true;
        break;
      }
      if (BigInt::compare(x, one) == 0) break;
    }
    if (!passed) ok = false;
  }
  base.wipe();
  x.wipe();
  d.wipe();
  n1.wipe();
  n3.wipe();
  return ok;
}

}  // namespace

bool BigInt::from_bytes(const uint8_t* data, size_t length) {
  used = 0;
  if (data == nullptr) return length == 0;
  size_t start = 0;
  while (start < length && data[start] == 0) ++start;
  size_t significant = length - start;
  if (significant > static_cast<size_t>(kMaxBytes)) return false;
  int limbs_needed = static_cast<int>((significant + 3) / 4);
  for (int i = 0; i < limbs_needed; ++i) limbs[i] = 0;
  for (size_t i = 0; i < significant; ++i) {
    size_t pos = significant - 1 - i;  // byte index from the least significant end
    limbs[pos / 4] |= static_cast<uint32_t>(data[start + i]) << (8 * (pos % 4));
  }
  used = limbs_needed;
  trim();
  return true;
}

bool BigInt::to_bytes(uint8_t* out, size_t length) const {
  size_t need = static_cast<size_t>(byte_length());
  if (length < need) return false;
  if (length > 0 && out == nullptr) return false;
  for (size_t i = 0; i < length; ++i) {
    size_t pos = length - 1 - i;  // from the least significant end
    size_t limb = pos / 4;
    out[i] =
        limb < static_cast<size_t>(used) ? static_cast<uint8_t>(limbs[limb] >> (8 * (pos % 4))) : 0;
  }
  return true;
}

int BigInt::bit_length() const {
  if (used == 0) return 0;
  return 32 * (used - 1) + (32 - __builtin_clz(limbs[used - 1]));
}

int BigInt::get_bit(int index) const {
  if (index < 0 || index >= 32 * used) return 0;
  return static_cast<int>((limbs[index / 32] >> (index % 32)) & 1u);
}

void BigInt::set_u32(uint32_t value) {
  limbs[0] = value;
  used = value != 0 ? 1 : 0;
}

void BigInt::trim() {
  while (used > 0 && limbs[used - 1] == 0) --used;
}

void BigInt::wipe() {
  secure_zero(limbs, sizeof(limbs));
  used = 0;
}

int BigInt::compare(const BigInt& a, const BigInt& b) {
  if (a.used != b.used) return a.used < b.used ? -1 : 1;
  for (int i = a.used - 1; i >= 0; --i)
    if (a.limbs[i] != b.limbs[i]) return a.limbs[i] < b.limbs[i] ? -1 : 1;
  return 0;
}

bool BigInt::add(const BigInt& a, const BigInt& b, BigInt& r) {
  const BigInt& big = a.used >= b.used ? a : b;
  const BigInt& small = a.used >= b.used ? b : a;
  BigInt t;
  uint64_t carry = 0;
  for (int i = 0; i < big.used; ++i) {
    uint64_t s =
        static_cast<uint64_t>(big.limbs[i]) + (i < small.used ? small.limbs[i] : 0) + carry;
    t.limbs[i] = static_cast<uint32_t>(s);
    carry = s >> 32;
  }
  t.used = big.used;
  const int written = big.used;
  if (carry) {
    if (t.used == kMaxLimbs) {
      wipe_limbs(t, written);
      return false;
    }
    t.limbs[t.used++] = 1;
  }
  r = t;
  wipe_limbs(t, written + 1);
  return true;
}

bool BigInt::sub(const BigInt& a, const BigInt& b, BigInt& r) {
  if (compare(a, b) < 0) return false;
  BigInt t;
  uint64_t borrow = 0;
  for (int i = 0; i < a.used; ++i) {
    uint64_t s = static_cast<uint64_t>(a.limbs[i]) - (i < b.used ? b.limbs[i] : 0) - borrow;
    t.limbs[i] = static_cast<uint32_t>(s);
    borrow = (s >> 32) & 1;
  }
  t.used = a.used;
  t.trim();
  r = t;
  wipe_limbs(t, a.used);
  return true;
}

bool BigInt::mul(const BigInt& a, const BigInt& b, BigInt& r) {
  if (a.used == 0 || b.used == 0) {
    r.used = 0;
    return true;
  }
  uint32_t t[2 * kMaxLimbs];
  int len = a.used + b.used;
  std::memset(t, 0, sizeof(uint32_t) * len);
  for (int i = 0; i < a.used; ++i) {
    uint64_t carry = 0;
    uint64_t ai = a.limbs[i];
    for (int j = 0; j < b.used; ++j) {
      uint64_t s = ai * b.limbs[j] + t[i + j] + carry;
      t[i + j] = static_cast<uint32_t>(s);
      carry = s >> 32;
    }
    t[i + b.used] = static_cast<uint32_t>(carry);
  }
  while (len > 0 && t[len - 1] == 0) --len;
  bool ok = len <= kMaxLimbs;
  if (ok) {
    std::memcpy(r.limbs, t, sizeof(uint32_t) * len);
    r.used = len;
  }
  scrub(t, sizeof(uint32_t) * static_cast<size_t>(a.used + b.used));
  return ok;
}

bool BigInt::divmod(const BigInt& a, const BigInt& b, BigInt* quotient, BigInt* remainder) {
  if (b.used == 0) return false;
  if (compare(a, b) < 0) {
    if (remainder) *remainder = a;
    if (quotient) quotient->used = 0;
    return true;
  }
  BigInt q, r;
  if (b.used == 1) {
    uint64_t d = b.limbs[0], rem = 0;
    for (int i = a.used - 1; i >= 0; --i) {
      uint64_t cur = (rem << 32) | a.limbs[i];
      q.limbs[i] = static_cast<uint32_t>(cur / d);
      rem = cur % d;
    }
    q.used = a.used;
    q.trim();
    r.set_u32(static_cast<uint32_t>(rem));
  } else {
    // Knuth, Algorithm D.
    const int n = b.used, m = a.used - b.used;
    uint32_t un[kMaxLimbs + 1], vn[kMaxLimbs];
    const int s = __builtin_clz(b.limbs[n - 1]);
    for (int i = n - 1; i > 0; --i)
      vn[i] = (b.limbs[i] << s) | (s ? b.limbs[i - 1] >> (32 - s) : 0);
    vn[0] = b.limbs[0] << s;
    un[a.used] = s ? a.limbs[a.used - 1] >> (32 - s) : 0;
    for (int i = a.used - 1; i > 0; --i)
      un[i] = (a.limbs[i] << s) | (s ? a.limbs[i - 1] >> (32 - s) : 0);
    un[0] = a.limbs[0] << s;
    constexpr uint64_t kBase = 1ull << 32;
    for (int j = m; j >= 0; --j) {
      uint64_t num = (static_cast<uint64_t>(un[j + n]) << 32) | un[j + n - 1];
      uint64_t qhat = num / vn[n - 1];
      uint64_t rhat = num % vn[n - 1];
      for (int k = 0; k < 2; ++k) {
        if (qhat >= kBase || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
          --qhat;
          rhat += vn[n - 1];
          if (rhat >= kBase) break;
        } else {
          break;
        }
      }
      int64_t borrow = 0;
      int64_t t = 0;
      for (int i = 0; i < n; ++i) {
        uint64_t p = qhat * vn[i];
        t = static_cast<int64_t>(un[i + j]) - borrow - static_cast<int64_t>(p & 0xFFFFFFFFu);
        un[i + j] = static_cast<uint32_t>(t);
        borrow = static_cast<int64_t>(p >> 32) - (t >> 32);
      }
      t = static_cast<int64_t>(un[j + n]) - borrow;
      un[j + n] = static_cast<uint32_t>(t);
      q.limbs[j] = static_cast<uint32_t>(qhat);
      if (t < 0) {
        q.limbs[j] -= 1;
        uint64_t carry = 0;
        for (int i = 0; i < n; ++i) {
          uint64_t sum = static_cast<uint64_t>(un[i + j]) + vn[i] + carry;
          un[i + j] = static_cast<uint32_t>(sum);
          carry = sum >> 32;
        }
        un[j + n] = static_cast<uint32_t>(un[j + n] + carry);
      }
    }
    q.used = m + 1;
    q.trim();
    for (int i = 0; i < n; ++i) r.limbs[i] = (un[i] >> s) | (s ? un[i + 1] << (32 - s) : 0);
    r.used = n;
    r.trim();
    scrub(un, sizeof(uint32_t) * static_cast<size_t>(a.used + 1));
    scrub(vn, sizeof(uint32_t) * static_cast<size_t>(n));
  }
  if (quotient) *quotient = q;
  if (remainder) *remainder = r;
  wipe_limbs(q, a.used);
  wipe_limbs(r, b.used);
  return true;
}

bool BigInt::mod(const BigInt& a, const BigInt& m, BigInt& r) { return divmod(a, m, nullptr, &r); }

bool BigInt::gcd(const BigInt& a, const BigInt& b, BigInt& r) {
  BigInt x = a, y = b, t;
  while (y.used != 0) {
    if (!mod(x, y, t)) return false;
    x = y;
    y = t;
  }
  r = x;
  x.wipe();
  y.wipe();
  t.wipe();
  return true;
}

bool BigInt::mod_inverse(const BigInt& a, const BigInt& m, BigInt& r) {
  if (m.used == 0) return false;
  if (m.used == 1 && m.limbs[0] == 1) {
    r.used = 0;
    return true;
  }
  BigInt r0 = m, r1, x0, x1, q, rem, x2;
  if (!mod(a, m, r1) || r1.used == 0) return false;
  x0.used = 0;
  x1.set_u32(1);
  int steps = 0;
  bool ok = true;
  while (r1.used != 0) {
    if (!divmod(r0, r1, &q, &rem) || !mul(q, x1, x2) || !add(x2, x0, x2)) {
      ok = false;
      break;
    }
    x0 = x1;
    x1 = x2;
    r0 = r1;
    r1 = rem;
    ++steps;
  }
  // r_k = (-1)^(k+1) x_k a (mod m)
  if (ok) ok = r0.used == 1 && r0.limbs[0] == 1;
  if (ok) ok = mod(x0, m, x0);
  if (ok && steps % 2 == 0 && x0.used != 0) ok = sub(m, x0, x0);
  if (ok) r = x0;
  for (BigInt* v : {&r0, &r1, &x0, &x1, &q, &rem, &x2}) v->wipe();
  return ok;
}

bool BigInt::mod_exp(const BigInt& base, const BigInt& exponent, const BigInt& modulus, BigInt& r) {
  if (modulus.used == 0) return false;
  if (modulus.used == 1 && modulus.limbs[0] == 1) {
    r.used = 0;
    return true;
  }
  if (exponent.used == 0) {
    r.set_u32(1);
    return true;
  }
  if (modulus.is_odd()) {
    MontCtx ctx;
    MontScratch w;
    BigInt reduced;
    if (!mont_setup(ctx, modulus, w) || !mod(base, modulus, reduced)) return false;
    uint64_t b[kMaxWide], acc[kMaxWide], unit[kMaxWide];
    to_wide(reduced, b, ctx.n);
    mont_mul(ctx, b, ctx.rr, b, w);
    mont_exp(ctx, b, exponent, acc, w);
    std::memset(unit, 0, sizeof(uint64_t) * ctx.n);
    unit[0] = 1;
    mont_mul(ctx, acc, unit, acc, w);
    from_wide(acc, ctx.n, r);
    secure_zero(b, sizeof(b));
    secure_zero(acc, sizeof(acc));
    secure_zero(&w, sizeof(w));
    reduced.wipe();
    secure_zero(&ctx, sizeof(ctx));
    return true;
  }
  // Even modulus: plain right-to-left square and multiply.
  BigInt result, power, t;
  result.set_u32(1);
  bool ok = mod(base, modulus, power);
  const int bits = exponent.bit_length();
  for (int i = 0; ok && i < bits; ++i) {
    if (exponent.get_bit(i)) ok = mul(result, power, t) && mod(t, modulus, result);
    if (ok && i + 1 < bits) ok = mul(power, power, t) && mod(t, modulus, power);
  }
  if (ok) r = result;
  result.wipe();
  power.wipe();
  t.wipe();
  return ok;
}

bool BigInt::mod_mul(const BigInt& a, const BigInt& b, const BigInt& modulus, BigInt& r) {
  if (!modulus.is_odd() || (modulus.used == 1 && modulus.limbs[0] == 1)) return false;
  MontCtx ctx;
  MontScratch w;
  BigInt ra, rb;
  bool ok = mont_setup(ctx, modulus, w) && mod(a, modulus, ra) && mod(b, modulus, rb);
  if (ok) {
    uint64_t wa[kMaxWide], wb[kMaxWide];
    to_wide(ra, wa, ctx.n);
    to_wide(rb, wb, ctx.n);
    mont_mul(ctx, wa, wb, wa, w);      // a b / R
    mont_mul(ctx, wa, ctx.rr, wa, w);  // a b
    from_wide(wa, ctx.n, r);
    secure_zero(wa, sizeof(wa));
    secure_zero(wb, sizeof(wb));
  }
  ra.wipe();
  rb.wipe();
  secure_zero(&w, sizeof(w));
  secure_zero(&ctx, sizeof(ctx));
  return ok;
}

bool BigInt::random(int bits, BigInt& r) {
  if (bits < 1 || bits > kMaxBits) return false;
  uint8_t buf[kMaxBytes];
  size_t len = static_cast<size_t>(bits + 7) / 8;
  bool ok = random_bytes(buf, len);
  if (ok) {
    int top = (bits - 1) % 8;  // bit index of the top requested bit in the first byte
    buf[0] &= static_cast<uint8_t>((1u << (top + 1)) - 1);
    buf[0] |= static_cast<uint8_t>(1u << top);
    ok = r.from_bytes(buf, len);
  }
  secure_zero(buf, sizeof(buf));
  return ok;
}

bool BigInt::random_prime(int bits, BigInt& r) {
  if (bits < 16 || bits > kMaxBits) return false;
  BigInt two;
  two.set_u32(2);
  for (int attempt = 0; attempt < kPrimeAttempts; ++attempt) {
    if (!random(bits, r)) return false;
    for (int bit : {bits - 1, bits - 2, 0}) r.limbs[bit / 32] |= 1u << (bit % 32);
    for (int step = 0; step < kPrimeSearchSteps; ++step) {
      if (r.bit_length() != bits) break;
      Trial t = trial_division(r);
      if (t == Trial::kPrime) return true;
      if (t == Trial::kUnknown && miller_rabin(r, kPrimeRounds)) return true;
      if (!add(r, two, r)) break;
    }
  }
  return false;
}

bool BigInt::is_probable_prime(const BigInt& n, int rounds) {
  if (n.used == 0 || (n.used == 1 && n.limbs[0] == 1)) return false;
  Trial t = trial_division(n);
  if (t != Trial::kUnknown) return t == Trial::kPrime;
  if (rounds < 1) return true;
  return miller_rabin(n, rounds);
}

}  // namespace nq::crypto
