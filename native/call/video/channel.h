// The video side of one call: announces what this side can do, negotiates who may send
// to whom (a share request the receiving user accepts or declines, every message
// acknowledged), runs the sender while the peer accepts our share and the receiver
// while we accept theirs, schedules outgoing video packets (control first, then paced
// fragments) and dispatches incoming ones.
//
// The channel owns no thread, socket or clock. Its driver (the media loop) calls, once
// per pass: update, then next_outbound until it returns false (at most 32 packets of at
// most 1200 bytes, each sealed by the video child session as one packet of the returned
// type), on_packet for every video packet the child session opened, and on_voice_report
// for every voice quality report of the peer. Every payload handed to on_packet must be
// authenticated and not a replay; the packet counter grows by one per packet the peer
// seals. Times are steady milliseconds (see clock_ms).
//
// Video never holds voice up: a pass writes control messages and only the fragments the
// sender's token bucket allows, and never waits; the driver sends its voice first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "native/call/video/control.h"
#include "native/call/video/rate_controller.h"
#include "native/call/video/receiver.h"
#include "native/call/video/sender.h"
#include "native/crypto/session.h"
#include "util/clock.h"

namespace nq::call::video {

inline constexpr size_t kMaxPacketsPerPass = 32;
inline constexpr size_t kMaxOwedAcks = 8;

// Milliseconds of an injected clock, the unit every video operation takes.
inline uint64_t clock_ms(const util::Clock& clock) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch())
          .count());
}

// Our share request, as the peer answers it.
enum class OwnShare : uint8_t {
  None = 0,
  Requested = 1,
  Acknowledged = 2,
  Accepted = 3,
  Declined = 4
};
// The peer's share request, as our user answers it.
enum class PeerShare : uint8_t { None = 0, Asked = 1, Accepted = 2, Declined = 3 };

struct VideoStats {
  uint32_t target_bps = 0;
  uint32_t measured_bps = 0;
  uint32_t receive_bps = 0;
  uint32_t frames_sent = 0;
  uint32_t frames_received = 0;
  uint32_t frames_lost = 0;
  uint32_t retransmits = 0;
  uint32_t keyframe_requests = 0;
  uint16_t loss_permille = 0;
  uint16_t zero = 0;
  uint32_t packets_sent = 0;
  uint32_t states_sent = 0;
};

// Thread model: not thread-safe; the call holds its video lock around every call, from
// the media loop and from application threads alike.
class VideoChannel {
 public:
  void update(uint64_t now, bool capable, bool allowed, bool camera_on);
  // Writes at most one message; false when nothing is due or fits.
  bool next_outbound(uint64_t now, net::PacketType& type, uint8_t* out, size_t capacity,
                     size_t& written);
  void on_packet(net::PacketType type, uint32_t counter, const uint8_t* payload, size_t length,
                 uint64_t now);
  bool submit_frame(std::vector<uint8_t>&& bytes, bool keyframe, uint8_t rotation,
                    uint32_t timestamp, uint64_t now);
  bool next_frame(std::vector<uint8_t>& bytes, FrameInfo& info) {
    return receiver_.next_frame(bytes, info);
  }
  // Our user's answer to the peer's share request; false when none is waiting.
  bool answer_share(bool accept, uint64_t now);
  bool take_keyframe_wanted() { return active_ && sender_.take_keyframe_wanted(); }
  void on_voice_report(uint16_t loss_permille, uint64_t now) {
    if (active_) rate_control_.on_voice_loss(loss_permille, now);
  }
  // Fragments are waiting: the driver should not sleep long.
  bool wants_fast_poll() const { return active_ && sender_.queued() > 0; }
  VideoStats stats() const;

  void set_active(bool on, uint64_t now);
  void peer_stopped();
  void peer_ask_ended();
  void owe_ack(ControlKind kind, uint32_t id);

  // What the call publishes for the application after each driving call.
  uint8_t peer_flags() const { return peer_flags_; }
  uint8_t local_flags() const { return local_flags_; }
  bool active() const { return active_; }
  bool receiving() const { return receiving_; }
  OwnShare own_share() const { return own_share_; }
  PeerShare peer_share() const { return peer_share_; }
  uint32_t target_bps() const { return rate_control_.target_bps(); }
  size_t owed_acks() const { return acks_.size(); }
  const VideoReceiver& receiver() const { return receiver_; }
  const VideoSender& sender() const { return sender_; }

 private:
  struct OwedAck {
    ControlKind kind;
    uint32_t id;
  };

  bool peer_has(uint8_t bits) const { return (peer_flags_ & bits) == bits; }
  void set_local_flags(uint8_t flags);
  void stop_sender();
  void stop_reception();
  void start_reception(uint64_t now);
  bool emit(net::PacketType type, size_t n, net::PacketType& out_type, size_t& written);
  void on_control(const Control& c, uint32_t counter, uint64_t now);

  VideoSender sender_;
  VideoReceiver receiver_;
  RateController rate_control_;
  bool capable_ = false;
  bool receive_ok_ = false;
  bool camera_on_ = false;
  bool active_ = false;
  uint8_t local_flags_ = 0;
  bool peer_known_ = false;
  uint8_t peer_flags_ = 0;
  bool receiving_ = false;
  uint64_t last_fragment_ms_ = 0;
  bool state_dirty_ = false;
  uint64_t next_state_ms_ = 0;
  uint32_t states_sent_ = 0;
  uint64_t next_report_ms_ = 0;
  uint64_t bytes_at_report_ = 0;
  uint64_t report_at_ms_ = 0;
  uint32_t measured_bps_ = 0;
  uint32_t last_report_rate_ = 0;
  uint16_t last_report_loss_ = 0;
  uint32_t packets_sent_ = 0;
  bool state_counter_known_ = false;
  uint32_t last_state_counter_ = 0;
  OwnShare own_share_ = OwnShare::None;
  uint32_t own_request_id_ = 0;
  uint64_t next_request_ms_ = 0;
  PeerShare peer_share_ = PeerShare::None;
  bool peer_request_known_ = false;
  uint32_t peer_request_id_ = 0;
  bool accept_always_ = false;
  bool answer_owed_ = false;
  uint64_t next_answer_ms_ = 0;
  std::deque<OwedAck> acks_;
};

}  // namespace nq::call::video
