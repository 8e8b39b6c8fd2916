// The in-call text channel: numbered UTF-8 texts repeated until the peer acknowledges
// them or given up, acknowledgements, and de-duplication of what arrives. It does no
// input or output itself; the media loop asks it for the next payload at each tick and
// hands it every text and acknowledgement payload that arrives.
//
// Thread model: no lock inside; the call object serialises every call under its text mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "native/crypto/session.h"
#include "util/utf8.h"

namespace nq::call {

inline constexpr size_t kMaxTextBytes = 928;
inline constexpr size_t kTextHeaderBytes = 16;
inline constexpr size_t kTextAckBytes = 8;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool valid_utf8(std::string_view text) { return util::utf8::valid(text); }

struct TextMessage {
  uint64_t id = 0;            // never 0
  uint64_t sender_clock = 0;  // the sender's milliseconds when it was queued
  std::string text;           // UTF-8, 0 to 928 bytes

  // id, clock, text (big-endian); 16 + text length, or 0 when it does not fit.
  size_t encode(uint8_t* out, size_t capacity) const;
  static bool decode(const uint8_t* bytes, size_t length, TextMessage& out);
};

class ChatChannel {
 public:
  struct Outbound {
    uint64_t id = 0;
    uint64_t sender_clock = 0;
    std::string text;
    uint64_t next_send = 0;
    int32_t sends = 0;
  };

  // Unread texts and unsent acknowledgements kept at most; beyond them a text is left
  // unacknowledged (its sender repeats it) and an acknowledgement is dropped (the repeat
  // brings a new one).
  static constexpr size_t kMaxUnread = 1024;
  static constexpr size_t kMaxPendingAcks = 256;
  // Ids kept for spotting repeats: a file's frames go at up to 2,400 texts a second, and a
  // repeat comes 0.4 s or more after the first copy.
  static constexpr size_t kSeenIds = 4096;
  static constexpr int32_t kMaxSends = 6;

  // The new id, or 0 for an empty, oversized or invalid text.
  uint64_t send(std::string_view text, uint64_t now);
  // One payload per call: an acknowledgement first, else the first due text.
  bool next_outbound(uint64_t now, net::PacketType& type, uint8_t* out, size_t capacity,
                     size_t& length);
  bool on_payload(net::PacketType type, const uint8_t* payload, size_t length, uint64_t now);
  bool next_received(TextMessage& out);
  // Given-up ids since the last call.
  std::vector<uint64_t> take_failed();
  bool delivered(uint64_t id) const;

  uint32_t duplicates() const { return duplicates_; }
  size_t pending() const { return outbound_.size(); }

 private:
  std::vector<Outbound> outbound_;
  std::deque<TextMessage> received_;
  std::deque<uint64_t> seen_;  // oldest first; the set holds the same ids
  std::unordered_set<uint64_t> seen_set_;
  std::vector<uint64_t> delivered_;
  std::vector<uint64_t> failed_;
  std::deque<uint64_t> acks_;
  uint32_t duplicates_ = 0;
  uint64_t next_id_ = 0;
};

}  // namespace nq::call
