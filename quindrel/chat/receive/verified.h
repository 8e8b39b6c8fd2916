// The receiving check of a relayed signal: the sender's key names its "from", the MAC over
// what the signal's type covers holds under the message key, and the message key is proven
// for this pair. Chat items and call signals pass the same check.
// Blocking (RSA): the caller holds the identity's lock.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "nq/identity.h"
#include "quindrel/signal/signal.h"

namespace quindrel::chat::receive {

// True when the signal proves that its "from" sent it to this identity.
bool proven(const nq::identity::Identity& identity, const signal::SignalMessage& message);

// ("from" as received, the body) of a proven chat item, or none.
std::optional<std::pair<std::string, std::string>> verified(const nq::identity::Identity& identity,
                                                            const signal::SignalMessage& message);

}  // namespace quindrel::chat::receive
