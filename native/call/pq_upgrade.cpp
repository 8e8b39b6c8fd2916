/*
 * Carries the key upgrade as a small state machine fed by the media loop. The caller goes from
 * Offering to Switched to Done, or to GaveUp when unanswered; the callee goes from Waiting to
 * Answered to Done. Both sides hash the public key and ciphertext into context_, so they mix the
 * same secret and transcript into their keys. after_open() must follow each packet the main
 * session opens, because that is where the last step is noticed.
 */
#include "native/call/pq_upgrade.h"

#include <cstring>

#include "native/crypto/random.h"
#include "native/crypto/secure.h"
#include "native/crypto/sha256.h"

namespace nq::call {

namespace {

using crypto::vetted::kMlkemCiphertextBytes;
using crypto::vetted::kMlkemPublicKeyBytes;

bool usable(const crypto::Session* video) { return video != nullptr && video->active(); }

}  // namespace

PqUpgrade::~PqUpgrade() { wipe_secrets(); }

void PqUpgrade::wipe_secrets() {
  crypto::secure_zero(seed_, sizeof(seed_));
  crypto::secure_zero(secret_, sizeof(secret_));
}

// Leaves the stage, public key and ciphertext in place, because on_offer() needs the last two to
// answer a repeat even after Done. Clearing has_seed_ makes on_answer() ignore further answers.
void PqUpgrade::wipe() {
  wipe_secrets();
  has_seed_ = false;
}

void PqUpgrade::begin(crypto::Role role, bool enabled, uint64_t now) {
  wipe();
  role_ = role;
  offers_sent_ = 0;
  next_offer_ = now;
  stage_ = Stage::Off;
  if (!enabled) return;
  if (role == crypto::Role::Callee) {
    stage_ = Stage::Waiting;
    return;
  }
  // If key generation fails the stage stays Off and the call continues under its handshake keys.
  if (!crypto::random_bytes(seed_, sizeof(seed_)) ||
      !crypto::vetted::mlkem_public_from_seed(seed_, public_key_)) {
    wipe();
    return;
  }
  has_seed_ = true;
  stage_ = Stage::Offering;
}

size_t PqUpgrade::next_offer(uint64_t now, uint8_t* out, size_t capacity) {
  if (stage_ != Stage::Offering || now < next_offer_) return 0;
  // Checked only when another offer is due, so with offers from 0 to 7000 ms the caller gives up
  // at 8000. The seed is kept, and a late answer still works.
  if (offers_sent_ >= kMaxOffers) {
    stage_ = Stage::GaveUp;
    return 0;
  }
  if (out == nullptr || capacity < kMlkemPublicKeyBytes) return 0;
  std::memcpy(out, public_key_, kMlkemPublicKeyBytes);
  offers_sent_ += 1;
  next_offer_ = now + kOfferIntervalMs;
  return kMlkemPublicKeyBytes;
}

size_t PqUpgrade::on_offer(const uint8_t* payload, size_t length, crypto::Session& main,
                           crypto::Session* video, uint8_t* out, size_t capacity) {
  if (role_ != crypto::Role::Callee || stage_ == Stage::Off || payload == nullptr ||
      length != kMlkemPublicKeyBytes || out == nullptr || capacity < kMlkemCiphertextBytes) {
    return 0;
  }
  if (stage_ != Stage::Waiting) {
    // A repeated offer: our answer was lost.
    if (std::memcmp(payload, public_key_, kMlkemPublicKeyBytes) != 0) return 0;
    std::memcpy(out, ciphertext_, kMlkemCiphertextBytes);
    return kMlkemCiphertextBytes;
  }
  if (!crypto::vetted::mlkem_encap(payload, length, ciphertext_, secret_)) {
    crypto::secure_zero(secret_, sizeof(secret_));
    return 0;
  }
  // Kept to recognise a repeat of this offer.
  std::memcpy(public_key_, payload, kMlkemPublicKeyBytes);
  crypto::Sha256 h;
  h.update(public_key_, sizeof(public_key_));
  h.update(ciphertext_, sizeof(ciphertext_));
  h.finish(context_);
  // Only receiving changes here, before the answer leaves, so the caller may send under the new
  // key as soon as it has the answer. Sending waits for after_open().
  main.rekey_receive(secret_, context_);
  if (usable(video)) video->rekey_receive(secret_, context_);
  stage_ = Stage::Answered;
  std::memcpy(out, ciphertext_, kMlkemCiphertextBytes);
  return kMlkemCiphertextBytes;
}

void PqUpgrade::on_answer(const uint8_t* payload, size_t length, crypto::Session& main,
                          crypto::Session* video) {
  // The seed, not the stage, decides: this admits an answer after GaveUp, and shuts out the callee
  // and second answers.
  if (!has_seed_ || payload == nullptr || length != kMlkemCiphertextBytes) return;
  if (!crypto::vetted::mlkem_decap(seed_, payload, secret_)) return;
  std::memcpy(ciphertext_, payload, kMlkemCiphertextBytes);
  crypto::Sha256 h;
  h.update(public_key_, sizeof(public_key_));
  h.update(ciphertext_, sizeof(ciphertext_));
  h.finish(context_);
  main.rekey_receive(secret_, context_);
  main.rekey_send(secret_, context_);
  if (usable(video)) {
    video->rekey_receive(secret_, context_);
    video->rekey_send(secret_, context_);
  }
  wipe();
  stage_ = Stage::Switched;
}

void PqUpgrade::after_open(crypto::Session& main, crypto::Session* video) {
  if (stage_ != Stage::Answered && stage_ != Stage::Switched) return;
  if (!main.switch_known()) return;
  // The callee has kept its secret for this moment: the caller has now been seen using the new
  // key, so sending can follow. The caller switched both ways earlier and only changes stage.
  if (stage_ == Stage::Answered) {
    main.rekey_send(secret_, context_);
    if (usable(video)) video->rekey_send(secret_, context_);
    wipe();
  }
  stage_ = Stage::Done;
}

const char* pq_stage_name(PqUpgrade::Stage stage) {
  switch (stage) {
    case PqUpgrade::Stage::Off:
      return "off";
    case PqUpgrade::Stage::Offering:
      return "offering";
    case PqUpgrade::Stage::GaveUp:
      return "gave up";
    case PqUpgrade::Stage::Waiting:
      return "waiting";
    case PqUpgrade::Stage::Answered:
      return "answered";
    case PqUpgrade::Stage::Switched:
      return "switched";
    case PqUpgrade::Stage::Done:
      return "done";
  }
  return "unknown";
}

}  // namespace nq::call
