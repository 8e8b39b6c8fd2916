// A 20-line relay send through the messenger against the test server on loopback (one
// directory lookup, one sealed batch, 20 "offer" posts in waves of 6), beside the same 20
// posts made by libcurl alone in the same run: the same pinned TLS, headers and bodies, in
// the same waves of 6 on one multi handle that keeps its connections. The sealing share is
// BM_SealBatch20 of the envelope benchmarks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "curl_offers.h"
#include "quindrel/chat/auth/testdata/test_identities.h"
#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/messenger/messenger.h"
#include "quindrel/rendezvous/rendezvous.h"
#include "quindrel/tls/tls.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace env = quindrel::chat::envelope;
namespace messenger = quindrel::chat::messenger;
namespace send = quindrel::chat::send;
using quindrel::chat::testing::alice;
using quindrel::chat::testing::bob;

constexpr size_t kLines = 20;
constexpr size_t kWave = 6;

struct World {
  nq::testing::RendezvousServer server;
  nq::testing::TempDir dir;
  std::shared_ptr<quindrel::rendezvous::Rendezvous> client =
      quindrel::rendezvous::Rendezvous::make(server.url(), server.pin()).value();
  std::shared_ptr<messenger::Messenger> sender;
  std::vector<std::string> lines;
  // The "offer" bodies of the same lines, sealed once as the messenger seals them.
  std::vector<std::string> bodies;
  bool ready = false;

  World() {
    if (!client->register_identity(bob()) || !client->register_identity(alice())) return;
    quindrel::fleet::Endpoint e(server.url());
    e.pin = server.pin();
    auto endpoints = quindrel::endpoints::Endpoints::open_with(
        dir.path(), quindrel::endpoints::SystemClock::make(), {server.fleet_key(), {e}});
    sender = std::make_shared<messenger::Messenger>(
        std::make_shared<messenger::SharedIdentity>(
            quindrel::chat::testing::load_identity("identity_a.nqid")),
        endpoints, quindrel::clients::Clients::make(std::nullopt),
        quindrel::chat::history::History::open(dir.path() / "quindrel.db").value(),
        messenger::Roads::make(),
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    for (size_t i = 0; i < kLines; ++i)
      lines.push_back(env::ChatEnvelope(env::Text{env::new_id(), std::nullopt, false,
                                                  "line " + std::to_string(i) + " of the batch"})
                          .encode());
    const std::string to = bob().fingerprint().uri();
    auto dir_entry = client->lookup(to);
    if (!dir_entry) return;
    send::Recipient r{dir_entry->identity_key, std::nullopt, std::nullopt};
    if (dir_entry->dh)
      r.card = quindrel::chat::auth::Card{dir_entry->dh->key, dir_entry->dh->signature};
    if (dir_entry->pq)
      r.pq_card = quindrel::chat::auth::Card{dir_entry->pq->key, dir_entry->pq->signature};
    auto sealed = send::seal_batch(alice(), to, r, lines);
    if (!sealed) return;
    for (const auto& payload : sealed->payloads)
      bodies.push_back(quindrel::rendezvous::compact({{"from", sealed->from},
                                                      {"kind", "chat"},
                                                      {"payload", payload},
                                                      {"quiet", true},
                                                      {"to", to}}));
    ready = true;
  }
  // Keeps the recipient's queue short between iterations.
  void drain() { (void)client->collect(bob()); }
};

World& world() {
  static World w;
  return w;
}

void BM_MessengerRelaySend20(benchmark::State& state) {
  World& w = world();
  if (!w.ready) {
    state.SkipWithError("the test server is not ready");
    return;
  }
  const auto peer = bob().fingerprint();
  for (auto _ : state) {
    if (w.sender->send(peer, w.lines, false) != kLines) {
      state.SkipWithError("the send was not accepted whole");
      break;
    }
    state.PauseTiming();
    w.drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kLines));
  state.SetLabel("lookup+seal+20 offers");
}
BENCHMARK(BM_MessengerRelaySend20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 20 posts alone, in waves of range(0): one easy handle per slot of a wave, reused, so
// connections stay open.
void BM_CurlOffers20(benchmark::State& state) {
  World& w = world();
  if (!w.ready) {
    state.SkipWithError("the test server is not ready");
    return;
  }
  nq::bench::CurlOffers curl(w.server.pin(), w.client->url("offer"),
                              static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (!curl.post(w.bodies)) {
      state.SkipWithError("a post was not accepted");
      break;
    }
    state.PauseTiming();
    w.drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kLines));
  // New connections per send: 0 once the wave's connections are open.
  state.counters["connects"] =
      benchmark::Counter(static_cast<double>(curl.connects()), benchmark::Counter::kAvgIterations);
  state.SetLabel("20 offers");
}
// wave:6 is what the messenger does with 20 lines; wave:1 one post after another.
BENCHMARK(BM_CurlOffers20)
    ->ArgName("wave")
    ->Arg(static_cast<int64_t>(kWave))
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
