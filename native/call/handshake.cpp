/*
 * Agrees on session keys with the peer and proves both identities. Each side sends a hello with a
 * random value, its RSA key and a fresh X25519 key; both hellos are hashed into a transcript, and
 * the shared secret yields the packet keys. The caller then signs the transcript in a key offer,
 * and the callee answers with its own signature and a MAC made with a derived key. One Run object
 * holds the state of one attempt. Keys may already be in the session when a later step fails, so
 * only a true result makes it usable.
 */
#include "native/call/handshake.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "native/call/handshake_messages.h"
#include "native/crypto/hmac.h"
#include "native/crypto/labels.h"
#include "native/crypto/random.h"
#include "native/crypto/secure.h"
#include "native/crypto/sha256.h"
#include "native/crypto/x25519.h"

namespace nq::call {

namespace {

using crypto::Role;
using net::PacketType;
using Check = std::function<bool(std::span<const uint8_t> body, std::string& reason)>;

constexpr int kCallerHelloMs = 40000;
constexpr int kDefaultHelloWaitMs = 60000;
constexpr int kKeyPhaseMs = 15000;
constexpr int kLingerMs = 1500;
constexpr int kResendMs = 300;
constexpr int kReceiveWaitMs = 20;
// Counts failures in a row. With a 20 ms pause after each of the first 500, a dead transport is
// given up after at least 10 seconds.
constexpr int kMaxReceiveFailures = 501;
// Over an unreliable transport a stranger's hello does not end the call at once (anyone
// can send one); when only such hellos have come for this long, the address reaches
// someone else and waiting out the whole phase only hides it.
constexpr int kStrangerWaitMs = 3000;

// Every ephemeral secret of one run; wiped however the run ends.
struct Secrets {
  // The callee needs this until an offer verifies, because it derives keys anew for each caller
  // that sends one.
  uint8_t own_secret[32] = {};
  uint8_t shared[32] = {};
  crypto::SessionKeys keys{};
  uint8_t finished_key[32] = {};
  ~Secrets() {
    crypto::secure_zero(own_secret, sizeof(own_secret));
    crypto::secure_zero(shared, sizeof(shared));
    keys.wipe();
    crypto::secure_zero(finished_key, sizeof(finished_key));
  }
};

// Serves one handshake: its secrets are wiped along the way. It keeps references to the arguments,
// the options included, so they must outlive it.
class Run {
 public:
  Run(net::Transport& transport, Role role, const crypto::PreparedRsa& identity,
      crypto::Session& session, HandshakeResult& result, std::string& error,
      const HandshakeOptions& options)
      : t_(transport),
        role_(role),
        identity_(identity),
        session_(session),
        result_(result),
        error_(error),
        options_(options),
        clock_(options.clock ? *options.clock : util::steady_clock()) {}

  bool go() {
    const int64_t t0 = now_ms();
    // The result may be reused from an earlier attempt, so an old mismatch must not linger.
    result_.peer_mismatch = false;
    const std::vector<uint8_t> own_key = identity_.key().public_key().serialize();
    if (!draw(own_random_, sizeof(own_random_)) ||
        !draw(secrets_.own_secret, sizeof(secrets_.own_secret))) {
      return fail("the operating system entropy source failed");
    }
    // The usual X25519 clamping: the low three bits and the top bit are cleared and bit 254 is
    // set.
    secrets_.own_secret[0] &= 248;
    secrets_.own_secret[31] &= 127;
    secrets_.own_secret[31] |= 64;
    uint8_t own_public[32];
    crypto::x25519_public_from_secret(secrets_.own_secret, own_public);
    // Kept because the transcript hashes this exact body, the same bytes that go out in the hello.
    own_body_ = build_hello_body(role_, own_random_, own_key, own_public);
    const std::vector<uint8_t> hello = build_message(PacketType::Hello, 0, own_body_);
    const bool ok = role_ == Role::Caller ? caller(hello) : callee(hello);
    if (ok) result_.duration_ms = static_cast<uint32_t>(now_ms() - t0);
    return ok;
  }

