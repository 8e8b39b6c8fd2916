// The state of the current call as the page shows it, and its compact JSON ("phase" first,
// then the phase's fields in order). Plain values; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "quindrel/calls/negotiation/outcome.h"

namespace quindrel::calls::service {

using negotiation::CallFailure;
using negotiation::Progress;

// The texts of an ended view and of the call lines.
namespace why {
inline constexpr std::string_view kCall = "Call";
inline constexpr std::string_view kDropped = "Call dropped";
inline constexpr std::string_view kCanceled = "Call canceled";
inline constexpr std::string_view kDeclined = "Call declined";
inline constexpr std::string_view kBusy = "They were busy";
inline constexpr std::string_view kNoAnswer = "No answer";
inline constexpr std::string_view kCouldNotConnect = "Couldn't connect";
inline constexpr std::string_view kUnreachable = "Couldn't reach them";
inline constexpr std::string_view kNoConnection = "No connection";
inline constexpr std::string_view kFailed = "Call failed";
inline constexpr std::string_view kMissed = "Missed call";
// Lines only.
inline constexpr std::string_view kDeclinedCall = "Declined call";
inline constexpr std::string_view kMissedSilenced = "Missed call (silenced)";
inline constexpr std::string_view kMissedWhileBusy = "Missed call while busy";
}  // namespace why

// The ended view's text for a failed set-up; `placing` is the dialler's side (after glare,
// both sides).
std::string_view why_of(const CallFailure& failure, bool placing);

// Shown when the audio restarted after the sent packets stalled.
inline constexpr std::string_view kNothingLeaving = "nothing leaving";
// Redials of a dropped call.
inline constexpr uint32_t kRedials = 3;

struct CallView {
  struct Idle {};
  struct Calling {
    std::string key;
    Progress progress = Progress::Calling;
  };
  struct Waiting {};
  struct Ringing {
    std::string key;
  };
  struct Connecting {
    std::string key;
  };
  struct Active {
    std::string key;
    std::string words;  // empty until the handshake completed
    std::string route;
    int64_t since_ms = 0;  // when the call first became active
    bool post_quantum = false;
    std::string audio_problem;  // empty when the audio is fine
  };
  struct Reconnecting {
    std::string key;
    uint32_t attempt = 0;  // 1..3 on the redialling side, 0 on the waiting side
    uint32_t of = kRedials;
    bool moved = false;  // this side's network moved
  };
  struct Ended {
    std::string key;
    std::string why;
  };
  using Phase =
      std::variant<Idle, Calling, Waiting, Ringing, Connecting, Active, Reconnecting, Ended>;

  Phase phase;

  CallView() = default;
  template <class P>
  requires std::is_constructible_v<Phase, P&&> CallView(P&& p)
      : phase(std::forward<P>(p)) {}  // NOLINT: a phase is a view

  template <class P>
  bool is() const {
    return std::holds_alternative<P>(phase);
  }
  template <class P>
  const P* get() const {
    return std::get_if<P>(&phase);
  }
  // "idle", "calling", ...
  std::string_view name() const;

  nlohmann::ordered_json value() const;
  std::string json() const;
};

}  // namespace quindrel::calls::service
