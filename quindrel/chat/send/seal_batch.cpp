#include "quindrel/chat/send/seal_batch.h"

#include <algorithm>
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
// Two keep a window ahead of posts to a near server with room for one to be descheduled.
constexpr size_t kMostSealingThreads = 2;
// A worker at the window's edge waits for room for this many lines.
constexpr size_t kRefill = SealedLines::kSealedAhead / 2;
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

std::optional<std::string> BatchSealer::seal(std::string_view line) const {
  signal::SignalMessage m(signal::SignalType::Chat, from_);
  m.body = std::string(line);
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

SealedLines::SealedLines(const BatchSealer& sealer, std::span<const std::string_view> lines)
    : sealer_(sealer),
      lines_(lines),
      sealed_(lines.size()),
      ready_(std::make_unique<bool[]>(lines.size())),
      limit_(kSealedAhead) {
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
      workers_.emplace_back([this] { work(false); });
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
    work(true);
  }
}

SealedLines::~SealedLines() {
  // The workers stop taking lines; each ends after the line in its hands.
  {
    std::lock_guard l(mu_);
    ending_ = true;
  }
  room_.notify_all();
}

void SealedLines::work(bool whole) {
  for (;;) {
    size_t i = 0;
    {
      std::unique_lock l(mu_);
      // At the window's edge a worker sleeps until there is room for a run of lines, or a
      // waiter needs one: a wake per line would cost more than the sealing.
      if (!whole && next_ >= limit_)
        room_.wait(l, [&] {
          return ending_ || failed_ || next_ >= lines_.size() || next_ + kRefill <= limit_ ||
                 next_ < wanted_;
        });
      if (ending_ || failed_ || next_ >= lines_.size()) break;
      i = next_++;
    }
    auto sealed = sealer_.seal(lines_[i]);
    {
      std::lock_guard l(mu_);
      if (!sealed) {
        failed_ = true;
      } else {
        sealed_[i] = std::move(*sealed);
        ready_[i] = true;
        while (through_ < lines_.size() && ready_[through_]) ++through_;
      }
    }
    changed_.notify_all();
    if (!sealed) {
      room_.notify_all();
      break;
    }
  }
  {
    std::lock_guard l(mu_);
    --running_;
  }
  changed_.notify_all();
}

const std::string* SealedLines::wait(size_t i) {
  std::unique_lock l(mu_);
  if (i >= limit_ && i < lines_.size()) {
    // Asked past the window: sealing goes on through i.
    limit_ = wanted_ = i + 1;
    room_.notify_all();
  }
  changed_.wait(l, [&] { return through_ > i || running_ == 0; });
  return through_ > i && i >= released_ ? &sealed_[i] : nullptr;
}

void SealedLines::release_below(size_t i) {
  i = std::min(i, lines_.size());
  bool wake = false;
  {
    std::lock_guard l(mu_);
    for (; released_ < i; ++released_) std::string().swap(sealed_[released_]);
    limit_ = std::max(limit_, released_ + kSealedAhead);
    wake = next_ + kRefill <= limit_;
  }
  if (wake) room_.notify_all();
}

size_t SealedLines::held() {
  std::lock_guard l(mu_);
  size_t n = 0;
  for (size_t k = released_; k < lines_.size(); ++k) n += ready_[k] ? 1 : 0;
  return n;
}

Result<Sealed> seal_batch(const nq::identity::Identity& identity, std::string_view to,
                          const Recipient& recipient, std::span<const std::string> lines) {
  auto sealer = BatchSealer::make(identity, to, recipient);
  if (!sealer) return std::unexpected(sealer.error());
  Sealed out;
  out.from = sealer->from();
  out.payloads.reserve(lines.size());
  for (const std::string& line : lines) {
    auto sealed = sealer->seal(line);
    if (!sealed) return std::unexpected(error(Failure::CannotSeal));
    out.payloads.push_back(std::move(*sealed));
  }
  return out;
}

}  // namespace quindrel::chat::send
