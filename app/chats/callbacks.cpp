/*
 * Turns what the messenger, the call service and nearby presence report into page events, call
 * sounds and resend passes. Lines from chats and calls share one path: a Change is filled, written
 * as JSON by the conversations' writer and emitted. Call views go to the sounds, the ringing hook
 * and the remembered peer before the page sees them. That peer is the one piece of state kept
 * between events. The closures that emit hold the app handle by reference, so it must outlive
 * them.
 */
#include "app/chats/callbacks.h"

#include <mutex>

#include "app/sounds/sounds.h"
#include "quindrel/lan/hooks.h"

namespace quindrel_desktop::chats {

namespace conv = quindrel::conversations;
namespace svc = quindrel::calls::service;
using quindrel::chat::messenger::Messenger;

handle::Json change_json(const conv::Change& change) {
  return handle::Json::parse(conv::json(change));
}

void send_change(handle::Handle& app, const conv::Change& change) {
  (void)app.emit("chat-change", change_json(change));
}

conv::Change read_change(std::string key) {
  conv::Change c;
  c.key = std::move(key);
  c.on_screen = true;
  return c;
}

std::optional<std::pair<ResendCause, std::string>> call_trigger(
    const std::optional<std::string>& remembered, const svc::CallView& view) {
  if (const auto* a = view.get<svc::CallView::Active>()) {
    // Views of a running call can repeat; without this test each repeat would start another pass.
    if (remembered && *remembered == a->key) return std::nullopt;
    return std::pair{ResendCause::CallStarted, a->key};
  }
  // The key reported is the remembered one, not the view's: with A remembered, an ended view
  // naming B still ends A.
  if (view.is<svc::CallView::Idle>() || view.is<svc::CallView::Ended>()) {
    if (remembered) return std::pair{ResendCause::CallEnded, *remembered};
  }
  return std::nullopt;
}

asio::awaitable<void> resend_peer(handle::Handle& app,
                                  std::shared_ptr<conv::Conversations> conversations,
                                  std::string key, ResendCause cause) {
  const auto peer = nq::identity::Fingerprint::from_hex(key);
  if (!peer) co_return;
  std::optional<nq::identity::Fingerprint> one(*peer);
  co_await resend(app, std::move(conversations), std::move(one), cause);
}

Messenger::OnLine on_line(handle::Handle& app, std::weak_ptr<Messenger> messenger) {
  return [&app, messenger = std::move(messenger)](const std::string& key,
                                                  const quindrel::chat::line::ChatLine& line) {
    const std::string k = key;
    uint64_t unread = 0;
    // The history handle dies with this block, so its lock is free before the emit below. With the
    // messenger gone, the line is still sent, with an unread count of 0.
    if (auto m = messenger.lock()) {
      auto h = m->history();
      if (auto n = h->unread(k)) unread = *n;
    }
    conv::Change c;
    c.key = k;
    c.changed.push_back(line);
    c.unread = unread;
    send_change(app, c);
  };
}

svc::Callback on_call_event(handle::Handle& app, std::shared_ptr<conv::Conversations> conversations) {
  // Shared, so that copies of the callback see the same remembered peer; CallPeer holds a mutex
  // and cannot be copied itself.
  auto remembered = std::make_shared<CallPeer>();
  return [&app, conversations = std::move(conversations), remembered](svc::CallEvent event) {
    if (auto* l = std::get_if<svc::CallEvent::Line>(&event.event)) {
      app.missed(l->key, handle::Json::parse(conv::json(l->line)));
      conv::Change c;
      c.key = l->key;
      c.changed.push_back(l->line);
      // This is the line's own flag, not a count read from history as in on_line.
      c.unread = l->missed ? 1 : 0;
      c.news = l->missed;
      send_change(app, c);
      return;
    }
    const auto& view = std::get<svc::CallEvent::View>(event.event).view;
    if (auto sounds = app.state<quindrel_desktop::sounds::CallSounds>())
      sounds->on_view(view, app.settings().current());
    if (view.is<svc::CallView::Ringing>()) app.ringing();
    // The lambda runs under the peer's mutex, so it only spawns the pass. Calling back into the
    // same CallPeer from here would deadlock.
    remembered->see(view, [&](ResendCause cause, std::string key) {
      app.runtime().spawn(resend_peer(app, conversations, std::move(key), cause)).detach();
    });
    (void)app.emit("call-state", view.value());
  };
}

Messenger::OnSessionTexts on_session_texts(SessionTextSender tx) {
  return [tx = std::move(tx)](const nq::identity::Fingerprint& peer,
                              const std::vector<std::string>& texts) {
    (void)tx.send(SessionTexts{peer, texts});
  };
}

quindrel::roads::Roads::Opener open_road(std::weak_ptr<quindrel::lan::LanLink> lan,
                                         std::weak_ptr<quindrel::roads::Roads> roads) {
  return quindrel::lan::road_opener(std::move(lan), std::move(roads));
}

quindrel::nearby::OnChange on_nearby(handle::Handle& app) {
  return [&app](const std::vector<quindrel::nearby::NearbyView>& views) {
    (void)app.emit("nearby-change", handle::Json::parse(quindrel::nearby::to_json(views)));
  };
}

}  // namespace quindrel_desktop::chats
