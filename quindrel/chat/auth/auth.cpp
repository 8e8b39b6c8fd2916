/*
 * Builds the texts that get signed or tagged, makes the proofs over them and checks them on the
 * receiving side. A sender tags each line with mac under a message key and covers that key with
 * prove; accepts checks the line's tag first and then the proof for the key. Both sides must build
 * the same statement from the same from, to and mk, or the proof fails. The one shared object is
 * the HMAC context, set up on first use and only copied after that.
 */
#include "quindrel/chat/auth/auth.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "quindrel/chat/auth/labels.h"
#include "quindrel/chat/text/base64.h"
#include "quindrel/chat/text/random.h"
#include "util/secret_bytes.h"

namespace quindrel::chat::auth {
namespace {

namespace tx = quindrel::chat::text;

std::string join(std::string_view label, std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(label.size() + a.size() + 1 + b.size());
  s += label;
  s += a;
  s += ':';
  s += b;
  return s;
}

std::string join(std::string_view label, std::string_view a, std::string_view b,
                 std::string_view c) {
  std::string s = join(label, a, b);
  s += ':';
  s += c;
  return s;
}

// Shared by both card checks; the caller picks the statement. An empty part is refused here, so
// check is never called with an empty signature.
bool valid(std::string_view public_key, std::string_view stmt, const Card& card,
           const SignatureCheck& check) {
  if (card.key.empty() || card.signature.empty()) return false;
  return check(public_key, stmt, card.signature);
}

// A failed signing turns into an empty signature, which valid refuses, so such a card never passes
// for a signed one.
std::string signed_or_empty(const nq::identity::Identity& identity, const std::string& stmt) {
  auto sig = identity.sign(stmt);
  return sig ? std::move(*sig) : std::string();
}

using MacCtx = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

// HMAC-SHA256 with its algorithm and digest looked up once: the one-shot call fetches both
// from the provider store on every line. Each call copies this context and keys the copy.
// The context's own key is a public placeholder; it is never used to tag anything.
const EVP_MAC_CTX* hmac_sha256() {
  // A local static is initialized once even when several threads arrive together. If a step fails,
  // null is stored and mac throws instead of returning a tag.
  static const MacCtx ctx = [] {
    MacCtx c(nullptr, &EVP_MAC_CTX_free);
    EVP_MAC* algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!algorithm) return c;
    c.reset(EVP_MAC_CTX_new(algorithm));
    EVP_MAC_free(algorithm);  // the context holds its own reference
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end()};
    static const uint8_t kPlaceholder[32] = {};
    if (c && !EVP_MAC_init(c.get(), kPlaceholder, sizeof kPlaceholder, params)) c.reset();
    return c;
  }();
  return ctx.get();
}

}  // namespace

Card card_of(const nq::identity::Identity& identity) {
  const auto dh = identity.dh_public();
  Card c{tx::base64(dh), {}};
  // The key has to be set first, because the statement is built from c.key. Signing the link with
  // it ties the key to this owner.
  c.signature = signed_or_empty(identity, card_statement(identity.fingerprint().uri(), c.key));
  return c;
}

Card pq_card_of(const nq::identity::Identity& identity) {
  Card c{identity.pq_public(), {}};
  c.signature = signed_or_empty(identity, pq_card_statement(identity.fingerprint().uri(), c.key));
  return c;
}

std::string card_statement(std::string_view link, std::string_view key) {
  return join(kCardLabel, link, key);
}
std::string pq_card_statement(std::string_view link, std::string_view key) {
  return join(kPqCardLabel, link, key);
}
std::string statement(std::string_view from, std::string_view to, std::string_view mk) {
  return join(kChatSigLabel, from, to, mk);
}
std::string pair_statement(std::string_view from, std::string_view to, std::string_view mk) {
  return join(kChatPairLabel, from, to, mk);
}

bool card_is_valid(std::string_view link, std::string_view public_key, const Card& card,
                   const SignatureCheck& check) {
  return valid(public_key, card_statement(link, card.key), card, check);
}
bool pq_card_is_valid(std::string_view link, std::string_view public_key, const Card& card,
                      const SignatureCheck& check) {
  return valid(public_key, pq_card_statement(link, card.key), card, check);
}

std::string new_message_key() {
  std::array<uint8_t, 32> k;
  tx::secure_random(k);
  std::string mk = tx::base64(k);
  // Only the raw bytes are wiped; the base64 text goes to the caller.
  nq::util::wipe(k.data(), k.size());
  return mk;
}