 private:
  bool caller(const std::vector<uint8_t>& hello) {
    // The check also stores the parsed hello in `peer_`, while the raw bytes go to `peer_body_`
    // for the transcript. Both must be set before the keys are derived.
    if (!exchange(hello, PacketType::Hello, kCallerHelloMs, peer_body_, hello_check())) {
      return false;
    }
    if (!install_keys()) return false;
    std::vector<uint8_t> signature;
    if (!sign(labels::handshake::kAuthCallerLabel.view(), signature)) return false;
    const std::vector<uint8_t> offer =
        build_message(PacketType::KeyOffer, 1, build_key_offer_body(signature));
    std::vector<uint8_t> body;
    // Late copies of the callee's hello are skipped here, as their type is not the expected one.
    return exchange(offer, PacketType::KeyConfirm, kKeyPhaseMs, body, confirmation_check());
  }

  // Over a datagram transport anyone can send a hello, so each caller is told apart by
  // its source: every one gets our hello and its own key derivation, and the first whose
  // key offer verifies becomes the peer. A stranger's hello holds nobody up.
  struct Candidate {
    uint32_t source = 0;
    std::vector<uint8_t> body;
    Hello hello;
    int64_t until = 0;  // its key phase ends
    // 0 means our hello is due on the next pass.
    int64_t next_send = 0;
  };

  // Serves several callers from one loop: a hello adds or renews a candidate, candidates get our
  // hello when due, and the first offer that verifies ends the loop. The final steps then run for
  // that caller alone.
  bool callee(const std::vector<uint8_t>& hello) {
    const int wait = options_.hello_wait_ms > 0 ? options_.hello_wait_ms : kDefaultHelloWaitMs;
    // Each new hello replaces this limit. With the default wait of 60 s, a hello at 10 s moves the
    // end to 25 s.
    int64_t end = now_ms() + wait;  // then the key phase of the newest caller
    std::vector<Candidate> candidates;
    std::vector<uint8_t> offer;
    std::string reason;
    int failures = 0;
    stranger_since_ = -1;
    stranger_pending_ = false;
    uint8_t buf[net::kMaxPacket];
    for (;;) {
      const int64_t now = now_ms();
      // Expired callers go first, so the test for strangers below counts only callers still in
      // their key phase.
      std::erase_if(candidates, [&](const Candidate& c) { return c.until <= now; });
      // Only strangers' hellos for a while, and no caller of ours in its key phase.
      if (candidates.empty() && strangers_too_long(now)) return fail_wrong_peer();
      if (now >= end) return fail_waiting(reason);
      if (aborted()) return fail("the call was ended");
      for (auto& c : candidates) {
        if (now < c.next_send) continue;
        if (!t_.send_to(c.source, hello.data(), hello.size())) return fail("transport send failed");
        // A reliable transport needs one copy, so the next send is put past the candidate's end;
        // otherwise it repeats every 300 ms.
        c.next_send = t_.reliable() ? c.until + 1 : now + kResendMs;
      }
      const int n = t_.recv(buf, sizeof(buf), kReceiveWaitMs);
      if (n < 0) {
        if (t_.reliable()) return fail("transport receive failed");
        if (++failures >= kMaxReceiveFailures) return fail("transport receive kept failing");
        pause(kReceiveWaitMs);
        continue;
      }
      failures = 0;
      if (n <= 3 || buf[0] >> 4 != crypto::kPacketVersion) continue;
      const auto type = static_cast<PacketType>(buf[0] & 0x0F);
      const uint32_t source = t_.source();
      const std::span<const uint8_t> got(buf + kMessageHeaderBytes,
                                         static_cast<size_t>(n) - kMessageHeaderBytes);
      auto known = std::find_if(candidates.begin(), candidates.end(),
                                [&](const Candidate& c) { return c.source == source; });
      std::string why;
      if (type == PacketType::Hello) {
        // The order matters: a passing hello_check fills `peer_`, whose ephemeral key is then
        // tried.
        if (!hello_check()(got, why) || !usable_ephemeral(why)) {
          if (t_.reliable()) return fail(why);
          reason = why;
          ++result_.ignored_messages;
          note_stranger(now);
          continue;
        }
        if (known == candidates.end()) {
          // A full list drops its longest-standing entry, so new callers can still get in. The
          // search result is replaced right after, since the erase invalidates it.
          if (candidates.size() >= net::kMaxTentativeSources) candidates.erase(candidates.begin());
          known = candidates.insert(candidates.end(), Candidate{source});
        }
        // An identical repeat changes nothing, so resending a hello cannot stretch the key phase.
        // A new or changed body starts a fresh 15 seconds.
        if (!std::equal(got.begin(), got.end(), known->body.begin(), known->body.end())) {
          known->body.assign(got.begin(), got.end());
          known->hello = peer_;
          known->until = now + kKeyPhaseMs;
          known->next_send = 0;
          end = known->until;
        }
        continue;
      }
      // An offer counts only from a source whose hello was accepted, because the keys depend on
      // that hello.
      if (type != PacketType::KeyOffer || known == candidates.end()) continue;
      // `peer_` holds whichever hello passed last, perhaps another caller's, so this caller's
      // hello and body are put back before deriving.
      peer_ = known->hello;
      peer_body_ = known->body;
      if (derive() && offer_check()(got, why)) {
        t_.settle(source);
        // The fingerprint recorded so far belongs to the latest accepted hello, which may have
        // come from a different source.
        known->hello.identity.fingerprint(result_.peer_fingerprint);
        result_.peer_key_bits = static_cast<uint32_t>(known->hello.identity.n.bit_length());
        break;
      }
      // Drops the keys of the failed attempt but keeps the own secret for the next caller.
      secrets_.keys.wipe();
      if (why.empty()) why = error_;  // the derivation's own reason
      if (t_.reliable()) return fail(why);
      reason = why;
      ++result_.ignored_messages;
    }
    // With the peer settled, no further derivation is needed.
    crypto::secure_zero(secrets_.own_secret, sizeof(secrets_.own_secret));
    if (!install()) return false;
    std::vector<uint8_t> signature;
    if (!sign(labels::handshake::kAuthCalleeLabel.view(), signature)) return false;
    const std::vector<uint8_t> confirmation = build_message(
        PacketType::KeyConfirm, 1, build_key_confirmation_body(signature, finished_mac_));
    if (!t_.send(confirmation.data(), confirmation.size())) return fail("transport send failed");
    // On a reliable transport the confirmation needs no repeating.
    if (!t_.reliable()) linger(confirmation);
    return true;
  }

