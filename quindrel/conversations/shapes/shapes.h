// What the page receives of the chat: the shapes filled by the conversations facade and
// their JSON. Every object is written compactly with its members in declaration order, and
// no member is ever left out: an absent value is written as null.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quindrel/chat/disappearing/timer.h"
#include "quindrel/chat/line/chat_line.h"
#include "quindrel/chat/resume/shown.h"
#include "quindrel/chat/store/call_record.h"
#include "quindrel/chat/store/error.h"

namespace quindrel::conversations {

// How the page shows a peer: Blocked whatever else holds, else Contact when the session
// knows a name, else Request.
enum class StandingView { Contact, Request, Blocked };

// One entry of the conversation list.
struct Head {
  std::string key;
  std::optional<std::string> name;
  std::string display;
  chat::line::ChatLine last;
  uint64_t unread = 0;
  StandingView standing = StandingView::Request;
  friend bool operator==(const Head&, const Head&) = default;
};

// One changed conversation: the "chat-change" payload and the result of a changing command.
struct Change {
  std::string key;
  std::vector<chat::line::ChatLine> changed;  // one per id
  std::vector<std::string> removed;
  uint64_t unread = 0;
  bool news = false;                               // a new line of the peer arrived
  std::optional<chat::disappearing::Timer> timer;  // only when it changed with this change
  bool on_screen = false;
  friend bool operator==(const Change&, const Change&) = default;
};

// One entry of the call log.
struct CallEntry {
  std::string id;
  std::string key;
  std::optional<std::string> name;
  std::string display;
  chat::store::Direction direction = chat::store::Direction::MISSED;
  int64_t at_ms = 0;
  int64_t duration_sec = 0;
  StandingView standing = StandingView::Request;
  friend bool operator==(const CallEntry&, const CallEntry&) = default;
};

// The failure of every chat command. Only Unavailable and Store carry a detail.
struct ChatFailure {
  enum class Kind { Unavailable, NoSuchPerson, NotAContact, Empty, Store, TooLarge, Unreadable };
  Kind kind;
  std::string detail;

  static ChatFailure from(const chat::store::Error& e) { return {Kind::Store, e.detail}; }
  // The name alone, or for Unavailable and Store the name and the detail as a quoted
  // literal (util/quoted.h) in parentheses: Store("disk I/O error").
  std::string debug() const;
  // The command interface's error value: {"kind"} or {"kind", "detail"}.
  nlohmann::ordered_json value() const;
  friend bool operator==(const ChatFailure&, const ChatFailure&) = default;
};

template <class T>
using Result = std::expected<T, ChatFailure>;

std::string_view word(StandingView standing);
std::string_view word(chat::resume::Shown shown);
std::string_view word(ChatFailure::Kind kind);

// Each appends the JSON text of its value to `out`.
void write(std::string& out, const chat::line::ChatLine& line);
void write(std::string& out, chat::line::Kind kind);
void write(std::string& out, chat::line::Status status);
void write(std::string& out, const chat::disappearing::Timer& timer);
void write(std::string& out, chat::resume::Shown shown);
void write(std::string& out, StandingView standing);
void write(std::string& out, const Head& head);
void write(std::string& out, const Change& change);
void write(std::string& out, const CallEntry& entry);
void write(std::string& out, const ChatFailure& failure);

// The JSON text of one value.
template <class T>
std::string json(const T& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace quindrel::conversations
