// Call packet protection: a 4-byte header (version 2, packet type, 24-bit counter),
// the payload under AES-256-CTR and the first 8 bytes of an HMAC-SHA256 tag; a 64-packet
// replay window; rekeying of either direction (late packets still open under the
// previous receive key) and child sessions with keys of their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "native/crypto/aes.h"
#include "native/crypto/sha256.h"
#include "native/net/packet_type.h"

namespace nq::crypto {

// The direction byte of a packet is its sender's role.
enum class Role : uint8_t { Caller = 0, Callee = 1 };

inline constexpr uint8_t kPacketVersion = 2;
inline constexpr size_t kPacketHeaderBytes = 4;
inline constexpr size_t kPacketTagBytes = 8;
inline constexpr size_t kPacketOverhead = kPacketHeaderBytes + kPacketTagBytes;
inline constexpr uint32_t kMaxPacketCounter = 0xFFFFFF;
inline constexpr uint32_t kReplayWindow = 64;
inline constexpr size_t kMaxChildLabel = 200;

struct SessionKeys {
  uint8_t send_key[32];
  uint8_t send_mac_key[32];
  uint8_t send_salt[4];
  uint8_t recv_key[32];
  uint8_t recv_mac_key[32];
  uint8_t recv_salt[4];
  uint8_t send_direction;
  uint8_t recv_direction;

  void wipe();
};

// HKDF over the shared secret with salt first || second: both directions' keys for
// `role`, and the 32-byte finished key. The caller's hello random goes first.
void derive_session_keys(const uint8_t* secret, size_t secret_length, const uint8_t* first,
                         const uint8_t* second, Role role, SessionKeys& keys, uint8_t* finished);

class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool init(const SessionKeys& keys);

  // Packet length (n + 12), or 0 when inactive, out of counters or cap is too small.
  size_t seal(net::PacketType type, const uint8_t* payload, size_t n, uint8_t* out, size_t cap);
  // Authenticates (current, then previous receive key), checks the replay window and
  // decrypts. Forged packets never move the window.
  bool open(const uint8_t* packet, size_t len, net::PacketType* type, uint8_t* out, size_t cap,
            size_t* n);

  // The replay window rule on its own (same state changes, no statistics).
  bool check_replay(uint32_t counter);
  void counter_block(uint32_t counter, bool send, uint8_t out[16]) const;

  bool rekey_send(const uint8_t* secret, const uint8_t* context);
  bool rekey_receive(const uint8_t* secret, const uint8_t* context);
  void forget_previous();

  // label: 1 to 200 bytes. The child gets keys of its own and this session's direction
  // bytes; this session is not changed.
  bool derive_child(const uint8_t* label, size_t label_length, Session& child) const;

  bool active() const { return active_; }
  uint32_t send_counter() const { return send_counter_; }
  bool has_previous() const { return has_previous_; }
  // A packet under the receive key set by the last rekey_receive has been opened.
  bool switch_known() const { return switch_known_; }
  uint32_t sealed() const { return sealed_; }
  uint32_t opened() const { return opened_; }
  uint32_t rejected() const { return rejected_; }
  uint32_t replayed() const { return replayed_; }

  // Lets tests reach the end of the counter space without sealing 16 million packets.
  void set_send_counter_for_test(uint32_t counter) { send_counter_ = counter; }

 private:
  // HMAC-SHA256 under one MAC key, with the inner and outer key blocks already hashed.
  struct Mac {
    Sha256 inner;
    Sha256 outer;
    void init(const uint8_t* key);
    void tag(const uint8_t* data, size_t length, uint8_t out[32]) const;
    void wipe();
  };

  bool window_accepts(uint32_t c);

  AesCtr send_cipher_;
  AesCtr recv_cipher_;
  SessionKeys keys_{};
  uint32_t send_counter_ = 0;
  AesCtr prev_recv_cipher_;
  uint8_t prev_recv_mac_key_[32] = {};
  uint8_t prev_recv_salt_[4] = {};
  bool has_previous_ = false;
  bool awaiting_switch_ = false;
  bool switch_known_ = false;
  uint32_t switch_point_ = 0;
  uint32_t highest_ = 0;
  uint64_t window_ = 0;
  bool window_started_ = false;
  uint32_t sealed_ = 0, opened_ = 0, rejected_ = 0, replayed_ = 0;
  bool active_ = false;
  Mac send_mac_;
  Mac recv_mac_;
  Mac prev_recv_mac_;
};

}  // namespace nq::crypto
