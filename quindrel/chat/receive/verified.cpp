/*
 * Accepts a signal only when its key, message key and MAC are present and the key belongs to the
 * claimed sender, leaving the cryptographic decision to auth::accepts, and hands out a chat item's
 * sender and body only after that.
 */
#include "quindrel/chat/receive/verified.h"

#include "quindrel/chat/auth/auth.h"

namespace quindrel::chat::receive {

bool proven(const nq::identity::Identity& identity, const signal::SignalMessage& message) {
  const signal::SignalMessage& m = message;
  if (!m.key || !m.mk || !m.mac) return false;
  if (m.type == signal::SignalType::Chat && !m.body) return false;
  // Who claims to write must own the key, before any MAC is computed.
  if (!auth::key_names(m.from, *m.key)) return false;
  std::optional<auth::PairPart> pair;
  // The pair part needs all three fields; if one is absent, accepts is given none.
  if (m.ak && m.dh && m.dhsig) pair = auth::PairPart{*m.ak, auth::Card{*m.dh, *m.dhsig}};
  const std::string to = identity.fingerprint().uri();
  return auth::accepts(m.from, *m.key, *m.mk, m.sig, *m.mac, signal::mac_text(m), to, pair,
                       identity);
}

std::optional<std::pair<std::string, std::string>> verified(const nq::identity::Identity& identity,
                                                            const signal::SignalMessage& message) {
  // proven refuses a Chat signal without a body, which is what allows the dereference below.
  if (message.type != signal::SignalType::Chat || !proven(identity, message)) return std::nullopt;
  return std::pair{message.from, *message.body};
}

}  // namespace quindrel::chat::receive
