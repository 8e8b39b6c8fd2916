// One encrypted call between two identities over one packet transport: the handshake,
// then the media loop that moves voice between the application's audio rings and the
// transport, with texts, quality reports, the post-quantum rekey and video on the same
// packets. It owns everything but the identity key, which it borrows.
//
// Thread model: `run` occupies one thread (the call thread) from start to end; every other
// method may be called from any thread at the same time. Flags and counters are atomics,
// the audio rings are lock-free (one producer, one consumer each), and three mutexes that
// are never nested guard the text channel, the video channel and the texts of the call.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "native/call/audio_ring.h"
#include "native/call/chat_channel.h"
#include "native/call/handshake.h"
#include "native/call/jitter_buffer.h"
#include "native/call/pq_upgrade.h"
#include "native/call/quality/controller.h"
#include "native/call/quality/receive_window.h"
#include "native/call/video/channel.h"
#include "native/codec/narrowband.h"
#include "native/codec/rate_filter.h"
#include "native/codec/wideband.h"
#include "native/crypto/prepared_rsa.h"
#include "native/crypto/rsa.h"
#include "native/crypto/session.h"
#include "native/net/transport.h"
#include "util/clock.h"

namespace nq::call {

enum class CallState : int32_t {
  Idle = 0,
  Connecting = 1,
  Handshaking = 2,
  Active = 3,
  Ended = 4,
  Failed = 5,
};

// "idle", "connecting", "handshaking", "active", "ended", "failed"; else "unknown".
const char* call_state_name(CallState state);

class MediaLoop;

class VoiceCall {
 public:
  struct Config {
    int32_t frames_per_packet = 1;  // held to 1..10
    int32_t jitter_setting = 3;
    bool expect_peer = false;
    std::array<uint8_t, 32> expected_peer{};
    int32_t inactivity_timeout_ms = 10000;  // at least 1000
    int32_t hello_wait_ms = 0;              // 0: the handshake's default
    bool quality_reports = true;
    bool video = true;
    bool post_quantum = true;
  };

  VoiceCall();
  ~VoiceCall();
  VoiceCall(const VoiceCall&) = delete;
  VoiceCall& operator=(const VoiceCall&) = delete;

  // Takes the transport, borrows the key (it must outlive the call) and applies the
  // configuration's limits. Starts no thread.
  void start(std::unique_ptr<net::Transport> transport, crypto::Role role,
             const crypto::RsaPrivateKey* identity, const Config& config);
  // The same with a key kept prepared (the identity copy the flat call holds).
  void start(std::unique_ptr<net::Transport> transport, crypto::Role role,
             const crypto::PreparedRsa* identity, const Config& config);
  // Tests and benchmarks inject a clock before `run`; the default is the steady clock.
  void set_clock(const util::Clock* clock) { clock_ = clock ? clock : &util::steady_clock(); }

  // The whole call on the calling thread. Never throws: any failure ends it as Failed.
  void run() noexcept;
  void run_call();
  // The steps of `run_call` on their own, for tests that drive two calls' loops in turn:
  // `connect` runs the handshake and, when it succeeds, leaves the call Active; `finish`
  // closes an Active call after its loop.
  bool connect(HandshakeResult& result);
  void media_loop(HandshakeResult& result);
  void finish();
  // The video step of one pass; true when fast polling is wanted.
  bool pump_video(uint64_t now);

  void fail(const std::string& text);
  void hangup() { hangup_.store(true); }
  void abandon() {
    abandon_.store(true);
    hangup_.store(true);
  }

  // Application audio: capture frames in, playback frames out (silence when none).
  void submit_capture(const int16_t* samples) { capture8_.write(samples); }
  void submit_capture_wide(const int16_t* samples) { capture16_.write(samples); }
  void fill_playback(int16_t* out);
  void fill_playback_wide(int16_t* out);

  // In-call texts.
  uint64_t send_text(std::string_view text);
  bool next_text(TextMessage& out);
  bool text_delivered(uint64_t id) const;
  std::vector<uint64_t> take_failed_text();

  // Video: encoded frames through the video channel, sealed by the video child session.
  bool next_video_frame(std::vector<uint8_t>& bytes, video::FrameInfo& info);
  bool submit_video_frame(const uint8_t* data, size_t size, bool keyframe, uint8_t rotation,
                          uint32_t timestamp);
  bool answer_video_share(bool accept);
  bool take_video_keyframe_wanted();
  video::VideoStats video_stats() const;

