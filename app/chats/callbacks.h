// The engine's callbacks: what the core parts report becomes the page's events
// ("chat-change", "call-state", "nearby-change"), the shell's notifications, the call sounds
// and resend passes when a call with a peer begins or ends. Each may be called from any
// thread of the engine at once, returns quickly and never fails towards its caller.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/chats/resend.h"
#include "app/chats/tasks.h"
#include "app/handle/handle.h"
#include "quindrel/calls/service/calls.h"
#include "quindrel/chat/messenger/messenger.h"
#include "quindrel/conversations/conversations.h"
#include "quindrel/nearby/nearby.h"

namespace quindrel_desktop::chats {

// The page's JSON of one change (the conversations' own writer).
handle::Json change_json(const quindrel::conversations::Change& change);
// Sends "chat-change"; a failure to send is ignored.
void send_change(handle::Handle& app, const quindrel::conversations::Change& change);
// The change of a conversation just read on screen: no line, nothing unread.
quindrel::conversations::Change read_change(std::string key);

// Whether a call view starts a resend pass: (CallStarted, k) for an active call with a
// peer other than the remembered one, (CallEnded, r) for an idle or ended view while r is
// remembered; keys compared byte for byte.
std::optional<std::pair<ResendCause, std::string>> call_trigger(
    const std::optional<std::string>& remembered, const quindrel::calls::service::CallView& view);

// The call peer that on_call_event remembers between views. Thread model: any thread;
// `mu_` serialises the decision and the update.
class CallPeer {
 public:
  // The trigger of this view, with the remembered peer updated: set on CallStarted,
  // cleared on CallEnded. `then` runs with the trigger before the lock is released.
  template <class F>
  void see(const quindrel::calls::service::CallView& view, F&& then) {
    std::lock_guard lock(mu_);
    auto t = call_trigger(key_, view);
    if (!t) return;
    if (t->first == ResendCause::CallStarted)
      key_ = t->second;
    else
      key_.reset();
    std::forward<F>(then)(t->first, std::move(t->second));
  }
  std::optional<std::string> remembered() const {
    std::lock_guard lock(mu_);
    return key_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> key_;
};

// The one-shot pass of a call trigger; a key that is not a fingerprint ends it at once.
asio::awaitable<void> resend_peer(handle::Handle& app,
                                  std::shared_ptr<quindrel::conversations::Conversations> conversations,
                                  std::string key, ResendCause cause);

// For Messenger::set_on_line: "chat-change" with the line and the conversation's unread
// count, read under the history lock and sent after it. Holds the messenger weakly.
quindrel::chat::messenger::Messenger::OnLine on_line(
    handle::Handle& app, std::weak_ptr<quindrel::chat::messenger::Messenger> messenger);

// For Calls: call lines to the missed-call notification and "chat-change"; views to the
// call sounds, the ringing hook, the call trigger (under the remembered peer's mutex) and
// "call-state".
quindrel::calls::service::Callback on_call_event(
    handle::Handle& app, std::shared_ptr<quindrel::conversations::Conversations> conversations);

// For Messenger::set_on_session_texts: into the session-text channel, dropped once closed.
quindrel::chat::messenger::Messenger::OnSessionTexts on_session_texts(SessionTextSender tx);

// For Roads::set_opener: a LAN link to the peer; none for a malformed key.
quindrel::roads::Roads::Opener open_road(std::weak_ptr<quindrel::lan::LanLink> lan,
                                         std::weak_ptr<quindrel::roads::Roads> roads);

// For Nearby::start: "nearby-change" with the whole list.
quindrel::nearby::OnChange on_nearby(handle::Handle& app);

}  // namespace quindrel_desktop::chats
