// Sealed backups of 64 MiB: sealing and opening beside OpenSSL 3's EVP AES-256-GCM over the
// same bytes in one pass (what "openssl enc -aes-256-gcm" does), in one run.
//
// The backup rows run at the smallest round count, so that they measure the segments, and
// at the written 64,000 rounds, which adds the key derivation. Each call of the backup
// returns a new 64 MiB buffer; where first touching fresh pages is expensive (virtual
// machines, sandboxes) that cost dwarfs the cipher, so every row runs both on cold memory
// (the allocator's default: a fresh mapping per call) and on warm memory (freed buffers kept
// in the heap and reused), and EVP also into one buffer kept across calls. Times are the
// thread's CPU time, steadier than wall time on a busy machine; a table of ratios follows
// the run.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quindrel/backup/sealed.h"

namespace {

constexpr size_t kSize = 64u << 20;
constexpr const char* kCode = "7KQM-R2XH-PD9T-WBNC-4FGA";

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

const std::vector<uint8_t>& plain() {
  static const std::vector<uint8_t> p = [] {
    std::vector<uint8_t> b(kSize);
    uint32_t x = 0x12345678;
    for (auto& v : b) {
      x = x * 1664525u + 1013904223u;
      v = static_cast<uint8_t>(x >> 24);
    }
    return b;
  }();
  return p;
}

const std::vector<uint8_t>& sealed(uint32_t rounds) {
  static std::map<uint32_t, std::vector<uint8_t>> files;
  auto& f = files[rounds];
  if (f.empty()) f = quindrel::backup::seal_with(plain(), kCode, rounds);
  return f;
}

// While alive, freed memory stays in the heap and large blocks come from it, so a buffer of
// the same size is handed out again without fresh pages.
class WarmMemory {
 public:
  explicit WarmMemory(bool on) : on_(on) {
    if (!on_) return;
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  ~WarmMemory() {
    if (!on_) return;
    mallopt(M_MMAP_MAX, 65536);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    malloc_trim(0);
  }

 private:
  bool on_;
};

// Seconds per operation of each row (the longest run, the fastest of equal ones).
struct Ratios {
  std::mutex mu;
  std::map<std::string, std::pair<double, double>> rows;  // {seconds/op, iterations}

  void record(benchmark::State& state, const std::string& what, double seconds) {
    state.SetLabel(what);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
    if (state.iterations() == 0) return;
    const double iters = static_cast<double>(state.iterations());
    const double per_op = seconds / iters;
    std::lock_guard lock(mu);
    auto& slot = rows[what];
    if (iters > slot.second || (iters == slot.second && per_op < slot.first))
      slot = {per_op, iters};
  }

  ~Ratios() {
    if (rows.size() < 2) return;
    std::printf("\nCPU time per 64 MiB relative to plain EVP AES-256-GCM (lower is faster):\n");
    const auto ratio = [&](const std::string& a, const std::string& b) {
      if (!rows.contains(a) || !rows.contains(b) || rows[b].first <= 0) return;
      std::printf("  %-32s %8.1f ms  %5.2fx  %-30s %8.1f ms\n", a.c_str(), rows[a].first * 1e3,
                  rows[a].first / rows[b].first, b.c_str(), rows[b].first * 1e3);
    };
    for (const char* op : {"seal", "open"}) {
      const std::string o = op, evp = std::string("EVP ") + op;
      ratio(o + " 1000 rounds, warm memory", evp + ", kept buffer");
      ratio(o + " 1000 rounds, warm memory", evp + ", warm memory");
      ratio(o + " 1000 rounds, cold memory", evp + ", cold memory");
      ratio(o + " 64000 rounds, cold memory", evp + ", cold memory");
    }
  }
};
Ratios ratios;

const char* memory_word(bool warm) { return warm ? "warm memory" : "cold memory"; }

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const std::array<uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                      12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                      23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const std::array<uint8_t, 12> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

// One EVP pass: key, nonce, the whole input, the tag.
bool evp(bool encrypt, const uint8_t* in, size_t n, uint8_t* out, uint8_t* tag) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kKey.data(), kNonce.data(),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) != 1)
    return false;
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), out + len, &len) != 1) return false;
  return !encrypt || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
}

