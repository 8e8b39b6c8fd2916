// What a call negotiation reports and how it ends: its progress, its failures with the texts
// the log and the call view show, its time limits and the cancel shared with the call service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quindrel::calls::negotiation {

enum class Progress : uint8_t { Calling = 0, Ringing = 1, Accepted = 2 };

// "calling", "ringing", "accepted".
std::string_view word(Progress progress);

struct Timings {
  std::chrono::milliseconds gather{4'000};         // longest gathering
  std::chrono::milliseconds answer{30'000};        // for the peer's first reaction, from the start
  std::chrono::milliseconds ringing{90'000};       // longest ringing, from the start
  std::chrono::milliseconds after_accept{45'000};  // granted by an answer or an accept
  std::chrono::milliseconds poll{200};             // one slice of checks; the loop's period
};

// The texts carried by Other and BadOffer.
namespace texts {
inline constexpr std::string_view kServerUnreachable = "the call server could not be reached";
inline constexpr std::string_view kPeerUnreachable =
    "their device could not be reached; it may be offline";
inline constexpr std::string_view kCallerGone = "the caller could no longer be reached";
inline constexpr std::string_view kNotAnOffer = "that was not an offer";
inline constexpr std::string_view kNoKey = "the offer carried no key";
inline constexpr std::string_view kNamedNobody = "the offer named nobody";
inline constexpr std::string_view kCannotSign = "the call's signals could not be signed";
inline constexpr std::string_view kKeyMismatch =
    "the offer's key does not match the identity it claims";
}  // namespace texts

struct CallFailure {
  enum class Kind : uint8_t {
    Canceled = 0,
    Declined,
    Busy,
    NoAnswer,
    NoConnection,
    Other,  // carries its text
    NotRegistered,
    Offline,
    WrongKey,
    NoRelay,
    NoRoute,
    BadOffer,  // carries its text
  };
  Kind kind;
  std::string text;  // Other and BadOffer only

  // The sentence for the log and the call view.
  std::string display() const;

  friend bool operator==(const CallFailure&, const CallFailure&) = default;
};

// Shared by the call service and the negotiation. Thread model: any thread.
class Cancel {
 public:
  void cancel() { requested_.store(true); }
  // No cancel signal goes to the peer. Quiet is set first, so whoever sees the request
  // also sees that it is quiet.
  void cancel_quietly() {
    quiet_.store(true);
    requested_.store(true);
  }
  bool requested() const { return requested_.load(); }
  bool quiet() const { return quiet_.load(); }

 private:
  std::atomic<bool> requested_{false};
  std::atomic<bool> quiet_{false};
};

}  // namespace quindrel::calls::negotiation
