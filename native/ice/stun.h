// STUN messages (RFC 5389 with the TURN and ICE attributes): a builder, a bounded reader
// and a quick test that tells STUN from other datagrams sharing a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "native/net/address.h"

namespace nq::ice {

// Methods.
inline constexpr uint16_t kStunBinding = 0x001;
inline constexpr uint16_t kStunAllocate = 0x003;
inline constexpr uint16_t kStunRefresh = 0x004;
inline constexpr uint16_t kStunSend = 0x006;
inline constexpr uint16_t kStunData = 0x007;
inline constexpr uint16_t kStunCreatePermission = 0x008;
inline constexpr uint16_t kStunChannelBind = 0x009;

// Attribute types.
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrUsername = 0x0006;
inline constexpr uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr uint16_t kAttrErrorCode = 0x0009;
inline constexpr uint16_t kAttrChannelNumber = 0x000C;
inline constexpr uint16_t kAttrLifetime = 0x000D;
inline constexpr uint16_t kAttrXorPeerAddress = 0x0012;
inline constexpr uint16_t kAttrData = 0x0013;
inline constexpr uint16_t kAttrRealm = 0x0014;
inline constexpr uint16_t kAttrNonce = 0x0015;
inline constexpr uint16_t kAttrXorRelayedAddress = 0x0016;
inline constexpr uint16_t kAttrRequestedTransport = 0x0019;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrPriority = 0x0024;
inline constexpr uint16_t kAttrUseCandidate = 0x0025;
inline constexpr uint16_t kAttrSoftware = 0x8022;
inline constexpr uint16_t kAttrFingerprint = 0x8028;
inline constexpr uint16_t kAttrIceControlled = 0x8029;
inline constexpr uint16_t kAttrIceControlling = 0x802A;

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr uint32_t kStunFingerprintXor = 0x5354554E;
// Largest datagram the reader accepts.
inline constexpr size_t kStunMaxMessage = 2048;

struct StunTransactionId {
  uint8_t bytes[12] = {};

  // All zero when the random source fails.
  static StunTransactionId random();
  bool operator==(const StunTransactionId& other) const;
  bool is_zero() const;
};

enum class StunClass : uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

// Appends attributes in place; the header length always matches the bytes written.
// Nothing may follow FINGERPRINT, and only FINGERPRINT may follow MESSAGE-INTEGRITY.
struct StunMessage {
  std::vector<uint8_t> bytes;
  StunTransactionId id;

  StunMessage(StunClass cls, uint16_t method, const StunTransactionId& id);

  void add_bytes(uint16_t type, const void* data, size_t length);
  void add_string(uint16_t type, const std::string& text);
  void add_u32(uint16_t type, uint32_t value);
  void add_u64(uint16_t type, uint64_t value);
  void add_empty(uint16_t type);
  // Adds nothing unless the family is 4 or 6; the three XOR types are XOR-coded.
  void add_address(uint16_t type, const nq::net::AddressBytes& address);
  void add_error_code(uint16_t code, const std::string& reason);
  void add_message_integrity(const uint8_t* key, size_t key_length);
  void add_fingerprint();
  void set_length(uint64_t length);
};

// One received message, checked and indexed. Lookups skip anything placed after
// MESSAGE-INTEGRITY: the integrity does not cover it.
struct StunReader {
  struct Attribute {
    uint16_t type = 0;
    uint64_t offset = 0;  // of the 4-byte attribute header within bytes
    uint64_t length = 0;  // as written, padding not counted
    bool after_integrity = false;
  };

  std::vector<uint8_t> bytes;
  std::vector<Attribute> attributes;
  StunTransactionId id;
  StunClass cls = StunClass::Request;
  uint16_t method = 0;
  bool valid = false;

  // Empties the reader first; on failure it stays empty and not valid.
  static bool parse(const uint8_t* data, size_t length, StunReader& reader);

  bool has(uint16_t type) const;
  bool find(uint16_t type, const uint8_t*& value, size_t& length) const;
  const Attribute* lookup(uint16_t type, bool include_after_integrity) const;
  bool string_value(uint16_t type, std::string& out) const;
  bool u32_value(uint16_t type, uint32_t& out) const;
  bool u64_value(uint16_t type, uint64_t& out) const;
  bool address(uint16_t type, nq::net::AddressBytes& out) const;
  bool error_code(uint16_t& code, std::string& reason) const;
  bool check_integrity(const uint8_t* key, size_t key_length) const;
  bool check_fingerprint() const;
};

bool looks_like_stun(const uint8_t* data, size_t length);

// The reflected IEEE 802.3 CRC-32 that FINGERPRINT is built on.
uint32_t crc32(const uint8_t* data, size_t length);

}  // namespace nq::ice
