// Sealing chat lines for the relay: each line becomes a chat signal carrying the sender's
// key, the batch's message key with its proof and the line's MAC, sealed to the recipient
// (hybrid when the recipient's post-quantum card holds). No network access.
// Blocking (RSA and ML-KEM): the caller holds the identity's lock for the whole call.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nq/identity.h"
#include "quindrel/chat/auth/auth.h"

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

}  // namespace quindrel::chat::send
