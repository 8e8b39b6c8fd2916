#include "native/ice/stun.h"

#include <array>
#include <cstring>

#include "native/crypto/hmac.h"
#include "native/crypto/random.h"

namespace nq::ice {

namespace {

constexpr size_t kHeader = 20;

std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    table[i] = c;
  }
  return table;
}

const std::array<uint32_t, 256> kCrcTable = make_crc_table();

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool is_xor_type(uint16_t type) {
  return type == kAttrXorPeerAddress || type == kAttrXorRelayedAddress ||
         type == kAttrXorMappedAddress;
}

// cookie || transaction id: what an address is XORed with.
void xor_pad(const StunTransactionId& id, uint8_t pad[16]) {
  put32(pad, kStunMagicCookie);
  std::memcpy(pad + 4, id.bytes, 12);
}

// Copies the message up to `end` with the header length set to `length_field`.
std::vector<uint8_t> prefix_copy(const std::vector<uint8_t>& bytes, size_t end,
                                 size_t length_field) {
  std::vector<uint8_t> copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
  put16(copy.data() + 2, static_cast<uint16_t>(length_field));
  return copy;
}

}  // namespace

uint32_t crc32(const uint8_t* data, size_t length) {
  uint32_t c = 0xFFFFFFFFu;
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
  const auto type = static_cast<uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                                          ((c & 1) << 4) | ((c & 2) << 7));
  bytes.resize(kHeader);
  put16(bytes.data(), type);
  put16(bytes.data() + 2, 0);
  put32(bytes.data() + 4, kStunMagicCookie);
  std::memcpy(bytes.data() + 8, id.bytes, 12);
}

void StunMessage::set_length(uint64_t length) {
  put16(bytes.data() + 2, static_cast<uint16_t>(length));
}

void StunMessage::add_bytes(uint16_t type, const void* data, size_t length) {
  const size_t start = bytes.size();
  const size_t padded = (length + 3) & ~size_t{3};
  bytes.resize(start + 4 + padded, 0);
  put16(bytes.data() + start, type);
  put16(bytes.data() + start + 2, static_cast<uint16_t>(length));
  if (length > 0 && data != nullptr) std::memcpy(bytes.data() + start + 4, data, length);
  set_length(bytes.size() - kHeader);
}

void StunMessage::add_string(uint16_t type, const std::string& text) {
  add_bytes(type, text.data(), text.size());
}

void StunMessage::add_u32(uint16_t type, uint32_t value) {
  uint8_t v[4];
  put32(v, value);
  add_bytes(type, v, 4);
}

void StunMessage::add_u64(uint16_t type, uint64_t value) {
  uint8_t v[8];
  put32(v, static_cast<uint32_t>(value >> 32));
  put32(v + 4, static_cast<uint32_t>(value));
  add_bytes(type, v, 8);
}

void StunMessage::add_empty(uint16_t type) { add_bytes(type, nullptr, 0); }

void StunMessage::add_address(uint16_t type, const nq::net::AddressBytes& address) {
  if (address.family != 4 && address.family != 6) return;
  const size_t n = address.family == 4 ? 4 : 16;
  uint8_t v[20] = {};
  v[1] = address.family == 4 ? 0x01 : 0x02;
  uint16_t port = address.port;
  std::memcpy(v + 4, address.bytes.data(), n);
  if (is_xor_type(type)) {
    port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
    uint8_t pad[16];
    xor_pad(id, pad);
    for (size_t i = 0; i < n; ++i) v[4 + i] ^= pad[i];
  }
  put16(v + 2, port);
  add_bytes(type, v, 4 + n);
}

void StunMessage::add_error_code(uint16_t code, const std::string& reason) {
  std::vector<uint8_t> v(4 + reason.size(), 0);
  v[2] = static_cast<uint8_t>((code / 100) & 7);
  v[3] = static_cast<uint8_t>(code % 100);
  if (!reason.empty()) std::memcpy(v.data() + 4, reason.data(), reason.size());
  add_bytes(kAttrErrorCode, v.data(), v.size());
}

void StunMessage::add_message_integrity(const uint8_t* key, size_t key_length) {
  auto copy = prefix_copy(bytes, bytes.size(), bytes.size() - kHeader + 24);
  uint8_t mac[20];
  nq::crypto::hmac_sha1(key, key_length, copy.data(), copy.size(), mac);
  add_bytes(kAttrMessageIntegrity, mac, sizeof mac);
  nq::crypto::secure_zero(mac, sizeof mac);
}

void StunMessage::add_fingerprint() {
  auto copy = prefix_copy(bytes, bytes.size(), bytes.size() - kHeader + 8);
  add_u32(kAttrFingerprint, crc32(copy.data(), copy.size()) ^ kStunFingerprintXor);
}

