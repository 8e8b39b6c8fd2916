// Readers of the rendezvous server's answers: every operation's body, bounded, read into
// the client's types. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quindrel/chat/auth/auth.h"
#include "util/utf8.h"

namespace quindrel::rendezvous {

enum class Failure { Status, Unreachable, Unreadable, Sign };

struct Error {
  Failure kind;
  std::string detail;   // the text after the display prefix
  uint16_t status = 0;  // for Failure::Status
  // "rendezvous returned 404", "rendezvous unreachable: ...", ...
  std::string display() const;
};
template <class T>
using Result = std::expected<T, Error>;

std::unexpected<Error> fail(Failure kind, std::string detail = {});
std::unexpected<Error> status_error(uint16_t status);

// A signed key card of a peer: both fields non-empty when present.
using Card = quindrel::chat::auth::Card;

struct Directory {
  std::string identity_key;  // never empty
  std::string platform;
  bool reachable = false;
  std::optional<Card> dh;
  std::optional<Card> pq;
};

struct Envelope {
  std::string payload;  // never empty
  std::string from;
  std::string id;
  std::string server;  // the base URL of the client that fetched it
  int64_t age_ms = 0;
  uint64_t local = 0;  // the receiving inbox's own number for it; never on the wire
};

struct IceEntry {
  std::vector<std::string> urls;  // at least one, none empty
  std::string username;
  std::string credential;
};

struct IceServers {
  std::vector<IceEntry> entries;
  std::vector<std::string> servers;
  std::string username;
  std::string credential;
  std::string realm;
};

// A 2xx body: invalid UTF-8 replaced, blank counts as {}, else one JSON value. Bodies over
// kMaxAnswerBytes and nesting deeper than a small limit are Unreadable.
// Each invalid UTF-8 byte becomes U+FFFD.
inline std::string replace_invalid_utf8(std::string_view in) {
  return nq::util::utf8::lossy(in, nq::util::utf8::Replace::EachByte);
}

Result<nlohmann::json> read_json(std::string_view body);

Result<Directory> read_directory(const nlohmann::json& answer);
// Elements without a non-empty "payload" are skipped; a missing or odd "offers" is empty.
std::vector<Envelope> read_envelopes(const nlohmann::json& answer, const std::string& server);
IceServers read_ice(const nlohmann::json& answer);
// The same offers straight from a wait or collect body of up to kMaxOffersAnswerBytes,
// without its JSON tree: payloads over kMaxOfferBytes are skipped, and reading stops after
// kMaxOffers.
Result<std::vector<Envelope>> read_offers(std::string_view body, const std::string& server);

}  // namespace quindrel::rendezvous
