// The fixed texts that begin the signed register and collect statements. The server checks
// signatures against the same texts, so client and test server both take them from here.
#pragma once

#include <string_view>

namespace quindrel::rendezvous {

inline constexpr std::string_view kRegisterLabel = "nq-rendezvous-register:";
inline constexpr std::string_view kCollectLabel = "nq-rendezvous-collect:";
static_assert(kRegisterLabel.size() == 23 && kCollectLabel.size() == 22);

// Largest answer body read from a server; a larger one is an error, never an allocation.
inline constexpr size_t kMaxAnswerBytes = size_t{1} << 20;
// A wait or collect answer is handed over by the server once sent, so it is read whole up
// to a bound far above any honest backlog, without building the JSON tree: each offer at
// most kMaxOfferBytes (a larger one is skipped), at most kMaxOffers of them.
inline constexpr size_t kMaxOffersAnswerBytes = size_t{64} << 20;
inline constexpr size_t kMaxOfferBytes = size_t{1} << 20;
inline constexpr size_t kMaxOffers = 32'768;

}  // namespace quindrel::rendezvous
