/*
 * Rebuilds frames from fragments and queues them in order, skipping ahead only to a key frame.
 * on_fragment collects pieces in partials_; once a frame is complete, deliver_ready passes what it
 * can through deliver to ready_, where next_frame takes it. tick gives up on late frames, and
 * break_chain then makes the receiver wait for a key frame. take_nacks and take_keyframe_request
 * turn gaps into requests, while on_sequence feeds the loss figure of take_report. next_id_ is the
 * frame due next, and buffered_bytes_ has to equal the sum of the frame sizes in partials_.
 */
#include "native/call/video/receiver.h"

#include <algorithm>
#include <cstring>

namespace nq::call::video {

namespace {

// A gap (or missing frame) is asked for 20 ms after it was noticed, then at least
// 120 ms apart, three times at most.
bool nack_due(int32_t nacks, uint64_t noticed_ms, uint64_t last_nack_ms, uint64_t now) {
  return nacks < kMaxNacks && now >= noticed_ms + kFirstNackMs &&
         (nacks == 0 || now >= last_nack_ms + kNackSpacingMs);
}

}  // namespace

void VideoReceiver::count_lost(uint64_t n) {
  lost_total_ += static_cast<uint32_t>(n);
  lost_since_report_ += static_cast<uint32_t>(n);
}

// Subtracts the size stated in the header, not that of the data, because deliver has already moved
// the data out.
VideoReceiver::Partials::iterator VideoReceiver::drop_partial(Partials::iterator it) {
  buffered_bytes_ -= it->second.header.frame_bytes;
  return partials_.erase(it);
}

// A frame already listed keeps its first noticed time, so repeated calls from tick do not postpone
// giving up on it.
void VideoReceiver::note_missing(uint32_t id, uint64_t now) {
  if (partials_.contains(id) || missing_.contains(id) || missing_.size() >= kMaxMissing) return;
  missing_.emplace(id, Missing{now, 0, 0});
}

void VideoReceiver::on_fragment(const FragmentHeader& h, const uint8_t* payload, size_t length,
                                uint64_t now) {
  // The whole geometry, not only this fragment's length: a full-sized fragment of a frame
  // that claims fewer bytes would land past the end of its buffer.
  if (!payload || length == 0 || h.index >= h.count || !geometry_fits(h.count, h.frame_bytes))
    return;
  if (h.index + 1 < h.count) {
    if (length != kFragmentPayload) return;
  } else {
    const int64_t last = int64_t{h.frame_bytes} - int64_t{h.count - 1} * int64_t{kFragmentPayload};
    if (last <= 0 || length != static_cast<uint64_t>(last)) return;
  }
  // Late copies of frames already delivered or given up stop here and do not count towards the
  // rate.
  if (h.frame_id < next_id_) return;

  bytes_since_report_ += length;
  // The first rate interval starts at the first accepted fragment, unless a report has already
  // started it.
  if (!report_started_) {
    report_started_ = true;
    last_report_ms_ = now;
  }

  if (!seen_fragment_) {
    seen_fragment_ = true;
    highest_id_ = h.frame_id;
  } else if (h.frame_id > highest_id_) {
    // A newer frame shows that the older ones should have arrived in full, so their missing tails
    // now count as gaps too.
    for (auto& [id, p] : partials_)
      if (id < h.frame_id && !p.complete() && p.gap_ms == 0) p.gap_ms = now;
    if (!waiting_keyframe_) {
      // With 10 as the highest id, a fragment of frame 14 notes 11, 12 and 13 as missing. The step
      // limit keeps a large jump in ids from causing a long loop; tick notes further ids later.
      // The 64-bit bounds keep the sum from wrapping.
      const uint64_t from = std::max<uint64_t>(uint64_t{highest_id_} + 1, next_id_);
      const uint64_t to = std::min<uint64_t>(h.frame_id, from + kMissingPerStep);
      for (uint64_t id = from; id < to; ++id) note_missing(static_cast<uint32_t>(id), now);
    }
    highest_id_ = h.frame_id;
  }

  auto it = partials_.find(h.frame_id);
  if (it == partials_.end()) {
    bool broken = false;
    // Makes room by dropping the oldest frames. If one of them was still due, the chain is broken,
    // but only after the new frame is stored, so that break_chain sees it as well.
    while (!partials_.empty() && (partials_.size() >= kMaxPartials ||
                                  buffered_bytes_ + h.frame_bytes > kMaxBufferedBytes)) {
      const uint32_t dropped = partials_.begin()->first;
      drop_partial(partials_.begin());
      if (!waiting_keyframe_ && dropped >= next_id_) broken = true;
    }
    Partial p;
    p.header = h;
    p.header.index = 0;
    p.header.retransmit = false;
    p.data.assign(h.frame_bytes, 0);
    p.have.assign(h.count, false);
    p.first_ms = now;
    it = partials_.emplace(h.frame_id, std::move(p)).first;
    buffered_bytes_ += h.frame_bytes;
    missing_.erase(h.frame_id);
    if (broken) {
      break_chain(now);
      // break_chain erases partials that are not key frames, possibly this one, so the old
      // iterator can no longer be used.
      it = partials_.find(h.frame_id);
      if (it == partials_.end() || h.frame_id < next_id_) return;
    }
  }

  Partial& p = it->second;
  // Skips duplicates and fragments that disagree with the first one seen of this frame; the buffer
  // was sized from that one.
  if (h.count != p.header.count || h.frame_bytes != p.header.frame_bytes ||
      h.keyframe != p.header.keyframe || p.have[h.index])
    return;
  // After index 4 the next expected is 5, so index 6 starts the gap clock. The clock is set once
  // and keeps the earliest time.
  const uint32_t expected = p.received == 0 ? 0u : uint32_t{p.highest_index} + 1;
  if (h.index > expected && p.gap_ms == 0) p.gap_ms = now;
  std::memcpy(p.data.data() + size_t{h.index} * kFragmentPayload, payload, length);
  p.have[h.index] = true;
  p.highest_index = p.received == 0 ? h.index : std::max(p.highest_index, h.index);
  ++p.received;
  // Has to stay the last step, since delivery can erase the frame p refers to.
  if (p.complete()) deliver_ready();
}

// Prefers the frame that is due; otherwise it jumps to the earliest complete key frame from
// next_id_ on. With 5 due and key frame 8 complete, frames 5 to 7 count as lost, their partials
// are dropped and 8 is delivered. The loop goes on because each delivery may release the next
// frame.
void VideoReceiver::deliver_ready() {
  for (;;) {
    if (!waiting_keyframe_) {
      auto it = partials_.find(next_id_);
      if (it != partials_.end() && it->second.complete()) {
        deliver(it);
        continue;
      }
    }
    auto key = partials_.lower_bound(next_id_);
    while (key != partials_.end() && !(key->second.header.keyframe && key->second.complete()))
      ++key;
    if (key == partials_.end()) return;
    const uint32_t k = key->first;
    // While waiting for a key frame, skipped ids are not added to the loss count here.
    if (k > next_id_ && !waiting_keyframe_) count_lost(k - next_id_);
    while (partials_.begin()->first < k) drop_partial(partials_.begin());
    deliver(partials_.begin());
  }
}

void VideoReceiver::deliver(Partials::iterator it) {
  const uint32_t id = it->first;
  const FragmentHeader h = it->second.header;
  last_delivered_id_ = id;
  next_id_ = id + 1;
  // A key frame ends the wait and clears the sent mark, so the next request need not observe the
  // spacing.
  if (h.keyframe) {
    waiting_keyframe_ = false;
    keyframe_request_pending_ = false;
    keyframe_request_sent_ = false;
  }
  missing_.erase(missing_.begin(), missing_.upper_bound(id));
  std::vector<uint8_t> bytes = std::move(it->second.data);
  drop_partial(it);

  if (ready_.size() >= kMaxReady) {
    // The application is not keeping up: start again from a key frame.
    count_lost(ready_.size());
    ready_.clear();
    // A key frame can open the emptied queue. Any other frame builds on those just cleared, so it
    // is lost too and a key frame is requested.
    if (!h.keyframe) {
      count_lost(1);
      waiting_keyframe_ = true;
      keyframe_request_pending_ = true;
      return;
    }
  }
  ready_.emplace_back(FrameInfo{id, h.timestamp, h.keyframe, h.rotation}, std::move(bytes));
  ++delivered_total_;
  ++delivered_since_report_;
}

// Gives up on the frame at next_id_. Other partials go with it unless they belong to key frames,
// since they would build on the lost frame.
void VideoReceiver::break_chain(uint64_t) {
  count_lost(1);
  for (auto it = partials_.begin(); it != partials_.end();) {
    if (it->second.header.keyframe) {
      ++it;
      continue;
    }
    // The frame at next_id_ was counted at the top already.
    if (it->first != next_id_) count_lost(1);
    it = drop_partial(it);
  }
  missing_.clear();
  ++next_id_;
  waiting_keyframe_ = true;
  keyframe_request_pending_ = true;
  deliver_ready();
}

// While waiting for a key frame, each partial expires by its own age, and a request is raised
// unless a key frame is still arriving. Otherwise only the frame due next can break the chain,
// timed from its first fragment or, if none came, from when it was noticed missing.
void VideoReceiver::tick(uint64_t now) {
  if (waiting_keyframe_) {
    bool key_left = false;
    for (auto it = partials_.begin(); it != partials_.end();) {
      if (now >= it->second.first_ms + kGiveUpMs) {
        if (it->second.header.keyframe) keyframe_request_pending_ = true;
        count_lost(1);
        it = drop_partial(it);
      } else {
        key_left |= it->second.header.keyframe;
        ++it;
      }
    }
    if (seen_fragment_ && !key_left) keyframe_request_pending_ = true;
    return;
  }
  if (next_id_ < highest_id_) {
    const uint64_t to = std::min<uint64_t>(highest_id_, uint64_t{next_id_} + kMissingPerStep);
    for (uint64_t id = next_id_; id < to; ++id) note_missing(static_cast<uint32_t>(id), now);
  }
  if (auto p = partials_.find(next_id_); p != partials_.end()) {
    if (now >= p->second.first_ms + kGiveUpMs) break_chain(now);
    return;
  }
  if (auto m = missing_.find(next_id_);
      m != missing_.end() && now >= m->second.noticed_ms + kGiveUpMs)
    break_chain(now);
}

size_t VideoReceiver::take_nacks(NackEntry* entries, size_t capacity, uint64_t now) {
  if (!entries || capacity == 0) return 0;
  size_t n = 0;
  if (!waiting_keyframe_) {
    for (auto it = missing_.lower_bound(next_id_); it != missing_.end() && n < capacity; ++it) {
      Missing& m = it->second;
      if (!nack_due(m.nacks, m.noticed_ms, m.last_nack_ms, now)) continue;
      entries[n++] = {it->first, kWholeFrame};
      ++m.nacks;
      m.last_nack_ms = now;
    }
  }
  // While waiting, only fragments of key frames are worth asking for.
  for (auto& [id, p] : partials_) {
    if (n == capacity) break;
    if (p.complete() || p.gap_ms == 0 || (waiting_keyframe_ && !p.header.keyframe)) continue;
    if (!nack_due(p.nacks, p.gap_ms, p.last_nack_ms, now)) continue;
    // The newest frame's tail may still be on its way.
    const uint32_t limit = id >= highest_id_ ? p.highest_index : p.header.count;
    bool added = false;
    for (uint32_t i = 0; i < limit && n < capacity; ++i) {
      if (p.have[i]) continue;
      entries[n++] = {id, static_cast<uint16_t>(i)};
      added = true;
    }
    // One round counts as one attempt, however many fragments it names.
    if (added) {
      ++p.nacks;
      p.last_nack_ms = now;
    }
  }
  return n;
}

// The pending flag stays set after a request is taken, so requests repeat at the given spacing
// until a key frame is delivered.
bool VideoReceiver::take_keyframe_request(uint64_t now, uint32_t& frame_id) {
  if (!keyframe_request_pending_) return false;
  if (keyframe_request_sent_ && now < last_keyframe_request_ms_ + kKeyframeRequestSpacingMs)
    return false;
  last_keyframe_request_ms_ = now;
  keyframe_request_sent_ = true;
  frame_id = last_delivered_id_;
  ++keyframe_requests_;
  return true;
}

void VideoReceiver::on_sequence(uint32_t counter) {
  if (!seq_started_) {
    seq_started_ = true;
    seq_base_ = counter;
  }
  // Counters below the base belong to an interval already reported.
  if (counter < seq_base_) return;
  if (packets_received_ == 0 || counter > seq_highest_) seq_highest_ = counter;
  ++packets_received_;
}

Report VideoReceiver::take_report(uint64_t now, bool force) {
  Report r;
  // Base 100, highest 109 and 8 packets received give 10 expected and a loss of 200 per mille.
  // Duplicates can push the received count above the expected one, hence the minimum below.
  const uint32_t expected = seq_highest_ + 1 - seq_base_;
  if (packets_received_ > 0 && expected != 0) {
    const uint64_t got = std::min(expected, packets_received_);
    r.loss = static_cast<uint16_t>((uint64_t{expected} - got) * 1000 / expected);
  } else {
    r.loss = force ? 1000 : 0;
  }
  if (report_started_ && last_report_ms_ < now) {
    // Bytes times 8000 over milliseconds gives bits per second: 37500 bytes in 1000 ms make
    // 300000.
    const uint64_t span = now - last_report_ms_;
    r.interval = static_cast<uint16_t>(std::min<uint64_t>(span, 65535));
    r.rate =
        static_cast<uint32_t>(std::min<uint64_t>(bytes_since_report_ * 8000 / span, 4294967295u));
  }
  r.delivered = static_cast<uint16_t>(std::min<uint32_t>(delivered_since_report_, 65535));
  r.lost = static_cast<uint16_t>(std::min<uint32_t>(lost_since_report_, 65535));

  // The base stays put when nothing arrived, so packets lost during the silence show up in the
  // next report that has packets.
  if (packets_received_ > 0) seq_base_ = seq_highest_ + 1;
  report_started_ = true;
  packets_received_ = 0;
  last_report_ms_ = now;
  bytes_since_report_ = 0;
  delivered_since_report_ = 0;
  lost_since_report_ = 0;
  return r;
}

bool VideoReceiver::next_frame(std::vector<uint8_t>& bytes, FrameInfo& info) {
  if (ready_.empty()) return false;
  info = ready_.front().first;
  bytes = std::move(ready_.front().second);
  ready_.pop_front();
  return true;
}

// Returns to waiting for a key frame with nothing buffered. The running totals of lost and
// delivered frames and of key-frame requests are not cleared.
void VideoReceiver::reset() {
  partials_.clear();
  missing_.clear();
  ready_.clear();
  buffered_bytes_ = 0;
  waiting_keyframe_ = true;
  next_id_ = last_delivered_id_ = highest_id_ = 0;
  seen_fragment_ = keyframe_request_pending_ = keyframe_request_sent_ = false;
  last_keyframe_request_ms_ = 0;
  seq_started_ = report_started_ = false;
  seq_base_ = seq_highest_ = packets_received_ = 0;
  last_report_ms_ = bytes_since_report_ = 0;
  delivered_since_report_ = lost_since_report_ = 0;
}

}  // namespace nq::call::video
