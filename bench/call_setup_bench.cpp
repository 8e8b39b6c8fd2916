// Call set-up: from the answer of an offer to an active call between two negotiators
// (signals through the rendezvous test server and each side's inbox and router), beside the
// same two agents gathered, checked and joined by hand with no signalling, in the same run;
// and the same set-up relayed only, through coturn. Run under scripts/isolated (it makes
// network namespaces). Counters: medians in ms, and negotiated / by hand.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "nq/ice.h"
#include "quindrel/calls/negotiation/two_sides.h"
#include "wall_time.h"

namespace {

using namespace std::chrono_literals;
using namespace quindrel::calls::negotiation;
using namespace quindrel::calls::negotiation::testing;
using nq::bench::Clock;
using nq::bench::median;
using nq::bench::ms_since;

bool both_active(nq::call::Call& a, nq::call::Call& b) {
  return nq::bench::eventually(
      [&] { return a.state() == nq::call::State::Active && b.state() == nq::call::State::Active; });
}

// Two installations on one test server inside a namespace with a documentation address.
struct Bench {
  // The ICE answer or the fault is set on the server before either side exists, so it is in place
  // for whatever they ask. Port, user and password go into the JSON unescaped, so they must hold
  // no quote or backslash.
  explicit Bench(bool relay) : relay_only(relay) {
    nq::testing::RendezvousServer::Options o;
    o.wait_limit = 2s;
    server = std::make_unique<nq::testing::RendezvousServer>(o);
    if (relay) {
      coturn = nq::testing::start_coturn();
      server->ice_answer(R"({"ice_servers":[{"urls":["turn:127.0.0.1:)" +
                         std::to_string(coturn->port) + R"(?transport=udp"],"username":")" +
                         coturn->user + R"(","credential":")" + coturn->password + R"("}]})");
    } else {
      server->fault("ice", {500});
    }
    rt = std::make_unique<quindrel::runtime::Runtime>();
    alice = std::make_unique<Side>(*rt, load_identity("identity_a.nqid"), *server, manual.clock());
    bob = std::make_unique<Side>(*rt, load_identity("identity_b.nqid"), *server, manual.clock());
    nq::bench::eventually(
        [&] { return server->registered(alice->link) && server->registered(bob->link); });
  }
  // The sides were built on *rt, so they go before it. The other members then fall in reverse
  // order of declaration, the server and coturn before the namespaces they were started in.
  ~Bench() {
    alice.reset();
    bob.reset();
    rt.reset();
  }

  // Makes a fresh negotiator for each set-up, while identity, client and router stay the side's
  // own. Its timers are swapped before the caller spawns dial or answer on it.
  Attempt attempt(Side& side) {
    Attempt a;
    a.negotiator = std::make_unique<Negotiator>(*rt, side.identity, side.client, side.router,
                                                Timings{}, relay_only);
    a.negotiator->use_timers(manual);
    return a;
  }

  // From the answer to both calls active; negative when the set-up failed.
  double negotiated(const std::string& call_id) {
    // The dialler's work up to its offer and bob's accept both come before t0. The offer must have
    // reached bob first, since answer() works from its message.
    Attempt dialling = attempt(*alice);
    dialling.task = rt->spawn(dialling.negotiator->dial(bob->fingerprint, call_id, std::nullopt,
                                                        dialling.cancel, dialling.on_progress()));
    auto offer = bob->next_offer();
    if (!offer) return -1;
    accept(call_id);
    const auto t0 = Clock::now();
    Attempt answering = attempt(*bob);
    answering.task = rt->spawn(
        answering.negotiator->answer(offer->message, answering.cancel, answering.on_progress()));
    Outcome a = dialling.result(), b = answering.result();
    if (!a || !b) return -1;
    a->call->start();
    b->call->start();
    if (!both_active(*a->call, *b->call)) return -1;
    return ms_since(t0);
  }
  // The call service's accept, which the dialler sees before the answer.
  void accept(const std::string& call_id) {
    quindrel::runtime::RealTimers real;
    const auto sealer = call_sealer(*bob->identity, alice->fingerprint, alice->key);
    if (sealer) send_control(*bob->client, alice->link, *sealer, call_id, SignalType::Accept, real);
  }

  // The same two agents and calls, joined by hand.
  double by_hand() {
    // Here the clock also covers creating and gathering both agents, while negotiated() starts it
    // with the offer already in hand; the ratio compares these two spans.
    const auto t0 = Clock::now();
    auto a = nq::ice::Ice::create(), b = nq::ice::Ice::create();
    if (!a || !b) return -1;
    (void)a->set_controlling(true);
    for (auto* ice : {&*a, &*b})
      if (!ice->gather(4s, [](const nq::ice::Gathered&) {})) return -1;
    // The first pass gives a the credentials and candidates of b, the second the reverse. gather()
    // has returned for both, so candidates() is read here and the gather callback can ignore what
    // it is told.
    for (auto [x, y] : {std::pair{&*a, &*b}, std::pair{&*b, &*a}}) {
      (void)x->set_remote_credentials(y->local_ufrag(), y->local_password());
      for (const auto& line : y->candidates()) (void)x->add_remote_candidate(line);
    }
    // Up to 200 checks of 50 ms bound a run at about 10 s. An error ends it early without a
    // report; the connected() test after the join catches that.
    auto run = [](nq::ice::Ice& ice) {
      for (int i = 0; i < 200 && !ice.connected(); ++i)
        if (!ice.check(50ms)) return;
    };
    // The agents must run at the same time, as each needs the other's replies to its checks. Each
    // is driven by one thread, and the join comes before both are read again here.
    std::thread tb([&] { run(*b); });
    run(*a);
    tb.join();
    if (!a->connected() || !b->connected()) return -1;
    // Declared after the agents they run over, so destroyed before them. Each identity's lock is
    // held only while its call is made, not while the calls start.
    std::optional<nq::call::Call> x, y;
    {
      std::lock_guard la(alice->identity->mu);
      auto c = nq::call::Call::over_ice(alice->identity->identity, *a, true, bob->fingerprint);
      if (!c) return -1;
      x.emplace(std::move(*c));
    }
    {
      std::lock_guard lb(bob->identity->mu);
      auto c = nq::call::Call::over_ice(bob->identity->identity, *b, false, alice->fingerprint);
      if (!c) return -1;
      y.emplace(std::move(*c));
    }
    x->start();
    y->start();
    if (!both_active(*x, *y)) return -1;
    return ms_since(t0);
  }

  bool relay_only;
  // `nets` must come before `inside`, which enters its first namespace. The constructor body
  // starts the server and coturn after that, so they run inside it.
  nq::testing::TwoNetworks nets{false};
  nq::testing::Inside inside{nets.a};
  std::unique_ptr<nq::testing::RendezvousServer> server;
  std::unique_ptr<nq::testing::Coturn> coturn;
  quindrel::runtime::ManualTimers manual;
  std::unique_ptr<quindrel::runtime::Runtime> rt;
  std::unique_ptr<Side> alice, bob;
};

