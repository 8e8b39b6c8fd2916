// Candidate lines from the peer: a line that parses writes back to a line that parses
// to the same candidate.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "native/ice/candidate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  nq::ice::Candidate c;
  if (!nq::ice::Candidate::parse(line, c)) return 0;
  if (c.foundation.size() > 200) return 0;  // the written line is cut at 255 characters
  nq::ice::Candidate back;
  if (!nq::ice::Candidate::parse(c.to_string(), back)) __builtin_trap();
  if (!(back.address == c.address) || back.type != c.type || back.priority != c.priority ||
      back.component != c.component || back.foundation != c.foundation)
    __builtin_trap();
  return 0;
}
