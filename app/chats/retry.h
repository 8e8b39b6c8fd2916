// "chat_retry": one resend pass for the conversation the page names, started by its retry
// and resume buttons.
#pragma once

#include "app/commands/command.h"
#include "app/commands/dispatcher.h"

namespace quindrel_desktop::chats {

NQ_ARGS(Retry, (std::string, key));

// Null once the pass ended, whatever it met; the engine's failure when it cannot start, and
// NoSuchPerson for a key that is not a fingerprint.
asio::awaitable<quindrel_desktop::commands::Outcome> chat_retry(
    const Retry& a, std::shared_ptr<const quindrel_desktop::commands::Request> r,
    quindrel_desktop::handle::Handle& app);
// Registers "chat_retry".
void register_retry(quindrel_desktop::commands::Dispatcher& d);

}  // namespace quindrel_desktop::chats
