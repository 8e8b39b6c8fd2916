// The active phase of a call, one pass at a time: every 20 ms per frame of a packet a tick
// (capture, encode, seal, send; play out one frame per frame of a packet; texts, rekey,
// reports), then the video step, then one receive bounded by the time to the next tick,
// then the end checks. `VoiceCall::media_loop` runs passes until `pass` returns false;
// tests drive two loops in turn under one injected clock.
//
// Thread model: the call thread only. Every buffer is a member: a pass allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "native/call/handshake.h"
#include "native/crypto/session.h"
#include "native/net/transport.h"

namespace nq::call {

class VoiceCall;

class MediaLoop {
 public:
  MediaLoop(VoiceCall& call, HandshakeResult& handshake);
  // One pass; false once the call has ended (normally, or failed with its text set).
  bool pass();

 private:
  enum class Outcome { Go, Ended, Failed };

  Outcome tick(uint64_t now);
  void change_mode(bool wide, uint64_t now);
  Outcome capture(uint64_t now);
  void play_wide(uint64_t now);
  void play_narrow();
  Outcome receive(uint64_t now, bool fast);
  void dispatch(net::PacketType type, uint32_t counter, size_t n, uint64_t now);
  Outcome end_checks(uint64_t now);
  Outcome failed(const char* text);
  bool send_sealed(net::PacketType type, const uint8_t* payload, size_t n);
  void send_empty(net::PacketType type);
  crypto::Session* video_session();

  VoiceCall& c_;
  HandshakeResult& handshake_;
  int32_t n_;
  uint64_t period_;
  uint64_t next_tick_;
  uint64_t last_receive_;
  uint64_t next_report_;
  uint64_t keep_alive_ = 0;
  uint64_t first_bye_ = 0;
  uint64_t last_bye_ = 0;
  bool wide_mode_ = false;
  bool entered_wide_ = false;
  bool playout_started_ = false;
  bool previous_wide_ = false;
  bool peer_report_seen_ = false;
  bool video_seen_ = false;
  bool bye_sent_ = false;
  bool peer_bye_ = false;
  bool early_pending_;

  uint8_t voice_[10 * 33];
  uint8_t sealed_[1400];
  uint8_t text_[944];
  uint8_t rekey_[1184];
  uint8_t received_[net::kMaxPacket];
  uint8_t opened_[net::kMaxPacket];
  int16_t pcm8_[160];
  int16_t pcm16_[320];
};

}  // namespace nq::call
