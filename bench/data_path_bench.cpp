// Direct data paths: from open_data_path to an active session between two installations
// (offer and answer relayed through the rendezvous test server, host candidates, coturn as
// STUN), beside the same two agents gathered, checked and joined by over_ice by hand with no
// signalling, in the same run. Run under scripts/isolated (it makes a network namespace).
// Counters: medians in ms, and opened / by hand.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "nq/ice.h"
#include "quindrel/conversations/test_installation.h"
#include "tests/fixtures/net_namespaces.h"
#include "tests/fixtures/turn_servers.h"
#include "wall_time.h"

namespace {

using namespace std::chrono_literals;
using quindrel::conversations::testing::Installation;
using nq::bench::Clock;
using nq::bench::eventually;
using nq::bench::median;
using nq::bench::ms_since;

// Times two ways of reaching an active call between two installations a and b that share one
// network namespace. The constructor brings things up in order: STUN server, rendezvous server,
// installations befriended both ways, then the runtime and data paths, and last a thread that
// keeps draining relayed items, without which no offer or answer would arrive. opened() takes that
// relayed route, while by_hand() joins two bare ICE agents directly. Both give milliseconds or -1,
// and the benchmark runs one of each per iteration.
struct Bench {
  static constexpr const char* kHost = nq::testing::TwoNetworks::kAddressA;
  Bench() {
    coturn = nq::testing::start_coturn({"127.0.0.1", kHost}, kHost);
    stun = "stun:" + std::string(kHost) + ":" + std::to_string(coturn->port);
    nq::testing::RendezvousServer::Options o;
    o.wait_limit = 2s;
    server = std::make_unique<nq::testing::RendezvousServer>(o);
    a = std::make_unique<Installation>("identity_a.nqid", *server);
    b = std::make_unique<Installation>("identity_b.nqid", *server);
    a->befriend(*b);
    b->befriend(*a);
    rt = std::make_unique<quindrel::runtime::Runtime>();
    a->messenger->use_data_paths(*rt, {stun});
    b->messenger->use_data_paths(*rt, {stun});
    // The inbox's part: every relayed item handed to its installation at once.
    relay = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        a->take();
        b->take();
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~Bench() {
    // The thread calls into a and b, so it has ended before the runtime goes and before the
    // members are destroyed after this body.
    relay.request_stop();
    relay.join();
    rt.reset();
  }

  // From open_data_path to both ends live; negative when it failed.
  double opened(const std::string& id) {
    const auto t0 = Clock::now();
    auto call = a->messenger->open_data_path(b->self, id);
    if (!call) return -1;
    // The caller's success is only half of it: the time also covers b finding a call on its road
    // to a.
    if (!eventually([&] { return b->messenger->roads().to(a->key()).call != nullptr; })) return -1;
    // Read before the close and the wait below, so that tearing down is not counted.
    const double ms = ms_since(t0);
    call->close();
    // Waits until b has no answer in progress, so that one round does not run into the next.
    eventually([&] { return b->messenger->data_paths()->answering() == 0; });
    return ms;
  }

  double by_hand() {
    const auto t0 = Clock::now();
    auto x = nq::ice::Ice::create(), y = nq::ice::Ice::create();
    if (!x || !y) return -1;
    for (auto* ice : {&*x, &*y})
      if (!ice->set_servers(stun)) return -1;
    (void)x->set_controlling(true);
    (void)y->set_controlling(false);
    // The callback ignores each candidate as it turns up; the whole list is read from candidates()
    // below, after both gathers.
    for (auto* ice : {&*x, &*y})
      if (!ice->gather(4s, [](const nq::ice::Gathered&) {})) return -1;
    // Stands in for signalling: x is given y's credentials and candidates, then y is given x's.
    for (auto [p, q] : {std::pair{&*x, &*y}, std::pair{&*y, &*x}}) {
      (void)p->set_remote_credentials(q->local_ufrag(), q->local_password());
      for (const auto& line : q->candidates()) (void)p->add_remote_candidate(line);
    }
    // At most 100 checks of up to 200 ms, so about 20 seconds. A check that returns false is
    // simply tried again; connected() decides the outcome.
    auto run = [](nq::ice::Ice& ice) {
      for (int i = 0; i < 100 && !ice.connected(); ++i)
        if (!ice.check(200ms)) continue;
    };
    // Connectivity checks need both agents working at once, so y runs on its own thread while x
    // runs here.
    std::thread ty([&] { run(*y); });
    run(*x);
    ty.join();
    if (!x->connected() || !y->connected()) return -1;
    auto cx = nq::call::Call::over_ice(*a->identity, *x, true, b->self);
    auto cy = nq::call::Call::over_ice(*b->identity, *y, false, a->self);
    if (!cx || !cy) return -1;
    cx->start();
    cy->start();
    if (!eventually([&] {
          return cx->state() == nq::call::State::Active && cy->state() == nq::call::State::Active;
        }))
      return -1;
    return ms_since(t0);
  }

  // Members are initialised before the constructor body runs, so both of these exist before any
  // server or thread is started.
  nq::testing::TwoNetworks nets{false};
  nq::testing::Inside inside{nets.a};
  std::unique_ptr<nq::testing::Coturn> coturn;
  std::string stun;
  std::unique_ptr<nq::testing::RendezvousServer> server;
  std::unique_ptr<Installation> a, b;
  std::unique_ptr<quindrel::runtime::Runtime> rt;
  std::jthread relay;
};

void BM_DataPathOpenedVersusByHand(benchmark::State& state) {
  Bench bench;
  std::vector<double> opened, by_hand;
  int i = 0;
  for (auto _ : state) {
    char id[17];
    // Sixteen hex digits and the terminator fill the 17 bytes. The first id is 000000000da7a000,
    // the next ends in da7a001, so no two rounds share one.
    std::snprintf(id, sizeof id, "%016x", 0xda7a000 + i++);
    const double o = bench.opened(id);
    const double h = bench.by_hand();
    if (o < 0 || h < 0) {
      state.SkipWithError("a path failed");
      return;
    }
    opened.push_back(o);
    by_hand.push_back(h);
    // Manual time is in seconds, so 12.5 ms is reported as 0.0125; the run by hand shows only in
    // the counters.
    state.SetIterationTime(o / 1000);
  }
  state.counters["opened_ms"] = median(opened);
  state.counters["by_hand_ms"] = median(by_hand);
  state.counters["ratio"] = median(opened) / median(by_hand);
}
BENCHMARK(BM_DataPathOpenedVersusByHand)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
