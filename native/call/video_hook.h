// Where the call meets its video channel. Until the video channel is part of the build
// this is a channel that is never switched on: it sends nothing, takes no frames and
// reports no video, with the interface the media loop drives.
//
// Thread model: as the video channel: the call holds its video mutex around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "native/crypto/session.h"

namespace nq::call {

struct VideoFrameInfo {
  uint32_t frame_id = 0;
  uint32_t timestamp = 0;
  bool keyframe = false;
  uint8_t rotation = 0;
};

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
};

class VideoHook {
 public:
  void update(uint64_t, bool, bool, bool) {}
  bool next_outbound(uint64_t, net::PacketType&, uint8_t*, size_t, size_t&) { return false; }
  void on_packet(net::PacketType, uint32_t, const uint8_t*, size_t, uint64_t) {}
  bool submit_frame(std::vector<uint8_t>&&, bool, uint8_t, uint32_t, uint64_t) { return false; }
  bool next_frame(std::vector<uint8_t>&, VideoFrameInfo&) { return false; }
  bool answer_share(bool, uint64_t) { return false; }
  bool take_keyframe_wanted() { return false; }
  void on_voice_report(uint16_t, uint64_t) {}
  bool wants_fast_poll() const { return false; }
  VideoStats stats() const { return {}; }

  uint8_t peer_flags() const { return 0; }
  bool active() const { return false; }
  bool receiving() const { return false; }
  uint8_t own_share() const { return 0; }
  uint8_t peer_share() const { return 0; }
  uint32_t target_bps() const { return 0; }
};

}  // namespace nq::call
