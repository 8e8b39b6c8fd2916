// The commands that change what a conversation holds: a line deleted, a conversation
// deleted, the disappearing timer changed.
#include "app/chats/frame.h"

namespace quindrel_desktop::chats {
namespace frame {

void add_editing(command::Rows& out, const Reach& reach) {
  using R = const command::Request&;
  out.push_back(
      {.name = "chat_delete",
       .args = {{"key", commands::Kind::Text},
                {"id", commands::Kind::Text},
                {"everyone", commands::Kind::Boolean}},
       .entry = with_engine(reach, [](Facade c, R r, Handle& app) -> asio::awaitable<Answer> {
         Conversations* f = c.get();
         const command::Request* q = &r;
         // For both sides the peer is told: on the blocking pool.
         auto gone = co_await app.runtime().blocking([f, q] {
           return f->delete_line(q->args.text("key"), q->args.text("id"),
                                 q->args.boolean("everyone"));
         });
         if (!gone) co_return std::unexpected(gone.error());
         co_return Json(*gone);
       })});
  out.push_back({.name = "chat_delete_conversation",
                 .args = {{"key", commands::Kind::Text}},
                 .entry = with_engine(reach, [](Facade c, R r, Handle&) -> asio::awaitable<Answer> {
                   if (auto d = c->delete_conversation(r.args.text("key")); !d)
                     co_return std::unexpected(d.error());
                   co_return Json(nullptr);
                 })});
  out.push_back(
      {.name = "chat_set_timer",
       .args = {{"key", commands::Kind::Text}, {"seconds", commands::Kind::I64}},
       .entry = with_engine(reach, [](Facade c, R r, Handle& app) -> asio::awaitable<Answer> {
         Conversations* f = c.get();
         const command::Request* q = &r;
         auto change = co_await app.runtime().blocking(
             [f, q] { return f->set_timer(q->args.text("key"), q->args.i64("seconds")); });
         if (!change) co_return std::unexpected(change.error());
         co_return *change ? json_of(**change) : Json(nullptr);
       })});
}

}  // namespace frame
}  // namespace quindrel_desktop::chats
