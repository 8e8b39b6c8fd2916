/*
 * Turns chat lines into sealed signals for one recipient. BatchSealer::make does once what needs
 * the identity: it draws a message key, proves it and reads the recipient's key; each line then
 * costs a MAC and a sealing. SealedLines shares that work between the caller and an optional
 * thread. There next_ hands out lines, through_ ends the unbroken sealed run and released_ starts
 * what is kept, all under mu_, which is let go while a line is being sealed. seal_batch is the
 * plain loop, giving every payload or an error.
 */
#include "quindrel/chat/send/seal_batch.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <optional>
#include <variant>
#include <vector>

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
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // about a kind the switch leaves out.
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
  // The proof covers this key and not the lines, so one proof serves the whole batch and each line
  // is tied to it by its MAC.
  b.mk_ = auth::new_message_key();
  b.proof_ = auth::prove(identity, b.from_, to, b.mk_, recipient.identity_key, their_card);
  // seal_signal reads proof_ as either a signature or a pair MAC, so a sealer without a proof must
  // not leave here.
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
  // Proof fields the caller left in the signal are cleared, so it goes out with exactly one form:
  // sig alone, or ak with dh and dhsig.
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
      ready_(std::make_unique<bool[]>(lines.size())) {
  // hardware_concurrency may return 0 when the count is unknown, which is treated like a single
  // core.
  if (lines.size() < kSealedAlone || std::thread::hardware_concurrency() < 2) return;
  try {
    worker_ = std::jthread([this](std::stop_token stop) { work(stop); });
  } catch (const std::system_error&) {
    // No thread to spare: the caller seals every line.
  }
}

bool SealedLines::take(size_t limit, size_t& i) {
  if (next_ >= std::min({limit, lines_.size(), failed_at_})) return false;
  i = next_++;
  return true;
}

// The lock is dropped for the slow part, so the state may have changed on return: the other side
// may have stored line i, or the caller released it. Either way this payload is discarded. That
// also keeps a pointer already handed out by at() valid, since a stored payload is not
// overwritten.
void SealedLines::seal(std::unique_lock<std::mutex>& l, size_t i) {
  l.unlock();
  auto payload = sealer_.seal(lines_[i]);
  l.lock();
  if (!payload) {
    failed_at_ = std::min(failed_at_, i);
    changed_.notify_all();  // the thread has nothing left to take
  } else if (i >= released_ && !ready_[i]) {
    sealed_[i] = std::move(*payload);
    ready_[i] = true;
    while (through_ < std::min(lines_.size(), failed_at_) && ready_[through_]) ++through_;
  }
}

void SealedLines::work(std::stop_token stop) {
  std::unique_lock l(mu_);
  // At the window's edge the thread sleeps until a few lines' room is free: a wake per line
  // would cost more than sealing it.
  constexpr size_t kRoom = 6;
  for (size_t i = 0;;) {
    while (!stop.stop_requested() && take(released_ + kSealedAhead, i)) seal(l, i);
    if (!changed_.wait(l, stop, [&] {
          return next_ >= std::min(lines_.size(), failed_at_) ||
                 next_ + kRoom <= released_ + kSealedAhead;
        }) ||
        next_ >= std::min(lines_.size(), failed_at_))
      return;
  }
}

const std::string* SealedLines::at(size_t i) {
  std::unique_lock l(mu_);
  if (i >= lines_.size() || i < released_) return nullptr;
  // Never waits for the sealing thread, which may have no core: a line it holds is sealed
  // here as well, and the first of the two kept.
  while (through_ <= i && through_ < failed_at_) {
    size_t k = 0;
    if (!take(i + 1, k)) k = through_;
    seal(l, k);
  }
  // The pointer outlives the lock because sealed_ got its full size in the constructor and does
  // not reallocate.
  return through_ > i ? &sealed_[i] : nullptr;
}

void SealedLines::ahead(size_t i) {
  std::unique_lock l(mu_);
  size_t k = 0;
  while (take(std::min(i + 1, released_ + kSealedAhead), k)) seal(l, k);
}

void SealedLines::release_below(size_t i) {
  {
    std::lock_guard l(mu_);
    i = std::min(i, lines_.size());
    for (; released_ < i; ++released_) {
      // Swapping with an empty string gives the memory back; clear() would usually keep the
      // capacity.
      std::string().swap(sealed_[released_]);
      ready_[released_] = false;
    }
    through_ = std::max(through_, released_);
    next_ = std::max(next_, released_);
  }
  changed_.notify_all();
}

size_t SealedLines::held() {
  std::lock_guard l(mu_);
  return through_ > released_ ? through_ - released_ : 0;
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
    // One failed line drops the payloads already made, whereas SealedLines still hands out those
    // before it.
    if (!sealed) return std::unexpected(error(Failure::CannotSeal));
    out.payloads.push_back(std::move(*sealed));
  }
  return out;
}

}  // namespace quindrel::chat::send
