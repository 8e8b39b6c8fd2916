// The commands that record new lines and send them: a text, a place, a forwarded line.
#include "app/chats/frame.h"

namespace quindrel_desktop::chats {
namespace frame {

namespace {

using quindrel::conversations::SendOutcome;
using FK = ChatFailure::Kind;

Answer sent_or_failure(Result<SendOutcome> r) {
  if (!r) return std::unexpected(r.error());
  return json_of(*r);
}

}  // namespace

void add_sending(command::Rows& out, const Reach& reach) {
  using R = const command::Request&;
  out.push_back(
      {.name = "chat_send",
       .args = {{"key", commands::Kind::Text}, {"text", commands::Kind::Text}},
       .entry = with_engine(reach, [](Facade c, R r, Handle& app) -> asio::awaitable<Answer> {
         Conversations* f = c.get();
         const command::Request* q = &r;
         co_return sent_or_failure(co_await app.runtime().blocking(
             [f, q] { return f->send_text(q->args.text("key"), q->args.text("text")); }));
       })});
  out.push_back(
      {.name = "chat_send_location",
       .args = {{"key", commands::Kind::Text},
                {"lat", commands::Kind::F64},
                {"lon", commands::Kind::F64}},
       .entry = with_engine(reach, [](Facade c, R r, Handle& app) -> asio::awaitable<Answer> {
         Conversations* f = c.get();
         const command::Request* q = &r;
         co_return sent_or_failure(co_await app.runtime().blocking([f, q] {
           return f->send_location(q->args.text("key"), q->args.f64("lat"), q->args.f64("lon"));
         }));
       })});
  out.push_back(
      {.name = "chat_forward",
       .args = {{"keys", commands::Kind::TextList},
                {"from", commands::Kind::Text},
                {"id", commands::Kind::Text}},
       .entry = with_engine(reach, [](Facade c, R r, Handle& app) -> asio::awaitable<Answer> {
         Conversations* f = c.get();
         const command::Request* q = &r;
         auto n = co_await app.runtime().blocking([f, q] {
           return f->forward_line(q->args.text("from"), q->args.text("id"), q->args.texts("keys"));
         });
         if (!n) co_return std::unexpected(n.error());
         co_return Json(*n);
       })});
}

}  // namespace frame
}  // namespace quindrel_desktop::chats
