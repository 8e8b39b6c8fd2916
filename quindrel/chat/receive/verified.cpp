#include "quindrel/chat/receive/verified.h"

#include "quindrel/chat/auth/auth.h"

namespace quindrel::chat::receive {

std::optional<std::pair<std::string, std::string>> verified(const nq::identity::Identity& identity,
                                                            const signal::SignalMessage& message) {
  const signal::SignalMessage& m = message;
  if (m.type != signal::SignalType::Chat || !m.body || !m.key) return std::nullopt;
  // Who claims to write must own the key, before any MAC is computed.
  if (!auth::key_names(m.from, *m.key)) return std::nullopt;
  std::optional<auth::PairPart> pair;
  if (m.ak && m.dh && m.dhsig) pair = auth::PairPart{*m.ak, auth::Card{*m.dh, *m.dhsig}};
  if (!m.mk || !m.mac) return std::nullopt;
  const std::string to = identity.fingerprint().uri();
  if (!auth::accepts(m.from, *m.key, *m.mk, m.sig, *m.mac, *m.body, to, pair, identity)) {
    return std::nullopt;
  }
  return std::pair{m.from, *m.body};
}

}  // namespace quindrel::chat::receive
