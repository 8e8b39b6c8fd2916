// The carrier over a real LAN link between two namespaces joined by a veth pair: a
// 5,000,000-byte file (7,813 frames) from send_transfer until the carry ends and B placed
// it whole, the link already up. Reported as frames a second and as a multiple of the fixed
// pace (100 frames a second, where the link pace starts before it climbs), whole (staging
// and placing included) and for the leg alone (first frame at B to the end of the carry),
// with where the rest goes. Run under scripts/isolated (it makes network namespaces).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "quindrel/chat/messenger/carrier/carrier.h"
#include "quindrel/chat/messenger/carrier/link_side.h"
#include "tests/support/fake_clock.h"
#include "wall_time.h"

namespace {

using namespace std::chrono_literals;
namespace carrier = quindrel::chat::messenger::carrier;
using carrier::testing::LinkSide;
using nq::bench::Clock;
using Bytes = std::vector<uint8_t>;

constexpr size_t kFileBytes = 5'000'000;
constexpr double kFixedPace = 100.0;

Bytes content_of(size_t n) {
  Bytes b(n);
  std::mt19937 rng(11);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}
Bytes read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Whether `from`'s link to `to` runs on post-quantum keys.
bool post_quantum(const quindrel::lan::testing::Side& from,
                  const quindrel::lan::testing::Side& to) {
  const auto way = from.roads->to(to.fp.hex());
  const auto* road = dynamic_cast<const quindrel::roads::CallRoad*>(way.call.get());
  return road && road->call().post_quantum();
}

void BM_CarrierLinkFile5MB(benchmark::State& state) {
  nq::testing::RendezvousServer server;
  nq::testing::VethPair net;
  nq::testing::FakeClock clock;
  LinkSide a(net, 0, clock, "identity_a.nqid", carrier::testing::alice(), server);
  LinkSide b(net, 1, clock, "identity_b.nqid", carrier::testing::bob(), server);
  b.lan.listen();
  a.lan.lan->set_nearby({b.lan.as_peer()});
  quindrel::runtime::Runtime rt;
  auto out = carrier::Carrier::install(a.messenger, rt);
  const Bytes file = content_of(kFileBytes);
  const size_t frames = (kFileBytes + 639) / 640;
  double seconds = 0;
  double leg_seconds = 0;  // from the first frame at B to the end of the carry
  // Where the rest of the time goes: the call itself, until B saw the first frame, and
  // from the end of the carry until B placed the file.
  double send_ms = 0, first_frame_ms = 0, placing_ms = 0;
  bool whole = true;
  for (auto _ : state) {
    if (!a.lan.to_or_open(b.lan.fp).call) {
      state.SkipWithError("no link");
      return;
    }
    // Up means settled: texts sent while the two ends still switch to their post-quantum
    // keys are lost and repeated only after 0.4 to 1.6 s, a cost of the link's first
    // seconds and not of the carrier.
    if (!nq::bench::eventually(
            [&] { return post_quantum(a.lan, b.lan) && post_quantum(b.lan, a.lan); })) {
      state.SkipWithError("the link never took its post-quantum keys");
      return;
    }
    const auto t0 = Clock::now();
    const auto line = a.messenger->send_transfer(b.lan.fp, file, "five.bin", true, false);
    send_ms += nq::bench::ms_since(t0);
    if (!line) {
      state.SkipWithError("not sent");
      return;
    }
    std::optional<Clock::time_point> first_frame;
    const size_t seen_before = b.frames_seen();
    const bool carried = nq::bench::eventually(
        [&] {
          b.apply_link_texts(a.lan.fp);
          if (!first_frame && b.frames_seen() > seen_before) first_frame = Clock::now();
          return out->carrying().empty();
        },
        300s);
    if (first_frame) {
      leg_seconds += nq::bench::ms_since(*first_frame) / 1000.0;
      first_frame_ms += std::chrono::duration<double, std::milli>(*first_frame - t0).count();
    }
    const auto carried_at = Clock::now();
    bool placed = false;
    nq::bench::eventually([&] {
      b.apply_link_texts(a.lan.fp);
      const auto l = b.messenger->history()->line_in(a.lan.fp.hex(), line->id).value();
      placed = l && l->progress == 1.0f;
      return placed;
    });
    placing_ms += nq::bench::ms_since(carried_at);
    const double s = nq::bench::ms_since(t0) / 1000.0;
    state.SetIterationTime(s);
    seconds += s;
    const auto l = b.messenger->history()->line_in(a.lan.fp.hex(), line->id).value();
    whole = whole && carried && placed && l && read(*l->image) == file &&
            server.requests_of("offer") == 0;
  }
  const double per_second = static_cast<double>(frames) * state.iterations() / seconds;
  state.counters["frames_per_s"] = per_second;
  state.counters["of_fixed_pace"] = per_second / kFixedPace;
  const double leg_per_second = static_cast<double>(frames - 1) * state.iterations() / leg_seconds;
  state.counters["leg_frames_per_s"] = leg_per_second;
  state.counters["leg_of_fixed_pace"] = leg_per_second / kFixedPace;
  state.counters["whole_no_relay"] = whole ? 1 : 0;
  const double n = static_cast<double>(state.iterations());
  state.counters["send_ms"] = send_ms / n;
  state.counters["first_frame_ms"] = first_frame_ms / n;
  state.counters["placing_ms"] = placing_ms / n;
  // Legs the carry took: one announcement each.
  {
    std::lock_guard l(b.seen_mu);
    state.counters["legs"] = static_cast<double>(std::count(b.seen.begin(), b.seen.end(), -1));
  }
}
BENCHMARK(BM_CarrierLinkFile5MB)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