  // Keeps answering a repeated offer (our confirmation was lost) until the caller's first
  // sealed packet shows it has the keys.
  void linger(const std::vector<uint8_t>& confirmation) {
    const int64_t end = now_ms() + kLingerMs;
    uint8_t buf[net::kMaxPacket];
    while (now_ms() < end && !aborted()) {
      const int n = t_.recv(buf, sizeof(buf), kReceiveWaitMs);
      // A receive error just ends the wait: the handshake has already succeeded by now.
      if (n < 0) return;
      if (n <= 3 || buf[0] >> 4 != crypto::kPacketVersion) continue;
      const auto type = static_cast<PacketType>(buf[0] & 0x0F);
      if (type == PacketType::KeyOffer) {
        t_.send(confirmation.data(), confirmation.size());
      } else if (type == PacketType::Voice || type == PacketType::Bye) {
        // This packet is already taken off the transport, so it is kept in the result for the call
        // to process.
        std::memcpy(result_.early_packet, buf, static_cast<size_t>(n));
        result_.early_packet_length = static_cast<uint64_t>(n);
        return;
      }
    }
  }

  // Sends one message, repeating it while needed, until a reply of the expected type passes its
  // check or the time runs out. On success `body` holds a copy of the reply, since the receive
  // buffer is local.
  bool exchange(const std::vector<uint8_t>& outgoing, PacketType expected, int timeout_ms,
                std::vector<uint8_t>& body, const Check& check) {
    const int64_t deadline = now_ms() + timeout_ms;
    int64_t next_send = 0;
    std::string reason;
    int failures = 0;
    stranger_since_ = -1;
    stranger_pending_ = false;
    uint8_t buf[net::kMaxPacket];
    for (;;) {
      const int64_t now = now_ms();
      // Tested before the deadline, so a wrong address is reported after about 3 seconds and not
      // after the caller's full 40.
      if (strangers_too_long(now)) return fail_wrong_peer();
      if (now >= deadline) return fail_waiting(reason);
      if (aborted()) return fail("the call was ended");
      if (!outgoing.empty() && now >= next_send) {
        if (!t_.send(outgoing.data(), outgoing.size())) return fail("transport send failed");
        // Past the deadline means not sent again: a reliable transport gets a single copy.
        next_send = t_.reliable() ? deadline + 1 : now + kResendMs;
      }
      const int n = t_.recv(buf, sizeof(buf), kReceiveWaitMs);
      if (n < 0) {
        if (t_.reliable()) return fail("transport receive failed");
        if (++failures >= kMaxReceiveFailures) return fail("transport receive kept failing");
        pause(kReceiveWaitMs);
        continue;
      }
      failures = 0;
      // The first byte holds the version in its high four bits and the message type in the low
      // four. Packets that differ in either are skipped without being counted as ignored.
      if (n <= 3 || buf[0] >> 4 != crypto::kPacketVersion ||
          (buf[0] & 0x0F) != static_cast<uint8_t>(expected)) {
        continue;
      }
      std::span<const uint8_t> got(buf + kMessageHeaderBytes,
                                   static_cast<size_t>(n) - kMessageHeaderBytes);
      std::string why;
      if (check(got, why)) {
        body.assign(got.begin(), got.end());
        return true;
      }
      // On a reliable transport a failed check comes from the peer itself and ends the attempt.
      // Otherwise the message is passed over, and its reason is kept for the timeout text.
      if (t_.reliable()) return fail(why);
      reason = why;
      ++result_.ignored_messages;
      note_stranger(now);
    }
  }

