// Sealing chat lines for the relay: each line becomes a chat signal carrying the sender's
// key, the batch's message key with its proof and the line's MAC, sealed to the recipient
// (hybrid when the recipient's post-quantum card holds). No network access.
// Blocking (RSA and ML-KEM): the caller of seal_batch holds the identity's lock for the whole
// call; with BatchSealer, only while making it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nq/identity.h"
#include "quindrel/chat/auth/auth.h"
#include "quindrel/signal/signal.h"

namespace quindrel::chat::send {

enum class Failure { NotRegistered, Unreachable, WrongKey, CannotSign, CannotSeal };
struct Error {
  Failure kind;
  std::string detail;
};
using SendError = Error;
template <class T>
using Result = std::expected<T, Error>;

// The sentence shown for each kind.
std::string_view text_of(Failure kind);
Error error(Failure kind);

// What sealing reads of the recipient's directory entry.
struct Recipient {
  std::string identity_key;  // base64 public key, checked by the caller to be theirs
  std::optional<auth::Card> card;
  std::optional<auth::Card> pq_card;
};

struct Sealed {
  std::string from;                   // the own fingerprint link
  std::vector<std::string> payloads;  // one sealed signal per line, in line order
};

// Whether sealing to this recipient is hybrid.
bool seals_hybrid(std::string_view to, const Recipient& recipient);
// Whether a directory entry names `to` and can open hybrid items: the one test of whether
// a transfer gets a file key.
bool opens_hybrid(std::string_view to, const Recipient& recipient);

Result<Sealed> seal_batch(const nq::identity::Identity& identity, std::string_view to,
                          const Recipient& recipient, std::span<const std::string> lines);

// What every line of a batch shares: the own key and card, the batch's message key and its
// proof. Only making it needs the identity (and its lock); sealing lines with it reads the
// recipient's keys alone. Thread model: immutable once made; any number of threads seal at
// once.
class BatchSealer {
 public:
  static Result<BatchSealer> make(const nq::identity::Identity& identity, std::string_view to,
                                  const Recipient& recipient);
  const std::string& from() const { return from_; }
  // One line's sealed signal; absent when sealing fails.
  std::optional<std::string> seal(std::string_view line) const;
  // Any other signal of ours (a call signal), proven as a line is: from the own link, with
  // the own key, the batch's message key and its proof, and the MAC over what the signal's
  // type covers; sealed to the recipient. Absent when sealing fails.
  std::optional<std::string> seal_signal(signal::SignalMessage message) const;

 private:
  BatchSealer() = default;
  std::string from_;
  std::string own_key_;
  auth::Card own_card_;
  std::string mk_;
  auth::Proof proof_;
  std::optional<nq::identity::SealingKey> key_;  // the recipient's, read once per batch
};

// A batch sealed in line order as its posts need it, by one thread of its own running ahead
// and by the poster, which seals the next wave's lines while a wave's posts are out (ahead)
// and any line it needs that is not sealed yet: on an idle machine sealing leaves the
// poster's path, and on a loaded one the poster never waits for a thread that has no core. At
// most kSealedAhead lines past what the caller released are sealed ahead, so a long batch
// keeps a few hundred kilobytes of payloads rather than all of them. No line after one that
// could not be sealed is handed out. Thread model: one caller; the sealing thread is its own.
class SealedLines {
 public:
  static constexpr size_t kSealedAhead = 64;
  // Batches shorter than this are sealed by the caller alone: a thread costs more than them.
  static constexpr size_t kSealedAlone = 24;

  // The lines are read in place and must outlive this.
  SealedLines(const BatchSealer& sealer, std::span<const std::string_view> lines);
  SealedLines(const SealedLines&) = delete;
  SealedLines& operator=(const SealedLines&) = delete;

  // Line i's payload, once it and every line before it are sealed; null when one of them
  // could not be, or i is past the end or released. The payload stays until the lines below
  // i + 1 are released.
  const std::string* at(size_t i);
  // Seals on through line i, no further than the window past what was released.
  void ahead(size_t i);
  // The caller is done with the lines below i: their payloads go.
  void release_below(size_t i);
  // Payloads handed out or ready to be, and not yet released.
  size_t held();

 private:
  // Takes the next line below `limit` to seal (under the lock); false when there is none.
  bool take(size_t limit, size_t& i);
  // Seals line i (taken) without the lock and stores it.
  void seal(std::unique_lock<std::mutex>& l, size_t i);
  void work(std::stop_token stop);

  const BatchSealer& sealer_;
  std::span<const std::string_view> lines_;
  std::vector<std::string> sealed_;
  std::unique_ptr<bool[]> ready_;
  // All guarded by mu_.
  size_t next_ = 0;      // the next line nobody took
  size_t through_ = 0;   // lines below it are sealed
  size_t released_ = 0;  // lines below it are gone
  size_t failed_at_ = SIZE_MAX;  // the first line that could not be sealed
  std::mutex mu_;
  std::condition_variable_any changed_;  // the window moved, or a line failed
  std::jthread worker_;  // last: it is stopped and joined before the state goes
};

}  // namespace quindrel::chat::send
