/*
 * Carries one call from start to end state on a single thread and gives other threads access to
 * its texts, video and results. After `start` has stored the transport, key and limited
 * configuration, `run` goes through handshake, media loop and closing step, and each failure ends
 * in `fail`, which records a reason and marks the call Failed. Application methods reach the chat
 * and video channels under their own mutexes. Video state is also copied into atomics that can be
 * read without a lock.
 */
#include "native/call/voice_call.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "native/call/media_loop.h"
#include "native/crypto/labels.h"
#include "native/id/fingerprint.h"

namespace nq::call {

namespace {

constexpr size_t kMaxVideoFrameBytes = video::kMaxFrameBytes;

// Reads as many bytes from `fp` as a fingerprint holds, so the pointer must cover them all.
std::string display_of(const uint8_t* fp) {
  id::Fingerprint f;
  std::memcpy(f.bytes.data(), fp, f.bytes.size());
  return f.to_display();
}

}  // namespace

const char* call_state_name(CallState state) {
  switch (state) {
    case CallState::Idle:
      return "idle";
    case CallState::Connecting:
      return "connecting";
    case CallState::Handshaking:
      return "handshaking";
    case CallState::Active:
      return "active";
    case CallState::Ended:
      return "ended";
    case CallState::Failed:
      return "failed";
  }
  // A value cast from outside the enum, such as 6, matches no case and ends up here.
  return "unknown";
}

VoiceCall::VoiceCall() = default;
VoiceCall::~VoiceCall() = default;

uint64_t VoiceCall::now_ms() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<util::Duration>(clock_->now().time_since_epoch()).count());
}

void VoiceCall::start(std::unique_ptr<net::Transport> transport, crypto::Role role,
                      const crypto::PreparedRsa* identity, const Config& config) {
  start(std::move(transport), role, identity ? &identity->key() : nullptr, config);
  // Has to follow the delegated `start`, which clears `prepared_`. A null identity leaves both
  // pointers null, and `connect` then fails the call.
  prepared_ = identity;
}

void VoiceCall::start(std::unique_ptr<net::Transport> transport, crypto::Role role,
                      const crypto::RsaPrivateKey* identity, const Config& config) {
  transport_ = std::move(transport);
  role_ = role;
  identity_ = identity;
  prepared_ = nullptr;
  config_ = config;
  // Out-of-range settings are adjusted, not refused: 0 frames become 1, 11 become 10, and a
  // time-out of 200 ms becomes 1000.
  config_.frames_per_packet = std::clamp(config_.frames_per_packet, 1, 10);
  config_.inactivity_timeout_ms = std::max(config_.inactivity_timeout_ms, 1000);
  jitter_ = std::make_unique<JitterBuffer>(config_.jitter_setting);
  set_state(CallState::Connecting);
}

void VoiceCall::run() noexcept {
  try {
    run_call();
  } catch (...) {
    // `fail` builds a string and takes a lock, so it can throw too. The inner handler then only
    // stores the state, which keeps the exception from leaving this noexcept method, though
    // without an error text.
    try {
      fail("the call stopped on an internal error");
    } catch (...) {
      set_state(CallState::Failed);
    }
  }
}

void VoiceCall::run_call() {
  HandshakeResult result;
  // `connect` has already set Failed and its text, so neither the loop nor `finish` runs.
  if (!connect(result)) return;
  media_loop(result);
  finish();
}

bool VoiceCall::connect(HandshakeResult& result) {
  if (!transport_ || identity_ == nullptr) {
    fail("call was not started");
    return false;
  }
  set_state(CallState::Handshaking);
  HandshakeOptions options;
  // The handshake gets the flag's address, so a `hangup` from another thread can stop it midway.
  options.abort = &hangup_;
  if (config_.expect_peer) options.expected_peer = config_.expected_peer.data();
  options.hello_wait_ms = config_.hello_wait_ms;
  if (clock_ != &util::steady_clock()) options.clock = clock_;
  std::string error;
  const bool shook =
      prepared_
          ? perform_handshake(*transport_, role_, *prepared_, session_, result, error, options)
          : perform_handshake(*transport_, role_, *identity_, session_, result, error, options);
  if (!shook) {
    // A mismatch replaces the handshake's own error with one that names both fingerprints.
    if (result.peer_mismatch) {
      error = "the peer is not who we called: expected " +
              display_of(config_.expected_peer.data()) + ", got " +
              display_of(result.peer_fingerprint);
    }
    fail(error);
    return false;
  }
  {
    std::lock_guard lock(texts_mu_);
    peer_display_ = display_of(result.peer_fingerprint);
    std::memcpy(peer_fingerprint_.data(), result.peer_fingerprint, peer_fingerprint_.size());
    words_ = id::words_from_bytes(result.sas, sizeof(result.sas));
  }
  // Set only after the peer's details are stored, because `peer_fingerprint` takes this flag as
  // proof that there is something to copy.
  handshake_done_.store(true);
  if (config_.video) {
    const auto& label = labels::call::kVideoSessionLabel;
    // A failed derivation does not fail the call: the result is kept in the flag and the call
    // still becomes Active.
    video_session_ready_ = session_.derive_child(label.data(), label.size(), video_session_);
  }
  set_state(CallState::Active);
  return true;
}