  Check hello_check() {
    return [this](std::span<const uint8_t> body, std::string& reason) {
      Hello h;
      if (!parse_hello(body, h, reason)) return false;
      // The peer must hold the opposite role: a caller expects 1 and a callee expects 0.
      const uint8_t wanted = role_ == Role::Caller ? 1 : 0;
      if (h.role != wanted) {
        reason = role_ == Role::Caller ? "the peer is also dialling out; one side must listen"
                                       : "the peer is also listening; one side must dial";
        return false;
      }
      uint8_t fingerprint[32];
      h.identity.fingerprint(fingerprint);
      // With no expected peer set, a hello from any identity can pass.
      const bool mismatch = options_.expected_peer != nullptr &&
                            !crypto::secure_equals(fingerprint, options_.expected_peer, 32);
      // Over an unreliable transport a stranger's hello is passed over unrecorded.
      if (!mismatch || t_.reliable()) {
        std::memcpy(result_.peer_fingerprint, fingerprint, 32);
        result_.peer_key_bits = static_cast<uint32_t>(h.identity.n.bit_length());
      }
      if (mismatch) {
        if (t_.reliable()) {
          result_.peer_mismatch = true;
        } else {
          std::memcpy(stranger_, fingerprint, 32);
          // Tells note_stranger that this failure was a wrong identity and not, say, a malformed
          // hello.
          stranger_pending_ = true;
        }
        reason = "the peer is not who we called";
        return false;
      }
      // Set only after all the checks, so a refused hello leaves the previous peer in place.
      peer_ = h;
      return true;
    };
  }

  Check offer_check() {
    return [this](std::span<const uint8_t> body, std::string& reason) {
      std::span<const uint8_t> signature;
      if (!parse_key_offer(body, signature, reason)) return false;
      uint8_t digest[32];
      // Uses the transcript left by the latest derive, so derive must have run for this same
      // caller first.
      auth_digest(labels::handshake::kAuthCallerLabel.view(), digest);
      if (!crypto::rsa_verify_sha256(peer_.identity, digest, signature.data(), signature.size())) {
        reason = "the caller's signature did not verify -- possible interception";
        return false;
      }
      return true;
    };
  }

  Check confirmation_check() {
    return [this](std::span<const uint8_t> body, std::string& reason) {
      std::span<const uint8_t> signature, mac;
      if (!parse_key_confirmation(body, signature, mac, reason)) return false;
      uint8_t digest[32];
      auth_digest(labels::handshake::kAuthCalleeLabel.view(), digest);
      if (!crypto::rsa_verify_sha256(peer_.identity, digest, signature.data(), signature.size())) {
        reason = "the callee's signature did not verify -- possible interception";
        return false;
      }
      // The signature proves who answered; the MAC proves that both ends derived the same key.
      if (!crypto::secure_equals(mac.data(), finished_mac_, kFinishedMacBytes)) {
        reason = "the callee derived a different session key";
        return false;
      }
      return true;
    };
  }

