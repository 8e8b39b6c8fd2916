/*
 * Runs a live call on one thread by repeating pass(), which ticks when next_tick_ falls due, pumps
 * video, receives at most one packet and checks for the end. Outgoing audio goes from the capture
 * rings through an encoder and a session into the transport. Incoming packets are opened into
 * opened_, and dispatch() files them in the jitter buffer or hands them to chat, quality or rekey
 * state that later ticks draw on. Any outcome but Go stops the passes. Ending takes a Bye from
 * each side, a time limit after our first Bye, or a lost connection.
 */
#include "native/call/media_loop.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "native/call/voice_call.h"

namespace nq::call {

namespace {

using net::PacketType;

// One codec frame is 160 samples at 8 kHz or 320 at 16 kHz, both 20 ms.
constexpr uint64_t kFrameMs = 20;
constexpr uint64_t kReportIntervalMs = 1000;
// Compared with > on ticks that are multiples of 20 ms, so 299 lets the repeat go on the tick at
// 300 ms. A limit of 300 would push it to the following tick.
constexpr uint64_t kByeRepeatMs = 299;
constexpr uint64_t kByeGiveUpMs = 1500;
constexpr uint64_t kKeepAliveMs = 500;
// Caps the receive wait while video has work pending, so the next pump_video() comes within about
// 5 ms and not a whole packet period later.
constexpr uint64_t kFastPollMs = 5;
// Reports sent before the peer has sent one of its own. If none comes back, play_wide() stops
// sending after this many.
constexpr uint32_t kFirstReports = 3;
// Text payloads (acknowledgements first) per tick. A file moves as one text per 640-byte
// frame and each needs its acknowledgement back: two a tick held files to 64 KB/s.
constexpr int kTextsPerTick = 48;
constexpr size_t kVideoSlots = video::kMaxPacketsPerPass;
constexpr size_t kVideoSlotBytes = 1200;
// A slot holds the largest payload the video channel writes (a full fragment), and that
// payload sealed still fits the sealing and receiving buffers: nothing is cut short.
static_assert(video::kFragmentHeaderBytes + video::kFragmentPayload <= kVideoSlotBytes);
static_assert(3 + 6 * video::kMaxNackEntries <= kVideoSlotBytes);
// The video code keeps its own figure for the sealing overhead, and it has to agree with the
// session's or the size checks here would prove nothing.
static_assert(video::kSealOverhead == crypto::kPacketOverhead);
static_assert(kVideoSlotBytes + crypto::kPacketOverhead <= net::kMaxPacket);

// Reads the 24-bit big-endian counter in header bytes 1 to 3: 00 01 02 gives 258. The packet must
// be at least four bytes long. receive() calls this only after a packet has opened.
uint32_t counter_of(const uint8_t* packet) {
  return (uint32_t{packet[1]} << 16) | (uint32_t{packet[2]} << 8) | packet[3];
}

}  // namespace

// The first tick is due at once, and the inactivity timeout counts from here. period_ is derived
// from n_, which works because n_ is declared first: 3 frames per packet give a tick every 60 ms.
// The call and the handshake result are held by reference, so both must outlive the loop.
MediaLoop::MediaLoop(VoiceCall& call, HandshakeResult& handshake)
    : c_(call),
      handshake_(handshake),
      n_(call.config_.frames_per_packet),
      period_(static_cast<uint64_t>(n_) * kFrameMs),
      early_pending_(handshake.early_packet_length > 0) {
  const uint64_t now = c_.now_ms();
  next_tick_ = now;
  last_receive_ = now;
  next_report_ = now + kReportIntervalMs;
  c_.pq_.begin(c_.role_, c_.config_.post_quantum, now);
}

// Asked afresh at each use, because pump_video() can retire the video session in mid-call. The
// rekey code then gets null and leaves it alone.
crypto::Session* MediaLoop::video_session() {
  return c_.video_session_ready_ ? &c_.video_session_ : nullptr;
}

MediaLoop::Outcome MediaLoop::failed(const char* text) {
  c_.fail(text);
  return Outcome::Failed;
}

// Overwrites sealed_, so a sealed packet must be sent before the next one is made. False covers
// both a failed seal and a failed send; capture() and the text loop do these steps themselves
// because they treat the two differently.
bool MediaLoop::send_sealed(PacketType type, const uint8_t* payload, size_t n) {
  const size_t len = c_.session_.seal(type, payload, n, sealed_, sizeof(sealed_));
  return len > 0 && c_.transport_->send(sealed_, len);
}

void MediaLoop::send_empty(PacketType type) { send_sealed(type, nullptr, 0); }

bool MediaLoop::pass() {
  if (c_.abandon_.load()) {
    failed("the call was abandoned: the network moved underneath it");
    return false;
  }
  uint64_t now = c_.now_ms();
  if (now >= next_tick_) {
    // Advances by one period, not to the present time, so a late loop catches up one tick per
    // pass. With a 20 ms period, next_tick_ 100 and now 165, the next four passes tick for 100,
    // 120, 140 and 160, and receive() does not wait in between.
    next_tick_ += period_;
    if (tick(now) != Outcome::Go) return false;
  }
  bool fast = false;
  if (video_session() != nullptr && !c_.hangup_.load()) {
    // Stays set once video has been possible, so the channel is still pumped, and told of the
    // change, after video_capable_ goes false.
    video_seen_ = video_seen_ || c_.video_capable_.load();
    if (video_seen_) fast = c_.pump_video(c_.now_ms());
  }
  if (receive(c_.now_ms(), fast) != Outcome::Go) return false;
  return end_checks(c_.now_ms()) == Outcome::Go;
}

// Quality starts from "not allowed" after a switch either way; only capture() in wide mode raises
// it again. The filters are reset so that no samples from an earlier wide stretch leak into the
// new one.
void MediaLoop::change_mode(bool wide, uint64_t now) {
  c_.quality_.set_allowed(false, now);
  c_.quality_.tick(now);
  wide_mode_ = wide;
  if (wide) {
    c_.capture16_.request_jump();
    c_.playback16_.request_jump();
    c_.decimator_.reset();
    c_.interpolator_.reset();
    // Makes a report due now, so play_wide() later in this same tick can tell the peer about wide
    // audio without waiting a second.
    next_report_ = now;
    entered_wide_ = true;
    return;
  }
  c_.capture8_.request_jump();
  c_.playback8_.request_jump();
  // Nothing in narrow mode updates these two, so values left from wide mode would stay on show.
  c_.send_mode_.store(0);
  c_.receive_mode_.store(0);
  if (c_.config_.quality_reports && peer_report_seen_ && !c_.hangup_.load()) {
    // Tells the peer that this side no longer runs 16 kHz audio.
    uint8_t report[quality::kReportBytes];
    // Capability 0 lacks kCapWideAudio, which the reports from play_wide() always carry.
    const size_t len = c_.window_.take(0, 0).encode(report, sizeof(report));
    send_sealed(PacketType::Report, report, len);
  }
}

MediaLoop::Outcome MediaLoop::tick(uint64_t now) {
  // Wide audio needs one frame per packet, because dispatch() files a wide frame under the packet
  // counter itself. The switch comes first in the tick so that capture and playout agree on the
  // mode.
  const bool wide = n_ == 1 && c_.wide_audio_.load();
  if (wide != wide_mode_) change_mode(wide, now);

  // A hangup stops voice capture and the rekey step, but texts and playout go on until the call
  // ends. Our first Bye goes out even if the peer's has arrived, since the peer may be waiting for
  // it; repeats stop once the peer's is in.
  if (c_.hangup_.load()) {
    if (!bye_sent_) {
      send_empty(PacketType::Bye);
      first_bye_ = last_bye_ = now;
      bye_sent_ = true;
    } else if (!peer_bye_ && now - last_bye_ > kByeRepeatMs) {
      send_empty(PacketType::Bye);
      last_bye_ = now;
    }
  } else if (Outcome o = capture(now); o != Outcome::Go) {
    return o;
  }

  for (int i = 0; i < kTextsPerTick; ++i) {
    PacketType type{};
    size_t len = 0;
    {
      // The lock covers only the copy into text_. Sealing and sending happen outside it, so a slow
      // network does not hold up other users of the chat state.
      std::lock_guard lock(c_.text_mu_);
      if (!c_.chat_.next_outbound(now, type, text_, sizeof(text_), len)) break;
    }
    const size_t sealed = c_.session_.seal(type, text_, len, sealed_, sizeof(sealed_));
    if (sealed == 0) break;
    if (!c_.transport_->send(sealed_, sealed)) return failed("the network connection dropped");
  }

  if (!c_.hangup_.load()) {
    // A failed send needs no handling, because an unanswered offer comes due again after a second.
    if (const size_t len = c_.pq_.next_offer(now, rekey_, sizeof(rekey_)); len > 0)
      send_sealed(PacketType::PqOffer, rekey_, len);
    // The callee switches its sending key only after opening a packet under the new one, and a
    // silent caller would never send it. These empty reports supply that packet until the callee's
    // first new-key packet moves the stage to Done.
    if (c_.pq_.stage() == PqUpgrade::Stage::Switched && now >= keep_alive_) {
      send_empty(PacketType::Report);
      keep_alive_ = now + kKeepAliveMs;
    }
  }

  if (wide_mode_) {
    play_wide(now);
  } else {
    play_narrow();
  }
  return Outcome::Go;
}

MediaLoop::Outcome MediaLoop::capture(uint64_t now) {
  size_t payload = 0;
  PacketType type = PacketType::Voice;
  if (wide_mode_) {
    c_.quality_.set_allowed(c_.high_allowed_.load(), now);
    const uint8_t mode = c_.quality_.tick(now);
    c_.send_mode_.store(mode);
    if (!c_.capture16_.read(pcm16_)) return Outcome::Go;
    // Runs even when the wide encoder is used and pcm8_ goes unread, so the filter's history is
    // current when the mode drops to narrow.
    c_.decimator_.process(pcm16_, pcm8_, 160);
    if (mode == quality::kModeWide) {
      c_.wide_encoder_.encode(pcm16_, voice_);
      payload = codec::kWideFrameBytes;
      type = PacketType::WideVoice;
    } else {
      c_.encoder_.encode(pcm8_, voice_);
      payload = codec::kNarrowFrameBytes;
    }
  } else {
    // Takes what the ring has, up to n_ frames, so a packet may be short. The receiver numbers
    // frames from counter * n_, so with n_ 3 a two-frame packet 7 fills 21 and 22 and leaves 23
    // empty. voice_ holds 330 bytes, which limits frames_per_packet.
    for (int k = 0; k < n_; ++k) {
      if (!c_.capture8_.read(pcm8_)) break;
      c_.encoder_.encode(pcm8_, voice_ + payload);
      payload += codec::kNarrowFrameBytes;
    }
    if (payload == 0) return Outcome::Go;
  }
  const size_t len = c_.session_.seal(type, voice_, payload, sealed_, sizeof(sealed_));
  if (len == 0) return failed("could not encrypt a packet; the sequence space is exhausted");
  if (!c_.transport_->send(sealed_, len)) return failed("the network connection dropped");
  c_.packets_sent_.fetch_add(1);
  return Outcome::Go;
}

void MediaLoop::play_wide(uint64_t now) {
  if (now >= next_report_ && c_.config_.quality_reports && !c_.hangup_.load()) {
    next_report_ = now + kReportIntervalMs;
    const uint8_t capability = c_.high_allowed_.load()
                                   ? quality::kCapWideAudio | quality::kCapWideAllowed
                                   : quality::kCapWideAudio;
    // Rounds half up, so 12.5 becomes 13. The clamp comes before the cast because converting a
    // float outside the range of uint16_t is undefined.
    const auto jitter = static_cast<uint16_t>(
        std::clamp(std::floor(c_.jitter_->jitter_ms() + 0.5f), 0.0f, 65535.0f));
    const quality::Report r = c_.window_.take(capability, jitter);
    if (peer_report_seen_ || c_.reports_sent_.load() < kFirstReports) {
      uint8_t bytes[quality::kReportBytes];
      const size_t len = r.encode(bytes, sizeof(bytes));
      // Counted only when sent, so a failed send does not use up one of the first reports.
      if (send_sealed(PacketType::Report, bytes, len)) c_.reports_sent_.fetch_add(1);
    }
  }
  uint8_t frame[JitterBuffer::kMaxFrame];
  for (int k = 0; k < n_; ++k) {
    uint8_t kind = 0;
    size_t length = 0;
    const int got = c_.jitter_->pop(frame, kind, length);
    // Fills pcm16_ whichever codec is used: kind 1 conceals directly at 16 kHz, and other kinds
    // conceal 160 samples at 8 kHz and interpolate them to 320. Using the kind of the last frame
    // keeps the gap in the codec that was playing.
    auto conceal = [&](uint8_t as) {
      if (as == 1) {
        c_.wide_decoder_.conceal(pcm16_);
      } else {
        c_.decoder_.conceal(pcm8_);
        c_.interpolator_.process(pcm8_, pcm16_, 160);
      }
      c_.frames_concealed_.fetch_add(1);
    };
    if (got == JitterBuffer::kFrame) {
      if (kind == 1) {
        if (length == codec::kWideFrameBytes) {
          c_.wide_decoder_.decode(frame, pcm16_);
          c_.receive_mode_.store(1);
          previous_wide_ = true;
        } else {
          conceal(1);
        }
      } else if (length == codec::kNarrowFrameBytes) {
        // The interpolator did not run during wide frames, so its history dates from before them
        // and would not join on to this frame.
        if (previous_wide_) c_.interpolator_.reset();
        c_.decoder_.decode(frame, pcm8_);
        c_.interpolator_.process(pcm8_, pcm16_, 160);
        c_.receive_mode_.store(0);
        previous_wide_ = false;
      } else {
        conceal(0);
      }
      // A frame of the wrong length is concealed above but still counts as played, because it did
      // arrive.
      c_.window_.played();
    } else if (got == JitterBuffer::kLost) {
      conceal(c_.jitter_->last_kind());
      c_.window_.lost();
    } else {
      // Before the first output an empty buffer is just the call starting, so nothing is written
      // or counted. Later it is an underrun and has to be filled.
      if (!playout_started_) continue;
      conceal(c_.jitter_->last_kind());
      c_.window_.underrun();
    }
    c_.playback16_.write(pcm16_);
    playout_started_ = true;
  }
}

// A wide frame still buffered from before a mode change is concealed, since the narrow decoder
// cannot read it. Unlike play_wide(), this leaves the quality window alone.
void MediaLoop::play_narrow() {
  uint8_t frame[JitterBuffer::kMaxFrame];
  for (int k = 0; k < n_; ++k) {
    uint8_t kind = 0;
    size_t length = 0;
    const int got = c_.jitter_->pop(frame, kind, length);
    if (got == JitterBuffer::kFrame && kind == 0 && length == codec::kNarrowFrameBytes) {
      c_.decoder_.decode(frame, pcm8_);
    } else {
      if (got == JitterBuffer::kNothing && !playout_started_) continue;
      c_.decoder_.conceal(pcm8_);
      c_.frames_concealed_.fetch_add(1);
    }
    c_.playback8_.write(pcm8_);
    playout_started_ = true;
  }
}

MediaLoop::Outcome MediaLoop::receive(uint64_t now, bool fast) {
  int wait = 0;
  // With now 105 and next_tick_ 120 the wait is 15 ms, or 5 when video wants fast polling; an
  // overdue tick gives 0. The cap at one period matters only if the clock steps back.
  if (now < next_tick_) {
    uint64_t w = std::min(next_tick_ - now, period_);
    if (fast) w = std::min(w, kFastPollMs);
    wait = static_cast<int>(w);
  }
  int got;
  // A packet that arrived during the handshake takes the place of the first read and follows the
  // same path. Its length must not exceed received_.
  if (early_pending_) {
    early_pending_ = false;
    got = static_cast<int>(handshake_.early_packet_length);
    std::memcpy(received_, handshake_.early_packet, static_cast<size_t>(got));
  } else {
    got = c_.transport_->recv(received_, sizeof(received_), wait);
  }
  if (got < 0) {
    if (c_.hangup_.load() || peer_bye_) return Outcome::Ended;
    return failed("the network connection dropped");
  }
  // Covers a timeout with nothing received as well as a runt, and guarantees that the header bytes
  // read below are there.
  if (got < static_cast<int>(crypto::kPacketHeaderBytes)) return Outcome::Go;
  // The read may have blocked for most of a period, and the jitter buffer and the timeout need the
  // arrival time.
  now = c_.now_ms();
  const size_t length = static_cast<size_t>(got);
  // These bits are read before the packet is authenticated, so they only choose the session. The
  // type acted on is the one open() returns.
  const uint8_t low = received_[0] & 0x0F;
  PacketType type{};
  size_t n = 0;
  crypto::Session* video = video_session();
  if ((low == static_cast<uint8_t>(PacketType::VideoFragment) ||
       low == static_cast<uint8_t>(PacketType::VideoControl)) &&
      video != nullptr) {
    if (!video->open(received_, length, &type, opened_, sizeof(opened_), &n)) return Outcome::Go;
    last_receive_ = now;
    std::lock_guard lock(c_.video_mu_);
    c_.video_.on_packet(type, counter_of(received_), opened_, n, now);
    c_.video_peer_flags_.store(c_.video_.peer_flags());
    c_.video_peer_sending_.store(c_.video_.receiving());
    c_.video_own_share_.store(static_cast<uint8_t>(c_.video_.own_share()));
    c_.video_peer_share_.store(static_cast<uint8_t>(c_.video_.peer_share()));
    return Outcome::Go;
  }
  // last_receive_ moves only for packets that open, here and for video, so stray traffic cannot
  // hold off the inactivity timeout.
  if (!c_.session_.open(received_, length, &type, opened_, sizeof(opened_), &n)) {
    return Outcome::Go;
  }
  c_.packets_received_.fetch_add(1);
  last_receive_ = now;
  dispatch(type, counter_of(received_), n, now);

  const PqUpgrade::Stage before = c_.pq_.stage();
  c_.pq_.after_open(c_.session_, video_session());
  if (c_.pq_.stage() == PqUpgrade::Stage::Done) {
    c_.pq_done_.store(true);
    // The callee has just switched its sending key. This empty report is the first packet under
    // it, and opening it is what takes the caller to Done.
    if (before == PqUpgrade::Stage::Answered && !c_.hangup_.load()) {
      send_empty(PacketType::Report);
      keep_alive_ = now + kKeepAliveMs;
    }
  }
  return Outcome::Go;
}

void MediaLoop::dispatch(PacketType type, uint32_t counter, size_t n, uint64_t now) {
  // Packet counter 5 with 3 frames per packet holds frames 15, 16 and 17. A partial frame at the
  // end of the payload is ignored.
  const uint32_t first = counter * static_cast<uint32_t>(n_);
  if (type == PacketType::Voice) {
    for (size_t j = 0; (j + 1) * codec::kNarrowFrameBytes <= n; ++j)
      c_.jitter_->push(first + static_cast<uint32_t>(j), opened_ + j * codec::kNarrowFrameBytes,
                       now);
    return;
  }
  if (type == PacketType::WideVoice && wide_mode_) {
    if (n == codec::kWideFrameBytes) c_.jitter_->push(counter, opened_, n, 1, now);
    return;
  }
  // Other packets use up counters of the same session, so their frame numbers will never carry
  // audio. Skipping them keeps the jitter buffer from taking them for losses: counter 6 with n_ 3
  // skips 18 to 20. Wide voice arriving in narrow mode is skipped too.
  for (int32_t j = 0; j < n_; ++j) c_.jitter_->skip(first + static_cast<uint32_t>(j));
  switch (type) {
    case PacketType::Bye:
      peer_bye_ = true;
      break;
    case PacketType::ChatText:
    case PacketType::ChatAck: {
      std::lock_guard lock(c_.text_mu_);
      c_.chat_.on_payload(type, opened_, n, now);
      break;
    }
    case PacketType::Report: {
      // An empty report after Done suggests the caller is still waiting for a new-key packet,
      // perhaps because ours was lost. Answer it, but at most once per kKeepAliveMs.
      if (n == 0 && c_.role_ == crypto::Role::Callee && c_.pq_.stage() == PqUpgrade::Stage::Done &&
          !c_.hangup_.load() && now >= keep_alive_) {
        send_empty(PacketType::Report);
        keep_alive_ = now + kKeepAliveMs;
      }
      quality::Report report;
      if (wide_mode_ && quality::Report::decode(opened_, n, report)) {
        c_.quality_.on_report(report, now);
        peer_report_seen_ = true;
        if (video_seen_) {
          std::lock_guard lock(c_.video_mu_);
          c_.video_.on_voice_report(report.loss, now);
        }
      }
      break;
    }
    case PacketType::PqOffer: {
      const size_t len =
          c_.pq_.on_offer(opened_, n, c_.session_, video_session(), rekey_, sizeof(rekey_));
      // The answer still goes out under the old sending key, which the caller can open. If it is
      // lost, the repeated offer brings the same answer again.
      if (len > 0) send_sealed(PacketType::PqAnswer, rekey_, len);
      break;
    }
    case PacketType::PqAnswer:
      c_.pq_.on_answer(opened_, n, c_.session_, video_session());
      break;
    default:
      break;
  }
}

MediaLoop::Outcome MediaLoop::end_checks(uint64_t now) {
  if (bye_sent_ && peer_bye_) return Outcome::Ended;
  // Measured from the first Bye, so the repeats do not extend the wait.
  if (bye_sent_ && now - first_bye_ > kByeGiveUpMs) return Outcome::Ended;
  // Turns the peer's Bye into a hangup here, so that the next tick sends ours and the check at the
  // top can then end the call.
  if (peer_bye_ && !c_.hangup_.load()) c_.hangup_.store(true);
  const auto timeout = static_cast<uint64_t>(c_.config_.inactivity_timeout_ms);
  if (now - last_receive_ > timeout) {
    if (c_.hangup_.load() || peer_bye_) return Outcome::Ended;
    const std::string text = "the connection was lost: nothing arrived for " +
                             std::to_string(timeout / 1000) + " seconds";
    c_.fail(text);
    return Outcome::Failed;
  }
  return Outcome::Go;
}

// Packets are collected under the lock, each in its own slot (slot 2 starts at byte 2400), then
// sealed and sent without it. The slots are allocated on the first call, so a call without video
// never pays for them.
bool VoiceCall::pump_video(uint64_t now) {
  if (video_scratch_.empty()) video_scratch_.resize(kVideoSlots * kVideoSlotBytes);
  PacketType types[kVideoSlots];
  size_t lengths[kVideoSlots];
  size_t count = 0;
  bool fast = false;
  {
    std::lock_guard lock(video_mu_);
    video_.update(now, video_capable_.load(), video_allowed_.load(), video_sending_.load());
    while (count < kVideoSlots &&
           video_.next_outbound(now, types[count], video_scratch_.data() + count * kVideoSlotBytes,
                                kVideoSlotBytes, lengths[count])) {
      ++count;
    }
    publish_video();
    fast = video_.wants_fast_poll();
  }
  uint8_t sealed[net::kMaxPacket];
  for (size_t i = 0; i < count; ++i) {
    const size_t len = video_session_.seal(types[i], video_scratch_.data() + i * kVideoSlotBytes,
                                           lengths[i], sealed, sizeof(sealed));
    if (len == 0) {
      // No video for the rest of the call.
      video_session_ready_ = false;
      video_active_.store(false);
      video_peer_sending_.store(false);
      return false;
    }
    // The result is ignored: a lost video packet does not end the call, and a dropped connection
    // shows up in capture() or receive().
    transport_->send(sealed, len);
  }
  return fast;
}

}  // namespace nq::call
