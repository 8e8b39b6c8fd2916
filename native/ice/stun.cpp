/*
 * Builds and reads STUN messages as byte vectors. StunMessage starts with a 20-byte header, and
 * each add call appends one padded attribute and rewrites the header length. Message integrity
 * covers what was added before it and the fingerprint covers everything ahead of itself, so
 * integrity is added after the attributes it protects and the fingerprint last. On the receiving
 * side StunReader::parse checks the framing and records where each attribute lies; the value
 * readers and the two checks then work on that index and its copy of the bytes, and fail while the
 * reader is not valid.
 */
#include "native/ice/stun.h"

#include <array>
#include <cstring>
#include <span>

#include "native/crypto/hmac.h"
#include "native/crypto/random.h"
#include "native/crypto/secure.h"
#include "util/byte_reader.h"
#include "util/byte_writer.h"
#include "util/utf8.h"

namespace nq::ice {

namespace {

constexpr size_t kHeader = 20;

std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // One step per bit of the reflected CRC-32: the lowest bit leaves first, and the polynomial is
    // applied when that bit was set.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    table[i] = c;
  }
  return table;
}

const std::array<uint32_t, 256> kCrcTable = make_crc_table();

bool is_xor_type(uint16_t type) {
  // Both add_address and StunReader::address ask here, so writing and reading agree on which types
  // are XORed; other address types travel in plain form.
  return type == kAttrXorPeerAddress || type == kAttrXorRelayedAddress ||
         type == kAttrXorMappedAddress;
}

// cookie || transaction id: what an address is XORed with.
void xor_pad(const StunTransactionId& id, uint8_t pad[16]) {
  // The cookie comes first, so the four bytes of an IPv4 address meet the cookie alone, while an
  // IPv6 address also depends on the transaction id.
  util::store_u32be(pad, kStunMagicCookie);
  std::memcpy(pad + 4, id.bytes, 12);
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// A server's text as it may stand in one of our sentences: trailing NULs (padding some
// relays count in the length) dropped, each control character and each ill-formed UTF-8
// sequence replaced by one U+FFFD (a broken sequence as far as it was valid, as Unicode
// recommends), everything else kept as sent.
std::string sentence_text(std::span<const uint8_t> raw) {
  size_t n = raw.size();
  while (n > 0 && raw[n - 1] == 0) --n;
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), n);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    const auto q = util::utf8::next(text, i);
    // The ranges take in line feeds and tabs as well as DEL and the controls up to U+009F, so the
    // result stays on one line.
    const bool control = q.code < 0x20 || (q.code >= 0x7F && q.code <= 0x9F);
    if (q.ok && !control)
      out.append(text.substr(i, q.length));
    else
      out += kReplacement;
    // The loop relies on a length of at least one, for a broken sequence too, or it would not end.
    i += q.length;
  }
  return out;
}

// Copies the message up to `end` with the header length set to `length_field`.
std::vector<uint8_t> prefix_copy(const std::vector<uint8_t>& bytes, size_t end,
                                 size_t length_field) {
  // Work is done on a copy because the length that goes into a checksum differs from the one in
  // the message itself; the message keeps its own header.
  std::vector<uint8_t> copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
  util::store_u16be(copy.data() + 2, static_cast<uint16_t>(length_field));
  return copy;
}

}  // namespace

uint32_t crc32(const uint8_t* data, size_t length) {
  uint32_t c = 0xFFFFFFFFu;
  // The low byte of the running value picks the table entry, which replaces eight single-bit
  // steps. Empty input gives 0, as the two inversions cancel out.
  for (size_t i = 0; i < length; ++i) c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

StunTransactionId StunTransactionId::random() {
  StunTransactionId id;
  if (!nq::crypto::random_bytes(id.bytes, sizeof id.bytes))
    std::memset(id.bytes, 0, sizeof id.bytes);
  return id;
}

bool StunTransactionId::operator==(const StunTransactionId& other) const {
  return std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
}

bool StunTransactionId::is_zero() const { return *this == StunTransactionId{}; }

StunMessage::StunMessage(StunClass cls, uint16_t method, const StunTransactionId& tid) : id(tid) {
  const unsigned m = method & 0x0FFF;
  const unsigned c = static_cast<unsigned>(cls);
  // The two class bits sit between the method bits, at bits 4 and 8. Method 3 with class value 3
  // gives 0x0003 | 0x0010 | 0x0100 = 0x0113; parse takes the same bits apart again.
  const auto type = static_cast<uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                                          ((c & 1) << 4) | ((c & 2) << 7));
  bytes.resize(kHeader);
  util::store_u16be(bytes.data(), type);
  util::store_u16be(bytes.data() + 2, 0);
  util::store_u32be(bytes.data() + 4, kStunMagicCookie);
  std::memcpy(bytes.data() + 8, id.bytes, 12);
}

