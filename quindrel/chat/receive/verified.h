// The receiving check of a relayed chat signal: the sender's key names its "from", the
// line's MAC holds under the message key, and the message key is proven for this pair.
// Blocking (RSA): the caller holds the identity's lock.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "nq/identity.h"
#include "quindrel/signal/signal.h"

namespace quindrel::chat::receive {

// ("from" as received, the body), or none for a message that is not proven.
std::optional<std::pair<std::string, std::string>> verified(const nq::identity::Identity& identity,
                                                            const signal::SignalMessage& message);

}  // namespace quindrel::chat::receive
