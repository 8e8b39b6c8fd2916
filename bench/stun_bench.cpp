/*
 * Times one STUN binding request in memory, from adding its attributes through parsing the bytes
 * to checking integrity and fingerprint with the same password, and reports an error if the round
 * trip fails.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "native/ice/stun.h"

// One connectivity check as the ICE agent builds it, then read back and verified.
static void BM_StunEncodeDecodeIntegrityFingerprint(benchmark::State& state) {
  const std::string password = "VOgYmcXo6WrTqBz/QlBxDz";
  const auto* key = reinterpret_cast<const uint8_t*>(password.data());
  const auto id = nq::ice::StunTransactionId::random();
  for (auto _ : state) {
    nq::ice::StunMessage m(nq::ice::StunClass::Request, nq::ice::kStunBinding, id);
    m.add_string(nq::ice::kAttrUsername, "evtj:h6vY");
    m.add_u32(nq::ice::kAttrPriority, 0x6E0001FF);
    m.add_u64(nq::ice::kAttrIceControlling, 0x932FF9B151263B36ull);
    m.add_empty(nq::ice::kAttrUseCandidate);
    // Order matters: the integrity HMAC covers what precedes it, and the fingerprint's CRC covers
    // the HMAC too, so further attributes belong above these two calls.
    m.add_message_integrity(key, password.size());
    m.add_fingerprint();
    nq::ice::StunReader r;
    bool ok = nq::ice::StunReader::parse(m.bytes.data(), m.bytes.size(), r) &&
              r.check_integrity(key, password.size()) && r.check_fingerprint();
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StunEncodeDecodeIntegrityFingerprint);
