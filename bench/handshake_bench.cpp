// The call handshake between two endpoints on loopback (UDP, TCP, and an in-memory link
// for the cost of the work alone), on each crypto back end, and one post-quantum rekey
// of a running pair of sessions.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "native/call/handshake.h"
#include "native/call/pq_upgrade.h"
#include "native/call/test_identities.h"
#include "native/call/test_sessions.h"
#include "native/call/test_transports.h"
#include "native/crypto/backend.h"
#include "native/net/socket.h"

namespace {

using nq::call::HandshakeOptions;
using nq::call::HandshakeResult;
using nq::crypto::Role;

uint16_t free_udp_port() {
  nq::net::UdpSocket s;
  std::string err;
  s.open(0, err);
  return s.local_port();
}

// Args: transport (0 UDP, 1 TCP, 2 memory), back end (0 BoringSSL, 1 hand-written).
// Time runs from the start of both ends until both hold their keys.
void BM_Handshake(benchmark::State& state) {
  nq::crypto::set_backend(static_cast<nq::crypto::Backend>(state.range(1)));
  static const auto caller_key = nq::call::testing::test_identity("caller");
  static const auto callee_key = nq::call::testing::test_identity("callee");
  for (auto _ : state) {
    std::unique_ptr<nq::net::Transport> a, b;
    std::string err;
    if (state.range(0) == 2) {
      auto [x, y] = nq::call::testing::MemoryLink::make(true);
      a = std::move(x);
      b = std::move(y);
    } else {
      uint16_t port = free_udp_port();
      if (state.range(0) == 0) {
        b = nq::net::make_udp_transport("", port, true, err, nq::call::is_caller_hello);
        a = nq::net::make_udp_transport("127.0.0.1", port, false, err);
      } else {
        std::string listen_err;
        std::thread l([&] { b = nq::net::make_tcp_transport("", port, true, listen_err); });
        for (int i = 0; i < 200 && !a; ++i) {
          a = nq::net::make_tcp_transport("127.0.0.1", port, false, err, {1000, 1000});
          if (!a) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        l.join();
        if (!b) err = listen_err;
      }
    }
    if (!a || !b) {
      state.SkipWithError(err.c_str());
      return;
    }
    nq::crypto::Session s1, s2;
    HandshakeResult r1, r2;
    std::string e1, e2;
    std::atomic<bool> stop{false};
    HandshakeOptions callee_options;
    callee_options.abort = &stop;  // ends the callee's linger once the caller is done
    const auto t0 = std::chrono::steady_clock::now();
    bool ok2 = false;
    std::thread callee([&] {
      ok2 = nq::call::perform_handshake(*b, Role::Callee, callee_key, s2, r2, e2, callee_options);
    });
    const bool ok1 = nq::call::perform_handshake(*a, Role::Caller, caller_key, s1, r1, e1);
    const auto t1 = std::chrono::steady_clock::now();
    stop = true;
    callee.join();
    if (!ok1 || !ok2) {
      state.SkipWithError((e1 + e2).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  nq::crypto::set_backend(nq::crypto::Backend::kBoringSsl);
}
BENCHMARK(BM_Handshake)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"transport", "backend"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One whole upgrade: key pair from a fresh seed, encapsulation, decapsulation, both
// directions rekeyed and the switch seen on both ends.
void BM_Rekey(benchmark::State& state) {
  nq::crypto::Session caller, callee;
  nq::call::testing::init_pair(caller, callee);
  uint8_t offer[1184], answer[1088], packet[64], out[64];
  size_t n;
  nq::net::PacketType type;
  for (auto _ : state) {
    nq::call::PqUpgrade up_caller, up_callee;
    up_caller.begin(Role::Caller, true, 0);
    up_callee.begin(Role::Callee, true, 0);
    up_caller.next_offer(0, offer, sizeof(offer));
    up_callee.on_offer(offer, sizeof(offer), callee, nullptr, answer, sizeof(answer));
    up_caller.on_answer(answer, sizeof(answer), caller, nullptr);
    size_t len = caller.seal(nq::net::PacketType::Report, nullptr, 0, packet, sizeof(packet));
    callee.open(packet, len, &type, out, sizeof(out), &n);
    up_callee.after_open(callee, nullptr);
    len = callee.seal(nq::net::PacketType::Report, nullptr, 0, packet, sizeof(packet));
    caller.open(packet, len, &type, out, sizeof(out), &n);
    up_caller.after_open(caller, nullptr);
    if (up_caller.stage() != nq::call::PqUpgrade::Stage::Done) {
      state.SkipWithError("the rekey did not complete");
      return;
    }
  }
}
BENCHMARK(BM_Rekey)->Unit(benchmark::kMicrosecond);

}  // namespace
