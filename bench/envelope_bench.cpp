// Chat envelopes and relay batches: envelope lines written and read per second, and sealing
// a batch of 20 lines (hybrid and classical) beside the raw RSA and ML-KEM operations that
// dominate it, in one run.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "native/crypto/vetted_mlkem.h"
#include "nq/identity.h"
#include "quindrel/chat/auth/testdata/test_identities.h"
#include "quindrel/chat/auth/auth.h"
#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/send/seal_batch.h"

namespace {

namespace env = quindrel::chat::envelope;
namespace send = quindrel::chat::send;
using nq::identity::Identity;

using quindrel::chat::testing::alice;
using quindrel::chat::testing::bob;

// A typical text line and a full file frame.
const std::vector<env::ChatEnvelope>& samples() {
  static const std::vector<env::ChatEnvelope> s = {
      env::Text{"0123456789abcdef", env::Stamp{3600, 4}, false,
                "See you at the station at half past six; bring the tickets."},
      env::FileFrame{"0123456789abcdef", 17, 400, true, std::vector<uint8_t>(640, 0x5A)},
  };
  return s;
}

void BM_EnvelopeEncode(benchmark::State& state) {
  const env::ChatEnvelope& e = samples()[static_cast<size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(e.encode());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnvelopeEncode)->ArgName("text0_frame1")->Arg(0)->Arg(1);

void BM_EnvelopeDecode(benchmark::State& state) {
  const std::string line = samples()[static_cast<size_t>(state.range(0))].encode();
  for (auto _ : state) benchmark::DoNotOptimize(env::ChatEnvelope::decode(line));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnvelopeDecode)->ArgName("text0_frame1")->Arg(0)->Arg(1);

std::vector<std::string> twenty_lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) {
    lines.push_back(env::ChatEnvelope(env::Text{env::new_id(), std::nullopt, false,
                                                "line " + std::to_string(i) + " of the batch"})
                        .encode());
  }
  return lines;
}

void BM_SealBatch20(benchmark::State& state) {
  const bool hybrid = state.range(0) == 1;
  send::Recipient r{bob().public_key(), quindrel::chat::auth::card_of(bob()),
                    quindrel::chat::auth::pq_card_of(bob())};
  if (!hybrid) r.pq_card.reset();
  const auto lines = twenty_lines();
  for (auto _ : state) {
    auto sealed = send::seal_batch(alice(), bob().fingerprint().uri(), r, lines);
    if (!sealed) state.SkipWithError("seal_batch failed");
    benchmark::DoNotOptimize(sealed);
  }
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_SealBatch20)->ArgName("hybrid")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The raw costs inside a batch: one RSA signature (a v1 proof, and each card), one
// RSA-OAEP sealing per classical line, and one ML-KEM encapsulation more per hybrid line.
void BM_RawRsaSign(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(alice().sign("statement"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawRsaSign)->Unit(benchmark::kMicrosecond);

void BM_RawSealV1(benchmark::State& state) {
  const std::string key = bob().public_key();
  for (auto _ : state) benchmark::DoNotOptimize(nq::identity::seal(key, "x"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSealV1)->Unit(benchmark::kMicrosecond);

void BM_RawMlkemEncap(benchmark::State& state) {
  using namespace nq::crypto::vetted;
  uint8_t seed[kMlkemSeedBytes], pk[kMlkemPublicKeyBytes], ct[kMlkemCiphertextBytes],
      ss[kMlkemSharedSecretBytes];
  for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<uint8_t>(i);
  mlkem_public_from_seed(seed, pk);
  for (auto _ : state) benchmark::DoNotOptimize(mlkem_encap(pk, sizeof pk, ct, ss));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawMlkemEncap)->Unit(benchmark::kMicrosecond);

}  // namespace