void StunMessage::set_length(uint64_t length) {
  util::store_u16be(bytes.data() + 2, static_cast<uint16_t>(length));
}

void StunMessage::add_bytes(uint16_t type, const void* data, size_t length) {
  const size_t start = bytes.size();
  // Attributes start on 4-byte boundaries. A 5-byte value takes 8 bytes after its 4-byte header,
  // so the message grows by 12, yet the attribute's length field says 5. The resize fills the
  // padding with zeros. It may also move the buffer, so data must not point into bytes.
  const size_t padded = (length + 3) & ~size_t{3};
  bytes.resize(start + 4 + padded, 0);
  util::store_u16be(bytes.data() + start, type);
  util::store_u16be(bytes.data() + start + 2, static_cast<uint16_t>(length));
  if (length > 0 && data != nullptr) std::memcpy(bytes.data() + start + 4, data, length);
  set_length(bytes.size() - kHeader);
}

void StunMessage::add_string(uint16_t type, const std::string& text) {
  add_bytes(type, text.data(), text.size());
}

void StunMessage::add_u32(uint16_t type, uint32_t value) {
  uint8_t v[4];
  util::store_u32be(v, value);
  add_bytes(type, v, 4);
}

void StunMessage::add_u64(uint16_t type, uint64_t value) {
  uint8_t v[8];
  // The high half goes first, which makes the eight bytes big-endian as a whole.
  util::store_u32be(v, static_cast<uint32_t>(value >> 32));
  util::store_u32be(v + 4, static_cast<uint32_t>(value));
  add_bytes(type, v, 8);
}

void StunMessage::add_empty(uint16_t type) { add_bytes(type, nullptr, 0); }

void StunMessage::add_address(uint16_t type, const nq::net::AddressBytes& address) {
  // Any other family adds no attribute at all, and the caller gets no sign of it.
  if (address.family != 4 && address.family != 6) return;
  const size_t n = address.family == 4 ? 4 : 16;
  uint8_t v[20] = {};
  v[1] = address.family == 4 ? 0x01 : 0x02;
  uint16_t port = address.port;
  std::memcpy(v + 4, address.bytes.data(), n);
  if (is_xor_type(type)) {
    // The port is XORed with the upper half of the cookie, 0x2112: port 3478 is 0x0D96 and goes
    // out as 0x2C84.
    port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
    uint8_t pad[16];
    xor_pad(id, pad);
    for (size_t i = 0; i < n; ++i) v[4 + i] ^= pad[i];
  }
  util::store_u16be(v + 2, port);
  add_bytes(type, v, 4 + n);
}

void StunMessage::add_error_code(uint16_t code, const std::string& reason) {
  std::vector<uint8_t> v(4 + reason.size(), 0);
  // The code is split into hundreds and remainder: 438 is stored as 4 and 38. The first two bytes
  // stay zero.
  v[2] = static_cast<uint8_t>((code / 100) & 7);
  v[3] = static_cast<uint8_t>(code % 100);
  if (!reason.empty()) std::memcpy(v.data() + 4, reason.data(), reason.size());
  add_bytes(kAttrErrorCode, v.data(), v.size());
}

void StunMessage::add_message_integrity(const uint8_t* key, size_t key_length) {
  // The HMAC is taken over the message so far, but with a length that already counts this
  // attribute: 4 bytes of header plus 20 of value. With 12 bytes of attributes present the length
  // field in the copy is 36.
  auto copy = prefix_copy(bytes, bytes.size(), bytes.size() - kHeader + 24);
  uint8_t mac[20];
  nq::crypto::hmac_sha1(key, key_length, copy.data(), copy.size(), mac);
  add_bytes(kAttrMessageIntegrity, mac, sizeof mac);
  nq::crypto::secure_zero(mac, sizeof mac);
}

