// The pump over two binding calls on loopback UDP: real texts, real acknowledgements.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nq/call.h"
#include "nq/identity.h"
#include "quindrel/chat/transfer_out/pump.h"

namespace quindrel::chat::transfer_out {
namespace {

using namespace std::chrono_literals;
using nq::call::Call;
using nq::identity::Identity;
using quindrel::roads::CallRoad;

// Binds to port 0 so that the kernel picks a free port, reads the number back and closes the
// socket, leaving the port for the call to bind. Returns 0 on failure.
uint16_t ephemeral_udp_port() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sin{};
  sin.sin6_family = AF_INET6;
  socklen_t n = sizeof(sin);
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &n) == 0;
  if (fd >= 0) ::close(fd);
  return ok ? ntohs(sin.sin6_port) : 0;
}

// Two roads over one UDP call: the caller's and the callee's.
struct CallPair {
  CallPair() : alice(std::move(*Identity::generate())), bob(std::move(*Identity::generate())) {
    std::optional<Call> callee;
    uint16_t port = 0;
    // Between the close and the answer another process may take the port, hence a new port on each
    // of up to 20 tries.
    for (int i = 0; i < 20 && !callee; ++i) {
      port = ephemeral_udp_port();
      if (port == 0) continue;
      if (auto c = Call::answer(bob, port)) callee.emplace(std::move(*c));
    }
    // Leaves both roads null; live() then returns false at its limit and the test fails there
    // instead of using them.
    if (!callee) return;
    auto caller = Call::dial(alice, "127.0.0.1:" + std::to_string(port), 0, bob.fingerprint());
    if (!caller) return;
    near = std::make_shared<CallRoad>(std::move(*caller));
    far = std::make_shared<CallRoad>(std::move(*callee));
    near->call().start();
    far->call().start();
  }
  bool live(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!(near && far && near->live() && far->live())) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Declared before the roads, so the identities are destroyed after them.
  Identity alice, bob;
  std::shared_ptr<CallRoad> near, far;
};

TEST(PumpOverACall, FramesCrossInOrderOnceEach) {
  CallPair calls;
  ASSERT_TRUE(calls.live(10s));
  std::vector<uint8_t> payload(500 * kFrameBytes);
  // i * 13 alone repeats every 256 bytes, which would make every other stretch of 640 bytes the
  // same; i / 640 adds one per stretch and sets them apart.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + i / 640);
  Key32 key{};
  key.fill(7);
  const auto lines = *frames("0123456789abcdef", true, payload, key);

  std::vector<std::string> got;
  std::atomic<bool> done{false};
  // Drains the far side while the pump blocks this thread. The loop after the flag takes what
  // arrived since the last look.
  std::jthread reader([&] {
    while (!done) {
      while (auto t = calls.far->next_text()) got.push_back(std::move(*t));
      std::this_thread::sleep_for(5ms);
    }
    while (auto t = calls.far->next_text()) got.push_back(std::move(*t));
  });

  quindrel::runtime::RealTimers timers;
  std::vector<uint32_t> progress;
  // At 100 frames a second a 10 ms pass earns one token, and the cap of 64 holds sends back only
  // once acknowledgements lag by about 640 ms.
  PumpSettings settings{10ms, 64, true, [] { return int{kFixed}; }, nullptr,
                        [&](uint32_t n) { progress.push_back(n); }};
  const auto started = std::chrono::steady_clock::now();
  const PumpResult r = pump(*calls.near, *lines, 0, settings, timers);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r, (PumpResult{500, true}));
  // 100 frames a second: about five seconds, never much quicker.
  EXPECT_GE(took, 4s);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 500u);
  // Strictly rising, because the pump tells a count only when it changed.
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1], progress[i]);

  // Every frame has been acknowledged, so it has arrived.
  done = true;
  // The reader fills got without a lock, so it must have ended before got is read here.
  reader.join();
  ASSERT_EQ(got.size(), lines->size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], (*lines)[i]) << i;
}

}  // namespace
}  // namespace quindrel::chat::transfer_out
