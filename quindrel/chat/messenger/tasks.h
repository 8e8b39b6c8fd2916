// The messenger's sending operations as tasks of the runtime: each runs on the blocking pool
// (the messenger blocks on the network and the database) and resumes on the caller's strand.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quindrel/chat/messenger/messenger.h"
#include "quindrel/runtime/runtime.h"

namespace quindrel::chat::messenger {

// lines is taken by value, so the caller's vector need not last until the await; pass it with
// std::move to avoid a copy.
asio::awaitable<SendOutcome> send_task(runtime::Runtime& rt, std::shared_ptr<Messenger> m,
                                       nq::identity::Fingerprint peer,
                                       std::vector<std::string> lines, bool wake);
// The result has two layers: a Result that may hold a failure and, inside it, an optional that may
// be empty. Check both before reading Sent.
asio::awaitable<Result<std::optional<Sent>>> send_text_task(runtime::Runtime& rt,
                                                            std::shared_ptr<Messenger> m,
                                                            nq::identity::Fingerprint peer,
                                                            std::string text, bool forwarded);
// Has the same two layers of result as send_text_task; lat comes before lon, and both reach
// send_location as given.
asio::awaitable<Result<std::optional<Sent>>> send_location_task(runtime::Runtime& rt,
                                                                std::shared_ptr<Messenger> m,
                                                                nq::identity::Fingerprint peer,
                                                                double lat, double lon,
                                                                bool forwarded);
asio::awaitable<Result<void>> delivery_acks_task(runtime::Runtime& rt, std::shared_ptr<Messenger> m,
                                                 nq::identity::Fingerprint peer);
// build and mark are moved along to Messenger::receipts on the blocking pool, so anything they
// capture by reference must outlive the await.
asio::awaitable<Result<void>> receipts_task(runtime::Runtime& rt, std::shared_ptr<Messenger> m,
                                            nq::identity::Fingerprint peer, std::string word,
                                            std::vector<std::string> ids,
                                            Messenger::BuildReceipt build,
                                            Messenger::MarkReceipt mark);
// An empty peer is passed on as it is, and resend_unsent decides what it means.
asio::awaitable<Result<Messenger::Resent>> resend_unsent_task(
    runtime::Runtime& rt, std::shared_ptr<Messenger> m,
    std::optional<nq::identity::Fingerprint> peer, resume::ResendCause cause);
// The caller learns only that resume_transfers has returned; no result or count comes back.
asio::awaitable<void> resume_transfers_task(runtime::Runtime& rt, std::shared_ptr<Messenger> m,
                                            std::optional<nq::identity::Fingerprint> peer,
                                            resume::ResendCause cause);
// Takes no peer or cause, and like resume_transfers_task reports nothing but completion.
asio::awaitable<void> ask_for_missing_task(runtime::Runtime& rt, std::shared_ptr<Messenger> m);

}  // namespace quindrel::chat::messenger
