/*
 * Splits an Annex B stream into units in one pass and answers the other questions from that split.
 * nal_units hands out spans into the caller's bytes, so the input must outlive them, while
 * parameter_sets and with_parameter_sets return buffers of their own. The output of the first of
 * these two has the form the second expects as its sets.
 */
#include "media/h264/nal.h"

namespace media::h264 {

std::vector<std::span<const uint8_t>> nal_units(std::span<const uint8_t> s) {
  std::vector<std::span<const uint8_t>> units;
  const size_t n = s.size();
  size_t begin = n;  // start of the open unit; n while none is open
  const auto close = [&](size_t end, bool trim) {
    if (begin >= n) return;
    // With 41 09 00 00 00 01 the match is at the second zero, so the zero before it is cut here
    // and 41 09 remains.
    if (trim)
      while (end > begin && s[end - 1] == 0) --end;
    if (end > begin) units.push_back(s.subspan(begin, end - begin));
  };
  size_t o = 0;
  // Adding to o rather than subtracting from n keeps inputs under three bytes from wrapping.
  while (o + 3 <= n) {
    if (s[o] == 0 && s[o + 1] == 0 && s[o + 2] == 1) {
      close(o, true);
      begin = o + 3;
      o += 3;
    } else {
      ++o;
    }
  }
  close(n, false);
  return units;
}

uint8_t nal_type(std::span<const uint8_t> unit) { return unit.empty() ? 0 : unit[0] & 0x1F; }

bool is_keyframe(std::span<const uint8_t> stream) {
  for (auto u : nal_units(stream))
    if (nal_type(u) == kIdr) return true;
  return false;
}

bool starts_with_sps(std::span<const uint8_t> stream) {
  const auto units = nal_units(stream);
  return !units.empty() && nal_type(units[0]) == kSps;
}

std::vector<uint8_t> parameter_sets(std::span<const uint8_t> stream) {
  std::vector<uint8_t> out;
  for (auto u : nal_units(stream)) {
    const uint8_t t = nal_type(u);
    if (t != kSps && t != kPps) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

std::vector<uint8_t> with_parameter_sets(std::span<const uint8_t> frame,
                                         std::span<const uint8_t> sets) {
  if (sets.empty() || !is_keyframe(frame) || starts_with_sps(frame))
    return {frame.begin(), frame.end()};
  std::vector<uint8_t> out;
  out.reserve(sets.size() + frame.size());
  out.insert(out.end(), sets.begin(), sets.end());
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

}  // namespace media::h264
