// Quality reports from the peer: any bytes into the reader; a report it accepts must encode
// back to the first 12 bytes it read.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "native/call/quality/controller.h"
#include "native/call/quality/report.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nq::call::quality::Report;
  Report r;
  if (!Report::decode(data, size, r)) return 0;
  uint8_t back[nq::call::quality::kReportBytes];
  NQ_FUZZ_CHECK(r.encode(back, sizeof back) == sizeof back);
  NQ_FUZZ_CHECK(std::memcmp(back, data, sizeof back) == 0);
  nq::call::quality::QualityController c;
  c.set_allowed(true, 0);
  c.on_report(r, 1000);
  c.on_report(r, 2000);
  NQ_FUZZ_CHECK(c.tick(2000) <= 1);
  return 0;
}