void StunMessage::add_fingerprint() {
  // As with the integrity, the length counts the attribute to come, here 4 + 4 bytes. Attributes
  // added later are not covered by the CRC.
  auto copy = prefix_copy(bytes, bytes.size(), bytes.size() - kHeader + 8);
  add_u32(kAttrFingerprint, crc32(copy.data(), copy.size()) ^ kStunFingerprintXor);
}

bool StunReader::parse(const uint8_t* data, size_t length, StunReader& reader) {
  // The reader is reset before any check, so a refused message leaves nothing of an earlier one
  // behind. As reader.bytes is cleared here and filled at the end, data must not point into it.
  reader.bytes.clear();
  reader.attributes.clear();
  reader.id = StunTransactionId{};
  reader.cls = StunClass::Request;
  reader.method = 0;
  reader.valid = false;

  if (data == nullptr || length < kHeader || length > kStunMaxMessage) return false;
  util::ByteReader r(data, length);
  uint16_t type = 0, declared = 0;
  uint32_t cookie = 0;
  StunTransactionId id;
  if (!r.u16be(type) || !r.u16be(declared) || !r.u32be(cookie) || !r.bytes(id.bytes, 12))
    return false;
  if (type > 0x3FFF) return false;  // the two top bits of a STUN type are zero
  if (cookie != kStunMagicCookie) return false;
  // The length must match exactly: a cut message and one with extra bytes behind it are both
  // refused.
  if (declared % 4 != 0 || length != declared + kHeader) return false;

  std::vector<Attribute> attributes;
  bool seen_integrity = false;
  while (r.remaining() >= 4) {
    const size_t offset = r.position();
    uint16_t attr = 0, n = 0;
    // The skip includes the padding, so a value of length 5 moves on by 8 bytes. A value that runs
    // past the end fails the whole message.
    if (!r.u16be(attr) || !r.u16be(n) || !r.skip((size_t{n} + 3) & ~size_t{3})) return false;
    // The flag is stored before it is raised, so the first integrity attribute does not count as
    // lying after itself, while a second one does.
    attributes.push_back(Attribute{attr, offset, n, seen_integrity});
    if (attr == kAttrMessageIntegrity) seen_integrity = true;
  }
  if (!r.empty()) return false;

  reader.bytes.assign(data, data + length);
  reader.attributes = std::move(attributes);
  reader.cls = static_cast<StunClass>(((type >> 7) & 2) | ((type >> 4) & 1));
  reader.method =
      static_cast<uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
  reader.id = id;
  reader.valid = true;
  return true;
}

const StunReader::Attribute* StunReader::lookup(uint16_t type, bool include_after_integrity) const {
  for (const auto& a : attributes) {
    // The first match wins over later repeats. Attributes behind the integrity are passed over
    // unless asked for, because the HMAC does not cover them; in a message without integrity none
    // are hidden.
    if (a.type != type) continue;
    if (a.after_integrity && !include_after_integrity) continue;
    return &a;
  }
  return nullptr;
}

bool StunReader::has(uint16_t type) const { return valid && lookup(type, false) != nullptr; }

bool StunReader::find(uint16_t type, const uint8_t*& value, size_t& length) const {
  if (!valid) return false;
  const Attribute* a = lookup(type, false);
  if (a == nullptr) return false;
  // The pointer leads into the reader's own copy, past the 4-byte attribute header, and holds
  // until bytes changes or the reader goes away. The length leaves out the padding.
  value = bytes.data() + a->offset + 4;
  length = static_cast<size_t>(a->length);
  return true;
}

bool StunReader::string_value(uint16_t type, std::string& out) const {
  const uint8_t* v = nullptr;
  size_t n = 0;
  if (!find(type, v, n)) return false;
  // The bytes are handed over as received, NULs and broken UTF-8 included; the cleaning in
  // sentence_text applies to the error reason alone.
  out.assign(reinterpret_cast<const char*>(v), n);
  return true;
}

bool StunReader::u32_value(uint16_t type, uint32_t& out) const {
  const uint8_t* v = nullptr;
  size_t n = 0;
  if (!find(type, v, n) || n != 4) return false;
  util::ByteReader r(v, n);
  return r.u32be(out);
}

