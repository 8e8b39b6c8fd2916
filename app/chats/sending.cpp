// The commands that record new lines and send them: a text, a place, a forwarded line.
#include "app/chats/frame.h"

namespace quindrel_desktop::chats {
namespace frame {

namespace {

using quindrel::conversations::SendOutcome;
using FK = ChatFailure::Kind;

// The failure goes on as the facade gave it; a success becomes the JSON of its outcome.
Answer sent_or_failure(Result<SendOutcome> r) {
  if (!r) return std::unexpected(r.error());
  return json_of(*r);
}

}  // namespace

NQ_ARGS(Text, (std::string, key), (std::string, text));
NQ_ARGS(Place, (std::string, key), (double, lat), (double, lon));
// `from` and `id` name the line to forward, `keys` the conversations it goes to.
NQ_ARGS(Forward, (std::vector<std::string>, keys), (std::string, from), (std::string, id));

// The three commands share one pattern: the facade's call runs on the blocking pool and the
// coroutine waits for it, so the thread serving the page is not held up.
void add_sending(command::Rows& out, const Reach& reach) {
  out.push_back({.name = "chat_send",
                 .entry = with_engine(
                     reach, [](Facade c, const Text& a, Handle& app) -> asio::awaitable<Answer> {
                       // Plain pointers are enough for the job: `c` and the arguments stay alive
                       // in the suspended coroutines until the awaited call returns.
                       Conversations* f = c.get();
                       const Text* q = &a;
                       co_return sent_or_failure(co_await app.runtime().blocking(
                           [f, q] { return f->send_text(q->key, q->text); }));
                     })});
  out.push_back({.name = "chat_send_location",
                 .entry = with_engine(
                     reach, [](Facade c, const Place& a, Handle& app) -> asio::awaitable<Answer> {
                       Conversations* f = c.get();
                       const Place* q = &a;
                       co_return sent_or_failure(co_await app.runtime().blocking(
                           [f, q] { return f->send_location(q->key, q->lat, q->lon); }));
                     })});
  out.push_back({.name = "chat_forward",
                 .entry = with_engine(
                     reach, [](Facade c, const Forward& a, Handle& app) -> asio::awaitable<Answer> {
                       Conversations* f = c.get();
                       const Forward* q = &a;
                       // One call takes the whole list of keys, so the page gets a single answer
                       // or a single failure for all of them.
                       auto n = co_await app.runtime().blocking(
                           [f, q] { return f->forward_line(q->from, q->id, q->keys); });
                       if (!n) co_return std::unexpected(n.error());
                       co_return Json(*n);
                     })});
}

}  // namespace frame
}  // namespace quindrel_desktop::chats