const std::vector<uint8_t>& evp_sealed() {
  static const std::vector<uint8_t> s = [] {
    std::vector<uint8_t> out(kSize + 16);
    evp(true, plain().data(), kSize, out.data(), out.data() + kSize);
    return out;
  }();
  return s;
}

// Arguments: round count, warm memory.
void BM_BackupSeal(benchmark::State& state) {
  const auto rounds = static_cast<uint32_t>(state.range(0));
  const bool warm = state.range(1) == 1;
  const auto& p = plain();
  WarmMemory memory(warm);
  if (warm) benchmark::DoNotOptimize(quindrel::backup::seal_with(p, kCode, rounds));
  const double t0 = cpu_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(quindrel::backup::seal_with(p, kCode, rounds));
  ratios.record(state, "seal " + std::to_string(rounds) + " rounds, " + memory_word(warm),
                cpu_seconds() - t0);
}
BENCHMARK(BM_BackupSeal)
    ->ArgNames({"rounds", "warm"})
    ->Args({1000, 0})
    ->Args({64000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_BackupOpen(benchmark::State& state) {
  const auto rounds = static_cast<uint32_t>(state.range(0));
  const bool warm = state.range(1) == 1;
  const auto& f = sealed(rounds);
  WarmMemory memory(warm);
  if (warm) benchmark::DoNotOptimize(quindrel::backup::open(f, kCode));
  const double t0 = cpu_seconds();
  for (auto _ : state) {
    auto got = quindrel::backup::open(f, kCode);
    if (!got) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(got);
  }
  ratios.record(state, "open " + std::to_string(rounds) + " rounds, " + memory_word(warm),
                cpu_seconds() - t0);
}
BENCHMARK(BM_BackupOpen)
    ->ArgNames({"rounds", "warm"})
    ->Args({1000, 0})
    ->Args({64000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond);

// Argument: 0 a fresh buffer per call on cold memory, 1 on warm memory, 2 one kept buffer.
void BM_EvpSeal(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const auto& p = plain();
  std::vector<uint8_t> kept(mode == 2 ? kSize + 16 : 0);
  WarmMemory memory(mode == 1);
  if (mode == 1) benchmark::DoNotOptimize(std::vector<uint8_t>(kSize + 16).data());
  const double t0 = cpu_seconds();
  for (auto _ : state) {
    std::vector<uint8_t> out;
    if (mode != 2) out.resize(kSize + 16);
    std::vector<uint8_t>& o = mode == 2 ? kept : out;
    if (!evp(true, p.data(), kSize, o.data(), o.data() + kSize)) state.SkipWithError("EVP");
    benchmark::DoNotOptimize(o.data());
  }
  ratios.record(
      state,
      mode == 2 ? "EVP seal, kept buffer" : std::string("EVP seal, ") + memory_word(mode == 1),
      cpu_seconds() - t0);
}
BENCHMARK(BM_EvpSeal)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_EvpOpen(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const auto& s = evp_sealed();
  std::vector<uint8_t> kept(mode == 2 ? kSize : 0);
  WarmMemory memory(mode == 1);
  if (mode == 1) benchmark::DoNotOptimize(std::vector<uint8_t>(kSize).data());
  const double t0 = cpu_seconds();
  for (auto _ : state) {
    std::vector<uint8_t> out;
    if (mode != 2) out.resize(kSize);
    std::vector<uint8_t>& o = mode == 2 ? kept : out;
    std::array<uint8_t, 16> tag{};
    std::copy(s.end() - 16, s.end(), tag.begin());
    if (!evp(false, s.data(), kSize, o.data(), tag.data())) state.SkipWithError("EVP");
    benchmark::DoNotOptimize(o.data());
  }
  ratios.record(
      state,
      mode == 2 ? "EVP open, kept buffer" : std::string("EVP open, ") + memory_word(mode == 1),
      cpu_seconds() - t0);
}
BENCHMARK(BM_EvpOpen)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
