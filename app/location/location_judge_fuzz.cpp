// GeoClue's three figures, whatever they are: a place is given only for finite coordinates on
// the globe with an accuracy of 0 to 200 m, and it is those coordinates unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/location/location.h"
#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace loc = quindrel_desktop::location;
  if (size < 24) return 0;
  double lat, lon, acc;
  std::memcpy(&lat, data, 8);
  std::memcpy(&lon, data + 8, 8);
  std::memcpy(&acc, data + 16, 8);
  const loc::Fix f = loc::judge(lat, lon, acc);
  const bool on_globe =
      std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90 && std::fabs(lon) <= 180;
  if (f) {
    NQ_FUZZ_CHECK(on_globe && acc >= 0 && acc <= 200);
    NQ_FUZZ_CHECK(f->lat == lat && f->lon == lon);
    NQ_FUZZ_CHECK(loc::to_json(*f).size() == 2);
  } else {
    NQ_FUZZ_CHECK(f.error() != loc::LocationFailure::Denied);
    NQ_FUZZ_CHECK((f.error() == loc::LocationFailure::Unavailable) == !on_globe);
  }
  return 0;
}
