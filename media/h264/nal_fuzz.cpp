// Fuzzes the Annex B helpers over arbitrary bytes: units lie inside the input, are never
// empty, and the parameter sets written out split back into as many units.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media/h264/nal.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace media::h264;
  const std::span<const uint8_t> in(data, size);
  size_t sets_units = 0;
  for (auto u : nal_units(in)) {
    NQ_FUZZ_CHECK(!u.empty() && u.data() >= data && u.data() + u.size() <= data + size);
    if (nal_type(u) == kSps || nal_type(u) == kPps) ++sets_units;
  }
  const auto sets = parameter_sets(in);
  size_t again = 0;
  for (auto u : nal_units(sets)) {
    NQ_FUZZ_CHECK(nal_type(u) == kSps || nal_type(u) == kPps);
    ++again;
  }
  NQ_FUZZ_CHECK(again == sets_units);
  const auto framed = with_parameter_sets(in, sets);
  NQ_FUZZ_CHECK(framed.size() == size || framed.size() == size + sets.size());
  NQ_FUZZ_CHECK(is_keyframe(framed) == is_keyframe(in));
  return 0;
}
