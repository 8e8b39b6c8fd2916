// The started engine's background tasks: the inbox consumer, the timer tasks and the two
// channel consumers. Spawned detached by the start; they live until the process ends.
#pragma once

#include <memory>
#include <optional>

#include "app/handle/handle.h"
#include "nq/identity.h"
#include "quindrel/calls/router/router.h"
#include "quindrel/calls/service/calls.h"
#include "quindrel/chat/messenger/messenger.h"
#include "quindrel/conversations/conversations.h"
#include "quindrel/inbox/inbox.h"
#include "quindrel/lan/feed.h"
#include "quindrel/lan/hooks.h"

namespace quindrel_desktop::chats {

// The session-text channel: (peer, texts) read from a direct session or a LAN link.
using SessionTexts = quindrel::lan::LinkTexts;
using SessionTextSender = quindrel::lan::FeedSender<SessionTexts>;
using SessionTextReceiver = quindrel::lan::FeedReceiver<SessionTexts>;
// The delivered channel: peers newly reached over the LAN.
using DeliveredSender = quindrel::lan::FeedSender<nq::identity::Fingerprint>;
using DeliveredReceiver = quindrel::lan::FeedReceiver<nq::identity::Fingerprint>;

// The engine parts the tasks hold (shared references).
struct TaskParts {
  std::shared_ptr<quindrel::conversations::Conversations> conversations;
  std::shared_ptr<quindrel::chat::messenger::Messenger> messenger;
  std::shared_ptr<quindrel::inbox::Inbox> inbox;
  std::shared_ptr<quindrel::calls::router::CallRouter> router;
  std::shared_ptr<quindrel::calls::service::Calls> calls;
};

// What one call hands over; each receiver is given once.
struct TaskFeeds {
  // With it: inbox_loop, transfer_sweep, network_watch, resend_loop, session_text_poll and
  // disappearing_sweep, in this order.
  std::optional<quindrel::inbox::Receiver> incoming;
  // With it: session_text_feed.
  std::optional<SessionTextReceiver> session_texts;
  // With it: delivery_acks.
  std::optional<DeliveredReceiver> delivered;
};

// Spawns the tasks the feeds call for on `app`'s runtime, detached. `app` outlives them.
void spawn_tasks(quindrel_desktop::handle::Handle& app, const TaskParts& parts, TaskFeeds feeds);

}  // namespace quindrel_desktop::chats