bool StunReader::u64_value(uint16_t type, uint64_t& out) const {
  const uint8_t* v = nullptr;
  size_t n = 0;
  if (!find(type, v, n) || n != 8) return false;
  util::ByteReader r(v, n);
  return r.u64be(out);
}

bool StunReader::address(uint16_t type, nq::net::AddressBytes& out) const {
  const uint8_t* v = nullptr;
  size_t n = 0;
  if (!find(type, v, n) || n < 8) return false;
  util::ByteReader r(v, n);
  uint8_t family_code = 0;
  uint16_t port = 0;
  if (!r.skip(1) || !r.u8(family_code) || !r.u16be(port)) return false;
  size_t len;
  uint8_t family;
  // Family and size have to agree: 4 bytes of prefix plus 4 of address make 8, and 4 plus 16 make
  // 20.
  if (family_code == 0x01 && n == 8) {
    len = 4;
    family = 4;
  } else if (family_code == 0x02 && n == 20) {
    len = 16;
    family = 6;
  } else {
    return false;
  }
  nq::net::AddressBytes a{};
  a.family = family;
  a.port = port;
  if (!r.bytes(a.bytes.data(), len)) return false;
  if (is_xor_type(type)) {
    a.port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
    uint8_t pad[16];
    // The pad uses the id of this very message, the one its sender used for the XOR. The result is
    // built in a, so out is written on success only.
    xor_pad(id, pad);
    for (size_t i = 0; i < len; ++i) a.bytes[i] ^= pad[i];
  }
  out = a;
  return true;
}

bool StunReader::error_code(uint16_t& code, std::string& reason) const {
  const uint8_t* v = nullptr;
  size_t n = 0;
  if (!find(kAttrErrorCode, v, n) || n < 4) return false;
  util::ByteReader r(v, n);
  uint8_t class_byte = 0, number = 0;
  if (!r.skip(2) || !r.u8(class_byte) || !r.u8(number)) return false;
  // The upper five bits of the byte are ignored. Class 4 with number 38 gives 438; anything
  // outside 300 to 699 is refused, and code and reason then keep their old values.
  const unsigned cls = class_byte & 7u;
  if (cls < 3 || cls > 6 || number > 99) return false;
  code = static_cast<uint16_t>(cls * 100 + number);
  reason = sentence_text(r.rest());
  return true;
}

bool StunReader::check_integrity(const uint8_t* key, size_t key_length) const {
  if (!valid) return false;
  const Attribute* a = lookup(kAttrMessageIntegrity, false);
  if (a == nullptr || a->length != 20) return false;
  const auto offset = static_cast<size_t>(a->offset);
  // The header length is set back to end at the integrity attribute, as add_message_integrity had
  // it; a fingerprint added afterwards has raised the length in the message.
  auto copy = prefix_copy(bytes, offset, offset - kHeader + 24);
  uint8_t mac[20];
  nq::crypto::hmac_sha1(key, key_length, copy.data(), copy.size(), mac);
  const bool ok = nq::crypto::secure_equals(mac, bytes.data() + offset + 4, sizeof mac);
  nq::crypto::secure_zero(mac, sizeof mac);
  return ok;
}

bool StunReader::check_fingerprint() const {
  if (!valid) return false;
  // The lookup has to include attributes behind the integrity, since the fingerprint normally
  // follows it and would not be found otherwise.
  const Attribute* a = lookup(kAttrFingerprint, true);
  if (a == nullptr || a->length != 4) return false;
  const auto offset = static_cast<size_t>(a->offset);
  auto copy = prefix_copy(bytes, offset, offset - kHeader + 8);
  util::ByteReader value(bytes.data() + offset + 4, 4);
  uint32_t written = 0;
  return value.u32be(written) && (crc32(copy.data(), copy.size()) ^ kStunFingerprintXor) == written;
}

bool looks_like_stun(const uint8_t* data, size_t length) {
  if (data == nullptr || length < kHeader) return false;
  util::ByteReader r(data, length);
  uint8_t first = 0;
  uint32_t cookie = 0;
  // A quick test on the first byte and the cookie; the three bytes skipped are the rest of the
  // type and the length. Neither length nor attributes are checked, so parse may still refuse what
  // passes here.
  return r.u8(first) && first <= 0x3F && r.skip(3) && r.u32be(cookie) && cookie == kStunMagicCookie;
}

}  // namespace nq::ice
