// Voice frames from the peer: any bytes, of any size, into both decoders. A frame of the
// wrong size is concealed; every other one decodes without reading or writing outside it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "native/codec/narrowband.h"
#include "native/codec/wideband.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static nq::codec::Decoder narrow;
  static nq::codec::WideDecoder wide;
  narrow.reset();
  wide.reset();
  int16_t pcm8[nq::codec::kNarrowSamples];
  int16_t pcm16[nq::codec::kWideSamples];
  // The first byte of each chunk gives its length, so one input holds a run of frames.
  while (size > 0) {
    const size_t n = data[0] < size ? data[0] : size - 1;
    const std::span<const uint8_t> frame(data + 1, n);
    narrow.decode(frame, pcm8);
    wide.decode(frame, pcm16);
    data += n + 1;
    size -= n + 1;
  }
  narrow.conceal(pcm8);
  wide.conceal(pcm16);
  return 0;
}
