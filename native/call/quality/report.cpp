#include "native/call/quality/report.h"

#include "util/byte_reader.h"

namespace nq::call::quality {
namespace {

uint8_t* put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}

}  // namespace

size_t Report::encode(uint8_t* out, size_t capacity) const {
  if (out == nullptr || capacity < kReportBytes) return 0;
  uint8_t* p = out;
  *p++ = version;
  *p++ = capability;
  p = put16(p, loss);
  p = put16(p, underrun);
  p = put16(p, jitter);
  p = put16(p, frames);
  put16(p, reserved);
  return kReportBytes;
}

bool Report::decode(const uint8_t* bytes, size_t length, Report& out) {
  util::ByteReader r(bytes, length);
  Report v;
  if (!r.u8(v.version) || v.version == 0 || !r.u8(v.capability) || !r.u16be(v.loss) ||
      !r.u16be(v.underrun) || !r.u16be(v.jitter) || !r.u16be(v.frames) || !r.u16be(v.reserved)) {
    return false;
  }
  out = v;
  return true;
}

}  // namespace nq::call::quality
