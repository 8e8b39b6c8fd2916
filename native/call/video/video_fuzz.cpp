// Arbitrary fragments and control messages from a peer whose share was accepted, fed to
// a video channel that answers them; it may neither crash nor hold more than its bounds.
//
// Input: records of [op][length u16be][bytes]; op bit 0 picks control (1) or fragment
// (0), the other bits move the clock by op >> 1 milliseconds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "native/call/video/channel.h"
#include "util/byte_reader.h"

namespace {

using nq::call::video::Control;
using nq::call::video::ControlKind;
using nq::call::video::FrameInfo;
using nq::call::video::VideoChannel;
using nq::call::video::VideoReceiver;
using nq::net::PacketType;

void check(const VideoReceiver& r) {
  if (r.partial_count() > nq::call::video::kMaxPartials ||
      r.buffered_bytes() > nq::call::video::kMaxBufferedBytes ||
      r.ready_count() > nq::call::video::kMaxReady ||
      r.missing_count() > nq::call::video::kMaxMissing)
    __builtin_trap();
}

void inject(VideoChannel& ch, const Control& c, uint32_t counter, uint64_t now) {
  uint8_t b[256];
  const size_t n = c.encode(b, sizeof b);
  ch.on_packet(PacketType::VideoControl, counter, b, n, now);
}

void drain(VideoChannel& ch, uint64_t now) {
  uint8_t out[nq::call::video::kMaxPacketBytes];
  PacketType type;
  size_t n;
  for (size_t i = 0; i < nq::call::video::kMaxPacketsPerPass; ++i)
    if (!ch.next_outbound(now, type, out, sizeof out, n)) break;
  std::vector<uint8_t> frame;
  FrameInfo info;
  while (ch.next_frame(frame, info)) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t now = 1'000'000;
  uint32_t counter = 0;
  VideoChannel ch;
  // This side can receive, has its camera on and has accepted the peer's share.
  ch.update(now, true, true, true);
  Control state;
  state.kind = ControlKind::State;
  state.flags = 15;
  inject(ch, state, ++counter, now);
  Control request;
  request.kind = ControlKind::ShareRequest;
  request.id = 1;
  inject(ch, request, ++counter, now);
  ch.answer_share(true, now);

  nq::util::ByteReader r(data, size);
  uint8_t op;
  uint16_t length;
  std::span<const uint8_t> bytes;
  while (r.u8(op) && r.u16be(length) &&
         r.take(length < r.remaining() ? length : r.remaining(), bytes)) {
    now += op >> 1;
    const PacketType type = op & 1 ? PacketType::VideoControl : PacketType::VideoFragment;
    ch.on_packet(type, ++counter, bytes.data(), bytes.size(), now);
    ch.update(now, true, true, true);
    // Once the peer accepts our share, frames go out for its NACKs to ask for again.
    if (ch.active())
      ch.submit_frame(std::vector<uint8_t>(1 + op * 37u % 4000, op),
                      ch.take_keyframe_wanted() || counter % 8 == 0, 0, counter, now);
    drain(ch, now);
    check(ch.receiver());
    if (ch.sender().queued() > nq::call::video::kMaxStoredFrames * nq::call::video::kMaxFragments)
      __builtin_trap();
  }
  return 0;
}
