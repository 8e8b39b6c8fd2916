// Sealing chat lines for the relay: each line becomes a chat signal carrying the sender's
// key, the batch's message key with its proof and the line's MAC, sealed to the recipient
// (hybrid when the recipient's post-quantum card holds). No network access.
// Blocking (RSA and ML-KEM): the caller of seal_batch holds the identity's lock for the whole
// call; with BatchSealer, only while making it.
#pragma once

#include <condition_variable>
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

// A batch sealed in line order on a few threads of its own while the caller takes the
// lines, so that the first lines can be posted while later ones are still being sealed.
// Sealing runs at most kSealedAhead lines past what the caller released (or waited for), so
// a long batch holds a few hundred kilobytes of payloads rather than all of them at once.
// A short batch is sealed whole on the caller's thread, in the constructor. After a line
// fails, no later line is sealed. The threads end in the destructor.
class SealedLines {
 public:
  static constexpr size_t kSealedAhead = 64;

  // The lines are read in place and must outlive this.
  SealedLines(const BatchSealer& sealer, std::span<const std::string_view> lines);
  ~SealedLines();
  SealedLines(const SealedLines&) = delete;
  SealedLines& operator=(const SealedLines&) = delete;

  // Waits until line i and every line before it are sealed; null when one of them could
  // not be (or i is past the end). The payload stays until the lines below i + 1 are
  // released.
  const std::string* wait(size_t i);
  // The caller is done with the lines below i: their payloads go, and sealing may run on.
  void release_below(size_t i);
  // Payloads sealed and not yet released.
  size_t held();

 private:
  void work(bool whole);

  const BatchSealer& sealer_;
  std::span<const std::string_view> lines_;
  std::vector<std::string> sealed_;
  std::unique_ptr<bool[]> ready_;
  // All guarded by mu_.
  size_t through_ = 0;   // lines 0..through_-1 are sealed
  size_t released_ = 0;  // lines below it are gone
  size_t limit_ = 0;     // lines below it may be sealed
  size_t wanted_ = 0;    // a waiter needs the lines below it
  size_t next_ = 0;      // the next line to take
  bool failed_ = false;
  bool ending_ = false;
  size_t running_ = 0;  // workers still taking lines
  std::mutex mu_;
  std::condition_variable changed_;  // a line sealed or a worker ended
  std::condition_variable room_;     // the limit rose, or the end
  std::vector<std::jthread> workers_;  // last: they end before the state goes
};

}  // namespace quindrel::chat::send