std::string mac(std::string_view mk, std::string_view line) {
  auto key = tx::unbase64(mk);
  // The choice depends on mk alone, so sender and recipient take the same branch.
  if (!key) key.emplace(mk.begin(), mk.end());
  uint8_t out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  // A null key pointer is refused by OpenSSL even for length 0.
  static const uint8_t kEmpty = 0;
  const uint8_t* k = key->empty() ? &kEmpty : key->data();
  const EVP_MAC_CTX* base = hmac_sha256();
  // The copy keeps the shared context unchanged while threads tag in parallel. Init then replaces
  // the key, and its null params leave the SHA256 digest as set up.
  const MacCtx ctx(base ? EVP_MAC_CTX_dup(base) : nullptr, &EVP_MAC_CTX_free);
  const bool ok = ctx && EVP_MAC_init(ctx.get(), k, key->size(), nullptr) &&
                  EVP_MAC_update(ctx.get(), reinterpret_cast<const uint8_t*>(line.data()),
                                 line.size()) &&
                  EVP_MAC_final(ctx.get(), out, &len, sizeof out);
  // Comes before the throw so that the decoded key is cleared on failure too.
  nq::util::wipe(key->data(), key->size());
  if (!ok || len != 32) throw std::runtime_error("HMAC-SHA256 failed");
  return tx::base64(std::span<const uint8_t>(out, len));
}

std::optional<std::array<uint8_t, 32>> dh_key(std::string_view key) {
  const auto bytes = tx::unbase64(key);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> k;
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

// Compares parsed fingerprints, not texts, so the link and the bare code match the same key. If
// either argument yields no fingerprint, the answer is false.
bool key_names(std::string_view fingerprint, std::string_view public_key) {
  const auto named = nq::identity::Fingerprint::parse(fingerprint);
  const auto of_key = nq::identity::Fingerprint::of_public_key(public_key);
  return named && of_key && *named == *of_key;
}

// Prefers the pair MAC, which needs a recipient card that holds under recipient_key and decodes to
// 32 bytes. Whatever fails on that way falls through to the signature; if signing fails as well,
// the result is monostate.
Proof prove(const nq::identity::Identity& identity, std::string_view from, std::string_view to,
            std::string_view mk, std::string_view recipient_key,
            const std::optional<Card>& recipient_card) {
  if (recipient_card && !recipient_card->key.empty() && !recipient_card->signature.empty() &&
      card_is_valid(to, recipient_key, *recipient_card, nq::identity::verify)) {
    if (const auto dh = dh_key(recipient_card->key)) {
      if (auto ak = identity.pair_mac(*dh, pair_statement(from, to, mk))) {
        return PairMac{std::move(*ak)};
      }
    }
  }
  auto sig = identity.sign(statement(from, to, mk));
  if (!sig) return std::monostate{};
  return Signature{std::move(*sig)};
}

bool accepts(std::string_view from, std::string_view sender_key, std::string_view mk,
             const std::optional<std::string>& sig, std::string_view mac_text,
             std::string_view body, std::string_view to, const std::optional<PairPart>& pair,
             const nq::identity::Identity& identity) {
  if (mac_text.empty() || mk.empty() || sender_key.empty() || from.empty() || to.empty()) {
    return false;
  }
  // This ties the body to mk; the steps below tie mk to sender and recipient. Neither half is
  // enough alone.
  if (!same_tag(mac(mk, body), mac_text)) return false;
  // A non-empty signature decides by itself: a wrong one is refused without a look at the pair
  // part. An empty one counts as absent.
  if (sig && !sig->empty()) return nq::identity::verify(sender_key, statement(from, to, mk), *sig);
  if (!pair || pair->ak.empty() || pair->card.key.empty() || pair->card.signature.empty()) {
    return false;
  }
  // The card must hold under the sender's key before its X25519 key is used; otherwise a pair MAC
  // made with somebody else's key would count as the sender's.
  if (!card_is_valid(from, sender_key, pair->card, nq::identity::verify)) return false;
  const auto dh = dh_key(pair->card.key);
  if (!dh) return false;
  // Computed from the recipient's side, but with from and to in the sender's order, since the
  // texts must be equal.
  const auto expected = identity.pair_mac(*dh, pair_statement(from, to, mk));
  return expected && same_tag(*expected, pair->ak);
}

bool same_tag(std::string_view a, std::string_view b) {
  // The length test comes first because CRYPTO_memcmp reads a.size() bytes from both. Its running
  // time does not depend on where the bytes differ, so it does not tell how much of a guessed tag
  // was right.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quindrel::chat::auth
