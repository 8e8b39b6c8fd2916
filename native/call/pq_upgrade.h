// The in-call upgrade of the packet keys with ML-KEM-768: the caller offers a fresh public
// key, the callee encapsulates a secret to it and answers with the ciphertext, and both
// mix the secret into each direction's keys. A receiver keeps its previous key until the
// first packet under the new one arrives; a sender switches only once it knows the peer
// receives under the new key, so no packet in flight is lost. The video child session,
// when given and active, is rekeyed in step with the main session.
//
// Thread model: the call thread only, together with the sessions it rekeys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "native/crypto/session.h"
#include "native/crypto/vetted_mlkem.h"

namespace nq::call {

class PqUpgrade {
 public:
  enum class Stage : uint8_t {
    Off = 0,
    Offering = 1,
    GaveUp = 2,
    Waiting = 3,
    Answered = 4,
    Switched = 5,
    Done = 6,
  };

  static constexpr int32_t kMaxOffers = 8;
  static constexpr uint64_t kOfferIntervalMs = 1000;

  PqUpgrade() = default;
  ~PqUpgrade();
  PqUpgrade(const PqUpgrade&) = delete;
  PqUpgrade& operator=(const PqUpgrade&) = delete;

  void begin(crypto::Role role, bool enabled, uint64_t now);
  // The offer (1184 bytes) when one is due, else 0.
  size_t next_offer(uint64_t now, uint8_t* out, size_t capacity);
  // Callee: the answer (1088 bytes) to an offer, again for a repeated offer; else 0.
  size_t on_offer(const uint8_t* payload, size_t length, crypto::Session& main,
                  crypto::Session* video, uint8_t* out, size_t capacity);
  // Caller: takes the first valid answer and switches both directions.
  void on_answer(const uint8_t* payload, size_t length, crypto::Session& main,
                 crypto::Session* video);
  // After every packet the main session opened.
  void after_open(crypto::Session& main, crypto::Session* video);
  void wipe();

  Stage stage() const { return stage_; }
  int32_t offers_sent() const { return offers_sent_; }

 private:
  void wipe_secrets();

  crypto::Role role_ = crypto::Role::Caller;
  Stage stage_ = Stage::Off;
  int32_t offers_sent_ = 0;
  uint64_t next_offer_ = 0;
  bool has_seed_ = false;
  uint8_t seed_[crypto::vetted::kMlkemSeedBytes] = {};
  uint8_t public_key_[crypto::vetted::kMlkemPublicKeyBytes] = {};
  uint8_t ciphertext_[crypto::vetted::kMlkemCiphertextBytes] = {};
  uint8_t secret_[crypto::vetted::kMlkemSharedSecretBytes] = {};
  uint8_t context_[32] = {};
};

// "off", "offering", "gave up", "waiting", "answered", "switched", "done"; else "unknown".
const char* pq_stage_name(PqUpgrade::Stage stage);

}  // namespace nq::call
