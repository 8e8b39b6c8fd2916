// Local-network calls and the desktop audio bridge. Run under scripts/isolated (it makes
// network namespaces).
//   LanDialToActive: from dial_nearby to active on both sides over a veth pair (median ms).
//   CallAudioBridge: the bridge's capture sink and playback source per frame beside
//   submit_capture_wide and fill_playback_wide called directly, on the same live call in the
//   same run (ns per frame, and their ratio).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/calls/audio/device_audio.h"
#include "quindrel/calls/service/phones.h"
#include "tests/fixtures/veth_pair.h"
#include "wall_time.h"

namespace {

using namespace std::chrono_literals;
using namespace quindrel::calls::service;
using namespace quindrel::calls::service::testing;
using nq::bench::Clock;
using nq::bench::median;
using nq::bench::ms_since;


void LanDialToActive(benchmark::State& state) {
  nq::testing::VethPair net;
  nq::testing::RendezvousServer server;
  // Real time: the handshake polls every 25 ms as it does in the program.
  std::unique_ptr<quindrel::runtime::Runtime> rts[2];
  for (int side = 0; side < 2; ++side)
    net.in(side, [&] { rts[side] = std::make_unique<quindrel::runtime::Runtime>(); });
  auto inbox_rt = std::make_unique<quindrel::runtime::Runtime>();
  auto a = std::make_unique<Phone>("identity_a.nqid", server, *rts[0], *inbox_rt);
  auto b = std::make_unique<Phone>("identity_b.nqid", server, *rts[1], *inbox_rt);
  (void)a->inst.session->add_contact(b->link, "Bea");
  (void)b->inst.session->add_contact(a->link, "Al");
  const std::string address = std::string(nq::testing::VethPair::address(1)) + ":7000";
  std::vector<double> ms;
  for (auto _ : state) {
    if (!b->calls->wait_for_call()) state.SkipWithError("wait refused");
    const auto t0 = Clock::now();
    if (!a->calls->dial_nearby(b->inst.key(), address)) state.SkipWithError("dial refused");
    if (!nq::bench::eventually([&] { return a->phase() == "active" && b->phase() == "active"; },
                               10s)) {
      std::string seen;
      for (const auto& v : b->shown()) seen += v + " ";
      state.SkipWithError(("no call: " + a->calls->view().json() + " / " + seen).c_str());
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    state.PauseTiming();
    a->calls->hangup();
    nq::bench::eventually([&] { return a->phase() == "ended" && b->phase() == "ended"; }, 10s);
    // The ended call's last packets must not meet the next wait on the same ports.
    std::this_thread::sleep_for(2s);
    state.ResumeTiming();
  }
  state.counters["median_ms"] = median(ms);
  a->stop_inbox();
  b->stop_inbox();
  for (auto& rt : rts) rt.reset();
  a.reset();
  b.reset();
}
BENCHMARK(LanDialToActive)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

void CallAudioBridge(benchmark::State& state) {
  auto alice = nq::identity::Identity::generate().value();
  auto bob = nq::identity::Identity::generate().value();
  std::optional<nq::call::Call> answered;
  uint16_t port = 47000;
  for (; port < 47100 && !answered; ++port)
    if (auto c = nq::call::Call::answer(bob, port)) answered.emplace(std::move(*c));
  --port;
  auto dialled = nq::call::Call::dial(alice, "127.0.0.1:" + std::to_string(port), 0);
  if (!answered || !dialled) {
    state.SkipWithError("no calls");
    return;
  }
  auto a = std::make_shared<quindrel::roads::CallRoad>(std::move(*dialled));
  auto b = std::make_shared<quindrel::roads::CallRoad>(std::move(*answered));
  a->call().start();
  b->call().start();
  nq::bench::eventually([&] { return a->call().state() == nq::call::State::Active; }, 10s);
  a->call().set_wide_audio(true);
  auto sink = quindrel_desktop::calls::capture_sink(a);
  auto source = quindrel_desktop::calls::playback_source(a);
  std::array<int16_t, 320> in{}, out{};
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i * 37);
  constexpr int kFrames = 2000;
  std::vector<double> bridge, direct;
  for (auto _ : state) {
    // Alternating rounds, so both see the same call and the same caches.
    auto t0 = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
      a->call().submit_capture_wide(in);
      a->call().fill_playback_wide(out);
      benchmark::DoNotOptimize(out);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
      sink(in);
      source(out);
      benchmark::DoNotOptimize(out);
    }
    auto t2 = Clock::now();
    direct.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kFrames);
    bridge.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count() / kFrames);
  }
  const double d = median(direct), br = median(bridge);
  state.counters["direct_ns"] = d;
  state.counters["bridge_ns"] = br;
  state.counters["ratio"] = d > 0 ? br / d : -1;
}
BENCHMARK(CallAudioBridge)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
