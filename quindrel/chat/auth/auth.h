// Proofs for chat items that travel through a relay: identity cards (an X25519 or ML-KEM
// key signed over the owner's fingerprint link), a fresh message key per batch, a MAC per
// line under it, and the proof that binds the message key to (sender, recipient): a pair
// MAC under the two identities' X25519 pair key, or an RSA signature.
// No state; any thread. The identity is locked by the caller for each use.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nq/identity.h"

namespace quindrel::chat::auth {

struct Card {
  std::string key;
  std::string signature;
  friend bool operator==(const Card&, const Card&) = default;
};

// (public key text, statement, signature text) -> holds.
using SignatureCheck = std::function<bool(std::string_view, std::string_view, std::string_view)>;

Card card_of(const nq::identity::Identity& identity);
Card pq_card_of(const nq::identity::Identity& identity);

std::string card_statement(std::string_view link, std::string_view key);
std::string pq_card_statement(std::string_view link, std::string_view key);
std::string statement(std::string_view from, std::string_view to, std::string_view mk);
std::string pair_statement(std::string_view from, std::string_view to, std::string_view mk);

bool card_is_valid(std::string_view link, std::string_view public_key, const Card& card,
                   const SignatureCheck& check);
bool pq_card_is_valid(std::string_view link, std::string_view public_key, const Card& card,
                      const SignatureCheck& check);

// 32 random bytes, base64.
std::string new_message_key();
// Base64 HMAC-SHA256 of the line under the bytes mk decodes to (mk's own bytes when it is
// not base64).
std::string mac(std::string_view mk, std::string_view line);
std::optional<std::array<uint8_t, 32>> dh_key(std::string_view key);
// True when the public key's fingerprint is the one the text (link or code) names.
bool key_names(std::string_view fingerprint, std::string_view public_key);

struct Signature {
  std::string sig;
};
struct PairMac {
  std::string ak;
};
using Proof = std::variant<std::monostate, Signature, PairMac>;  // monostate: none

Proof prove(const nq::identity::Identity& identity, std::string_view from, std::string_view to,
            std::string_view mk, std::string_view recipient_key,
            const std::optional<Card>& recipient_card);

struct PairPart {
  std::string ak;
  Card card;  // the sender's classical card
};

bool accepts(std::string_view from, std::string_view sender_key, std::string_view mk,
             const std::optional<std::string>& sig, std::string_view mac_text,
             std::string_view body, std::string_view to, const std::optional<PairPart>& pair,
             const nq::identity::Identity& identity);

// Equal length and bytes, compared over every byte.
bool same_tag(std::string_view a, std::string_view b);

}  // namespace quindrel::chat::auth
