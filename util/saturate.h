// Float-to-integer conversion that is defined for every input. A plain cast of a value
// outside the target's range, or of NaN, is undefined behaviour; these clamp instead.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace nq::util {

// Truncates toward zero, clamping to T's range; NaN gives 0.
template <std::integral T, std::floating_point F>
constexpr T saturating_cast(F v) {
  if (v != v) return 0;
  // Both limits are powers of two (or one less), so their float images are exact or one
  // past the end: a value at or beyond them saturates, anything inside truncates safely.
  constexpr F lo = static_cast<F>(std::numeric_limits<T>::min());
  constexpr F hi = static_cast<F>(std::numeric_limits<T>::max());
  if (v <= lo) return std::numeric_limits<T>::min();
  if (v >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Rounds to the nearest whole number, halves away from zero, then converts as above.
template <std::integral T, std::floating_point F>
T saturating_round(F v) {
  return saturating_cast<T>(std::round(v));
}

}  // namespace nq::util
