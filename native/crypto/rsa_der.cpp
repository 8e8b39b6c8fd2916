/*
 * Writes and reads an RSA public key as nested tag-length-value records, with base64 wrappers
 * around both directions. The writer works from the inside out, because each header needs the
 * finished size of its content: the two integers, their sequence, the bit string, then the outer
 * sequence. The reader walks the same layout forwards through one ByteReader whose position the
 * helpers share, and stops at the first mismatch. It accepts one encoding per key, so a key that
 * reads writes back to the same bytes.
 */
#include "native/crypto/rsa_der.h"

#include <span>

#include "native/crypto/base64.h"
#include "util/byte_reader.h"
#include "util/byte_writer.h"

namespace nq::crypto {
namespace {

// OBJECT IDENTIFIER 1.2.840.113549.1.1.1 and a NULL: the whole AlgorithmIdentifier content.
constexpr uint8_t kRsaEncryptionOid[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
// Matched byte by byte on reading, so an identifier without the NULL or with a longer length form
// is refused even though its meaning would be clear.
constexpr uint8_t kAlgorithmIdentifier[15] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                              0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagInteger = 0x02;
constexpr size_t kMaxIntegerContent = 1025;

// Picks the shortest form, as read_length demands: 127 gives 7F, 128 gives 81 80, 256 gives 82 01
// 00. Two length bytes are the most it writes, so content must stay below 65536 bytes.
void append_length(std::vector<uint8_t>& v, size_t length) {
  if (length < 0x80) {
    v.push_back(static_cast<uint8_t>(length));
  } else if (length <= 0xFF) {
    v.push_back(0x81);
    v.push_back(static_cast<uint8_t>(length));
  } else {
    v.push_back(0x82);
    util::ByteWriter(v).u16be(static_cast<uint16_t>(length));
  }
}

void append_tlv(std::vector<uint8_t>& v, uint8_t tag, const uint8_t* content, size_t length) {
  v.push_back(tag);
  append_length(v, length);
  v.insert(v.end(), content, content + length);
}

// The magnitude goes in after a spare zero byte, which is then kept or skipped: 0x80 becomes 02 02
// 00 80, while 0x7F becomes 02 01 7F.
void append_integer(std::vector<uint8_t>& v, const BigInt& x) {
  std::vector<uint8_t> content(static_cast<size_t>(x.byte_length()) + 1, 0);
  x.to_bytes(content.data() + 1, content.size() - 1);
  // Keep the leading zero only when the magnitude's top bit would read as a sign.
  const size_t skip = (content.size() > 1 && (content[1] & 0x80) == 0) ? 1 : 0;
  append_tlv(v, kTagInteger, content.data() + skip, content.size() - skip);
}

bool expect(util::ByteReader& r, uint8_t tag) {
  uint8_t b = 0;
  return r.u8(b) && b == tag;
}

// Definite, minimal lengths of at most two bytes that fit in what remains.
bool read_length(util::ByteReader& r, size_t& length) {
  uint8_t first = 0;
  if (!r.u8(first)) return false;
  if (first < 0x80) {
    length = first;
  } else if (first == 0x81) {
    uint8_t b = 0;
    // A value below 0x80 belongs in the short form; the two-byte case below refuses values under
    // 256 for the same reason.
    if (!r.u8(b) || b < 0x80) return false;
    length = b;
  } else if (first == 0x82) {
    uint16_t v = 0;
    if (!r.u16be(v) || v < 256) return false;
    length = v;
  } else {
    // Covers 0x80, the indefinite length, as well as lengths of three bytes and more.
    return false;
  }
  return length <= r.remaining();
}

bool read_integer(util::ByteReader& r, BigInt& out) {
  size_t length = 0;
  if (!expect(r, kTagInteger) || !read_length(r, length)) return false;
  // At least one byte must be present before c[0] is looked at.
  if (length < 1 || length > kMaxIntegerContent) return false;
  std::span<const uint8_t> c;
  if (!r.take(length, c)) return false;
  if (c[0] & 0x80) return false;                                       // negative
  if (length > 1 && c[0] == 0x00 && (c[1] & 0x80) == 0) return false;  // superfluous zero
  return out.from_bytes(c.data(), length);
}

}  // namespace

bool rsa_public_key_to_spki(const RsaPublicKey& key, std::vector<uint8_t>& out) {
  if (key.n.is_zero() || key.e.is_zero()) return false;
  std::vector<uint8_t> ints, rsa_key, bits, body;
  append_integer(ints, key.n);
  append_integer(ints, key.e);
  append_tlv(rsa_key, kTagSequence, ints.data(), ints.size());
  // The count of unused bits, zero because the key fills whole bytes.
  bits.push_back(0x00);
  bits.insert(bits.end(), rsa_key.begin(), rsa_key.end());
  std::vector<uint8_t> oid_null;
  append_tlv(oid_null, 0x06, kRsaEncryptionOid, sizeof(kRsaEncryptionOid));
  oid_null.push_back(0x05);
  oid_null.push_back(0x00);
  append_tlv(body, kTagSequence, oid_null.data(), oid_null.size());
  append_tlv(body, kTagBitString, bits.data(), bits.size());
  out.clear();
  // For a 1024-bit n with its top bit set and e = 3, the inner sequence takes 138 bytes, the bit
  // string 142 and the whole 160.
  append_tlv(out, kTagSequence, body.data(), body.size());
  return true;
}

bool rsa_public_key_from_spki(const uint8_t* data, size_t length, RsaPublicKey& out) {
  if (data == nullptr || length < 2 || data[0] != kTagSequence) return false;
  util::ByteReader r(data, length);
  size_t outer = 0;
  if (!expect(r, kTagSequence) || !read_length(r, outer)) return false;
  // Each nested length must equal exactly what is left, so no level can carry trailing bytes.
  if (outer != r.remaining() || outer <= 1) return false;
  if (r.remaining() < sizeof(kAlgorithmIdentifier)) return false;
  for (uint8_t b : kAlgorithmIdentifier)
    if (!expect(r, b)) return false;
  size_t bit_len = 0;
  if (!expect(r, kTagBitString) || !read_length(r, bit_len)) return false;
  if (bit_len != r.remaining() || bit_len < 3 || !expect(r, 0x00)) return false;
  size_t seq_len = 0;
  if (!expect(r, kTagSequence) || !read_length(r, seq_len) || seq_len != r.remaining()) {
    return false;
  }
  BigInt n, e;
  // Parsed into locals and copied out after the last check, which keeps out unchanged on refusal;
  // r.empty() rules out a third integer.
  if (!read_integer(r, n) || !read_integer(r, e) || !r.empty()) return false;
  if (n.is_zero() || e.is_zero() || !n.is_odd() || !e.is_odd()) return false;
  out.n = n;
  out.e = e;
  return true;
}

std::string rsa_public_key_to_spki_base64(const RsaPublicKey& key) {
  std::vector<uint8_t> der;
  if (!rsa_public_key_to_spki(key, der)) return {};
  return base64_encode(der.data(), der.size());
}

bool rsa_public_key_from_spki_base64(const std::string& text, RsaPublicKey& out) {
  std::vector<uint8_t> der;
  if (!base64_decode(text, der) || der.empty()) return false;
  return rsa_public_key_from_spki(der.data(), der.size(), out);
}

}  // namespace nq::crypto
