// The commands that read the chat, and the two that change only local state.
#include "app/chats/callbacks.h"
#include "app/chats/frame.h"

namespace quindrel_desktop::chats {
namespace frame {

namespace {

using quindrel::runtime::Runtime;

// The read receipts of a conversation just opened; nobody waits for them, and whatever
// becomes of them is not the page's concern.
asio::awaitable<void> receipts(Runtime* rt, Facade c, std::string key) {
  Conversations* facade = c.get();
  const std::string* k = &key;
  (void)co_await rt->blocking([facade, k] { return facade->receipts_for(*k); });
}

template <class T>
Answer list_or_failure(Result<std::vector<T>> r) {
  if (!r) return std::unexpected(r.error());
  return json_list(*r);
}

}  // namespace

NQ_ARGS(Older, (std::string, key), (int64_t, before));
NQ_ARGS(CallId, (std::string, id));

void add_reading(command::Rows& out, const Reach& reach) {
  out.push_back(
      {.name = "chat_heads",
       .entry = with_engine(reach, [](Facade c, const NoArgs&, Handle&) -> asio::awaitable<Answer> {
         co_return list_or_failure(c->heads());
       })});
  out.push_back({.name = "chat_open",
                 .entry = with_engine(
                     reach, [](Facade c, const Key& a, Handle& app) -> asio::awaitable<Answer> {
                       if (auto o = c->open(a.key); !o) co_return std::unexpected(o.error());
                       // Opened, so the key is a fingerprint: its stored form, whatever its case.
                       const std::string key = nq::identity::Fingerprint::from_hex(a.key)->hex();
                       auto lines = c->page(key, std::nullopt);
                       if (!lines) co_return std::unexpected(lines.error());
                       // Opening read it: the counts already shown (the list's, the tab's) drop.
                       send_change(app, read_change(key));
                       app.runtime().spawn(receipts(&app.runtime(), c, key)).detach();
                       co_return json_list(*lines);
                     })});
  out.push_back({.name = "chat_older",
                 .entry = with_engine(
                     reach, [](Facade c, const Older& a, Handle&) -> asio::awaitable<Answer> {
                       co_return list_or_failure(c->page(a.key, a.before));
                     })});
  out.push_back(
      {.name = "chat_close",
       .entry = with_engine(reach, [](Facade c, const NoArgs&, Handle&) -> asio::awaitable<Answer> {
         c->close();
         co_return Json(nullptr);
       })});
  out.push_back(
      {.name = "chat_timer",
       .entry = with_engine(reach, [](Facade c, const Key& a, Handle&) -> asio::awaitable<Answer> {
         auto t = c->timer(a.key);
         if (!t) co_return std::unexpected(t.error());
         co_return json_of(*t);
       })});
  out.push_back(
      {.name = "call_log",
       .entry = with_engine(reach, [](Facade c, const NoArgs&, Handle&) -> asio::awaitable<Answer> {
         co_return list_or_failure(c->call_log());
       })});
  out.push_back({.name = "call_log_delete",
                 .entry = with_engine(
                     reach, [](Facade c, const CallId& a, Handle&) -> asio::awaitable<Answer> {
                       if (auto d = c->delete_call(a.id); !d) co_return std::unexpected(d.error());
                       co_return Json(nullptr);
                     })});
  // The setting is read before the engine is reached, as the page asks it while it shows the
  // upload.
  out.push_back({.name = "chat_transfer_shown",
                 .entry = command::async([reach](const LineOf& a, Req,
                                                 Handle& app) -> asio::awaitable<command::Outcome> {
                   const bool relay_only = app.settings().current().always_relay;
                   auto c = co_await reach(app);
                   if (!c) co_return std::unexpected(c.error().value());
                   const auto shown = (*c)->transfer_shown(a.key, a.id, relay_only);
                   co_return shown ? json_of(*shown) : Json(nullptr);
                 })});
}

}  // namespace frame
}  // namespace quindrel_desktop::chats
