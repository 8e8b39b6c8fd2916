#include "app/chats/resend.h"

namespace quindrel_desktop::chats {

asio::awaitable<void> resend(quindrel::app::handle::Handle&,
                             std::shared_ptr<quindrel::conversations::Conversations>,
                             std::optional<nq::identity::Fingerprint>, ResendCause) {
  co_return;
}

}  // namespace quindrel_desktop::chats
