// "chat_retry": one resend pass for the conversation the page names, started by its retry
// and resume buttons.
#pragma once

#include "app/command/command.h"
#include "app/dispatch/dispatcher.h"

namespace quindrel_desktop::chats {

// Null once the pass ended, whatever it met; the engine's failure when it cannot start, and
// NoSuchPerson for a key that is not a fingerprint.
asio::awaitable<quindrel::app::command::Outcome> chat_retry(
    std::shared_ptr<const quindrel::app::command::Request> r, quindrel::app::handle::Handle& app);
// Registers "chat_retry".
void register_retry(quindrel::app::dispatch::Dispatcher& d);

}  // namespace quindrel_desktop::chats
