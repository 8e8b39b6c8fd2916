/*
 * Seals and opens call packets by encrypting first and then authenticating header and ciphertext.
 * Key material enters through derive_session_keys and init, which must succeed before packets
 * flow; seal consumes one counter per packet, and open checks the tag, then the replay window,
 * then decrypts. Rekeying replaces one direction's keys in place while counters and window run on,
 * so old and new receive keys share a single numbering. The previous receive key stays until the
 * window has moved past the point of the switch.
 */
#include "native/crypto/session.h"

#include <cstring>
#include <type_traits>

#include "native/crypto/backend.h"
#include "native/crypto/hkdf.h"
#include "native/crypto/labels.h"
#include "native/crypto/secure.h"
#include "native/crypto/sha256.h"
#include "util/byte_writer.h"

namespace nq::crypto {

namespace {

using labels::session::kChildSalt;
using labels::session::kConfirmLabel;
using labels::session::kKeyLabel;
using labels::session::kRekeySalt;

// Trivial copyability also permits wiping a hash state as plain bytes, which tag and wipe do.
static_assert(std::is_trivially_copyable_v<Sha256>,
              "packet MACs start from copies of precomputed hash states");

// One direction's material, in the order it is derived and rekeyed.
struct Direction {
  // Borrowed pointers to 32, 32 and 4 bytes. The rekeys aim them at keys_ itself, derive_child at
  // a local copy.
  uint8_t* key;
  uint8_t* mac_key;
  uint8_t* salt;
  uint8_t direction;
};

// Big-endian, the reverse of the store_be call in seal: bytes 01 02 03 give 66051.
uint32_t get24(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

// Layout is salt (4), direction (1), packet counter (3), zeros (8). The zero tail is where CTR
// counts the blocks within a packet, so neighbouring packets do not share keystream under one key
// and salt.
void build_block(const uint8_t* salt, uint8_t direction, uint32_t counter, uint8_t out[16]) {
  std::memcpy(out, salt, 4);
  out[4] = direction;
  util::store_be(out + 5, counter, 3);
  std::memset(out + 8, 0, 8);
}

// HKDF(salt, ikm = key || mac key || salt [|| secret], info = prefix || direction, 68)
// into one direction's new key, MAC key and salt.
void derive_direction(const uint8_t* hkdf_salt, size_t hkdf_salt_length, const Direction& from,
                      const uint8_t* secret, const uint8_t* info_prefix, size_t prefix_length,
                      uint8_t* key, uint8_t* mac_key, uint8_t* salt) {
  // Inputs are gathered here and the result goes to okm first, because a rekey passes the same
  // arrays as source and destination.
  uint8_t ikm[100];
  size_t ikm_length = 68;
  std::memcpy(ikm, from.key, 32);
  std::memcpy(ikm + 32, from.mac_key, 32);
  std::memcpy(ikm + 64, from.salt, 4);
  if (secret != nullptr) {
    std::memcpy(ikm + 68, secret, 32);
    ikm_length = 100;
  }
  // One extra byte holds the direction, so prefix_length must not exceed kMaxChildLabel; rekeys
  // use 32.
  uint8_t info[kMaxChildLabel + 1];
  std::memcpy(info, info_prefix, prefix_length);
  info[prefix_length] = from.direction;
  uint8_t okm[68];
  hkdf_sha256(hkdf_salt, hkdf_salt_length, ikm, ikm_length, info, prefix_length + 1, okm,
              sizeof okm);
  std::memcpy(key, okm, 32);
  std::memcpy(mac_key, okm + 32, 32);
  std::memcpy(salt, okm + 64, 4);
  secure_zero(ikm, sizeof ikm);
  secure_zero(okm, sizeof okm);
}

}  // namespace

// HMAC-SHA256 with the padded key blocks hashed once: each packet then costs only the
// blocks of its own bytes plus one for the outer hash.
void Session::Mac::init(const uint8_t* key) {
  uint8_t pad[Sha256::kBlockSize];
  std::memset(pad, 0x36, sizeof pad);
  // The key is 32 bytes, shorter than a hash block, so the rest of the pad stays 0x36 as HMAC's
  // zero padding requires.
  for (size_t i = 0; i < 32; ++i) pad[i] ^= key[i];
  inner.reset();
  inner.update(pad, sizeof pad);
  // XOR with both constants cancels 0x36 and applies 0x5c, turning the inner pad into the outer
  // one without reading the key again.
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] ^= 0x36 ^ 0x5c;
  outer.reset();
  outer.update(pad, sizeof pad);
  secure_zero(pad, sizeof pad);
}

void Session::Mac::tag(const uint8_t* data, size_t length, uint8_t out[32]) const {
  // Copies of the precomputed states start no hash of their own, so the inner and outer
  // hash of this HMAC are counted here, as every HMAC-SHA256 counts them.
  if (inner.vetted()) count_vetted(Primitive::kHashes, 2);
  // Working on a copy leaves inner and outer untouched for the next packet.
  Sha256 h = inner;
  h.update(data, length);
  uint8_t digest[32];
  h.finish(digest);
  h = outer;
  h.update(digest, sizeof digest);
  h.finish(out);
  secure_zero(digest, sizeof digest);
  secure_zero(&h, sizeof h);
}

void Session::Mac::wipe() {
  secure_zero(&inner, sizeof inner);
  secure_zero(&outer, sizeof outer);
}

void SessionKeys::wipe() { secure_zero(this, sizeof *this); }

// Both ends must pass first and second, 32 bytes each, in the same order; finished needs room for
// 32 bytes.
void derive_session_keys(const uint8_t* secret, size_t secret_length, const uint8_t* first,
                         const uint8_t* second, Role role, SessionKeys& keys, uint8_t* finished) {
  uint8_t salt[64];
  std::memcpy(salt, first, 32);
  std::memcpy(salt + 32, second, 32);
  uint8_t okm[136];
  hkdf_sha256(salt, sizeof salt, secret, secret_length, kKeyLabel.data(), kKeyLabel.size(), okm,
              sizeof okm);
  // The 136 bytes split into key and MAC key for A (0-63), the same for B (64-127), then salt A
  // (128-131) and salt B (132-135). The caller sends with A and the callee receives with A, so the
  // two ends mirror each other.
  const uint8_t* half_a = okm;
  const uint8_t* half_b = okm + 64;
  const uint8_t* salt_a = okm + 128;
  const uint8_t* salt_b = okm + 132;
  bool caller = role == Role::Caller;
  const uint8_t* send = caller ? half_a : half_b;
  const uint8_t* recv = caller ? half_b : half_a;
  std::memcpy(keys.send_key, send, 32);
  std::memcpy(keys.send_mac_key, send + 32, 32);
  std::memcpy(keys.send_salt, caller ? salt_a : salt_b, 4);
  std::memcpy(keys.recv_key, recv, 32);
  std::memcpy(keys.recv_mac_key, recv + 32, 32);
  std::memcpy(keys.recv_salt, caller ? salt_b : salt_a, 4);
  keys.send_direction = caller ? 0 : 1;
  keys.recv_direction = caller ? 1 : 0;
  // A separate label keeps the finished key distinct from the traffic keys, though secret and salt
  // are the same.
  hkdf_sha256(salt, sizeof salt, secret, secret_length, kConfirmLabel.data(), kConfirmLabel.size(),
              finished, 32);
  secure_zero(okm, sizeof okm);
  secure_zero(salt, sizeof salt);
}

Session::~Session() {
  keys_.wipe();
  secure_zero(prev_recv_mac_key_, sizeof prev_recv_mac_key_);
  secure_zero(prev_recv_salt_, sizeof prev_recv_salt_);
  send_mac_.wipe();
  recv_mac_.wipe();
  prev_recv_mac_.wipe();
}

bool Session::init(const SessionKeys& keys) {
  if (&keys != &keys_) keys_ = keys;
  if (!send_cipher_.init(keys_.send_key, 256)) return false;
  if (!recv_cipher_.init(keys_.recv_key, 256)) return false;
  send_mac_.init(keys_.send_mac_key);
  recv_mac_.init(keys_.recv_mac_key);
  // Counting restarts at zero, so the keys given must not have sealed packets before; otherwise
  // counter blocks would repeat.
  send_counter_ = 0;
  // Runs after keys_ is replaced, since forget_previous overwrites the old cipher with the current
  // receive key.
  if (has_previous_) forget_previous();
  awaiting_switch_ = false;
  switch_known_ = false;
  switch_point_ = 0;
  highest_ = 0;
  window_ = 0;
  window_started_ = false;
  sealed_ = opened_ = rejected_ = replayed_ = 0;
  active_ = true;
  return true;
}

void Session::counter_block(uint32_t counter, bool send, uint8_t out[16]) const {
  if (send) {
    build_block(keys_.send_salt, keys_.send_direction, counter, out);
  } else {
    build_block(keys_.recv_salt, keys_.recv_direction, counter, out);
  }
}

size_t Session::seal(net::PacketType type, const uint8_t* payload, size_t n, uint8_t* out,
                     size_t cap) {
  // The last usable counter is 0xFFFFFF; after it send_counter_ is 0x1000000 and sealing stops
  // instead of wrapping to used values.
  if (!active_ || send_counter_ > kMaxPacketCounter || out == nullptr) return 0;
  // Testing n > cap first keeps cap - n from underflowing. A 100-byte payload needs a cap of at
  // least 112.
  if (n > cap || cap - n < kPacketOverhead) return 0;
  if (payload == nullptr && n > 0) return 0;
  uint32_t c = send_counter_++;
  // Version in the high four bits, type in the low four: type 3 gives 0x23.
  out[0] = static_cast<uint8_t>((kPacketVersion << 4) | (static_cast<uint8_t>(type) & 0x0F));
  util::store_be(out + 1, c, 3);
  uint8_t block[16];
  counter_block(c, true, block);
  if (n > 0) send_cipher_.process(block, payload, out + kPacketHeaderBytes, n);
  uint8_t tag[32];
  // The tag covers the header too, so type and counter cannot be altered; it must therefore follow
  // both header and ciphertext.
  send_mac_.tag(out, kPacketHeaderBytes + n, tag);
  std::memcpy(out + kPacketHeaderBytes + n, tag, kPacketTagBytes);
  secure_zero(tag, sizeof tag);  // the full MAC, not only the 8 bytes sent
  secure_zero(block, sizeof block);
  ++sealed_;
  return n + kPacketOverhead;
}

// Bit d of window_ records whether counter highest_ - d was accepted. This call marks the counter
// as seen, so open makes it only after the tag has matched.
bool Session::window_accepts(uint32_t c) {
  if (!window_started_) {
    window_started_ = true;
    highest_ = c;
    window_ = 1;
    return true;
  }
  if (c > highest_) {
    uint32_t d = c - highest_;
    // Going from 100 to 105 shifts by 5 and sets bit 0. A jump of 64 or more starts afresh, as
    // shifting a 64-bit value that far is undefined.
    window_ = d >= kReplayWindow ? 1 : (window_ << d) | 1;
    highest_ = c;
    return true;
  }
  uint32_t d = highest_ - c;
  // With highest_ at 105, counter 102 tests bit 3, while 41 lies 64 back and is refused as too
  // old.
  if (d >= kReplayWindow || (window_ >> d) & 1) return false;
  window_ |= uint64_t{1} << d;
  return true;
}

bool Session::check_replay(uint32_t counter) { return window_accepts(counter); }

bool Session::open(const uint8_t* packet, size_t len, net::PacketType* type, uint8_t* out,
                   size_t cap, size_t* n) {
  if (!active_) return false;
  // The length test precedes the read of packet[0] and the subtraction, which would otherwise
  // underflow. An empty payload is valid and may come with a null out.
  if (packet == nullptr || type == nullptr || n == nullptr || len < kPacketOverhead ||
      (packet[0] >> 4) != kPacketVersion || cap < len - kPacketOverhead ||
      (out == nullptr && len > kPacketOverhead)) {
    ++rejected_;
    return false;
  }
  uint32_t c = get24(packet + 1);
  size_t body = len - kPacketOverhead;
  const uint8_t* tag = packet + len - kPacketTagBytes;

  uint8_t mac[32];
  recv_mac_.tag(packet, len - kPacketTagBytes, mac);
  bool current = secure_equals(mac, tag, kPacketTagBytes);
  bool authentic = current;
  // The previous key is tried only below the switch point, or while that point is unknown. If the
  // new key was first seen at 500, a late 498 may still use the old one but 503 may not.
  if (!current && has_previous_ && !(switch_known_ && c >= switch_point_)) {
    prev_recv_mac_.tag(packet, len - kPacketTagBytes, mac);
    authentic = secure_equals(mac, tag, kPacketTagBytes);
  }
  secure_zero(mac, sizeof mac);
  if (!authentic) {
    ++rejected_;
    return false;
  }
  if (!window_accepts(c)) {
    ++replayed_;
    return false;
  }

  uint8_t block[16];
  if (current) {
    counter_block(c, false, block);
    if (body > 0) recv_cipher_.process(block, packet + kPacketHeaderBytes, out, body);
    // Packets can arrive out of order, so the switch point moves down to the lowest counter opened
    // under the new key: 500 first, then 499 if that turns up later.
    if (awaiting_switch_ && (!switch_known_ || c < switch_point_)) {
      switch_point_ = c;
      switch_known_ = true;
    }
  } else {
    build_block(prev_recv_salt_, keys_.recv_direction, c, block);
    if (body > 0) prev_recv_cipher_.process(block, packet + kPacketHeaderBytes, out, body);
  }
  secure_zero(block, sizeof block);
  // Once highest_ is 64 past the switch point, every counter below that point is outside the
  // window, so the old key could open nothing more. A switch at 500 drops it at 564.
  if (has_previous_ && switch_known_ && highest_ - switch_point_ >= kReplayWindow) {
    forget_previous();
  }
  *type = static_cast<net::PacketType>(packet[0] & 0x0F);
  *n = body;
  ++opened_;
  return true;
}

// Secret and context are 32 bytes each and must match the peer's. The new keys also depend on the
// old ones, so both ends must apply rekeys in the same order. send_counter_ runs on, which the
// receiver's window and switch point rely on.
bool Session::rekey_send(const uint8_t* secret, const uint8_t* context) {
  if (!active_ || secret == nullptr || context == nullptr) return false;
  Direction d{keys_.send_key, keys_.send_mac_key, keys_.send_salt, keys_.send_direction};
  derive_direction(kRekeySalt.data(), kRekeySalt.size(), d, secret, context, 32, keys_.send_key,
                   keys_.send_mac_key, keys_.send_salt);
  if (!send_cipher_.init(keys_.send_key, 256)) return false;
  send_mac_.init(keys_.send_mac_key);
  return true;
}

bool Session::rekey_receive(const uint8_t* secret, const uint8_t* context) {
  if (!active_ || secret == nullptr || context == nullptr) return false;
  // The old material is saved before derive_direction overwrites it. Just one earlier generation
  // is kept, so a second rekey replaces whatever was saved by the first.
  if (!prev_recv_cipher_.init(keys_.recv_key, 256)) return false;
  std::memcpy(prev_recv_mac_key_, keys_.recv_mac_key, 32);
  std::memcpy(prev_recv_salt_, keys_.recv_salt, 4);
  prev_recv_mac_ = recv_mac_;
  has_previous_ = true;
  awaiting_switch_ = true;
  switch_known_ = false;
  switch_point_ = 0;
  Direction d{keys_.recv_key, keys_.recv_mac_key, keys_.recv_salt, keys_.recv_direction};
  derive_direction(kRekeySalt.data(), kRekeySalt.size(), d, secret, context, 32, keys_.recv_key,
                   keys_.recv_mac_key, keys_.recv_salt);
  if (!recv_cipher_.init(keys_.recv_key, 256)) return false;
  recv_mac_.init(keys_.recv_mac_key);
  return true;
}

// From here on, late packets under the old key are rejected.
void Session::forget_previous() {
  secure_zero(prev_recv_mac_key_, sizeof prev_recv_mac_key_);
  secure_zero(prev_recv_salt_, sizeof prev_recv_salt_);
  prev_recv_mac_.wipe();
  // Overwrite the old schedule so no copy of the previous key survives.
  prev_recv_cipher_.init(keys_.recv_key, 256);
  has_previous_ = false;
}

// Derivation starts from the current keys, so both ends must derive a given label between the same
// two rekeys.
bool Session::derive_child(const uint8_t* label, size_t label_length, Session& child) const {
  if (!active_ || label == nullptr || label_length == 0 || label_length > kMaxChildLabel) {
    return false;
  }
  // init on this very session would replace its keys and reset its counters.
  if (&child == this) return false;
  SessionKeys derived{};
  // The record is read before it is written, so work on a copy of this session's keys.
  SessionKeys mine = keys_;
  Direction send{mine.send_key, mine.send_mac_key, mine.send_salt, mine.send_direction};
  Direction recv{mine.recv_key, mine.recv_mac_key, mine.recv_salt, mine.recv_direction};
  derive_direction(kChildSalt.data(), kChildSalt.size(), send, nullptr, label, label_length,
                   derived.send_key, derived.send_mac_key, derived.send_salt);
  derive_direction(kChildSalt.data(), kChildSalt.size(), recv, nullptr, label, label_length,
                   derived.recv_key, derived.recv_mac_key, derived.recv_salt);
  // Keeping the direction bytes lets the peer's child, derived with the same label, receive what
  // this one sends.
  derived.send_direction = mine.send_direction;
  derived.recv_direction = mine.recv_direction;
  mine.wipe();
  // init takes its own copy of the keys, so the local one can be wiped whether or not it succeeds.
  bool ok = child.init(derived);
  derived.wipe();
  return ok;
}

}  // namespace nq::crypto
