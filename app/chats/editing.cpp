// The commands that change what a conversation holds: a line deleted, a conversation
// deleted, the disappearing timer changed.
#include "app/chats/frame.h"

namespace quindrel_desktop::chats {
namespace frame {

NQ_ARGS(Deletion, (std::string, key), (std::string, id), (bool, everyone));
NQ_ARGS(Timer, (std::string, key), (int64_t, seconds));

// Appends three rows to out and leaves those already there. Each entry is a coroutine that
// with_engine supplies with the conversations, the arguments and the app handle.
void add_editing(command::Rows& out, const Reach& reach) {
  out.push_back(
      {.name = "chat_delete",
       .entry = with_engine(
           reach, [](Facade c, const Deletion& a, Handle& app) -> asio::awaitable<Answer> {
             // The pool's lambda copies just these two pointers, so what they point at must stay
             // alive until the co_await resumes; a is a reference, so the coroutine's frame does
             // not hold the arguments themselves.
             Conversations* f = c.get();
             const Deletion* q = &a;
             // For both sides the peer is told: on the blocking pool.
             auto gone = co_await app.runtime().blocking(
                 [f, q] { return f->delete_line(q->key, q->id, q->everyone); });
             if (!gone) co_return std::unexpected(gone.error());
             co_return Json(*gone);
           })});
  out.push_back(
      {.name = "chat_delete_conversation",
       .entry = with_engine(reach, [](Facade c, const Key& a, Handle&) -> asio::awaitable<Answer> {
         // Called directly, with no hop to the blocking pool: the coroutine does not suspend here,
         // and whatever time the deletion takes is spent on the calling thread.
         if (auto d = c->delete_conversation(a.key); !d) co_return std::unexpected(d.error());
         co_return Json(nullptr);
       })});
  out.push_back({.name = "chat_set_timer",
                 .entry = with_engine(
                     reach, [](Facade c, const Timer& a, Handle& app) -> asio::awaitable<Answer> {
                       Conversations* f = c.get();
                       const Timer* q = &a;
                       auto change = co_await app.runtime().blocking(
                           [f, q] { return f->set_timer(q->key, q->seconds); });
                       if (!change) co_return std::unexpected(change.error());
                       // Two layers: the first * passes the error check, the second opens a value
                       // that may be absent. Success without one answers null, not an error.
                       co_return *change ? json_of(**change) : Json(nullptr);
                     })});
}

}  // namespace frame
}  // namespace quindrel_desktop::chats
