/*
 * Writes and reads the 18-byte header in front of a video fragment and derives the payload size it
 * implies. Encoding stores the fields as they are; decoding checks version, index, count and frame
 * size against each other before it touches the caller's record.
 */
#include "native/call/video/fragment.h"

#include "util/byte_reader.h"
#include "util/byte_writer.h"

namespace nq::call::video {

size_t FragmentHeader::encode(uint8_t* out, size_t capacity) const {
  if (!out || capacity < kFragmentHeaderBytes) return 0;
  out[0] = kFragmentVersion;
  // Bit 0 marks a key frame, bit 1 a retransmission, and bits 2 and 3 hold the rotation, cut to
  // 0..3.
  out[1] = static_cast<uint8_t>((keyframe ? 1 : 0) | (retransmit ? 2 : 0) | (rotation & 3) << 2);
  util::store_u32be(out + 2, frame_id);
  util::store_u16be(out + 6, index);
  util::store_u16be(out + 8, count);
  util::store_u32be(out + 10, timestamp);
  util::store_u32be(out + 14, frame_bytes);
  return kFragmentHeaderBytes;
}

bool FragmentHeader::decode(const uint8_t* bytes, size_t length, FragmentHeader& out) {
  util::ByteReader r(bytes, length);
  uint8_t version, flags;
  FragmentHeader h;
  if (!r.u8(version) || !r.u8(flags) || !r.u32be(h.frame_id) || !r.u16be(h.index) ||
      !r.u16be(h.count) || !r.u32be(h.timestamp) || !r.u32be(h.frame_bytes))
    return false;
  if (version != kFragmentVersion || h.index >= h.count || !geometry_fits(h.count, h.frame_bytes))
    return false;
  h.keyframe = flags & 1;
  h.retransmit = flags & 2;
  h.rotation = (flags >> 2) & 3;
  out = h;
  return true;
}

size_t FragmentHeader::payload_bytes() const {
  if (index >= count) return 0;
  if (index + 1 < count) return kFragmentPayload;
  // Signed 64-bit arithmetic lets an inconsistent header go negative and yield 0 instead of
  // wrapping.
  const int64_t last = int64_t{frame_bytes} - int64_t{count - 1} * int64_t{kFragmentPayload};
  return last > 0 ? static_cast<size_t>(last) : 0;
}

}  // namespace nq::call::video
