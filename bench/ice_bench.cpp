#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "native/ice/agent.h"
#include "tests/fixtures/ice_networks.h"
#include "tests/fixtures/turn_servers.h"

// Time from the start of checks to a selected pair on both sides, for two agents on
// loopback host candidates and for two relay-only agents through coturn over UDP. The
// host case should land within three check intervals (75 ms) of the first possible
// success; the relay case well under a second.

namespace {

using nq::ice::Candidate;
using nq::ice::IceAgent;

void introduce(IceAgent& a, IceAgent& b) {
  for (auto [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    x->set_remote_credentials(y->local_ufrag(), y->local_password());
    for (const auto& c : y->local_candidates()) {
      Candidate r;
      if (Candidate::parse(c.to_string(), r)) x->add_remote_candidate(r);
    }
  }
}

// Seconds until both have a pair, or a negative value when they never do.
double time_to_select(const IceAgent::Config& ca, const IceAgent::Config& cb) {
  IceAgent a, b;
  std::string err;
  if (!a.gather(ca, err) || !b.gather(cb, err)) return -1;
  introduce(a, b);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) {
    const bool sa = a.check(1), sb = b.check(1);
    if (sa && sb)
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return -1;
}

void run(benchmark::State& state, const IceAgent::Config& ca, const IceAgent::Config& cb) {
  for (auto _ : state) {
    const double s = time_to_select(ca, cb);
    if (s < 0) {
      state.SkipWithError("no pair was selected");
      return;
    }
    state.SetIterationTime(s);
  }
}

void BM_IceHostPairSelected(benchmark::State& state) {
  IceAgent::Config ca, cb;
  ca.network = cb.network = std::make_shared<nq::testing::LoopbackNetwork>();
  ca.controlling = true;
  run(state, ca, cb);
}

void BM_IceRelayPairSelected(benchmark::State& state) {
  auto server = nq::testing::start_coturn();
  IceAgent::Config ca;
  ca.servers = nq::ice::IceConfig::parse("turn:127.0.0.1:" + std::to_string(server->port));
  ca.turn_username = server->user;
  ca.turn_credential = server->password;
  ca.relay_only = true;
  IceAgent::Config cb = ca;
  ca.controlling = true;
  run(state, ca, cb);
}

}  // namespace

BENCHMARK(BM_IceHostPairSelected)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_IceRelayPairSelected)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