  std::string error() const;
  std::string peer_display() const;
  std::string verification_words() const;
  bool peer_fingerprint(uint8_t out[32]) const;

  CallState state() const { return state_.load(); }
  uint32_t packets_sent() const { return packets_sent_.load(); }
  uint32_t packets_received() const { return packets_received_.load(); }
  uint32_t frames_concealed() const { return frames_concealed_.load(); }
  bool post_quantum_done() const { return pq_done_.load(); }
  uint8_t send_mode() const { return send_mode_.load(); }
  uint8_t receive_mode() const { return receive_mode_.load(); }
  uint32_t reports_sent() const { return reports_sent_.load(); }
  const Config& config() const { return config_; }

  void set_wide_audio(bool on) { wide_audio_.store(on); }
  void set_high_allowed(bool on) { high_allowed_.store(on); }
  void set_video_capable(bool on) { video_capable_.store(on); }
  void set_video_allowed(bool on) { video_allowed_.store(on); }
  void set_video_sending(bool on) { video_sending_.store(on); }

  // Published video values, read without a lock.
  uint8_t video_peer_flags() const { return video_peer_flags_.load(); }
  bool video_active() const { return video_active_.load(); }
  bool video_peer_sending() const { return video_peer_sending_.load(); }
  uint32_t video_target_bps() const { return video_target_bps_.load(); }
  uint8_t video_own_share() const { return video_own_share_.load(); }
  uint8_t video_peer_share() const { return video_peer_share_.load(); }

  // Ring statistics, for tests and benchmarks.
  const NarrowRing& capture_ring() const { return capture8_; }
  const WideRing& capture_ring_wide() const { return capture16_; }
  const NarrowRing& playback_ring() const { return playback8_; }
  const WideRing& playback_ring_wide() const { return playback16_; }

 private:
  friend class MediaLoop;

  uint64_t now_ms() const;
  void set_state(CallState s) { state_.store(s); }
  void publish_video();

  std::unique_ptr<net::Transport> transport_;
  crypto::Role role_ = crypto::Role::Caller;
  const crypto::RsaPrivateKey* identity_ = nullptr;
  const crypto::PreparedRsa* prepared_ = nullptr;  // when given, identity_ is its key
  Config config_;
  const util::Clock* clock_ = &util::steady_clock();
  crypto::Session session_;
  codec::Encoder encoder_;
  codec::Decoder decoder_;
  std::unique_ptr<JitterBuffer> jitter_;
  NarrowRing capture8_;
  NarrowRing playback8_;
  std::atomic<CallState> state_{CallState::Idle};
  std::atomic<bool> hangup_{false};
  std::atomic<bool> abandon_{false};
  std::atomic<bool> handshake_done_{false};
  std::atomic<uint32_t> packets_sent_{0};
  std::atomic<uint32_t> packets_received_{0};
  std::atomic<uint32_t> frames_concealed_{0};
  std::atomic<bool> pq_done_{false};
  PqUpgrade pq_;
  std::atomic<bool> wide_audio_{false};
  std::atomic<bool> high_allowed_{false};
  std::atomic<uint8_t> send_mode_{0};
  std::atomic<uint8_t> receive_mode_{0};
  std::atomic<uint32_t> reports_sent_{0};
  codec::WideEncoder wide_encoder_;
  codec::WideDecoder wide_decoder_;
  codec::Decimator decimator_;
  codec::Interpolator interpolator_;
  quality::QualityController quality_;
  quality::ReceiveWindow window_;
  WideRing capture16_;
  WideRing playback16_;
  std::atomic<bool> video_capable_{false};
  std::atomic<bool> video_allowed_{false};
  std::atomic<bool> video_sending_{false};
  std::atomic<uint8_t> video_peer_flags_{0};
  std::atomic<bool> video_active_{false};
  std::atomic<bool> video_peer_sending_{false};
  std::atomic<uint32_t> video_target_bps_{0};
  std::atomic<uint8_t> video_own_share_{0};
  std::atomic<uint8_t> video_peer_share_{0};
  mutable std::mutex video_mu_;
  video::VideoChannel video_;
  crypto::Session video_session_;
  bool video_session_ready_ = false;
  std::vector<uint8_t> video_scratch_;
  mutable std::mutex text_mu_;
  ChatChannel chat_;
  mutable std::mutex texts_mu_;
  std::string failure_;
  std::string words_;
  std::string peer_display_;
  std::array<uint8_t, 32> peer_fingerprint_{};
};

}  // namespace nq::call
