// What a sanitizer build changes for tests. It runs several times slower, most of all where
// whole programs start or real-time sound and pictures flow, so a real-time limit on a wait
// that ends as soon as its condition holds is longer there. And a program of it that needs
// BoringSSL while OpenSSL is loaded ends with 77, "not run" (the build cannot keep them apart).
#pragma once

#include <chrono>

namespace nq::testing {

#ifdef NQ_SANITIZE
inline constexpr bool kSanitizerBuild = true;
inline constexpr int kSlowdown = 4;
#else
inline constexpr bool kSanitizerBuild = false;
inline constexpr int kSlowdown = 1;
#endif

// A limit for a wait that ends once its condition holds; never for a time that is measured.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> patient(std::chrono::duration<Rep, Period> limit) {
  return limit * kSlowdown;
}

// Whether a child program's exit status says it did not run. Only a sanitizer build's
// program ends so; in the plain build 77 is a failure like any other.
constexpr bool not_run(int status) { return kSanitizerBuild && status == 77; }

}  // namespace nq::testing
