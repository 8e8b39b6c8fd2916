// Quality reports from the peer: any bytes into the reader; a report it accepts must encode
// back to the first 12 bytes it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "native/call/quality/controller.h"
#include "native/call/quality/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nq::call::quality::Report;
  Report r;
  if (!Report::decode(data, size, r)) return 0;
  uint8_t back[nq::call::quality::kReportBytes];
  if (r.encode(back, sizeof back) != sizeof back || std::memcmp(back, data, sizeof back) != 0) {
    std::abort();
  }
  nq::call::quality::QualityController c;
  c.set_allowed(true, 0);
  c.on_report(r, 1000);
  c.on_report(r, 2000);
  if (c.tick(2000) > 1) std::abort();
  return 0;
}
