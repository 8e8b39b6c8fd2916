#include "quindrel/chat/send/seal_batch.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "quindrel/signal/signal.h"

namespace quindrel::chat::send {
namespace {
// Batches shorter than this are sealed on the caller's thread alone.
constexpr size_t kSealedAlone = 32;
constexpr size_t kMostSealingThreads = 4;
}  // namespace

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

  // Each line is sealed on its own (the recipient's keys only), so a long batch is shared
  // among a few threads; the identity lock the caller holds is then held that much shorter.
  const auto seal_one = [&](const std::string& line) -> std::optional<std::string> {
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
    if (!sealed) return std::nullopt;
    return std::move(*sealed);
  };
  out.payloads.resize(lines.size());
  std::atomic<bool> failed = false;
  const auto seal_range = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end && !failed.load(std::memory_order_relaxed); ++i) {
      auto sealed = seal_one(lines[i]);
      if (!sealed) {
        failed = true;
        return;
      }
      out.payloads[i] = std::move(*sealed);
    }
  };
  const size_t parts =
      lines.size() < kSealedAlone
          ? 1
          : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMostSealingThreads);
  const size_t per = (lines.size() + parts - 1) / std::max<size_t>(parts, 1);
  {
    std::vector<std::jthread> helpers;
    size_t begin = per;  // the caller seals the first part
    try {
      for (; begin < lines.size(); begin += per)
        helpers.emplace_back(seal_range, begin, std::min(begin + per, lines.size()));
    } catch (const std::system_error&) {
      // No thread to spare: the caller seals what was not handed out.
      seal_range(begin, lines.size());
    }
    seal_range(0, std::min(per, lines.size()));
  }
  if (failed) return std::unexpected(error(Failure::CannotSeal));
  return out;
}

}  // namespace quindrel::chat::send