  // The peer's ephemeral key gives a shared secret with ours.
  bool usable_ephemeral(std::string& reason) {
    uint8_t shared[32];
    const bool ok = crypto::x25519_shared(secrets_.own_secret, peer_.ephemeral, shared);
    crypto::secure_zero(shared, sizeof(shared));
    if (!ok) reason = "the peer sent a degenerate ephemeral key -- possible attack";
    return ok;
  }

  bool install_keys() {
    const bool derived = derive();
    // The caller has just one peer, so its secret goes right after the derivation, whether or not
    // that worked.
    crypto::secure_zero(secrets_.own_secret, sizeof(secrets_.own_secret));
    return derived && install();
  }

  // The transcript, packet keys and MACs of the exchange with `peer_`; the own secret stays
  // (the callee may try several callers), the session gets the keys only through `install`.
  bool derive() {
    const bool shared =
        crypto::x25519_shared(secrets_.own_secret, peer_.ephemeral, secrets_.shared);
    if (!shared) return fail("the peer sent a degenerate ephemeral key -- possible attack");

    const bool caller = role_ == Role::Caller;
    // The caller's body is hashed first on both ends; hashing own before peer would give the two
    // sides different transcripts.
    const std::vector<uint8_t>& caller_body = caller ? own_body_ : peer_body_;
    const std::vector<uint8_t>& callee_body = caller ? peer_body_ : own_body_;
    crypto::Sha256 h;
    h.update(caller_body.data(), caller_body.size());
    h.update(callee_body.data(), callee_body.size());
    h.finish(transcript_);

    // The two random values are passed in the same fixed order, the caller's first.
    crypto::derive_session_keys(
        secrets_.shared, sizeof(secrets_.shared), caller ? own_random_ : peer_.random,
        caller ? peer_.random : own_random_, role_, secrets_.keys, secrets_.finished_key);
    crypto::secure_zero(secrets_.shared, sizeof(secrets_.shared));
    keyed_mac(labels::handshake::kFinishedLabel.view(), finished_mac_);
    // Same key and transcript as the line above but another label, so the two values differ while
    // both ends still compute the same pair. A later derive for another caller overwrites them.
    keyed_mac(labels::handshake::kSasLabel.view(), result_.sas);
    crypto::secure_zero(secrets_.finished_key, sizeof(secrets_.finished_key));
    return true;
  }

  bool install() {
    const bool installed = session_.init(secrets_.keys);
    // The local copy is wiped whether or not the session took the keys.
    secrets_.keys.wipe();
    if (!installed) return fail("failed to install the session keys");
    return true;
  }

  void keyed_mac(std::string_view label, uint8_t* out) {
    crypto::HmacSha256 mac;
    mac.init(secrets_.finished_key, sizeof(secrets_.finished_key));
    mac.update(label.data(), label.size());
    mac.update(transcript_, sizeof(transcript_));
    mac.finish(out);
  }

  // The label sets the caller's signature apart from the callee's: both cover the same transcript,
  // but one cannot be passed off as the other.
  void auth_digest(std::string_view label, uint8_t* out) const {
    crypto::Sha256 h;
    h.update(label.data(), label.size());
    h.update(transcript_, sizeof(transcript_));
    h.finish(out);
  }

  bool sign(std::string_view label, std::vector<uint8_t>& signature) {
    uint8_t digest[32];
    auth_digest(label, digest);
    if (!crypto::rsa_sign_sha256(identity_, digest, signature)) {
      return fail("failed to sign the handshake");
    }
    return true;
  }

  bool draw(uint8_t* out, size_t n) {
    // A source given in the options replaces the system's, for the hello's random value and the
    // secret alike.
    if (options_.random) return options_.random(out, n);
    return crypto::random_bytes(out, n);
  }

  int64_t now_ms() const {
    return std::chrono::duration_cast<util::Duration>(clock_.now().time_since_epoch()).count();
  }

  // Without this wait, a receive that fails at once would use up all the allowed failures in a
  // moment.
  void pause(int ms) {
    if (options_.sleep) {
      options_.sleep(util::Duration(ms));
    } else {
      std::this_thread::sleep_for(util::Duration(ms));
    }
  }

  // Polled once per pass of each loop, between receives that wait up to 20 ms.
  bool aborted() const {
    return options_.abort != nullptr && options_.abort->load(std::memory_order_acquire);
  }

