// Shared libraries loaded on their first call: see cmake/lazy.cmake.
#pragma once

#include <cstdint>

namespace nq::lazy {

// One library's stubs, as cmake/lazy_stubs.py lays them out.
struct Library {
  const char* soname;
  const char* const* names;
  void** table;
  std::uint64_t count;
  void* handle;
};

// Whether the library is in the process already (for tests and diagnostics).
bool loaded(const char* soname);

}  // namespace nq::lazy

extern "C" void* nq_lazy_resolve(nq::lazy::Library* lib, std::uint64_t index);
