// What the call service hands to its callback, and the reasons a dial is refused (whose
// JSON is the detail of a call command's refusal). Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "quindrel/calls/service/view.h"
#include "quindrel/chat/line/chat_line.h"

namespace quindrel::calls::service {

// What the service hands to its callback (not serialized).
struct CallEvent {
  struct View {
    CallView view;
  };
  struct Line {
    std::string key;
    chat::line::ChatLine line;  // as stored
    bool missed = false;        // counted as unread: a missed call
  };
  std::variant<View, Line> event;
};

enum class DialRefused : uint8_t { NotAContact, Blocked, InACall, NoSuchPerson };

std::string_view name(DialRefused refused);
// The name as a JSON string: the detail of a call command's refusal.
std::string json(DialRefused refused);

}  // namespace quindrel::calls::service
