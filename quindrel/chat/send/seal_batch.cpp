#include "quindrel/chat/send/seal_batch.h"

#include <variant>

#include "quindrel/signal/signal.h"

namespace quindrel::chat::send {

std::string_view text_of(Failure kind) {
  switch (kind) {
    case Failure::NotRegistered:
      return "they are not registered on the directory";
    case Failure::Unreachable:
      return "they are not reachable right now";
    case Failure::WrongKey:
      return "the directory returned a key that is not theirs";
    case Failure::CannotSign:
      return "could not sign the message";
    case Failure::CannotSeal:
      return "could not seal the message";
  }
  return "could not send the message";
}

Error error(Failure kind) { return Error{kind, std::string(text_of(kind))}; }

bool seals_hybrid(std::string_view to, const Recipient& recipient) {
  return recipient.pq_card && auth::pq_card_is_valid(to, recipient.identity_key, *recipient.pq_card,
                                                     nq::identity::verify);
}

bool opens_hybrid(std::string_view to, const Recipient& recipient) {
  return auth::key_names(to, recipient.identity_key) && seals_hybrid(to, recipient);
}

Result<Sealed> seal_batch(const nq::identity::Identity& identity, std::string_view to,
                          const Recipient& recipient, std::span<const std::string> lines) {
  Sealed out;
  out.from = identity.fingerprint().uri();
  const std::string own_key = identity.public_key();
  // A pair proof only when the recipient can check our card in turn. Our card is needed
  // only beside theirs, so a recipient without one costs no card signature.
  const auth::Card own_card = recipient.card ? auth::card_of(identity) : auth::Card{};
  const std::optional<auth::Card> their_card =
      own_card.signature.empty() ? std::nullopt : recipient.card;
  const std::string mk = auth::new_message_key();
  const auth::Proof proof =
      auth::prove(identity, out.from, to, mk, recipient.identity_key, their_card);
  if (std::holds_alternative<std::monostate>(proof))
    return std::unexpected(error(Failure::CannotSign));
  const bool hybrid = seals_hybrid(to, recipient);

  out.payloads.reserve(lines.size());
  for (const std::string& line : lines) {
    signal::SignalMessage m(signal::SignalType::Chat, out.from);
    m.key = own_key;
    m.body = line;
    m.mk = mk;
    m.mac = auth::mac(mk, line);
    if (const auto* s = std::get_if<auth::Signature>(&proof)) {
      m.sig = s->sig;
    } else {
      m.ak = std::get<auth::PairMac>(proof).ak;
      m.dh = own_card.key;
      m.dhsig = own_card.signature;
    }
    const std::string text = m.encode();
    auto sealed =
        hybrid ? nq::identity::seal_hybrid(recipient.identity_key, recipient.pq_card->key, text)
               : nq::identity::seal(recipient.identity_key, text);
    if (!sealed) return std::unexpected(error(Failure::CannotSeal));
    out.payloads.push_back(std::move(*sealed));
  }
  return out;
}

}  // namespace quindrel::chat::send
