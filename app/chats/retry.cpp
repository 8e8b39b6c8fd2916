/*
 * Answers the page's retry by reaching the engine, turning the key into a fingerprint and awaiting
 * one resend pass for that peer alone.
 */
#include "app/chats/retry.h"

#include "app/chats/chats.h"
#include "app/chats/resend.h"

namespace quindrel_desktop::chats {

namespace command = quindrel_desktop::commands;

asio::awaitable<command::Outcome> chat_retry(const Retry& a,
                                             std::shared_ptr<const command::Request>,
                                             quindrel_desktop::handle::Handle& app) {
  auto conversations = co_await engine(app);
  if (!conversations) co_return std::unexpected(conversations.error().value());
  const auto peer = nq::identity::Fingerprint::from_hex(a.key);
  // Checked after the engine is reached, so when both fail the page sees the engine's failure.
  if (!peer) co_return std::unexpected(ChatFailure{ChatFailure::Kind::NoSuchPerson, {}}.value());
  // The pass absorbs its own failures, hence the null whatever became of the lines.
  co_await resend(app, *conversations, *peer, ResendCause::UserRetry);
  co_return command::Json(nullptr);
}

void register_retry(quindrel_desktop::commands::Dispatcher& d) {
  d.add({.name = "chat_retry", .entry = command::async(&chat_retry)});
}

}  // namespace quindrel_desktop::chats
