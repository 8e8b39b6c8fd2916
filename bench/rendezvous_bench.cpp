// Rendezvous round trips against the test server on loopback: register, lookup, offer and
// collect (three RSA-2048 signatures for the register's statement and cards, one for the
// collect), beside the identity's signing rate in the same run, so the figures show how
// much of a round trip is signing and how much is HTTPS.
#include <benchmark/benchmark.h>

#include <memory>

#include "quindrel/chat/auth/testdata/test_identities.h"
#include "quindrel/rendezvous/rendezvous.h"
#include "tests/fixtures/rendezvous_server.h"

namespace {

using quindrel::chat::testing::alice;
using quindrel::chat::testing::bob;

nq::testing::RendezvousServer& server() {
  static nq::testing::RendezvousServer s;
  return s;
}

void BM_RendezvousRoundTrip(benchmark::State& state) {
  auto rv = quindrel::rendezvous::Rendezvous::make(server().url(), server().pin()).value();
  const std::string to = bob().fingerprint().uri(), from = alice().fingerprint().uri();
  if (!rv->register_identity(bob())) state.SkipWithError("register failed");
  for (auto _ : state) {
    auto reg = rv->register_identity(alice());
    auto dir = rv->lookup(to);
    auto sent = rv->send(to, from, "sealed", false, "chat");
    auto got = rv->collect(bob());
    if (!reg || !dir || !sent || !got || got->size() != 1) {
      state.SkipWithError("a round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("register+lookup+offer+collect");
}
BENCHMARK(BM_RendezvousRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same without signing: lookup and offer only.
void BM_RendezvousLookupOffer(benchmark::State& state) {
  auto rv = quindrel::rendezvous::Rendezvous::make(server().url(), server().pin()).value();
  const std::string to = bob().fingerprint().uri(), from = alice().fingerprint().uri();
  if (!rv->register_identity(bob())) state.SkipWithError("register failed");
  for (auto _ : state) {
    if (!rv->lookup(to) || !rv->send(to, from, "sealed", false, "chat")) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  rv->collect(bob());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RendezvousLookupOffer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdentitySignRsa2048(benchmark::State& state) {
  const std::string statement = "nq-rendezvous-collect:nq://statement:472222";
  for (auto _ : state) benchmark::DoNotOptimize(alice().sign(statement));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdentitySignRsa2048)->Unit(benchmark::kMillisecond);

}  // namespace
