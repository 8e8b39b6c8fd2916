/*
 * Measures the throughput of filling a 4096-byte buffer with random bytes and of encoding 1024
 * bytes to Base64 and back.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "native/crypto/base64.h"
#include "native/crypto/random.h"

static void BM_RandomBytes4K(benchmark::State& state) {
  std::vector<uint8_t> buf(4096);
  for (auto _ : state) benchmark::DoNotOptimize(nq::crypto::random_bytes(buf.data(), buf.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_RandomBytes4K);

static void BM_Base64RoundTrip1K(benchmark::State& state) {
  std::vector<uint8_t> buf(1024, 0xa5), out;
  for (auto _ : state) {
    auto text = nq::crypto::base64_encode(buf.data(), buf.size());
    benchmark::DoNotOptimize(nq::crypto::base64_decode(text, out));
  }
  // Counts the 1024 raw bytes once per iteration, though they are both encoded and decoded.
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
}
BENCHMARK(BM_Base64RoundTrip1K);
