/*
 * Queues encoded video frames as fragments, releases them at a paced rate and sends lost ones
 * again. submit() stores a frame and queues its fragments, next() hands out one per call, and
 * on_nack() queues stored fragments once more; queue entries and the store share each frame. A
 * frame's queued flags have to match what the two queues hold, so they must change together. When
 * the queue goes stale, it and the store are dropped, and submit() refuses frames until a key
 * frame arrives.
 */
#include "native/call/video/sender.h"

#include <algorithm>
#include <cstring>

namespace nq::call::video {

const VideoSender::Queued* VideoSender::age_fragment() const {
  // Retransmissions are stamped when the NACK arrives, so looking at them first would hide an old
  // backlog of fresh fragments.
  if (!fresh_.empty()) return &fresh_.front();
  if (!retransmits_.empty()) return &retransmits_.front();
  return nullptr;
}

void VideoSender::drop_queue() {
  retransmits_.clear();
  fresh_.clear();
  // The stored frames go too: their queued flags would still be set, and on_nack() would skip
  // those fragments for good.
  stored_.clear();
}

bool VideoSender::drop_if_stale(uint64_t now) {
  const Queued* q = age_fragment();
  // Comparing with now first keeps the unsigned subtraction from wrapping. A wait of exactly 500
  // ms passes; 501 is stale.
  if (!q || q->queued_ms >= now || now - q->queued_ms <= kStaleQueueMs) return false;
  drop_queue();
  awaiting_keyframe_ = true;
  keyframe_wanted_ = true;
  return true;
}

bool VideoSender::submit(std::vector<uint8_t>&& data, bool keyframe, uint8_t rotation,
                         uint32_t timestamp, uint64_t now) {
  if (data.empty() || data.size() > kMaxFrameBytes) return false;
  const bool stale = drop_if_stale(now);
  if ((stale || awaiting_keyframe_) && !keyframe) {
    keyframe_wanted_ = true;
    return false;
  }
  forget_old(now);
  auto s = std::make_shared<Stored>();
  s->frame_id = next_frame_id_++;
  s->keyframe = keyframe;
  s->rotation = rotation & 3;
  s->timestamp = timestamp;
  s->stored_ms = now;
  s->data = std::move(data);
  const uint16_t c = fragment_count(s->data.size());
  s->queued.assign(c, true);
  stored_.push_back(s);
  // The new frame may be the 65th, so the limit is applied again. Fragments still queued keep a
  // forgotten frame alive.
  forget_old(now);
  for (uint16_t i = 0; i < c; ++i) fresh_.push_back({s, i, false, now});
  ++frames_accepted_;
  if (keyframe) awaiting_keyframe_ = keyframe_wanted_ = false;
  return true;
}

void VideoSender::forget_old(uint64_t now) {
  while (!stored_.empty() &&
         (stored_.size() > kMaxStoredFrames || stored_.front()->stored_ms + kStoreMs < now))
    stored_.pop_front();
}

void VideoSender::refill(uint64_t now, uint32_t target_bps) {
  const double rate = double(target_bps) * 250 / 100 / 8000;  // bytes per millisecond
  // At 300000 bps the rate is 93.75 bytes per ms, and 40 ms hold 3750 bytes. At 100000 that would
  // be 1250, so the floor of two full fragments, 2400, applies; a bucket under 1200 could never
  // pay for one.
  const double capacity = std::max(40 * rate, 2.0 * (kFragmentPayload + kFragmentCost));
  if (!bucket_started_) {
    tokens_ = capacity;
    last_refill_ms_ = now;
    bucket_started_ = true;
    return;
  }
  if (now > last_refill_ms_) {
    tokens_ += rate * double(now - last_refill_ms_);
    last_refill_ms_ = now;
  }
  tokens_ = std::min(tokens_, capacity);
}

bool VideoSender::next(uint64_t now, uint32_t target_bps, uint8_t* out, size_t capacity,
                       size_t& written) {
  drop_if_stale(now);
  refill(now, target_bps);
  std::deque<Queued>& q = retransmits_.empty() ? fresh_ : retransmits_;
  if (q.empty()) return false;
  const Queued& head = q.front();
  const Stored& f = *head.frame;
  const size_t n = f.data.size();
  const size_t offset = size_t{head.index} * kFragmentPayload;
  const size_t p = std::min(n - offset, kFragmentPayload);
  const size_t cost = p + kFragmentCost;
  if (double(cost) > tokens_ || !out || capacity < kFragmentHeaderBytes + p) return false;

  FragmentHeader h;
  h.keyframe = f.keyframe;
  h.retransmit = head.retransmit;
  h.rotation = f.rotation;
  h.frame_id = f.frame_id;
  h.index = head.index;
  h.count = fragment_count(n);
  h.timestamp = f.timestamp;
  h.frame_bytes = static_cast<uint32_t>(n);
  h.encode(out, capacity);
  std::memcpy(out + kFragmentHeaderBytes, f.data.data() + offset, p);

  bytes_sent_ += cost;
  tokens_ -= double(cost);
  if (head.retransmit) ++fragments_retransmitted_;
  // Clear the flag before the pop: head refers into the queue, and popping may release the frame's
  // last owner. From here on a NACK can queue this fragment again.
  head.frame->queued[head.index] = false;
  q.pop_front();
  written = kFragmentHeaderBytes + p;
  return true;
}

void VideoSender::on_nack(const NackEntry* entries, size_t count, uint64_t now) {
  if (!entries) return;
  forget_old(now);
  const auto by_id = [](const std::shared_ptr<Stored>& s, uint32_t id) { return s->frame_id < id; };
  for (size_t e = 0; e < count; ++e) {
    // Kept frames are in frame-id order.
    auto it = std::lower_bound(stored_.begin(), stored_.end(), entries[e].frame_id, by_id);
    if (it == stored_.end() || (*it)->frame_id != entries[e].frame_id) {
      keyframe_wanted_ = true;  // the receiver cannot complete that frame any more
      continue;
    }
    const std::shared_ptr<Stored>& s = *it;
    const uint32_t c = static_cast<uint32_t>(s->queued.size());
    uint32_t from = entries[e].index, to = from + 1;
    if (entries[e].index == kWholeFrame) {
      from = 0;
      to = c;
    } else if (entries[e].index >= c) {
      continue;
    }
    for (uint32_t i = from; i < to; ++i) {
      if (s->queued[i]) continue;
      s->queued[i] = true;
      retransmits_.push_back({s, static_cast<uint16_t>(i), true, now});
    }
  }
}

uint64_t VideoSender::queue_delay_ms(uint64_t now) const {
  const Queued* q = age_fragment();
  return q && q->queued_ms < now ? now - q->queued_ms : 0;
}

bool VideoSender::take_keyframe_wanted() {
  const bool wanted = keyframe_wanted_;
  keyframe_wanted_ = false;
  return wanted;
}

void VideoSender::reset() {
  drop_queue();
  awaiting_keyframe_ = keyframe_wanted_ = true;
  // The next refill() starts with a full bucket. next_frame_id_ is left alone, so ids keep rising.
  bucket_started_ = false;
  tokens_ = 0;
}

}  // namespace nq::call::video
