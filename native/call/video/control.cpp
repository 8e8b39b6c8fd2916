/*
 * Turns one Control record into wire bytes and back. Encoding first asks wire_length, which
 * doubles as the validity check, then writes version, kind and the fields of that kind. Decoding
 * reads the same order into a local record and copies it to the caller once every read and value
 * check has passed. The length table and both switches have to change together, because the writer
 * is given exactly the computed length.
 */
#include "native/call/video/control.h"

#include "util/byte_reader.h"
#include "util/byte_writer.h"

namespace nq::call::video {

namespace {

// Only the two share messages can be acknowledged, so an Ack naming another kind, even Ack itself,
// is neither written nor accepted.
bool ack_kind_valid(uint8_t k) {
  return k == static_cast<uint8_t>(ControlKind::ShareRequest) ||
         k == static_cast<uint8_t>(ControlKind::ShareAnswer);
}

}  // namespace

size_t Control::wire_length() const {
  switch (kind) {
    case ControlKind::State:
      return 8;
    case ControlKind::ReceiverReport:
      return 14;
    case ControlKind::KeyframeRequest:
      return 6;
    case ControlKind::Nack:
      // Version, kind and count lead the list and each entry takes six bytes, so 32 entries make
      // 195. A count outside 1..32 gives 0, and encode then stops before it indexes entries.
      return nack_count >= 1 && nack_count <= kMaxNackEntries ? 3 + 6 * size_t{nack_count} : 0;
    case ControlKind::ShareRequest:
      return 6;
    case ControlKind::ShareAnswer:
      return 7;
    case ControlKind::Ack:
      return ack_kind_valid(acked_kind) ? 7 : 0;
  }
  // Reached when kind holds a value outside the enumeration, such as a cast 0 or 8.
  return 0;
}

size_t Control::encode(uint8_t* out, size_t capacity) const {
  const size_t need = wire_length();
  if (!out || need == 0 || capacity < need) return 0;
  util::ByteWriter w(out, need);
  w.u8(kControlVersion);
  w.u8(static_cast<uint8_t>(kind));
  switch (kind) {
    case ControlKind::State:
      w.u8(flags);
      w.u8(0);
      w.u16be(reserved1);
      w.u16be(reserved2);
      break;
    case ControlKind::ReceiverReport:
      w.u16be(report.loss);
      w.u16be(report.delivered);
      w.u16be(report.lost);
      w.u32be(report.rate);
      w.u16be(report.interval);
      break;
    case ControlKind::KeyframeRequest:
      w.u32be(keyframe_id);
      break;
    case ControlKind::Nack:
      w.u8(nack_count);
      for (size_t i = 0; i < nack_count; ++i) {
        w.u32be(entries[i].frame_id);
        w.u16be(entries[i].index);
      }
      break;
    case ControlKind::ShareRequest:
      w.u32be(id);
      break;
    case ControlKind::ShareAnswer:
      w.u32be(id);
      w.u8(accepted ? 1 : 0);
      break;
    case ControlKind::Ack:
      w.u8(acked_kind);
      w.u32be(id);
      break;
  }
  return w.ok() ? w.length() : 0;
}

bool Control::decode(const uint8_t* bytes, size_t length, Control& out) {
  util::ByteReader r(bytes, length);
  uint8_t version, kind;
  if (!r.u8(version) || !r.u8(kind) || version != kControlVersion) return false;
  Control c;
  c.kind = static_cast<ControlKind>(kind);
  switch (c.kind) {
    case ControlKind::State: {
      // Read to advance to the next field, then dropped; the two 16-bit reserved fields are kept.
      uint8_t reserved;
      if (!r.u8(c.flags) || !r.u8(reserved) || !r.u16be(c.reserved1) || !r.u16be(c.reserved2))
        return false;
      break;
    }
    case ControlKind::ReceiverReport:
      if (!r.u16be(c.report.loss) || !r.u16be(c.report.delivered) || !r.u16be(c.report.lost) ||
          !r.u32be(c.report.rate) || !r.u16be(c.report.interval))
        return false;
      break;
    case ControlKind::KeyframeRequest:
      if (!r.u32be(c.keyframe_id)) return false;
      break;
    case ControlKind::Nack:
      // The count is bounded before the loop because it indexes a fixed array. Two entries need 12
      // more bytes after it.
      if (!r.u8(c.nack_count) || c.nack_count < 1 || c.nack_count > kMaxNackEntries ||
          r.remaining() < 6 * size_t{c.nack_count})
        return false;
      for (size_t i = 0; i < c.nack_count; ++i)
        if (!r.u32be(c.entries[i].frame_id) || !r.u16be(c.entries[i].index)) return false;
      break;
    case ControlKind::ShareRequest:
      if (!r.u32be(c.id)) return false;
      break;
    case ControlKind::ShareAnswer: {
      uint8_t a;
      if (!r.u32be(c.id) || !r.u8(a) || a > 1) return false;
      c.accepted = a == 1;
      break;
    }
    case ControlKind::Ack:
      if (!r.u8(c.acked_kind) || !ack_kind_valid(c.acked_kind) || !r.u32be(c.id)) return false;
      break;
    default:
      return false;
  }
  out = c;
  return true;
}

}  // namespace nq::call::video
