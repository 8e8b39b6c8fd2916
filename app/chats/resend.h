// One resend pass: own lines that did not go out and own transfers that did not finish are
// taken up again, for one peer or for all.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "app/handle/handle.h"
#include "nq/identity.h"
#include "quindrel/conversations/conversations.h"

namespace quindrel_desktop::chats {

namespace handle = quindrel_desktop::handle;

// Why a pass runs: it decides which peers are served, which gate a line passes and how long
// a transfer waits between probes. Startup, NetworkChange and Tick serve every peer; the
// others one.
enum class ResendCause {
  Startup,
  NetworkChange,
  CallStarted,
  CallEnded,
  HeardFrom,
  Tick,
  UserRetry,
  LanLinked,
};

// Runs one pass to its end; never fails (what it meets is absorbed). Changed lines reach the
// page as "chat-change" through `app`, which outlives the pass.
asio::awaitable<void> resend(quindrel_desktop::handle::Handle& app,
                             std::shared_ptr<quindrel::conversations::Conversations> conversations,
                             std::optional<nq::identity::Fingerprint> peer, ResendCause cause);

}  // namespace quindrel_desktop::chats
