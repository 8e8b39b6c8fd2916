#include "app/chats/chats.h"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>

#include "app/calls/audio/device_audio.h"
#include "app/chats/callbacks.h"
#include "app/chats/tasks.h"
#include "app/commands/dispatcher.h"
#include "app/people/people.h"
#include "quindrel/calls/router/router.h"
#include "quindrel/chat/history/history.h"
#include "quindrel/chat/messenger/carrier/carrier.h"
#include "quindrel/chat/store/chat_store.h"
#include "quindrel/chat/transfer_in/store/store.h"
#include "quindrel/clients/clients.h"
#include "quindrel/credentials/secret_service.h"
#include "quindrel/endpoints/clock.h"
#include "quindrel/endpoints/endpoints.h"
#include "quindrel/lan/hooks.h"
#include "quindrel/lan/lan_link.h"
#include "quindrel/protect/protect.h"

namespace quindrel_desktop::chats {

namespace conv = quindrel::conversations;
namespace svc = quindrel::calls::service;
namespace msg = quindrel::chat::messenger;
using quindrel::chat::history::History;

// The start permit: one token in a channel of one. The holder gives it back from its guard
// however it ends (an abandoned start lets the next waiter start anew); once the cell is
// set every holder gives it straight back.
struct Chats::Permit {
  explicit Permit(const asio::any_io_executor& ex) : ch(ex, 1) { ch.try_send(std::error_code{}, 0); }
  asio::experimental::concurrent_channel<void(std::error_code, int)> ch;
};

namespace {

struct Held {
  asio::experimental::concurrent_channel<void(std::error_code, int)>* ch;
  ~Held() { ch->try_send(std::error_code{}, 0); }
};

ChatFailure unavailable(std::string text) { return {ChatFailure::Kind::Unavailable, std::move(text)}; }

// The people service's failure as the start's: by kind, with its debug text.
StartError start_failure(const people::Failure& f) {
  return {f.kind == people::Failure::Kind::KeystoreUnreachable ? StartFailure::KeystoreUnreachable
                                                               : StartFailure::Identity,
          f.debug()};
}

// The start itself; the outcome is the engine or why it did not start. Everything it made
// is dropped with it when it fails.
asio::awaitable<std::variant<std::shared_ptr<const Live>, StartError>> start(
    handle::Handle& app, std::filesystem::path data_dir, const Seams& seams) {
  auto& rt = app.runtime();
  // 1. The identity session.
  auto people = app.state<people::People>();
  if (!people) throw std::logic_error("the people service is not registered");
  auto opened = co_await people->session();
  if (!opened) co_return start_failure(opened.error());
  std::shared_ptr<quindrel::session::Session> session = *opened;

  // 2. The chat database, on the blocking pool.
  const std::filesystem::path db = data_dir / quindrel::chat::store::kFileName;
  std::optional<History> history;
  try {
    // (optional: the pool's result type needs a default)
    auto h = co_await rt.blocking(
        [p = &db]() -> std::optional<quindrel::chat::history::Result<History>> {
          return History::open(*p);
        });
    if (!*h) co_return StartError{StartFailure::Database, (*h).error().detail};
    history.emplace(std::move(**h));
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the caller was cancelled
    co_return StartError{StartFailure::Database, std::string("the database job failed: ") + e.what()};
  } catch (const std::exception& e) {
    co_return StartError{StartFailure::Database, std::string("the database job failed: ") + e.what()};
  } catch (...) {
    co_return StartError{StartFailure::Database, "the database job failed"};
  }

  // 3 to 5. The endpoint list, the settings copy and the rendezvous clients.
  auto clock = quindrel::endpoints::SystemClock::make();
  auto endpoints = seams.deployment
                       ? quindrel::endpoints::Endpoints::open_with(data_dir, clock, *seams.deployment)
                       : quindrel::endpoints::Endpoints::open(data_dir, clock);
  auto settings = std::make_optional(app.settings().current());
  auto clients = quindrel::clients::Clients::make(settings->proxy.settings(), seams.client_options);

  // 6. The messenger, over the session's one identity.
  auto roads = quindrel::roads::Roads::make();
  auto messenger = std::make_shared<msg::Messenger>(
      session->identity(), endpoints, clients, std::move(*history), roads,
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  history.reset();
  // A blocked peer's lines are never stored, whatever road they came by.
  messenger->set_blocked([weak = std::weak_ptr(session)](const std::string& key) {
    auto s = weak.lock();
    return s && s->is_blocked(key);
  });

  // 7. The incoming-transfer store under the file-key wrapping key, the data paths and the
  // outgoing carrier.
  auto credentials = seams.credentials;
  if (!credentials) credentials = std::make_shared<quindrel::credentials::SecretServiceStore>();
  auto protect = co_await rt.blocking(
      [c = credentials.get()] { return quindrel::protect::Protect::load(*c); });
  messenger->set_transfer_in(quindrel::chat::transfer_in::store::Store::open(data_dir, protect));
  messenger->use_data_paths(rt, seams.stun_servers);
  (void)msg::carrier::Carrier::install(messenger, rt);

  // 8 to 10. The unread watcher, the line callback and the facade.
  app.watch_unread();
  messenger->set_on_line(on_line(app, messenger));
  auto conversations = std::make_shared<Conversations>(session, messenger, true);
  conversations->set_read_receipts(settings->read_receipts);

  // 11 to 14. The router, the call service, the inbox and the service's network watch.
  auto router = quindrel::calls::router::CallRouter::make();
  std::shared_ptr<svc::Audio> audio =
      seams.audio ? seams.audio() : std::make_shared<quindrel_desktop::calls::DeviceAudio>();
  svc::Parts parts{session->identity(), session,  messenger, endpoints,
                   clients,             router,   audio,     on_call_event(app, conversations)};
  auto calls = svc::Calls::make(rt, std::move(parts), seams.call_timings);
  auto blocked = [session](std::string_view key) { return session->is_blocked(key); };
  // Offers claiming a contact as sender are opened at the contacts' rate.
  auto contact = [session](std::string_view from) {
    auto fp = nq::identity::Fingerprint::parse(from);
    return fp && session->standing(fp->hex()) == quindrel::session::Standing::Contact;
  };
  // What the last run fetched and did not store is worked before anything new.
  const std::filesystem::path* dir = &data_dir;
  auto journal = co_await rt.blocking([dir] { return quindrel::inbox::Journal::open(*dir); });
  auto [inbox, incoming] = quindrel::inbox::Inbox::start(rt, session->identity(), endpoints,
                                                         clients, blocked,
                                                         quindrel::inbox::kDesktopTimings, contact,
                                                         std::move(journal));
  calls->watch_network();

  // 15. The inbox consumer and the timer tasks.
  const TaskParts task_parts{conversations, messenger, inbox, router, calls};
  {
    TaskFeeds feeds;
    feeds.incoming.emplace(std::move(incoming));
    spawn_tasks(app, task_parts, std::move(feeds));
  }

  // 16 to 21. Call preferences, the session-text channel, direct data, the delivered channel.
  calls->set_preferences(settings->silence_unknown, settings->always_relay);
  auto [texts_tx, texts_rx] = quindrel::lan::feed<SessionTexts>();
  messenger->set_direct_data(!settings->always_relay);
  messenger->set_on_session_texts(on_session_texts(texts_tx));
  {
    TaskFeeds feeds;
    feeds.session_texts.emplace(std::move(texts_rx));
    spawn_tasks(app, task_parts, std::move(feeds));
  }
  auto [delivered_tx, delivered_rx] = quindrel::lan::feed<nq::identity::Fingerprint>();
  {
    TaskFeeds feeds;
    feeds.delivered.emplace(std::move(delivered_rx));
    spawn_tasks(app, task_parts, std::move(feeds));
  }

  // 22 to 24. The LAN link, the road opener and nearby presence.
  std::shared_ptr<Nearby> nearby;
  if (seams.lan) {
    auto lan = quindrel::lan::LanLink::make(session->identity(), roads,
                                            quindrel::lan::chat_hooks(session, texts_tx, delivered_tx));
    roads->set_opener(open_road(lan, roads));
    quindrel::nearby::Lookups lookups{
        [session](const std::string& k) { return session->name_of(k); },
        [session](const std::string& k) { return session->is_blocked(k); }};
    nearby = Nearby::start(on_nearby(app), lan, std::move(lookups), settings->visible_on_wifi,
                           [delivered_tx](const nq::identity::Fingerprint& f) {
                             (void)delivered_tx.send(f);
                           },
                           seams.nearby);
  }

  // 25. The settings copy and the start's own session reference go with this frame.
  settings.reset();
  auto live = std::make_shared<Live>();
  live->conversations = std::move(conversations);
  live->calls = std::move(calls);
  live->nearby = std::move(nearby);
  live->inbox = std::move(inbox);
  live->messenger = std::move(messenger);
  co_return std::shared_ptr<const Live>(std::move(live));
}

}  // namespace

Chats::Chats(std::filesystem::path data_dir, Seams seams)
    : data_dir_(std::move(data_dir)), seams_(std::move(seams)) {}

Chats::~Chats() = default;

std::shared_ptr<const Live> Chats::live() const {
  if (!set_.load(std::memory_order_acquire)) return nullptr;
  if (auto* l = std::get_if<std::shared_ptr<const Live>>(&cell_)) return *l;
  return nullptr;
}

std::shared_ptr<Conversations> Chats::started() const {
  auto l = live();
  return l ? l->conversations : nullptr;
}
std::shared_ptr<CallService> Chats::started_calls() const {
  auto l = live();
  return l ? l->calls : nullptr;
}
std::shared_ptr<Nearby> Chats::started_nearby() const {
  auto l = live();
  return l ? l->nearby : nullptr;
}

std::optional<std::string> Chats::failure() const {
  if (!set_.load(std::memory_order_acquire)) return std::nullopt;
  if (auto* e = std::get_if<StartError>(&cell_)) return e->detail;
  return std::nullopt;
}

EngineResult<Conversations> Chats::answer() const {
  if (auto* l = std::get_if<std::shared_ptr<const Live>>(&cell_)) return (*l)->conversations;
  return std::unexpected(unavailable(std::get<StartError>(cell_).detail));
}

asio::awaitable<EngineResult<Conversations>> Chats::conversations(handle::Handle& app) {
  if (set_.load(std::memory_order_acquire)) co_return answer();
  auto self = shared_from_this();
  std::shared_ptr<Permit> permit;
  {
    // The permit is made on first use, over the runtime the callers run on.
    std::lock_guard lock(permit_mu_);
    if (!permit_) permit_ = std::make_shared<Permit>(app.runtime().executor());
    permit = permit_;
  }
  co_await permit->ch.async_receive(asio::use_awaitable);
  Held held{&permit->ch};
  if (set_.load(std::memory_order_acquire)) co_return answer();
  auto outcome = co_await start(app, data_dir_, seams_);
  if (auto* e = std::get_if<StartError>(&outcome); e && e->kind == StartFailure::KeystoreUnreachable)
    co_return std::unexpected(unavailable(std::move(e->detail)));
  cell_ = std::move(outcome);
  set_.store(true, std::memory_order_release);
  co_return answer();
}

asio::awaitable<EngineResult<CallService>> Chats::calls(handle::Handle& app) {
  auto c = co_await conversations(app);
  if (!c) co_return std::unexpected(c.error());
  co_return live()->calls;
}

asio::awaitable<EngineResult<Nearby>> Chats::nearby(handle::Handle& app) {
  auto c = co_await conversations(app);
  if (!c) co_return std::unexpected(c.error());
  co_return live()->nearby;
}

std::shared_ptr<Chats> chats_of(handle::Handle& app) {
  auto c = app.state<Chats>();
  if (!c) throw std::logic_error("the chat service is not registered");
  return c;
}

asio::awaitable<EngineResult<Conversations>> engine(handle::Handle& app) {
  auto c = chats_of(app);
  co_return co_await c->conversations(app);
}

quindrel_desktop::commands::Outcome secure_window(const Protection& a,
                                                  const quindrel_desktop::commands::Request& r,
                                                  handle::Handle& app) {
  auto done = app.set_content_protected(r.window, a.on);
  if (!done) return std::unexpected(handle::Json(done.error().detail));
  return handle::Json(nullptr);
}

void register_commands(quindrel_desktop::commands::Dispatcher& d) {
  d.add({.name = "secure_window",
         .while_locked = true,
         .entry = quindrel_desktop::commands::sync(&secure_window)});
}

}  // namespace quindrel_desktop::chats
