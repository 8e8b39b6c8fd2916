#include "app/chats/tasks.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include "app/chats/callbacks.h"
#include "app/chats/task_bodies.h"
#include "quindrel/chat/messenger/tasks.h"

// Every task catches at its edge: nothing it meets ends it. Tasks hold shared references
// to the engine parts (never `this`); `app` outlives them.
namespace quindrel_desktop::chats {

namespace conv = quindrel::conversations;
namespace router_ns = quindrel::calls::router;
using quindrel::inbox::Incoming;
using quindrel::signal::SignalType;
using Fingerprint = nq::identity::Fingerprint;

namespace tasks {

namespace {

// Inside a catch: a cancellation (the runtime is stopping) goes on and ends the task;
// anything else is dropped.
void absorb() {
  try {
    throw;
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (...) {
  }
}

int64_t wall_ms(handle::Handle& app) { return app.runtime().clock().wall_ms(); }

void tell(handle::Handle& app, const conv::Change& change, bool announce) {
  // An item that changed nothing shown (a file's frame between two steps of its progress, a
  // copy already held) is not told: every change has the page load its lists again, and a
  // file of 30,000 frames kept both sides' pages and programs busy with nothing.
  if (change.changed.empty() && change.removed.empty() && !change.timer && !change.news) return;
  if (announce) app.announce(change_json(change));
  send_change(app, change);
}

// One text that came over a live session, applied on the blocking pool; a change is
// announced and sent.
asio::awaitable<void> session_text(handle::Handle& app, std::shared_ptr<conv::Conversations> c,
                                   Fingerprint peer, std::string text) {
  conv::Conversations* cp = c.get();
  const Fingerprint* pp = &peer;
  const std::string* tp = &text;
  auto got = co_await app.runtime().blocking([cp, pp, tp] { return cp->arrived_on_session(*pp, *tp); });
  if (got && *got) tell(app, **got, true);
}

// The chat items of the inbox, strictly one after another, each with its resend pass. An
// item leaves the inbox's journal once applied and stored, or refused; while the store
// refuses to write (disk full, read-only) the item is tried again on a growing pause and
// the inbox fetches nothing new.
asio::awaitable<void> chat_worker(handle::Handle& app, quindrel::inbox::Receiver chats,
                                  std::shared_ptr<conv::Conversations> c, Pass pass, Hold hold) {
  for (;;) {
    auto item = co_await chats.receive();
    if (!item) co_return;
    std::chrono::milliseconds pause = kStoreRetryFirst;
    int tries = 0;
    for (bool again = true; again;) {
      again = false;
      try {
        conv::Conversations* cp = c.get();
        const Incoming* ip = &*item;
        auto got = co_await app.runtime().blocking([cp, ip] { return cp->arrived(ip->message); });
        if (!got && ++tries >= kStoreTries) {
          // Whatever keeps failing, the items behind it go on; this one stays in the
          // journal for the next run.
          if (hold) hold(false);
          continue;
        }
        if (!got) {
          if (hold) hold(true);
          co_await app.runtime().sleep(pause);
          pause = std::min(pause * 2, kStoreRetryLongest);
          again = true;
          continue;
        }
        if (hold) hold(false);
        item->ticket.settle();
        if (!*got) continue;
        const conv::Change change = std::move(**got);
        tell(app, change, true);
        if (auto peer = Fingerprint::from_hex(change.key))
          co_await pass(*peer, ResendCause::HeardFrom);
      } catch (...) {
        absorb();
      }
    }
  }
}

// Until an item comes or the channel closes: the feed has no waiting receive of its own,
// so a long job waits on it in slices and sees the task's stop.
template <class T>
asio::awaitable<std::optional<T>> next_of(handle::Handle& app,
                                          quindrel::lan::FeedReceiver<T>& feed) {
  quindrel::lan::FeedReceiver<T>* f = &feed;
  co_return co_await app.runtime().long_job([f](std::stop_token stop) -> std::optional<T> {
    while (!stop.stop_requested()) {
      if (auto item = f->receive_for(std::chrono::milliseconds(200))) return item;
      if (f->closed()) return std::nullopt;
    }
    return std::nullopt;
  });
}

}  // namespace

Pass real_pass(handle::Handle& app, std::shared_ptr<conv::Conversations> c) {
  return [&app, c = std::move(c)](std::optional<Fingerprint> peer, ResendCause cause) {
    return resend(app, c, std::move(peer), cause);
  };
}

std::chrono::milliseconds sweep_wait(bool failed, std::optional<int64_t> next_ms, int64_t now_ms) {
  if (failed || !next_ms) return std::chrono::milliseconds(kLongestSweepWaitMs);
  // Saturating: an expiry far off (or a clock far back) waits the longest.
  const int64_t until = *next_ms >= now_ms ? std::min(*next_ms - now_ms, kLongestSweepWaitMs) : 0;
  return std::chrono::milliseconds(until);
}

asio::awaitable<void> inbox_loop(handle::Handle& app, quindrel::inbox::Receiver incoming,
                                 std::shared_ptr<router_ns::CallRouter> router,
                                 std::shared_ptr<quindrel::calls::service::Calls> calls,
                                 std::shared_ptr<conv::Conversations> c, Pass pass, Hold hold) {
  auto [to_chats, chats] = quindrel::inbox::channel(co_await asio::this_coro::executor);
  app.runtime().spawn(chat_worker(app, std::move(chats), c, pass, std::move(hold))).detach();
  for (;;) {
    std::optional<Incoming> item;
    try {
      item = co_await incoming.receive();
    } catch (...) {
      absorb();
      continue;
    }
    // Closing our end lets the worker finish the chat items still queued.
    if (!item) co_return;
    if (item->message.type == SignalType::Chat) {
      (void)to_chats.send(std::move(*item));
      continue;
    }
    try {
      auto routed = router->route(std::move(item->message), item->server, item->age_ms, wall_ms(app));
      if (auto* o = std::get_if<router_ns::Offer>(&routed))
        calls->offered(std::move(o->offer));
      else if (auto* g = std::get_if<router_ns::Glare>(&routed))
        calls->glare(std::move(g->offer));
      else if (auto* w = std::get_if<router_ns::Withdrawn>(&routed))
        calls->withdrawn(w->peer, w->call);
    } catch (...) {
      absorb();
    }
    // A call signal is worth nothing in a later run: settled whatever became of it.
    item->ticket.settle();
  }
}

asio::awaitable<void> transfer_sweep(handle::Handle& app,
                                     std::shared_ptr<quindrel::chat::messenger::Messenger> m) {
  for (;;) {
    try {
      co_await app.runtime().sleep(kTransferSweep);
      co_await quindrel::chat::messenger::ask_for_missing_task(app.runtime(), m);
    } catch (...) {
      absorb();
    }
  }
}

asio::awaitable<void> network_watch(handle::Handle& app, std::function<void()> wake, Route route,
                                    Pass pass) {
  std::optional<quindrel::network::IpAddress> known;
  try {
    known = route();
  } catch (...) {
    absorb();
  }
  for (;;) {
    try {
      const int64_t before = wall_ms(app);
      co_await app.runtime().sleep(kNetworkWatch);
      // A clock set back counts as no time at all.
      const int64_t elapsed = std::max<int64_t>(wall_ms(app) - before, 0);
      const auto now = route();
      const bool slept =
          quindrel::network::slept(kNetworkWatch, std::chrono::milliseconds(elapsed));
      const bool changed = known != now;  // a lost route (none now) never reads a value
      const bool go = now && (changed || slept);
      known = now;
      if (go) {
        wake();
        co_await pass(std::nullopt, ResendCause::NetworkChange);
      }
    } catch (...) {
      absorb();
    }
  }
}

asio::awaitable<void> resend_loop(handle::Handle& app, Pass pass) {
  try {
    co_await pass(std::nullopt, ResendCause::Startup);
  } catch (...) {
    absorb();
  }
  for (;;) {
    try {
      co_await app.runtime().sleep(kResendPeriod);
      co_await pass(std::nullopt, ResendCause::Tick);
    } catch (...) {
      absorb();
    }
  }
}

asio::awaitable<void> session_text_poll(handle::Handle& app, std::shared_ptr<conv::Conversations> c) {
  for (;;) {
    try {
      co_await app.runtime().sleep(kSessionPoll);
      for (const auto& [key, session] : c->messenger()->roads().sessions()) {
        const auto peer = Fingerprint::from_hex(key);
        if (!peer || !session) continue;
        for (size_t i = 0; i < kSessionTextsPerPass; ++i) {
          auto text = session->next_text();
          if (!text) break;
          try {
            co_await session_text(app, c, *peer, std::move(*text));
          } catch (...) {
            absorb();
          }
        }
      }
    } catch (...) {
      absorb();
    }
  }
}

asio::awaitable<void> disappearing_sweep(handle::Handle& app, std::shared_ptr<conv::Conversations> c) {
  for (;;) {
    // Never a tight loop, whatever failed: a failure waits the longest.
    std::chrono::milliseconds wait(kLongestSweepWaitMs);
    try {
      const int64_t now = wall_ms(app);
      conv::Conversations* cp = c.get();
      auto swept = co_await app.runtime().blocking([cp, now] { return cp->sweep(now); });
      if (swept)
        for (const auto& change : swept->changes) send_change(app, change);
      wait = sweep_wait(!swept, swept ? swept->next_ms : std::nullopt, now);
    } catch (...) {
      absorb();
    }
    try {
      co_await app.runtime().sleep(wait);
    } catch (...) {
      absorb();
    }
  }
}

asio::awaitable<void> session_text_feed(handle::Handle& app, SessionTextReceiver texts,
                                        std::shared_ptr<conv::Conversations> c) {
  for (;;) {
    std::optional<SessionTexts> item;
    try {
      item = co_await next_of(app, texts);
    } catch (...) {
      absorb();
      continue;
    }
    if (!item) co_return;
    for (auto& text : item->texts) {
      try {
        co_await session_text(app, c, item->peer, std::move(text));
      } catch (...) {
        absorb();
      }
    }
  }
}

asio::awaitable<void> delivery_acks(handle::Handle& app, DeliveredReceiver delivered,
                                    std::shared_ptr<conv::Conversations> c, Pass pass) {
  for (;;) {
    std::optional<Fingerprint> peer;
    try {
      peer = co_await next_of(app, delivered);
    } catch (...) {
      absorb();
      continue;
    }
    if (!peer) co_return;
    try {
      co_await pass(*peer, ResendCause::LanLinked);
      (void)co_await quindrel::chat::messenger::delivery_acks_task(app.runtime(), c->messenger(),
                                                                   *peer);
    } catch (...) {
      absorb();
    }
  }
}

}  // namespace tasks

void spawn_tasks(handle::Handle& app, const TaskParts& parts, TaskFeeds feeds) {
  auto& rt = app.runtime();
  const auto pass = tasks::real_pass(app, parts.conversations);
  if (feeds.incoming) {
    std::weak_ptr<quindrel::inbox::Inbox> inbox = parts.inbox;
    rt.spawn(tasks::inbox_loop(app, std::move(*feeds.incoming), parts.router, parts.calls,
                               parts.conversations, pass,
                               [inbox](bool blocked) {
                                 if (auto i = inbox.lock()) i->store_blocked(blocked);
                               }))
        .detach();
    rt.spawn(tasks::transfer_sweep(app, parts.messenger)).detach();
    rt.spawn(tasks::network_watch(
                 app,
                 [inbox] {
                   if (auto i = inbox.lock()) i->register_now();
                 },
                 [] { return quindrel::network::default_route(); }, pass))
        .detach();
    rt.spawn(tasks::resend_loop(app, pass)).detach();
    rt.spawn(tasks::session_text_poll(app, parts.conversations)).detach();
    rt.spawn(tasks::disappearing_sweep(app, parts.conversations)).detach();
  }
  if (feeds.session_texts)
    rt.spawn(tasks::session_text_feed(app, std::move(*feeds.session_texts), parts.conversations))
        .detach();
  if (feeds.delivered)
    rt.spawn(tasks::delivery_acks(app, std::move(*feeds.delivered), parts.conversations, pass))
        .detach();
}

}  // namespace quindrel_desktop::chats
