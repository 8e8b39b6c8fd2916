// The receiving half of a call's video: reassembles fragments into frames, hands whole
// frames out in frame-id order, asks again (NACK) for what did not arrive, gives a frame
// up when it cannot be completed in time and then waits for a key frame, and measures
// what arrived for the receiver reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "native/call/video/fragment.h"

namespace nq::call::video {

// Bounds of what one peer can make us hold.
inline constexpr size_t kMaxPartials = 24;
inline constexpr uint64_t kMaxBufferedBytes = 4194304;
inline constexpr size_t kMaxReady = 8;
inline constexpr uint32_t kMissingPerStep = 32;
// Frame ids tracked as missing at once: far above what half a second of real video
// leaves behind, low enough that a peer jumping ids cannot grow the map without end.
inline constexpr size_t kMaxMissing = 256;
inline constexpr uint64_t kGiveUpMs = 500;
inline constexpr uint64_t kFirstNackMs = 20;
inline constexpr uint64_t kNackSpacingMs = 120;
inline constexpr int32_t kMaxNacks = 3;
inline constexpr uint64_t kKeyframeRequestSpacingMs = 1000;

// Thread model: not thread-safe; the video channel calls it under the call's video lock.
class VideoReceiver {
 public:
  struct Partial {
    FragmentHeader header;
    std::vector<uint8_t> data;
    std::vector<bool> have;
    uint16_t received = 0;
    uint16_t highest_index = 0;
    uint64_t first_ms = 0;
    uint64_t gap_ms = 0;  // 0 = no gap noticed
    uint64_t last_nack_ms = 0;
    int32_t nacks = 0;
    bool complete() const { return received == header.count; }
  };
  struct Missing {
    uint64_t noticed_ms = 0;
    uint64_t last_nack_ms = 0;
    int32_t nacks = 0;
  };

  // The header must have passed FragmentHeader::decode or come from our own sender;
  // payload is the fragment's bytes after the header.
  void on_fragment(const FragmentHeader& h, const uint8_t* payload, size_t length, uint64_t now);
  // The 24-bit packet counter of every video packet that opened.
  void on_sequence(uint32_t counter);
  void tick(uint64_t now);
  size_t take_nacks(NackEntry* entries, size_t capacity, uint64_t now);
  bool take_keyframe_request(uint64_t now, uint32_t& frame_id);
  Report take_report(uint64_t now, bool force);
  // Moves the oldest ready frame into bytes (replacing its content).
  bool next_frame(std::vector<uint8_t>& bytes, FrameInfo& info);
  void reset();

  uint32_t delivered_total() const { return delivered_total_; }
  uint32_t lost_total() const { return lost_total_; }
  uint32_t keyframe_requests() const { return keyframe_requests_; }
  bool waiting_keyframe() const { return waiting_keyframe_; }
  bool keyframe_request_pending() const { return keyframe_request_pending_; }
  uint32_t next_id() const { return next_id_; }
  uint32_t last_delivered_id() const { return last_delivered_id_; }
  size_t partial_count() const { return partials_.size(); }
  size_t missing_count() const { return missing_.size(); }
  size_t ready_count() const { return ready_.size(); }
  uint64_t buffered_bytes() const { return buffered_bytes_; }

 private:
  using Partials = std::map<uint32_t, Partial>;

  void note_missing(uint32_t id, uint64_t now);
  void deliver_ready();
  void deliver(Partials::iterator it);
  void break_chain(uint64_t now);
  Partials::iterator drop_partial(Partials::iterator it);
  void count_lost(uint64_t n);

  Partials partials_;
  std::map<uint32_t, Missing> missing_;
  std::deque<std::pair<FrameInfo, std::vector<uint8_t>>> ready_;
  uint64_t buffered_bytes_ = 0;
  bool waiting_keyframe_ = true;
  uint32_t next_id_ = 0;
  uint32_t last_delivered_id_ = 0;
  uint32_t highest_id_ = 0;
  bool seen_fragment_ = false;
  bool keyframe_request_pending_ = false;
  uint64_t last_keyframe_request_ms_ = 0;
  bool keyframe_request_sent_ = false;
  bool seq_started_ = false;
  uint32_t seq_base_ = 0;
  uint32_t seq_highest_ = 0;
  uint32_t packets_received_ = 0;
  uint64_t last_report_ms_ = 0;
  bool report_started_ = false;
  uint64_t bytes_since_report_ = 0;
  uint32_t delivered_since_report_ = 0;
  uint32_t lost_since_report_ = 0;
  uint32_t delivered_total_ = 0;
  uint32_t lost_total_ = 0;
  uint32_t keyframe_requests_ = 0;
};

}  // namespace nq::call::video
