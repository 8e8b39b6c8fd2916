// What a backup carries of the chats: every line with its conversation, the call log, the
// contacts, the unread counts and the disappearing-message timers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quindrel/chat/disappearing/timer.h"
#include "quindrel/chat/line/chat_line.h"
#include "quindrel/chat/store/call_record.h"

namespace quindrel::backup {

struct Message {
  std::string thread;  // conversation key
  chat::line::ChatLine line;
  // The picture's name inside the backup archive, for an image line.
  std::optional<std::string> img;
  friend bool operator==(const Message&, const Message&) = default;
};

struct ContactEntry {
  std::string fp;  // the contact's key in hex
  std::string name;
  bool verified = false;
  friend bool operator==(const ContactEntry&, const ContactEntry&) = default;
};

struct Data {
  std::vector<Message> messages;
  std::vector<chat::store::CallRecord> calls;
  std::vector<ContactEntry> contacts;
  std::map<std::string, uint64_t> unread;
  std::map<std::string, chat::disappearing::Timer> timers;
  friend bool operator==(const Data&, const Data&) = default;
};

}  // namespace quindrel::backup
