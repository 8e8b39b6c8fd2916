// The resolver behind the lazy stubs (cmake/lazy_stubs.py): a program links the stubs in
// place of a shared library it needs only later, and starts without loading that library
// and everything it pulls in.
#include "util/lazy/lazy.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

extern "C" void* nq_lazy_resolve(nq::lazy::Library* lib, std::uint64_t index) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (!lib->handle) {
    // Local: the library's symbols do not join the program's global scope, whose every
    // lookup would then walk them too.
    void* h = ::dlopen(lib->soname, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      std::fprintf(stderr, "quindrel: cannot load %s: %s\n", lib->soname, ::dlerror());
      std::abort();
    }
    for (std::uint64_t i = 0; i < lib->count; ++i)
      if (void* f = ::dlsym(h, lib->names[i]))
        std::atomic_ref<void*>(lib->table[i]).store(f, std::memory_order_release);
    lib->handle = h;
  }
  void* f = ::dlsym(lib->handle, lib->names[index]);
  if (!f) {
    std::fprintf(stderr, "quindrel: %s has no %s\n", lib->soname, lib->names[index]);
    std::abort();
  }
  return f;
}

namespace nq::lazy {

bool loaded(const char* soname) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

}  // namespace nq::lazy
