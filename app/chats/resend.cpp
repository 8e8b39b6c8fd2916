#include "app/chats/resend.h"

#include <asio/error.hpp>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "app/chats/callbacks.h"
#include "quindrel/chat/messenger/tasks.h"
#include "quindrel/chat/resume/resume.h"

namespace quindrel_desktop::chats {

namespace conv = quindrel::conversations;
namespace msg = quindrel::chat::messenger;
using Core = quindrel::chat::resume::ResendCause;

namespace {

// The desktop's causes are the messenger's, value for value.
Core core_of(ResendCause c) { return static_cast<Core>(c); }
#define SAME(name) \
  static_assert(static_cast<int>(ResendCause::name) == static_cast<int>(Core::name))
SAME(Startup);
SAME(NetworkChange);
SAME(CallStarted);
SAME(CallEnded);
SAME(HeardFrom);
SAME(Tick);
SAME(UserRetry);
SAME(LanLinked);
#undef SAME

}  // namespace

asio::awaitable<void> resend(handle::Handle& app,
                             std::shared_ptr<conv::Conversations> conversations,
                             std::optional<nq::identity::Fingerprint> peer, ResendCause cause) {
  try {
    const std::shared_ptr<msg::Messenger> m = conversations->messenger();
    auto& rt = app.runtime();
    const Core c = core_of(cause);
    co_await msg::resume_transfers_task(rt, m, peer, c);
    auto resent = co_await msg::resend_unsent_task(rt, m, peer, c);
    // A store failure: nothing is told, the next pass tries again.
    if (!resent) co_return;
    std::vector<conv::Change> changes;
    for (auto& [to, sent] : *resent) {
      conv::Change change;
      change.key = to.hex();
      change.changed = std::move(sent.lines);
      changes.push_back(std::move(change));
    }
    // The unread counts are database reads: on the blocking pool, 0 when unreadable.
    msg::Messenger* mp = m.get();
    std::vector<conv::Change>* cp = &changes;
    co_await rt.blocking([mp, cp] {
      auto h = mp->history();
      for (auto& c : *cp)
        if (auto n = h->unread(c.key)) c.unread = *n;
      return 0;
    });
    for (const auto& change : changes) send_change(app, change);
  } catch (const std::system_error& e) {
    // A pass never fails towards its caller; only a cancellation ends the caller too.
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (...) {
  }
}

}  // namespace quindrel_desktop::chats
