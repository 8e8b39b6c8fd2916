/*
 * Runs video in both directions over two packet types, control and fragments. update() applies the
 * local conditions and moves the sharing handshake, on_packet() applies what the peer sends, and
 * next_outbound() turns the resulting state into at most one packet per call. The handlers send
 * nothing themselves: they leave flags, due times and queued acks for next_outbound() to pick up.
 * Each direction has its own handshake, own_share_ for sending and peer_share_ for receiving. All
 * times are the caller's `now` in milliseconds.
 */
#include "native/call/video/channel.h"

#include <algorithm>

namespace nq::call::video {

namespace {

constexpr uint8_t kNotCapable = 0;
constexpr uint8_t kNotAllowed = kFlagCapable | kFlagCapableToo;                // 9
constexpr uint8_t kCameraOff = kFlagCapable | kFlagAllowed | kFlagCapableToo;  // 11
constexpr uint8_t kCameraOn = kCameraOff | kFlagCamera;                        // 15
// The peer can receive from us: capable, allowed, and the capable mark.
constexpr uint8_t kPeerReceives = kFlagCapable | kFlagAllowed | kFlagCapableToo;

constexpr uint64_t kStateMs = 2000;
constexpr uint64_t kFirstStatesMs = 1000;
constexpr uint32_t kFirstStates = 3;
constexpr uint64_t kShareRepeatMs = 250;
constexpr uint64_t kReportMs = 1000;
constexpr uint64_t kPeerSilentMs = 3000;

}  // namespace

void VideoChannel::set_local_flags(uint8_t flags) {
  if (local_flags_ != flags) state_dirty_ = true;
  local_flags_ = flags;
}

void VideoChannel::stop_sender() {
  active_ = false;
  sender_.reset();
  state_dirty_ = true;
}

void VideoChannel::stop_reception() {
  receiving_ = false;
  receiver_.reset();
}

void VideoChannel::start_reception(uint64_t now) {
  // Fragments and States call this again and again; without the early return each would push the
  // next report another second away, and none would fall due.
  if (receiving_) return;
  receiving_ = true;
  next_report_ms_ = now + kReportMs;
}

void VideoChannel::set_active(bool on, uint64_t now) {
  active_ = on;
  sender_.reset();
  state_dirty_ = true;
  if (on) {
    rate_control_.reset(now);
    // The sender was just reset, so both baselines are taken anew and the first receiver report
    // measures only what is sent from now on.
    bytes_at_report_ = sender_.bytes_sent();
    report_at_ms_ = now;
  }
}

void VideoChannel::peer_stopped() { stop_reception(); }

void VideoChannel::peer_ask_ended() {
  peer_share_ = PeerShare::None;
  answer_owed_ = false;
}

void VideoChannel::owe_ack(ControlKind kind, uint32_t id) {
  // A repeat of an ack that is still waiting adds nothing; when the queue is full, the oldest
  // gives way.
  for (const OwedAck& a : acks_)
    if (a.kind == kind && a.id == id) return;
  if (acks_.size() >= kMaxOwedAcks) acks_.pop_front();
  acks_.push_back({kind, id});
}

bool VideoChannel::submit_frame(std::vector<uint8_t>&& bytes, bool keyframe, uint8_t rotation,
                                uint32_t timestamp, uint64_t now) {
  return active_ && sender_.submit(std::move(bytes), keyframe, rotation, timestamp, now);
}

bool VideoChannel::answer_share(bool accept, uint64_t now) {
  if (peer_share_ != PeerShare::Asked) return false;
  if (accept) {
    accept_always_ = true;
    peer_share_ = PeerShare::Accepted;
  } else {
    peer_share_ = PeerShare::Declined;
  }
  answer_owed_ = true;
  next_answer_ms_ = now;
  return true;
}

void VideoChannel::update(uint64_t now, bool capable, bool allowed, bool camera) {
  capable_ = capable;
  receive_ok_ = capable && allowed;
  if (receive_ok_) {
    camera_on_ = camera;
    set_local_flags(camera ? kCameraOn : kCameraOff);
    if (receiving_ && now >= last_fragment_ms_ + kPeerSilentMs) stop_reception();
    if (camera) {
      // Asking waits until the peer can receive. A declined request stays declined until
      // own_share_ goes back to None, as when the camera is switched off; the next request then
      // takes a new id.
      if (own_share_ == OwnShare::None && peer_known_ && peer_has(kPeerReceives)) {
        if (++own_request_id_ == 0) own_request_id_ = 1;
        own_share_ = OwnShare::Requested;
        next_request_ms_ = now;
        if (active_) stop_sender();
      } else if (own_share_ == OwnShare::Accepted && peer_known_ &&
                 peer_has(kFlagCapable | kFlagAllowed)) {
        if (!active_) set_active(true, now);
        rate_control_.tick(now);
        rate_control_.on_queue_delay(sender_.queue_delay_ms(now), now);
      } else if (active_) {
        // Sending stops but own_share_ is kept, so an accepted share resumes without a new request
        // once the peer's flags return.
        stop_sender();
      }
    } else {
      own_share_ = OwnShare::None;
      if (active_) stop_sender();
    }
    receiver_.tick(now);
  } else if (capable) {
    // Withdrawn permission ends both streams but keeps peer_share_, unlike the branch for an
    // incapable end, which also forgets the peer's request and the owed acks.
    camera_on_ = false;
    set_local_flags(kNotAllowed);
    if (receiving_) stop_reception();
    own_share_ = OwnShare::None;
    if (active_) stop_sender();
  } else {
    camera_on_ = false;
    set_local_flags(kNotCapable);
    if (active_) stop_sender();
    if (receiving_) stop_reception();
    own_share_ = OwnShare::None;
    peer_share_ = PeerShare::None;
    answer_owed_ = false;
    acks_.clear();
  }
}

bool VideoChannel::emit(net::PacketType type, size_t n, net::PacketType& out_type,
                        size_t& written) {
  out_type = type;
  written = n;
  ++packets_sent_;
  return true;
}

bool VideoChannel::next_outbound(uint64_t now, net::PacketType& type, uint8_t* out, size_t capacity,
                                 size_t& written) {
  written = 0;
  if (!capable_ || !out) return false;
  constexpr auto kControl = net::PacketType::VideoControl;
  Control c;

  // State comes before all other packets. Until the peer has sent one, at most three go out, so a
  // peer that never answers is not sent them without end. Afterwards they repeat every 2 s, and a
  // change goes out at once.
  if ((state_dirty_ || now >= next_state_ms_) && (peer_known_ || states_sent_ < kFirstStates)) {
    c.kind = ControlKind::State;
    c.flags = local_flags_;
    const size_t n = c.encode(out, capacity);
    if (n == 0) return false;
    ++states_sent_;
    state_dirty_ = false;
    next_state_ms_ = now + (peer_known_ ? kStateMs : kFirstStatesMs);
    return emit(kControl, n, type, written);
  }

  if (!acks_.empty()) {
    const OwedAck a = acks_.front();
    acks_.pop_front();  // one that does not fit is lost
    c.kind = ControlKind::Ack;
    c.acked_kind = static_cast<uint8_t>(a.kind);
    c.id = a.id;
    if (const size_t n = c.encode(out, capacity)) return emit(kControl, n, type, written);
  }

  if (answer_owed_ && now >= next_answer_ms_ &&
      (peer_share_ == PeerShare::Accepted || peer_share_ == PeerShare::Declined)) {
    c = Control{};
    c.kind = ControlKind::ShareAnswer;
    c.id = peer_request_id_;
    c.accepted = peer_share_ == PeerShare::Accepted;
    if (const size_t n = c.encode(out, capacity)) {
      // The answer repeats every 250 ms until answer_owed_ is cleared, normally by the peer's Ack.
      next_answer_ms_ = now + kShareRepeatMs;
      return emit(kControl, n, type, written);
    }
  }

  if (own_share_ == OwnShare::Requested && peer_known_ && peer_has(kPeerReceives) &&
      now >= next_request_ms_) {
    c = Control{};
    c.kind = ControlKind::ShareRequest;
    c.id = own_request_id_;
    if (const size_t n = c.encode(out, capacity)) {
      next_request_ms_ = now + kShareRepeatMs;
      return emit(kControl, n, type, written);
    }
  }

  if (receive_ok_) {
    uint32_t last_id;
    if (receiver_.take_keyframe_request(now, last_id)) {
      c = Control{};
      c.kind = ControlKind::KeyframeRequest;
      c.keyframe_id = last_id;
      if (const size_t n = c.encode(out, capacity)) return emit(kControl, n, type, written);
    }
    c = Control{};
    const size_t nacks = receiver_.take_nacks(c.entries.data(), c.entries.size(), now);
    if (nacks > 0) {
      c.kind = ControlKind::Nack;
      c.nack_count = static_cast<uint8_t>(nacks);
      if (const size_t n = c.encode(out, capacity)) return emit(kControl, n, type, written);
    }
    if (receiving_ && now >= next_report_ms_) {
      // Moved on before the report is examined, so an empty interval waits a full second instead
      // of being looked at on every call.
      next_report_ms_ = now + kReportMs;
      const Report r = receiver_.take_report(now, true);
      if (r.loss != 1000 || r.rate != 0) {  // nothing at all arrived: no report
        last_report_loss_ = r.loss;
        last_report_rate_ = r.rate;
        c = Control{};
        c.kind = ControlKind::ReceiverReport;
        c.report = r;
        if (const size_t n = c.encode(out, capacity)) return emit(kControl, n, type, written);
      }
    }
  }

  // Video goes last: a fragment is sent only when none of the steps above produced a control
  // packet.
  if (active_ && sender_.next(now, rate_control_.target_bps(), out, capacity, written))
    return emit(net::PacketType::VideoFragment, written, type, written);
  written = 0;
  return false;
}

void VideoChannel::on_packet(net::PacketType type, uint32_t counter, const uint8_t* payload,
                             size_t length, uint64_t now) {
  if (!capable_ || !payload) return;
  receiver_.on_sequence(counter);
  if (type == net::PacketType::VideoControl) {
    Control c;
    if (Control::decode(payload, length, c)) on_control(c, counter, now);
    return;
  }
  if (type != net::PacketType::VideoFragment) return;
  FragmentHeader h;
  // The camera flag comes from the peer's last State and the share from the handshake, so a
  // fragment that overtakes either one is dropped.
  if (!receive_ok_ || !(peer_flags_ & kFlagCamera) || peer_share_ != PeerShare::Accepted ||
      !FragmentHeader::decode(payload, length, h))
    return;
  start_reception(now);
  last_fragment_ms_ = now;
  receiver_.on_fragment(h, payload + kFragmentHeaderBytes, length - kFragmentHeaderBytes, now);
}

void VideoChannel::on_control(const Control& c, uint32_t counter, uint64_t now) {
  switch (c.kind) {
    case ControlKind::State: {
      // 24-bit serial comparison: only a State from a newer packet counts.
      const uint32_t ahead = (counter - last_state_counter_) & crypto::kMaxPacketCounter;
      if (state_counter_known_ && (ahead == 0 || ahead >= 0x800000)) return;
      state_counter_known_ = true;
      last_state_counter_ = counter;
      if (!peer_known_) state_dirty_ = true;  // answer the peer's first State at once
      peer_known_ = true;
      peer_flags_ = c.flags;
      if (!(c.flags & kFlagAllowed) || !(c.flags & kFlagCamera)) {
        if (receiving_) stop_reception();
        // Camera off ends the share itself, so the peer has to make a new request before its
        // fragments are taken again.
        peer_share_ = PeerShare::None;
        answer_owed_ = false;
      } else if (receive_ok_ && peer_share_ == PeerShare::Accepted) {
        start_reception(now);
        // Restarts the silence timer; otherwise update() could stop the reception just started,
        // judging by the time of an old fragment.
        last_fragment_ms_ = now;
      }
      return;
    }
    case ControlKind::ReceiverReport: {
      if (!active_) return;
      uint64_t measured = 0;
      // Bytes times 8000 over milliseconds is bits per second: 25000 bytes in 1000 ms gives
      // 200000. With no time elapsed the result stays 0, which avoids dividing by zero, and the
      // cap keeps it within 32 bits.
      if (report_at_ms_ < now)
        measured = std::min<uint64_t>(
            (sender_.bytes_sent() - bytes_at_report_) * 8000 / (now - report_at_ms_), 4294967295u);
      measured_bps_ = static_cast<uint32_t>(measured);
      bytes_at_report_ = sender_.bytes_sent();
      report_at_ms_ = now;
      rate_control_.on_report(c.report, measured_bps_, now);
      return;
    }
    case ControlKind::KeyframeRequest:
      if (active_) sender_.request_keyframe();
      return;
    case ControlKind::Nack:
      if (active_) sender_.on_nack(c.entries.data(), c.nack_count, now);
      return;
    case ControlKind::ShareRequest:
      owe_ack(ControlKind::ShareRequest, c.id);
      // Only a higher id opens a new request; a repeat must not reopen a question that has been
      // answered.
      if (!peer_request_known_ || c.id > peer_request_id_) {
        peer_request_known_ = true;
        peer_request_id_ = c.id;
        if (accept_always_) {
          peer_share_ = PeerShare::Accepted;
          answer_owed_ = true;
          next_answer_ms_ = now;
        } else {
          peer_share_ = PeerShare::Asked;
          answer_owed_ = false;
        }
      } else if (c.id == peer_request_id_ && answer_owed_) {
        next_answer_ms_ = now;  // the peer missed our answer
      }
      return;
    case ControlKind::ShareAnswer:
      owe_ack(ControlKind::ShareAnswer, c.id);
      // An answer can arrive before the Ack, so both waiting states take it; one for an older id,
      // or after the camera went off, is ignored.
      if (camera_on_ && c.id == own_request_id_ &&
          (own_share_ == OwnShare::Requested || own_share_ == OwnShare::Acknowledged))
        own_share_ = c.accepted ? OwnShare::Accepted : OwnShare::Declined;
      return;
    case ControlKind::Ack:
      if (c.acked_kind == static_cast<uint8_t>(ControlKind::ShareRequest)) {
        // Only Requested moves on, so a late Ack cannot undo an answer that came first.
        if (c.id == own_request_id_ && own_share_ == OwnShare::Requested)
          own_share_ = OwnShare::Acknowledged;
      } else if (c.id == peer_request_id_) {
        answer_owed_ = false;
      }
      return;
  }
}

VideoStats VideoChannel::stats() const {
  VideoStats s;
  s.target_bps = rate_control_.target_bps();
  s.measured_bps = measured_bps_;
  // Receive rate and loss are those of the last report made for the peer, not a live measurement.
  s.receive_bps = last_report_rate_;
  s.frames_sent = sender_.frames_accepted();
  s.frames_received = receiver_.delivered_total();
  s.frames_lost = receiver_.lost_total();
  s.retransmits = sender_.fragments_retransmitted();
  s.keyframe_requests = receiver_.keyframe_requests();
  s.loss_permille = last_report_loss_;
  s.packets_sent = packets_sent_;
  s.states_sent = states_sent_;
  return s;
}

}  // namespace nq::call::video