void VoiceCall::media_loop(HandshakeResult& result) {
  MediaLoop loop(*this, result);
  while (loop.pass()) {
  }
}

void VoiceCall::finish() {
  video_active_.store(false);
  video_peer_sending_.store(false);
  video_own_share_.store(0);
  video_peer_share_.store(0);
  CallState expected = CallState::Active;
  // Only Active turns into Ended. If the loop has already failed the call, the exchange does
  // nothing and Failed stays with its text.
  state_.compare_exchange_strong(expected, CallState::Ended);
}

void VoiceCall::fail(const std::string& text) {
  {
    // The text is written before the state, so a thread that sees Failed can already read the
    // reason.
    std::lock_guard lock(texts_mu_);
    failure_ = text;
  }
  set_state(CallState::Failed);
}

void VoiceCall::fill_playback(int16_t* out) {
  if (!playback8_.read(out)) std::fill_n(out, NarrowRing::kSamples, int16_t{0});
}

void VoiceCall::fill_playback_wide(int16_t* out) {
  if (!playback16_.read(out)) std::fill_n(out, WideRing::kSamples, int16_t{0});
}

uint64_t VoiceCall::send_text(std::string_view text) {
  const uint64_t now = now_ms();
  std::lock_guard lock(text_mu_);
  return chat_.send(text, now);
}

bool VoiceCall::next_text(TextMessage& out) {
  std::lock_guard lock(text_mu_);
  return chat_.next_received(out);
}

bool VoiceCall::text_delivered(uint64_t id) const {
  std::lock_guard lock(text_mu_);
  return chat_.delivered(id);
}

std::vector<uint64_t> VoiceCall::take_failed_text() {
  std::lock_guard lock(text_mu_);
  return chat_.take_failed();
}

// Takes no lock itself, so the caller must hold `video_mu_` while the channel is read.
void VoiceCall::publish_video() {
  video_peer_flags_.store(video_.peer_flags());
  video_active_.store(video_.active());
  video_peer_sending_.store(video_.receiving());
  video_target_bps_.store(video_.target_bps());
  video_own_share_.store(static_cast<uint8_t>(video_.own_share()));
  video_peer_share_.store(static_cast<uint8_t>(video_.peer_share()));
}

bool VoiceCall::next_video_frame(std::vector<uint8_t>& bytes, video::FrameInfo& info) {
  std::lock_guard lock(video_mu_);
  return video_.next_frame(bytes, info);
}

bool VoiceCall::submit_video_frame(const uint8_t* data, size_t size, bool keyframe,
                                   uint8_t rotation, uint32_t timestamp) {
  // `video_active_` is a published copy read without the lock, so it only turns frames away early;
  // the channel's own answer below is what counts.
  if (data == nullptr || size < 1 || size > kMaxVideoFrameBytes || !video_active_.load())
    return false;
  // Copied before locking, so the mutex isn't held for the copy and the caller may reuse its
  // buffer on return.
  std::vector<uint8_t> bytes(data, data + size);
  const uint64_t now = now_ms();
  std::lock_guard lock(video_mu_);
  return video_.submit_frame(std::move(bytes), keyframe, rotation, timestamp, now);
}

bool VoiceCall::answer_video_share(bool accept) {
  const uint64_t now = now_ms();
  std::lock_guard lock(video_mu_);
  const bool answered = video_.answer_share(accept, now);
  // Published at once, so a reader sees the effect of the answer without waiting for the next
  // `publish_video`.
  video_peer_share_.store(static_cast<uint8_t>(video_.peer_share()));
  return answered;
}

bool VoiceCall::take_video_keyframe_wanted() {
  std::lock_guard lock(video_mu_);
  return video_.take_keyframe_wanted();
}

video::VideoStats VoiceCall::video_stats() const {
  std::lock_guard lock(video_mu_);
  return video_.stats();
}

std::string VoiceCall::error() const {
  std::lock_guard lock(texts_mu_);
  return failure_;
}

std::string VoiceCall::peer_display() const {
  std::lock_guard lock(texts_mu_);
  return peer_display_;
}

std::string VoiceCall::verification_words() const {
  std::lock_guard lock(texts_mu_);
  return words_;
}

bool VoiceCall::peer_fingerprint(uint8_t out[32]) const {
  // Before a successful handshake `out` is left untouched.
  if (!handshake_done_.load()) return false;
  std::lock_guard lock(texts_mu_);
  std::memcpy(out, peer_fingerprint_.data(), peer_fingerprint_.size());
  return true;
}

}  // namespace nq::call
