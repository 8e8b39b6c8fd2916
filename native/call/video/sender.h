// The sending half of a call's video: cuts encoded frames into fragments, paces them out
// with a token bucket at 2.5 times the target rate, keeps recent frames to answer NACKs,
// and drops a queue that has gone stale so the encoder starts again from a key frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "native/call/video/fragment.h"

namespace nq::call::video {

inline constexpr size_t kMaxStoredFrames = 64;
inline constexpr uint64_t kStoreMs = 1000;
inline constexpr uint64_t kStaleQueueMs = 500;
// What a fragment costs the bucket beyond its payload: our header and packet protection.
inline constexpr size_t kFragmentCost = kFragmentHeaderBytes + kSealOverhead;

// Thread model: not thread-safe; the video channel calls it under the call's video lock.
class VideoSender {
 public:
  struct Stored {
    uint32_t frame_id = 0;
    bool keyframe = false;
    uint8_t rotation = 0;
    uint32_t timestamp = 0;
    uint64_t stored_ms = 0;
    std::vector<uint8_t> data;
    // Which fragments sit in the queue, so a NACK never queues one twice.
    std::vector<bool> queued;
  };
  struct Queued {
    std::shared_ptr<Stored> frame;
    uint16_t index = 0;
    bool retransmit = false;
    uint64_t queued_ms = 0;
  };

  // Takes the bytes only when the frame is accepted.
  bool submit(std::vector<uint8_t>&& data, bool keyframe, uint8_t rotation, uint32_t timestamp,
              uint64_t now);
  // Writes at most one fragment (header and payload) when it fits the bucket and out.
  bool next(uint64_t now, uint32_t target_bps, uint8_t* out, size_t capacity, size_t& written);
  void on_nack(const NackEntry* entries, size_t count, uint64_t now);
  void forget_old(uint64_t now);
  void refill(uint64_t now, uint32_t target_bps);
  void reset();
  uint64_t queue_delay_ms(uint64_t now) const;
  bool take_keyframe_wanted();
  void request_keyframe() { keyframe_wanted_ = true; }

  uint32_t frames_accepted() const { return frames_accepted_; }
  uint32_t fragments_retransmitted() const { return fragments_retransmitted_; }
  uint64_t bytes_sent() const { return bytes_sent_; }
  size_t queued() const { return retransmits_.size() + fresh_.size(); }
  size_t stored_frames() const { return stored_.size(); }
  double tokens() const { return tokens_; }
  bool awaiting_keyframe() const { return awaiting_keyframe_; }

 private:
  // The fragment whose age decides staleness: the first fresh one, else the head.
  const Queued* age_fragment() const;
  bool drop_if_stale(uint64_t now);
  void drop_queue();

  std::deque<std::shared_ptr<Stored>> stored_;
  // The queue is always every waiting retransmission, then every fresh fragment; NACKed
  // fragments go behind the retransmissions and ahead of the fresh ones.
  std::deque<Queued> retransmits_;
  std::deque<Queued> fresh_;
  uint32_t next_frame_id_ = 1;
  bool awaiting_keyframe_ = true;
  bool keyframe_wanted_ = true;
  double tokens_ = 0;
  uint64_t last_refill_ms_ = 0;
  bool bucket_started_ = false;
  uint32_t frames_accepted_ = 0;
  uint32_t fragments_retransmitted_ = 0;
  uint64_t bytes_sent_ = 0;
};

}  // namespace nq::call::video
