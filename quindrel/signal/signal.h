// The one message shape two installations exchange through the rendezvous servers: call
// set-up signals and relayed chat items. Its text is "name=value" lines, each ending in a
// line feed; decode is the gate every incoming signal passes. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quindrel::signal {

enum class SignalType : uint8_t {
  Offer,
  Answer,
  Candidate,
  Ringing,
  Accept,
  Cancel,
  Decline,
  Busy,
  Chat,
};

std::string_view wire(SignalType type);
std::optional<SignalType> from_wire(std::string_view word);

// 16 bytes of "0"-"9" and "a"-"f".
bool looks_like_call_id(std::string_view text);

inline constexpr size_t kMaxTextUnits = 16384;
inline constexpr size_t kMaxBodyUnits = 4096;
inline constexpr size_t kMaxValueUnits = 1024;
inline constexpr size_t kMaxCandidates = 32;

struct SignalMessage {
  std::string from;
  SignalType type = SignalType::Offer;
  std::optional<std::string> key, ufrag, pwd;
  std::vector<std::string> candidates;
  std::optional<std::string> call, resume;
  std::optional<std::string> body;
  std::optional<std::string> sig, mk, mac, ak, dh, dhsig;

  SignalMessage(SignalType t, std::string sender) : from(std::move(sender)), type(t) {}

  std::string encode() const;
  static std::optional<SignalMessage> decode(std::string_view text);

  friend bool operator==(const SignalMessage&, const SignalMessage&) = default;
};

// What a signal's MAC covers: a chat item's body; for every other type, the signal's text
// without its proof fields (sig, mk, mac, ak, dh, dhsig), so the sender's key, the call id
// and every ICE value are covered as the receiver decoded them.
std::string mac_text(const SignalMessage& message);

}  // namespace quindrel::signal
