// The page's chat commands: reading, sending, uploads and editing. Each reaches the facade of
// the started chat engine (whose start may have failed: every command then answers that
// failure), calls the facade or the messenger behind it, and answers JSON or a ChatFailure
// as {"kind"} or {"kind", "detail"}. None emits an event; later changes reach the page as
// "chat-change" from the engine's callbacks.
//
// Thread model: the entries run as runtime tasks, any number at once. Reads run in the task;
// whatever sends or decodes (texts, places, forwards, uploads, edits told to the peer, read
// receipts, the photo preparation) runs on the blocking pool while the task awaits it.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/command.h"
#include "app/commands/dispatcher.h"
#include "app/handle/handle.h"
#include "quindrel/conversations/conversations.h"

namespace quindrel_desktop::chats {

using quindrel::conversations::ChatFailure;
using quindrel::conversations::Conversations;

// How a command gets the started engine's facade: the first call of a run starts the
// engine; a failed start is answered for the rest of the run.
using Reach = std::function<
    asio::awaitable<std::expected<std::shared_ptr<Conversations>, ChatFailure>>(
        quindrel_desktop::handle::Handle&)>;

// One upload as the page sent it: the conversation key unchecked, the percent-decoded file
// name when a usable "x-name" came, and the body's bytes.
struct Upload {
  std::string key;
  std::optional<std::string> name;
  std::vector<uint8_t> bytes;
};
// NoSuchPerson without a usable "x-key" (checked first), Empty for a JSON body.
std::expected<Upload, ChatFailure> upload(const quindrel_desktop::commands::RawRequest& raw);

// The rows of every chat command of the four groups (all asynchronous).
quindrel_desktop::commands::Rows chat_rows(Reach reach);
void register_chat_commands(quindrel_desktop::commands::Dispatcher& d, Reach reach);
// The program's: over the registered Chats (`engine`), started on first use.
void register_chat_commands(quindrel_desktop::commands::Dispatcher& d);

}  // namespace quindrel_desktop::chats
