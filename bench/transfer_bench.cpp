// Outgoing transfers: staging the largest file with a key beside OpenSSL's whole-payload
// AES-256-CTR, SHA-256 and base64 of the same bytes (ratio in one run), the memory its
// lines hold, and the pump over a loopback binding call at the fixed pace (frames per
// second and the pump thread's share of one core).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nq/call.h"
#include "nq/identity.h"
#include "quindrel/chat/transfer_out/pump.h"
#include "quindrel/chat/transfer_out/staging.h"

namespace {

namespace out = quindrel::chat::transfer_out;
using Clock = std::chrono::steady_clock;

// Built on the first call and kept for the whole run, so filling the 25.6 MB stays out of the
// timed sections.
const std::vector<uint8_t>& largest_file() {
  static const std::vector<uint8_t> p = [] {
    std::vector<uint8_t> b(25'600'000);
    // The product is taken before the shift, so each byte is bits 13 to 20 of i times the
    // constant: i = 1 gives 324027, whose low byte is 187.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    return b;
  }();
  return p;
}

// The peer: OpenSSL alone over the whole payload.
void openssl_whole(const std::vector<uint8_t>& payload, std::vector<uint8_t>& work,
                   std::vector<uint8_t>& text) {
  const uint8_t key[32] = {7}, iv[16] = {1};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv);
  // CTR is a stream mode: the output is exactly as long as the input and no final call is needed,
  // so `work` must be at least payload-sized.
  EVP_EncryptUpdate(ctx, work.data(), &n, payload.data(), static_cast<int>(payload.size()));
  EVP_CIPHER_CTX_free(ctx);
  uint8_t digest[32];
  unsigned int dn = 0;
  EVP_Digest(payload.data(), payload.size(), digest, &dn, EVP_sha256(), nullptr);
  // Writes four characters for every three bytes begun, then a terminating NUL, which `text` must
  // have room for.
  EVP_EncodeBlock(text.data(), work.data(), static_cast<int>(work.size()));
  benchmark::DoNotOptimize(digest);
  benchmark::DoNotOptimize(text.data());
}

void BM_TransferStageLargestFile(benchmark::State& state) {
  const auto& payload = largest_file();
  out::Meta meta;
  meta.key = out::Key32{};
  meta.key->fill(7);
  meta.mime = "application/octet-stream";
  // For 25,600,000 bytes the text takes 8,533,334 groups of four characters plus the NUL,
  // 34,133,337 bytes. Both buffers are allocated here so the peer's time holds no allocation of
  // them.
  std::vector<uint8_t> work(payload.size()), text((payload.size() + 2) / 3 * 4 + 1);
  double staged_s = 0, peer_s = 0;
  size_t held = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto staged = out::stage("0123456789abcdef", true, payload, meta);
    const auto t1 = Clock::now();
    // Run in the same iteration as staging, so a slower or busier machine weighs on both sides of
    // the ratio. `staged` is destroyed only at the end of the iteration, outside both intervals.
    openssl_whole(payload, work, text);
    const auto t2 = Clock::now();
    held = staged->frames->held_bytes();
    staged_s += std::chrono::duration<double>(t1 - t0).count();
    peer_s += std::chrono::duration<double>(t2 - t1).count();
    // Only staging is reported as the iteration's time; the peer's time shows up in the ratio
    // alone. This needs UseManualTime at the registration.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["x_openssl"] = staged_s / peer_s;
  state.counters["memory_x_payload"] = static_cast<double>(held) / payload.size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_TransferStageLargestFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Binds to port 0 so that the kernel picks a free port, reads the number back and closes the
// socket. Returns 0 on failure. The port is not reserved afterwards, so a caller must be ready for
// its own bind to fail.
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

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_TransferPumpLoopbackFixedPace(benchmark::State& state) {
  using nq::call::Call;
  using nq::identity::Identity;
  auto alice = Identity::generate();
  auto bob = Identity::generate();
  std::optional<Call> callee;
  uint16_t port = 0;
  // Each try takes a fresh port. The loop stops at the first success, so `port` is then the one
  // the callee answers on, which the dial below needs.
  for (int i = 0; i < 20 && !callee; ++i)
    if ((port = ephemeral_udp_port()) != 0)
      if (auto c = Call::answer(*bob, port)) callee.emplace(std::move(*c));
  auto caller = Call::dial(*alice, "127.0.0.1:" + std::to_string(port), 0, bob->fingerprint());
  if (!callee || !caller) {
    state.SkipWithError("no loopback call");
    return;
  }
  auto near = std::make_shared<quindrel::roads::CallRoad>(std::move(*caller));
  auto far = std::make_shared<quindrel::roads::CallRoad>(std::move(*callee));
  near->call().start();
  far->call().start();
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while (!(near->live() && far->live()) && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::atomic<bool> done{false};
  // Empties the far side's received texts while the pump runs. The jthread joins when it goes out
  // of scope, so `done` must be set before that or the join would never return.
  std::jthread reader([&] {
    while (!done) {
      while (far->next_text()) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  std::vector<uint8_t> payload(1000 * out::kFrameBytes, 0x5A);
  const auto lines = *out::frames("0123456789abcdef", true, payload, out::Key32{});
  quindrel::runtime::RealTimers timers;
  out::PumpSettings settings{std::chrono::milliseconds(10), 64, true,
                             [] { return int{out::kFixed}; }, nullptr, nullptr};
  double wall = 0, cpu = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // This clock counts the calling thread alone, so work done on the call's other threads is not
    // in the pump's share.
    const double c0 = thread_cpu_s();
    const auto r = out::pump(*near, *lines, 0, settings, timers);
    cpu += thread_cpu_s() - c0;
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    frames += r.acknowledged;
  }
  done = true;
  // Counts acknowledged frames, not merely sent ones: 1000 acknowledged in 10 s would show 100.
  state.counters["frames_per_s"] = static_cast<double>(frames) / wall;
  state.counters["cpu_percent"] = 100.0 * cpu / wall;
}
BENCHMARK(BM_TransferPumpLoopbackFixedPace)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
