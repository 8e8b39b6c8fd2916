/*
 * Writes and reads the report's fixed layout; encode and decode must keep the same field order,
 * and the reserved field is carried through unchanged.
 */
#include "native/call/quality/report.h"

#include "util/byte_reader.h"
#include "util/byte_writer.h"

namespace nq::call::quality {
size_t Report::encode(uint8_t* out, size_t capacity) const {
  if (out == nullptr || capacity < kReportBytes) return 0;
  util::ByteWriter w(out, kReportBytes);
  w.u8(version);
  w.u8(capability);
  w.u16be(loss);
  w.u16be(underrun);
  w.u16be(jitter);
  w.u16be(frames);
  w.u16be(reserved);
  return kReportBytes;
}

bool Report::decode(const uint8_t* bytes, size_t length, Report& out) {
  util::ByteReader r(bytes, length);
  // Filled separately so that a short input, found only partway through the reads, leaves `out`
  // untouched.
  Report v;
  if (!r.u8(v.version) || v.version == 0 || !r.u8(v.capability) || !r.u16be(v.loss) ||
      !r.u16be(v.underrun) || !r.u16be(v.jitter) || !r.u16be(v.frames) || !r.u16be(v.reserved)) {
    return false;
  }
  out = v;
  return true;
}

}  // namespace nq::call::quality
