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

Result<BatchSealer> BatchSealer::make(const nq::identity::Identity& identity, std::string_view to,
                                      const Recipient& recipient) {
  BatchSealer b;
  b.from_ = identity.fingerprint().uri();
  b.own_key_ = identity.public_key();
  // A pair proof only when the recipient can check our card in turn. Our card is needed
  // only beside theirs, so a recipient without one costs no card signature.
  b.own_card_ = recipient.card ? auth::card_of(identity) : auth::Card{};
  const std::optional<auth::Card> their_card =
      b.own_card_.signature.empty() ? std::nullopt : recipient.card;
  b.mk_ = auth::new_message_key();
  b.proof_ = auth::prove(identity, b.from_, to, b.mk_, recipient.identity_key, their_card);
  if (std::holds_alternative<std::monostate>(b.proof_))
    return std::unexpected(error(Failure::CannotSign));
  const bool hybrid = seals_hybrid(to, recipient);
  auto key = nq::identity::SealingKey::make(
      recipient.identity_key,
      hybrid ? std::optional<std::string_view>(recipient.pq_card->key) : std::nullopt);
  if (!key) return std::unexpected(error(Failure::CannotSeal));
  b.key_.emplace(std::move(*key));
  return b;
}

std::optional<std::string> BatchSealer::seal(const std::string& line) const {
  signal::SignalMessage m(signal::SignalType::Chat, from_);
  m.body = line;
  return seal_signal(std::move(m));
}

std::optional<std::string> BatchSealer::seal_signal(signal::SignalMessage m) const {
  m.from = from_;
  m.key = own_key_;
  m.sig.reset(), m.ak.reset(), m.dh.reset(), m.dhsig.reset();
  m.mk = mk_;
  m.mac = auth::mac(mk_, signal::mac_text(m));
  if (const auto* s = std::get_if<auth::Signature>(&proof_)) {
    m.sig = s->sig;
  } else {
    m.ak = std::get<auth::PairMac>(proof_).ak;
    m.dh = own_card_.key;
    m.dhsig = own_card_.signature;
  }
  const std::string text = m.encode();
  auto sealed = key_->seal(text);
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

SealedLines::SealedLines(const BatchSealer& sealer, std::span<const std::string> lines)
    : sealer_(sealer),
      lines_(lines),
      sealed_(lines.size()),
      ready_(std::make_unique<bool[]>(lines.size())) {
  const size_t threads =
      lines.size() < kSealedAlone
          ? 0
          : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMostSealingThreads);
  workers_.reserve(threads);
  for (size_t k = 0; k < threads; ++k) {
    {
      std::lock_guard l(mu_);
      ++running_;
    }
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked: those that started share the lines.
      std::lock_guard l(mu_);
      --running_;
      break;
    }
  }
  // No thread at all (a short batch, or none to spare): sealed here, whole.
  if (workers_.empty()) {
    {
      std::lock_guard l(mu_);
      ++running_;
    }
    work();
  }
}

SealedLines::~SealedLines() {
  // The workers stop taking lines; each ends after the line in its hands.
  failed_ = true;
  next_ = lines_.size();
}

void SealedLines::work() {
  for (;;) {
    if (failed_.load(std::memory_order_relaxed)) break;
    const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= lines_.size()) break;
    auto sealed = sealer_.seal(lines_[i]);
    if (!sealed) {
      failed_ = true;
      break;
    }
    sealed_[i] = std::move(*sealed);
    {
      std::lock_guard l(mu_);
      ready_[i] = true;
      while (through_ < lines_.size() && ready_[through_]) ++through_;
    }
    changed_.notify_all();
  }
  {
    std::lock_guard l(mu_);
    --running_;
  }
  changed_.notify_all();
}

const std::string* SealedLines::wait(size_t i) {
  std::unique_lock l(mu_);
  changed_.wait(l, [&] { return through_ > i || running_ == 0; });
  return through_ > i ? &sealed_[i] : nullptr;
}

bool SealedLines::take_all(std::vector<std::string>& out) {
  {
    std::unique_lock l(mu_);
    changed_.wait(l, [&] { return running_ == 0; });
  }
  if (failed_) return false;
  out = std::move(sealed_);
  return true;
}

Result<Sealed> seal_batch(const nq::identity::Identity& identity, std::string_view to,
                          const Recipient& recipient, std::span<const std::string> lines) {
  auto sealer = BatchSealer::make(identity, to, recipient);
  if (!sealer) return std::unexpected(sealer.error());
  Sealed out;
  out.from = sealer->from();
  SealedLines sealed(*sealer, lines);
  if (!sealed.take_all(out.payloads)) return std::unexpected(error(Failure::CannotSeal));
  return out;
}

}  // namespace quindrel::chat::send