bool StunReader::parse(const uint8_t* data, size_t length, StunReader& reader) {
  reader.bytes.clear();
  reader.attributes.clear();
  reader.id = StunTransactionId{};
  reader.cls = StunClass::Request;
  reader.method = 0;
  reader.valid = false;

  if (data == nullptr || length < kHeader || length > kStunMaxMessage) return false;
  if (data[0] > 0x3F) return false;
  if (get32(data + 4) != kStunMagicCookie) return false;
  const size_t declared = get16(data + 2);
  if (declared % 4 != 0 || length != declared + kHeader) return false;

  std::vector<Attribute> attributes;
  bool seen_integrity = false;
  size_t offset = kHeader;
  // Every bound is checked against `length` before a byte is read.
  while (length - offset >= 4) {
    const uint16_t type = get16(data + offset);
    const size_t n = get16(data + offset + 2);
    const size_t end = offset + 4 + ((n + 3) & ~size_t{3});
    if (end > length) return false;
    attributes.push_back(Attribute{type, offset, n, seen_integrity});
    if (type == kAttrMessageIntegrity) seen_integrity = true;
    offset = end;
  }
  if (offset != length) return false;

  reader.bytes.assign(data, data + length);
  reader.attributes = std::move(attributes);
  const uint16_t type = get16(data);
  reader.cls = static_cast<StunClass>(((type >> 7) & 2) | ((type >> 4) & 1));
  reader.method =
      static_cast<uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
  std::memcpy(reader.id.bytes, data + 8, 12);
  reader.valid = true;
  return true;
}

const StunReader::Attribute* StunReader::lookup(uint16_t type, bool include_after_integrity) const {
  for (const auto& a : attributes) {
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
  value = bytes.data() + a->offset + 4;
  length = static_cast<size_t>(a->length);
  return true;
}

bool StunReader::string_value(uint16_t type, std::string& out) const {
  const uint8_t* v = nullptr;
  size_t n = 0;
  if (!find(type, v, n)) return false;
  out.assign(reinterpret_cast<const char*>(v), n);
  return true;
}

bool StunReader::u32_value(uint16_t type, uint32_t& out) const {
  const uint8_t* v = nullptr;
  size_t n = 0;
  if (!find(type, v, n) || n != 4) return false;
  out = get32(v);
  return true;
}

bool StunReader::u64_value(uint16_t type, uint64_t& out) const {
  const uint8_t* v = nullptr;
  size_t n = 0;
  if (!find(type, v, n) || n != 8) return false;
  out = (uint64_t{get32(v)} << 32) | get32(v + 4);
  return true;
}

bool StunReader::address(uint16_t type, nq::net::AddressBytes& out) const {
  const uint8_t* v = nullptr;
  size_t n = 0;
  if (!find(type, v, n) || n < 8) return false;
  size_t len;
  uint8_t family;
  if (v[1] == 0x01 && n == 8) {
    len = 4;
    family = 4;
  } else if (v[1] == 0x02 && n == 20) {
    len = 16;
    family = 6;
  } else {
    return false;
  }
  nq::net::AddressBytes a{};
  a.family = family;
  a.port = get16(v + 2);
  std::memcpy(a.bytes.data(), v + 4, len);
  if (is_xor_type(type)) {
    a.port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
    uint8_t pad[16];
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
  const unsigned cls = v[2] & 7;
  const unsigned number = v[3];
  if (cls < 3 || cls > 6 || number > 99) return false;
  code = static_cast<uint16_t>(cls * 100 + number);
  reason.assign(reinterpret_cast<const char*>(v + 4), n - 4);
  return true;
}

bool StunReader::check_integrity(const uint8_t* key, size_t key_length) const {
  if (!valid) return false;
  const Attribute* a = lookup(kAttrMessageIntegrity, false);
  if (a == nullptr || a->length != 20) return false;
  const auto offset = static_cast<size_t>(a->offset);
  auto copy = prefix_copy(bytes, offset, offset - kHeader + 24);
  uint8_t mac[20];
  nq::crypto::hmac_sha1(key, key_length, copy.data(), copy.size(), mac);
  const bool ok = nq::crypto::secure_equals(mac, bytes.data() + offset + 4, sizeof mac);
  nq::crypto::secure_zero(mac, sizeof mac);
  return ok;
}

bool StunReader::check_fingerprint() const {
  if (!valid) return false;
  const Attribute* a = lookup(kAttrFingerprint, true);
  if (a == nullptr || a->length != 4) return false;
  const auto offset = static_cast<size_t>(a->offset);
  auto copy = prefix_copy(bytes, offset, offset - kHeader + 8);
  return (crc32(copy.data(), copy.size()) ^ kStunFingerprintXor) ==
         get32(bytes.data() + offset + 4);
}

bool looks_like_stun(const uint8_t* data, size_t length) {
  return data != nullptr && length >= kHeader && data[0] <= 0x3F &&
         get32(data + 4) == kStunMagicCookie;
}

}  // namespace nq::ice
