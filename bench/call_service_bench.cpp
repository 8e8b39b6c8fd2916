// The call service: from dial to an active call on both sides with an immediate answer,
// beside the same set-up by the two negotiators alone (offer handed over, accept sent at
// once), on the same two installations in the same run; and the longest hold of the
// service's state mutex from dial to hang-up with the recording audio. Run under
// scripts/isolated (it makes network namespaces). Counters: medians in ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "quindrel/calls/rules/rules.h"
#include "quindrel/calls/service/phones.h"
#include "wall_time.h"

namespace {

using namespace std::chrono_literals;
using namespace quindrel::calls;
using namespace quindrel::calls::service;
using namespace quindrel::calls::service::testing;
using nq::bench::Clock;
using nq::bench::median;
using nq::bench::ms_since;

struct Bench {
  Bench() {
    nq::testing::RendezvousServer::Options o;
    o.wait_limit = 2s;
    server = std::make_unique<nq::testing::RendezvousServer>(o);
    server->fault("ice", {500});
    manual = std::make_shared<quindrel::runtime::ManualTimers>();
    rt = std::make_unique<quindrel::runtime::Runtime>(quindrel::runtime::Options{2, 4, manual});
    inbox_rt = std::make_unique<quindrel::runtime::Runtime>();
    a = std::make_unique<Phone>("identity_a.nqid", *server, *rt, *inbox_rt);
    b = std::make_unique<Phone>("identity_b.nqid", *server, *rt, *inbox_rt);
    (void)a->inst.session->add_contact(b->link, "Bea");
    (void)b->inst.session->add_contact(a->link, "Al");
  }
  ~Bench() {
    a->stop_inbox();
    b->stop_inbox();
    rt.reset();
    a.reset();
    b.reset();
  }

  bool live() { return a->road(b->inst.key()) && b->road(a->inst.key()); }
  bool ended() {
    return nq::bench::eventually([&] {
      manual->advance(kMonitorTick);
      const auto va = a->calls->view(), vb = b->calls->view();
      return va.is<CallView::Ended>() && vb.is<CallView::Ended>();
    });
  }

  // Dial to both native calls active, B answering as soon as it rings; then hang-up.
  double service() {
    const auto t0 = Clock::now();
    if (!a->calls->dial(b->inst.key())) return -1;
    if (!nq::bench::eventually([&] { return b->calls->view().is<CallView::Ringing>(); })) return -1;
    b->calls->answer();
    if (!nq::bench::eventually([&] { return live(); })) return -1;
    const double ms = ms_since(t0);
    a->calls->hangup();
    return ended() ? ms : -1;
  }

  // The same set-up by the negotiators alone.
  double negotiators() {
    a->take_offers = b->take_offers = true;
    negotiation::Timings t;
    t.gather = 1500ms;
    const auto t0 = Clock::now();
    auto na = std::make_unique<negotiation::Negotiator>(*rt, a->identity, a->inst.clients->get(
        *a->inst.endpoints->current()), a->router, t);
    auto cancel_a = std::make_shared<negotiation::Cancel>();
    auto cancel_b = std::make_shared<negotiation::Cancel>();
    negotiation::OnProgress none = [](negotiation::Progress) {};
    std::string call_id = quindrel::calls::rules::new_call_id();
    auto dialling = rt->spawn(na->dial(b->inst.self, call_id, std::nullopt, cancel_a, none));
    std::optional<quindrel::calls::router::PendingOffer> offer;
    nq::bench::eventually([&] {
      std::lock_guard lock(b->mu);
      if (b->offers.empty()) return false;
      offer = std::move(b->offers.front());
      b->offers.pop_front();
      return true;
    });
    a->take_offers = b->take_offers = false;
    if (!offer) return -1;
    auto client_b = b->inst.clients->get(*b->inst.endpoints->current());
    quindrel::runtime::RealTimers real;
    const auto sealer = negotiation::call_sealer(*b->identity, a->inst.self, a->public_key);
    if (!sealer) return -1;
    negotiation::send_control(*client_b, a->link, *sealer, offer->message.call,
                              quindrel::signal::SignalType::Accept, real);
    auto nb = std::make_unique<negotiation::Negotiator>(*rt, b->identity, client_b, b->router, t);
    auto answering = rt->spawn(nb->answer(offer->message, cancel_b, none));
    // Each side starts its call and its audio as soon as its own set-up ends, as the
    // service does.
    RecordingAudio audio;
    NativeCall cx, cy;
    AudioPtr ax, ay;
    auto go = [&](negotiation::Outcome& out, NativeCall& call, AudioPtr& handle) {
      if (!out) return;
      call = std::make_shared<quindrel::roads::CallRoad>(std::move(*out->call));
      call->call().start();
      handle = std::move(*audio.start(call, out->route, AudioStart::NewCall));
    };
    std::thread tb([&] {
      auto y = answering.wait();
      go(y, cy, ay);
    });
    auto x = dialling.wait();
    go(x, cx, ax);
    tb.join();
    if (!cx || !cy) return -1;
    const bool ok = nq::bench::eventually([&] { return cx->live() && cy->live(); });
    return ok ? ms_since(t0) : -1;
  }

  nq::testing::TwoNetworks nets{false};
  nq::testing::Inside inside{nets.a};
  std::unique_ptr<nq::testing::RendezvousServer> server;
  std::shared_ptr<quindrel::runtime::ManualTimers> manual;
  std::unique_ptr<quindrel::runtime::Runtime> rt, inbox_rt;
  std::unique_ptr<Phone> a, b;
};

void BM_CallServiceDialToActive(benchmark::State& state) {
  Bench bench;
  std::vector<double> service, alone;
  for (auto _ : state) {
    const double s = bench.service();
    const double n = bench.negotiators();
    if (s < 0 || n < 0) {
      state.SkipWithError("a set-up failed");
      return;
    }
    service.push_back(s);
    alone.push_back(n);
    state.SetIterationTime(s / 1000);
  }
  state.counters["service_ms"] = median(service);
  state.counters["negotiators_ms"] = median(alone);
  state.counters["ratio"] = median(service) / median(alone);
  const auto hold = std::max(bench.a->calls->longest_hold(), bench.b->calls->longest_hold());
  state.counters["longest_hold_ms"] = std::chrono::duration<double, std::milli>(hold).count();
}
BENCHMARK(BM_CallServiceDialToActive)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
