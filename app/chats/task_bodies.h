// The eight background tasks one by one, with what they read from outside the engine as
// arguments: the wall clock, the default route, the resend pass. spawn_tasks gives them the
// program's; tests give a manual clock, a scripted route and a pass they watch.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "app/chats/resend.h"
#include "app/chats/tasks.h"
#include "quindrel/network/network.h"

namespace quindrel_desktop::chats::tasks {

// Texts taken from one session in one poll, and the poll's pause.
inline constexpr size_t kSessionTextsPerPass = 16;
inline constexpr auto kSessionPoll = std::chrono::milliseconds(50);
inline constexpr auto kTransferSweep = std::chrono::seconds(4);
inline constexpr auto kNetworkWatch = std::chrono::seconds(2);
inline constexpr auto kResendPeriod = std::chrono::seconds(30);
inline constexpr int64_t kLongestSweepWaitMs = 1'000;

using Pass =
    std::function<asio::awaitable<void>(std::optional<nq::identity::Fingerprint>, ResendCause)>;
using Route = std::function<std::optional<quindrel::network::IpAddress>()>;
// Told true while the chat store refuses to write, false once it writes again.
using Hold = std::function<void(bool)>;
// The pauses between tries of an item the store refused.
inline constexpr auto kStoreRetryFirst = std::chrono::milliseconds(500);
inline constexpr auto kStoreRetryLongest = std::chrono::milliseconds(30'000);
// Tries of one item before the next is taken (some three minutes).
inline constexpr int kStoreTries = 12;

// The real pass: `resend` with the application and the facade.
Pass real_pass(handle::Handle& app, std::shared_ptr<quindrel::conversations::Conversations> c);

// Call signals go to the router as they come out of the inbox; chat items are applied one
// after another (each with its resend pass) by a worker of their own, so a ringing call
// never waits behind a slow pass. An item the chat store refuses is kept and tried again,
// `hold` told meanwhile.
asio::awaitable<void> inbox_loop(handle::Handle& app, quindrel::inbox::Receiver incoming,
                                 std::shared_ptr<quindrel::calls::router::CallRouter> router,
                                 std::shared_ptr<quindrel::calls::service::Calls> calls,
                                 std::shared_ptr<quindrel::conversations::Conversations> c,
                                 Pass pass, Hold hold = {});
asio::awaitable<void> transfer_sweep(handle::Handle& app,
                                     std::shared_ptr<quindrel::chat::messenger::Messenger> m);
// `wake`: the inbox's register_now.
asio::awaitable<void> network_watch(handle::Handle& app, std::function<void()> wake, Route route,
                                    Pass pass);
asio::awaitable<void> resend_loop(handle::Handle& app, Pass pass);
asio::awaitable<void> session_text_poll(handle::Handle& app,
                                        std::shared_ptr<quindrel::conversations::Conversations> c);
asio::awaitable<void> disappearing_sweep(handle::Handle& app,
                                         std::shared_ptr<quindrel::conversations::Conversations> c);
asio::awaitable<void> session_text_feed(handle::Handle& app, SessionTextReceiver texts,
                                        std::shared_ptr<quindrel::conversations::Conversations> c);
asio::awaitable<void> delivery_acks(handle::Handle& app, DeliveredReceiver delivered,
                                    std::shared_ptr<quindrel::conversations::Conversations> c,
                                    Pass pass);

// The wait before the next disappearing sweep: 1 s after a failure or with no expiry, else
// the time to the next expiry within 0 … 1 s.
std::chrono::milliseconds sweep_wait(bool failed, std::optional<int64_t> next_ms, int64_t now_ms);

}  // namespace quindrel_desktop::chats::tasks