  // Returns false so that a step can record its reason and stop in one statement.
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool fail_waiting(const std::string& reason) {
    std::string text = "timed out waiting for the peer";
    if (!reason.empty()) text += " (ignored a message that failed its checks: " + reason + ")";
    return fail(text);
  }
  // A message just passed over was a stranger's hello: the first one starts the short wait.
  void note_stranger(int64_t now) {
    // Only the first stranger sets the time; later ones do not restart the wait. If the first came
    // at 5000, the wait is over from 8000 on.
    if (stranger_pending_ && stranger_since_ < 0) stranger_since_ = now;
    stranger_pending_ = false;
  }
  // Only strangers' hellos for the short wait: the address reaches someone else.
  bool strangers_too_long(int64_t now) const {
    return stranger_since_ >= 0 && now >= stranger_since_ + kStrangerWaitMs;
  }
  bool fail_wrong_peer() {
    result_.peer_mismatch = true;
    // Hellos from strangers were not recorded when they came, so the latest one's fingerprint is
    // filled in now for the caller to show.
    std::memcpy(result_.peer_fingerprint, stranger_, 32);
    return fail("the peer is not who we called");
  }

  net::Transport& t_;
  const Role role_;
  const crypto::PreparedRsa& identity_;
  crypto::Session& session_;
  HandshakeResult& result_;
  std::string& error_;
  const HandshakeOptions& options_;
  const util::Clock& clock_;

  Secrets secrets_;
  uint8_t own_random_[kHelloRandomBytes] = {};
  std::vector<uint8_t> own_body_;
  std::vector<uint8_t> peer_body_;
  // The last hello that passed its checks; the callee swaps in a candidate's before using its
  // offer.
  Hello peer_;
  uint8_t transcript_[32] = {};
  uint8_t finished_mac_[kFinishedMacBytes] = {};
  // The last stranger's fingerprint, and when the first stranger's hello came (-1: none).
  uint8_t stranger_[32] = {};
  bool stranger_pending_ = false;
  int64_t stranger_since_ = -1;
};

}  // namespace

bool perform_handshake(net::Transport& transport, Role role, const crypto::PreparedRsa& identity,
                       crypto::Session& session, HandshakeResult& result, std::string& error,
                       const HandshakeOptions& options) {
  Run run(transport, role, identity, session, result, error, options);
  return run.go();
}

bool perform_handshake(net::Transport& transport, Role role, const crypto::RsaPrivateKey& identity,
                       crypto::Session& session, HandshakeResult& result, std::string& error,
                       const HandshakeOptions& options) {
  // The key is prepared anew on each call; code that makes several handshakes can prepare it once
  // and use the overload above.
  const crypto::PreparedRsa prepared(identity);
  return perform_handshake(transport, role, prepared, session, result, error, options);
}

bool perform_handshake(net::Transport& transport, Role role, const crypto::RsaPrivateKey& identity,
                       crypto::Session& session, HandshakeResult& result, std::string& error,
                       const std::atomic<bool>* abort) {
  HandshakeOptions options;
  options.abort = abort;
  return perform_handshake(transport, role, identity, session, result, error, options);
}

// Checks form and role only: no signature is verified and no expected identity is compared.
bool is_caller_hello(const uint8_t* data, size_t length) noexcept {
  // Parsing may allocate and so throw, which would end the program in a noexcept function; an
  // exception counts as a no.
  try {
    if (data == nullptr || length < kMessageHeaderBytes) return false;
    if (data[0] != (crypto::kPacketVersion << 4 | static_cast<uint8_t>(PacketType::Hello))) {
      return false;
    }
    Hello hello;
    std::string reason;
    return parse_hello({data + kMessageHeaderBytes, length - kMessageHeaderBytes}, hello, reason) &&
           hello.role == static_cast<uint8_t>(Role::Caller);
  } catch (...) {
    return false;
  }
}

std::string format_fingerprint(const uint8_t* fingerprint) {
  std::string out;
  char digits[3];
  // Shows the first 16 bytes as eight groups of four digits, 39 characters with the spaces. Bytes
  // AB 01 2C 0F begin "AB01 2C0F".
  for (int i = 0; i < 16; ++i) {
    if (i > 0 && i % 2 == 0) out.push_back(' ');
    std::snprintf(digits, sizeof(digits), "%02X", fingerprint[i]);
    out += digits;
  }
  return out;
}

}  // namespace nq::call
