// Fuzzes the decoder with the peer's frames: the input is a run of frames, each behind a
// two-byte little-endian length (the rest is the last frame). Every picture is of an even
// size within the cap and exactly its planes long; a failure rebuilds the decoder, as the
// receive thread does.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media/h264/codec.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace media::h264;
  auto dec = Decoder::create();
  NQ_FUZZ_CHECK(dec.has_value());
  std::span<const uint8_t> in(data, size);
  uint32_t time = 0;
  while (!in.empty()) {
    size_t n = in.size();
    if (in.size() >= 2) {
      n = std::min<size_t>(in[0] | size_t{in[1]} << 8, in.size() - 2);
      in = in.subspan(2);
    }
    const auto frame = in.first(n);
    in = in.subspan(n);
    auto pics = dec->decode(frame, time += 33);
    if (!pics) {
      dec = Decoder::create();
      NQ_FUZZ_CHECK(dec.has_value());
      continue;
    }
    for (const auto& p : *pics) {
      NQ_FUZZ_CHECK(p.width() % 2 == 0 && p.height() % 2 == 0 && p.width() > 0);
      NQ_FUZZ_CHECK(int64_t{p.width()} * p.height() <= kMaxPixels);
      NQ_FUZZ_CHECK(p.data().size() == size_t{p.width()} * p.height() * 3 / 2);
    }
  }
  return 0;
}
