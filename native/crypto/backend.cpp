#include "native/crypto/backend.h"

#include <atomic>

namespace nq::crypto {

namespace {
std::atomic<int> g_backend{0};
std::atomic<uint64_t> g_counts[4];
}  // namespace

Backend backend() { return static_cast<Backend>(g_backend.load(std::memory_order_relaxed)); }

void set_backend(Backend b) {
  g_backend.store(static_cast<int>(b) == 1 ? 1 : 0, std::memory_order_relaxed);
}

const char* backend_name(Backend b) {
  return static_cast<int>(b) == 1 ? "hand-written" : "BoringSSL";
}

void count_vetted(Primitive p) { count_vetted(p, 1); }

void count_vetted(Primitive p, uint64_t times) {
  auto i = static_cast<unsigned>(p);
  if (i < 4) g_counts[i].fetch_add(times, std::memory_order_relaxed);
}

uint64_t vetted_operations(Primitive p) {
  auto i = static_cast<unsigned>(p);
  return i < 4 ? g_counts[i].load(std::memory_order_relaxed) : 0;
}

}  // namespace nq::crypto
