#include "native/crypto/aes.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "native/crypto/backend.h"
#include "native/crypto/endian.h"
#include "native/crypto/secure.h"

namespace nq::crypto {

namespace {

constexpr uint8_t xtime(uint8_t x) {
  return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

// FIPS 197 S-box: the multiplicative inverse in GF(2^8) followed by the affine map.
constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) {
    uint8_t inv = 0;
    if (x != 0) {
      // x^254 = x^-1
      uint8_t r = 1, base = static_cast<uint8_t>(x);
      for (int e = 254; e != 0; e >>= 1) {
        if (e & 1) r = gmul(r, base);
        base = gmul(base, base);
      }
      inv = r;
    }
    uint8_t b = inv;
    uint8_t out = 0x63;
    for (int i = 0; i < 5; ++i) {
      out ^= b;
      b = static_cast<uint8_t>((b << 1) | (b >> 7));
    }
    s[x] = out;
  }
  return s;
}

constexpr std::array<uint8_t, 256> kSbox = make_sbox();
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xed && kSbox[0xff] == 0x16);

constexpr uint32_t rotr8(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Encryption T-tables: SubBytes, ShiftRows and MixColumns for one column.
constexpr std::array<std::array<uint32_t, 256>, 4> make_te() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int x = 0; x < 256; ++x) {
    uint8_t s = kSbox[x];
    uint32_t w =
        (uint32_t{gmul(s, 2)} << 24) | (uint32_t{s} << 16) | (uint32_t{s} << 8) | gmul(s, 3);
    t[0][x] = w;
    t[1][x] = rotr8(w, 8);
    t[2][x] = rotr8(w, 16);
    t[3][x] = rotr8(w, 24);
  }
  return t;
}

constexpr std::array<std::array<uint32_t, 256>, 4> kTe = make_te();

inline uint32_t sub_word(uint32_t w) {
  return (uint32_t{kSbox[w >> 24]} << 24) | (uint32_t{kSbox[(w >> 16) & 0xff]} << 16) |
         (uint32_t{kSbox[(w >> 8) & 0xff]} << 8) | kSbox[w & 0xff];
}

}  // namespace

Aes::~Aes() {
  secure_zero(round_keys_, sizeof round_keys_);
  secure_zero(vetted_, sizeof vetted_);
}

bool Aes::set_key(const uint8_t* key, int bits) {
  backend_ = static_cast<int>(backend());
  if (backend_ == 0) {
    rounds_ = 0;
    count_vetted(Primitive::kAesKeys);
    if (vetted::aes_set_key(key, bits, vetted_)) return true;
    secure_zero(vetted_, sizeof vetted_);  // no earlier key stays usable
    return false;
  }
  int nk;
  switch (bits) {
    case 128:
      nk = 4;
      rounds_ = 10;
      break;
    case 192:
      nk = 6;
      rounds_ = 12;
      break;
    case 256:
      nk = 8;
      rounds_ = 14;
      break;
    default:
      rounds_ = 0;
      return false;
  }
  const int words = 4 * (rounds_ + 1);
  for (int i = 0; i < nk; ++i) round_keys_[i] = load_be32(key + 4 * i);
  uint8_t rcon = 1;
  for (int i = nk; i < words; ++i) {
    uint32_t t = round_keys_[i - 1];
    if (i % nk == 0) {
      t = sub_word((t << 8) | (t >> 24)) ^ (uint32_t{rcon} << 24);
      rcon = xtime(rcon);
    } else if (nk == 8 && i % nk == 4) {
      t = sub_word(t);
    }
    round_keys_[i] = round_keys_[i - nk] ^ t;
  }
  return true;
}

// Encrypting without an accepted key is a caller's bug: BoringSSL would run off the end of
// an empty schedule and our own code would give a keyless permutation. Stop instead.
[[noreturn]] static void unkeyed() {
  std::fputs("quindrel: AES used without an accepted key\n", stderr);
  std::abort();
}

void Aes::encrypt_ctr32_vetted(const uint8_t* counter, const uint8_t* in, uint8_t* out,
                               uint64_t length) const {
  if (!vetted::aes_has_key(vetted_)) [[unlikely]]
    unkeyed();
  vetted::aes_ctr32(vetted_, counter, in, out, length);
}

void Aes::encrypt_block(const uint8_t* in, uint8_t* out) const {
  if (backend_ == 0) {
    if (!vetted::aes_has_key(vetted_)) [[unlikely]]
      unkeyed();
    vetted::aes_encrypt(vetted_, in, out);
    return;
  }
  if (rounds_ == 0) [[unlikely]]
    unkeyed();
  const uint32_t* rk = round_keys_;
  const auto& T0 = kTe[0];
  const auto& T1 = kTe[1];
  const auto& T2 = kTe[2];
  const auto& T3 = kTe[3];
  uint32_t s0 = load_be32(in) ^ rk[0];
  uint32_t s1 = load_be32(in + 4) ^ rk[1];
  uint32_t s2 = load_be32(in + 8) ^ rk[2];
  uint32_t s3 = load_be32(in + 12) ^ rk[3];
  for (int r = 1; r < rounds_; ++r) {
    rk += 4;
    uint32_t t0 =
        T0[s0 >> 24] ^ T1[(s1 >> 16) & 0xff] ^ T2[(s2 >> 8) & 0xff] ^ T3[s3 & 0xff] ^ rk[0];
    uint32_t t1 =
        T0[s1 >> 24] ^ T1[(s2 >> 16) & 0xff] ^ T2[(s3 >> 8) & 0xff] ^ T3[s0 & 0xff] ^ rk[1];
    uint32_t t2 =
        T0[s2 >> 24] ^ T1[(s3 >> 16) & 0xff] ^ T2[(s0 >> 8) & 0xff] ^ T3[s1 & 0xff] ^ rk[2];
    uint32_t t3 =
        T0[s3 >> 24] ^ T1[(s0 >> 16) & 0xff] ^ T2[(s1 >> 8) & 0xff] ^ T3[s2 & 0xff] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return ((uint32_t{kSbox[a >> 24]} << 24) | (uint32_t{kSbox[(b >> 16) & 0xff]} << 16) |
            (uint32_t{kSbox[(c >> 8) & 0xff]} << 8) | kSbox[d & 0xff]) ^
           k;
  };
  store_be32(out, last(s0, s1, s2, s3, rk[0]));
  store_be32(out + 4, last(s1, s2, s3, s0, rk[1]));
  store_be32(out + 8, last(s2, s3, s0, s1, rk[2]));
  store_be32(out + 12, last(s3, s0, s1, s2, rk[3]));
}

void AesCtr::process(const uint8_t* counter, const uint8_t* in, uint8_t* out,
                     uint64_t length) const {
  if (length == 0) return;
  if (aes_.uses_vetted()) {
    aes_.encrypt_ctr32_vetted(counter, in, out, length);
    return;
  }
  uint8_t block[Aes::kBlockSize];
  uint8_t stream[Aes::kBlockSize];
  std::memcpy(block, counter, sizeof block);
  uint32_t c = load_be32(block + 12);
  while (length != 0) {
    store_be32(block + 12, c);
    aes_.encrypt_block(block, stream);
    uint64_t n = length < sizeof stream ? length : sizeof stream;
    for (uint64_t i = 0; i < n; ++i) out[i] = in[i] ^ stream[i];
    in += n;
    out += n;
    length -= n;
    ++c;
  }
  secure_zero(stream, sizeof stream);
  secure_zero(block, sizeof block);
}

const char* aes_implementation() { return vetted::aes_implementation(); }

}  // namespace nq::crypto