// Sixteen hex digits and the closing null fill the 17 bytes: i = 1 gives 000000000ca11001.
std::string call_id(int i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", 0xca11000 + i);
  return buf;
}

void BM_CallSetupHostVersusByHand(benchmark::State& state) {
  Bench bench(false);
  std::vector<double> negotiated, by_hand;
  int i = 0;
  for (auto _ : state) {
    // The two kinds alternate within one iteration, so drift in the machine's load falls on both.
    // Only the negotiated time becomes the iteration time, turned from ms to seconds.
    const double n = bench.negotiated(call_id(i++));
    const double h = bench.by_hand();
    if (n < 0 || h < 0) {
      state.SkipWithError("a set-up failed");
      return;
    }
    negotiated.push_back(n);
    by_hand.push_back(h);
    state.SetIterationTime(n / 1000);
  }
  state.counters["negotiated_ms"] = median(negotiated);
  state.counters["by_hand_ms"] = median(by_hand);
  state.counters["ratio"] = median(negotiated) / median(by_hand);
}
BENCHMARK(BM_CallSetupHostVersusByHand)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_CallSetupRelayOnly(benchmark::State& state) {
  Bench bench(true);
  std::vector<double> negotiated;
  int i = 0;
  for (auto _ : state) {
    // Ids start at 100, giving 000000000ca11064 first, apart from the 0 to 9 of the other
    // benchmark.
    const double n = bench.negotiated(call_id(100 + i++));
    if (n < 0) {
      state.SkipWithError("a set-up failed");
      return;
    }
    negotiated.push_back(n);
    state.SetIterationTime(n / 1000);
  }
  state.counters["negotiated_ms"] = median(negotiated);
}
BENCHMARK(BM_CallSetupRelayOnly)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
