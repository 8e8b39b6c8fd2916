// The two uploads: the page hands the bytes as the body and names the conversation and the
// file in headers.
#include "app/chats/frame.h"

namespace quindrel_desktop::chats {

using FK = ChatFailure::Kind;

namespace frame {

namespace {

using quindrel::chat::line::ChatLine;

Answer line_or_failure(const Result<ChatLine>& r) {
  if (!r) return std::unexpected(r.error());
  return json_of(*r);
}

}  // namespace

void add_uploads(command::Rows& out, const Reach& reach) {
  // The request is read, and the name required, before the engine is reached: a bad request
  // does not start it.
  out.push_back({.name = "chat_send_file",
                 .body_limit = 32 * commands::kMiB,
                 .entry = command::AsyncEntry(
                     [reach](Req r, Handle& app) -> asio::awaitable<command::Outcome> {
                       auto u = upload(r->raw());
                       if (!u) co_return std::unexpected(u.error().value());
                       if (!u->name) co_return std::unexpected(ChatFailure{FK::Empty, {}}.value());
                       auto c = co_await reach(app);
                       if (!c) co_return std::unexpected(c.error().value());
                       Conversations* f = c->get();
                       Upload* up = &*u;
                       co_return outcome(line_or_failure(co_await app.runtime().blocking([f, up] {
                         return f->send_file(up->key, std::move(*up->name), std::move(up->bytes));
                       })));
                     })});
  out.push_back({.name = "chat_send_photo",
                 .body_limit = 128 * commands::kMiB,
                 .entry = command::AsyncEntry(
                     [reach](Req r, Handle& app) -> asio::awaitable<command::Outcome> {
                       auto u = upload(r->raw());
                       if (!u) co_return std::unexpected(u.error().value());
                       auto c = co_await reach(app);
                       if (!c) co_return std::unexpected(c.error().value());
                       Conversations* f = c->get();
                       const Upload* up = &*u;
                       // The preparation decodes and re-encodes the picture: on the blocking pool.
                       // A job that failed is a picture that could not be prepared.
                       std::optional<Result<ChatLine>> sent;
                       try {
                         sent = co_await app.runtime().blocking(
                             [f, up] { return f->send_photo(up->key, up->bytes); });
                       } catch (const std::exception&) {
                         sent = std::unexpected(ChatFailure{FK::Unreadable, {}});
                       }
                       co_return outcome(line_or_failure(*sent));
                     })});
}

}  // namespace frame
}  // namespace quindrel_desktop::chats
