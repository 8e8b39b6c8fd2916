// ML-KEM-768 through the vetted wrappers, beside @noble/post-quantum run in node on the
// same machine in the same run. The noble rows report node's own per-operation times; their
// "speedup" counter is noble's time over ours, measured right before.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "native/crypto/vetted_mlkem.h"

namespace {

using namespace nq::crypto::vetted;

struct Fixture {
  uint8_t seed[kMlkemSeedBytes];
  uint8_t pk[kMlkemPublicKeyBytes];
  uint8_t ct[kMlkemCiphertextBytes];
  uint8_t ss[kMlkemSharedSecretBytes];
  Fixture() {
    for (size_t i = 0; i < sizeof seed; ++i) seed[i] = uint8_t(i);
    mlkem_public_from_seed(seed, pk);
    mlkem_encap(pk, sizeof pk, ct, ss);
  }
};

void keygen(Fixture& f) { benchmark::DoNotOptimize(mlkem_public_from_seed(f.seed, f.pk)); }
void encaps(Fixture& f) { benchmark::DoNotOptimize(mlkem_encap(f.pk, sizeof f.pk, f.ct, f.ss)); }
void decaps(Fixture& f) { benchmark::DoNotOptimize(mlkem_decap(f.seed, f.ct, f.ss)); }

void BM_MlkemKeygen(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) keygen(f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlkemKeygen);

void BM_MlkemEncaps(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) encaps(f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlkemEncaps);

// From the 64-byte seed, as the library stores the key: includes the key expansion.
void BM_MlkemDecaps(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) decaps(f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlkemDecaps);

// Microseconds per operation of noble, from one node run; empty when node cannot run it.
const std::map<std::string, double>& noble_figures(std::string& error) {
  static std::string failure;
  static const std::map<std::string, double> figures = [] {
    std::map<std::string, double> out;
    const auto dir = std::filesystem::path(NQ_SOURCE_DIR) / "tests/oracle/mlkem";
    if (!std::filesystem::exists(dir / "node_modules/@noble/post-quantum")) {
      failure = "the ML-KEM oracle is not installed in " + dir.string() + ": run scripts/setup";
      return out;
    }
    const std::string cmd = "cd '" + dir.string() + "' && node bench.mjs 1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string text;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) text += buf;
    if (!p || pclose(p) != 0) {
      failure = "node bench.mjs failed";
      return out;
    }
    const auto j = nlohmann::json::parse(text, nullptr, false);
    for (const char* op : {"keygen", "encaps", "decaps"})
      if (j.is_object() && j.contains(op)) out[op] = j[op].get<double>();
    if (out.size() != 3) failure = "unexpected output of node bench.mjs: " + text;
    return out;
  }();
  error = failure;
  return figures;
}

// Our time per operation over about 0.2 s.
double ours_us(void (*op)(Fixture&)) {
  Fixture f;
  const auto start = std::chrono::steady_clock::now();
  int64_t n = 0;
  std::chrono::duration<double, std::micro> elapsed{};
  do {
    for (int i = 0; i < 100; ++i) op(f);
    n += 100;
    elapsed = std::chrono::steady_clock::now() - start;
  } while (elapsed.count() < 200000);
  return elapsed.count() / double(n);
}

void BM_NobleMlkem(benchmark::State& state, const char* name, void (*op)(Fixture&)) {
  std::string error;
  const auto& figures = noble_figures(error);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  const double noble = figures.at(name), ours = ours_us(op);
  for (auto _ : state) state.SetIterationTime(noble * 1e-6);
  state.SetItemsProcessed(state.iterations());
  state.counters["ours_us"] = ours;
  state.counters["speedup"] = noble / ours;
}
BENCHMARK_CAPTURE(BM_NobleMlkem, keygen, "keygen", keygen)->UseManualTime();
BENCHMARK_CAPTURE(BM_NobleMlkem, encaps, "encaps", encaps)->UseManualTime();
BENCHMARK_CAPTURE(BM_NobleMlkem, decaps, "decaps", decaps)->UseManualTime();

}  // namespace
