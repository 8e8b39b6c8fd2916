// Frame numbers and sizes come from the peer's packets: any sequence of pushes, skip marks
// and pops must keep the buffer's count honest and never deliver more than a slot holds.
#include <cstddef>
#include <cstdint>

#include "native/call/jitter_buffer.h"
#include "tests/support/fuzz_check.h"
#include "util/byte_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nq::call::JitterBuffer;
  nq::util::ByteReader r(data, size);
  uint8_t setting = 0;
  if (!r.u8(setting)) return 0;
  JitterBuffer jb(static_cast<int32_t>(setting % 20));
  uint8_t payload[JitterBuffer::kMaxFrame] = {};
  uint64_t now = 1;
  uint8_t op = 0;
  while (r.u8(op)) {
    uint16_t number = 0;
    uint8_t length = 0;
    now += op & 0x3F;
    switch (op >> 6) {
      case 0:
        if (!r.u16be(number) || !r.u8(length)) return 0;
        jb.push(number, payload, length, op & 1, (op & 2) ? 0 : now);
        break;
      case 1:
        if (!r.u16be(number)) return 0;
        jb.skip(number);
        break;
      default: {
        uint8_t out[JitterBuffer::kMaxFrame];
        uint8_t kind = 0;
        size_t got = 0;
        const int res = jb.pop(out, kind, got);
        NQ_FUZZ_CHECK(got <= JitterBuffer::kMaxFrame);
        NQ_FUZZ_CHECK((res == JitterBuffer::kFrame) == (got > 0));
        break;
      }
    }
    NQ_FUZZ_CHECK(jb.buffered() >= 0 && jb.buffered() <= JitterBuffer::kSlots);
  }
  return 0;
}
