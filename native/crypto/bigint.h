// Fixed-capacity non-negative integers for RSA: 130 32-bit limbs, no heap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nq::crypto {

class BigInt {
 public:
  static constexpr int kMaxLimbs = 130;
  static constexpr int kMaxBytes = kMaxLimbs * 4;  // 520
  static constexpr int kMaxBits = kMaxLimbs * 32;  // 4160

  // Least significant first; only limbs below `used` are meaningful.
  uint32_t limbs[kMaxLimbs];
  // Significant limbs; 0 is the value zero. limbs[used - 1] != 0.
  int used = 0;

  // Big-endian; leading zeros skipped. More than 520 significant bytes: false, value zero.
  // A null pointer is accepted only with length 0.
  bool from_bytes(const uint8_t* data, size_t length);
  // Big-endian, left-padded to exactly length bytes; false (out untouched) when too short.
  bool to_bytes(uint8_t* out, size_t length) const;
  int bit_length() const;
  int get_bit(int index) const;
  void set_u32(uint32_t value);
  void trim();
  void wipe();
  bool is_zero() const { return used == 0; }
  bool is_odd() const { return used > 0 && (limbs[0] & 1u) != 0; }
  int byte_length() const { return (bit_length() + 7) / 8; }

  static int compare(const BigInt& a, const BigInt& b);
  static bool add(const BigInt& a, const BigInt& b, BigInt& r);
  // False when a < b.
  static bool sub(const BigInt& a, const BigInt& b, BigInt& r);
  // False when the trimmed product needs more than 130 limbs.
  static bool mul(const BigInt& a, const BigInt& b, BigInt& r);
  // False only for b == 0; either output may be null.
  static bool divmod(const BigInt& a, const BigInt& b, BigInt* quotient, BigInt* remainder);
  static bool mod(const BigInt& a, const BigInt& m, BigInt& r);
  static bool gcd(const BigInt& a, const BigInt& b, BigInt& r);
  // False when m is zero, a mod m is zero or gcd(a, m) != 1; m == 1 gives 0.
  static bool mod_inverse(const BigInt& a, const BigInt& m, BigInt& r);
  // Odd moduli run in time independent of the exponent's bit values.
  static bool mod_exp(const BigInt& base, const BigInt& exponent, const BigInt& modulus, BigInt& r);
  // r = a * b mod m for an odd m above 1 at any capacity (Montgomery, no wide product);
  // false for an even or too small modulus.
  static bool mod_mul(const BigInt& a, const BigInt& b, const BigInt& modulus, BigInt& r);
  // Exactly `bits` long (1..4160).
  static bool random(int bits, BigInt& r);
  // Exactly `bits` long (16..4160) with the two top bits set.
  static bool random_prime(int bits, BigInt& r);
  static bool is_probable_prime(const BigInt& n, int rounds);
};

}  // namespace nq::crypto
