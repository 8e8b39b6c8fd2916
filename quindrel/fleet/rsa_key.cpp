/*
 * Walks the nested DER elements of a public key down to the modulus and counts its bits. Each step
 * reads from the body of the element before it, and the first mismatch ends the walk with none.
 */
#include "quindrel/fleet/rsa_key.h"

#include <algorithm>
#include <bit>

#include "util/byte_reader.h"

namespace quindrel::fleet {

namespace {

using nq::util::ByteReader;

// One DER element of the given tag; its body in `body`. Lengths up to 4 bytes.
bool element(ByteReader& r, uint8_t tag, ByteReader& body) {
  uint8_t t, first;
  if (!r.u8(t) || t != tag || !r.u8(first)) return false;
  size_t len = first;
  // Long form: the low 7 bits count the length bytes. 82 01 22 means two of them, so len = 1 << 8
  // | 0x22 = 290. A count of zero is the indefinite form, which DER does not allow.
  if (first & 0x80) {
    const int n = first & 0x7f;
    if (n == 0 || n > 4) return false;
    len = 0;
    for (int i = 0; i < n; ++i) {
      uint8_t b;
      if (!r.u8(b)) return false;
      len = len << 8 | b;
    }
  }
  return r.sub(len, body);
}

constexpr uint8_t kRsaEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};

}  // namespace

std::optional<size_t> rsa_modulus_bits(std::span<const uint8_t> der) {
  ByteReader r(der), spki, alg, oid, bits, key, modulus;
  if (!element(r, 0x30, spki) || !r.empty()) return std::nullopt;
  if (!element(spki, 0x30, alg) || !element(alg, 0x06, oid)) return std::nullopt;
  if (!std::ranges::equal(oid.rest(), std::span<const uint8_t>(kRsaEncryption)))
    return std::nullopt;
  uint8_t unused;
  if (!element(spki, 0x03, bits) || !bits.u8(unused) || unused != 0) return std::nullopt;
  if (!element(bits, 0x30, key) || !element(key, 0x02, modulus)) return std::nullopt;
  auto m = modulus.rest();
  while (!m.empty() && m.front() == 0) m = m.subspan(1);
  if (m.empty()) return std::nullopt;
  // DER puts a zero byte before a modulus whose top bit is set. An RSA-2048 modulus thus takes 257
  // bytes, 256 once stripped, and has no leading zero bits: 2048.
  return m.size() * 8 - static_cast<size_t>(std::countl_zero(m.front()));
}

}  // namespace quindrel::fleet
