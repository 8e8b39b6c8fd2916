// Incoming transfers: the 40,000 enciphered frames of the largest file fed to the store in
// random order and finished (decipher, digest, place) beside the same frames written with
// plain pwrite at their offsets and one SHA-256 of the file (ratio in one run); the frames
// per second `piece` takes; and the memory finishing holds against the content's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quindrel/chat/file_key/file_key.h"
#include "quindrel/chat/transfer_in/store/store.h"
#include "tests/support/temp_dir.h"

namespace {

namespace tin = quindrel::chat::transfer_in;
using Clock = std::chrono::steady_clock;

constexpr size_t kSize = 25'600'000;
constexpr uint32_t kFrames = 40'000;
const std::string kPeer(64, 'a');
const std::string kId = "0123456789abcdef";

struct Prepared {
  std::vector<uint8_t> plain, sealed;
  tin::Key32 key{}, digest{};
  std::vector<uint32_t> order;
};

const Prepared& prepared() {
  static const Prepared p = [] {
    Prepared p;
    p.plain.resize(kSize);
    for (size_t i = 0; i < kSize; ++i) p.plain[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    p.key.fill(7);
    p.sealed = p.plain;
    quindrel::chat::file_key::apply_file(p.key, kId, p.sealed, tin::kFrameBytes);
    unsigned int n = 0;
    EVP_Digest(p.plain.data(), kSize, p.digest.data(), &n, EVP_sha256(), nullptr);
    p.order.resize(kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) p.order[i] = i;
    std::shuffle(p.order.begin(), p.order.end(), std::mt19937(11));
    return p;
  }();
  return p;
}

// Resident bytes: the current figure and the peak since the last reset.
long status_kb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peer: every frame written where it belongs, then the file hashed once.
void pwrite_and_hash(const std::filesystem::path& path, const Prepared& p) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (uint32_t q : p.order) {
    const size_t at = size_t{q} * tin::kFrameBytes;
    const size_t n = std::min<size_t>(tin::kFrameBytes, kSize - at);
    benchmark::DoNotOptimize(::pwrite(fd, p.sealed.data() + at, n, static_cast<off_t>(at)));
  }
  std::vector<uint8_t> buf(1 << 20);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (off_t at = 0;;) {
    const ssize_t r = ::pread(fd, buf.data(), buf.size(), at);
    if (r <= 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(r));
    at += r;
  }
  uint8_t md[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  benchmark::DoNotOptimize(md);
}

void BM_TransferInLargestFile(benchmark::State& state) {
  const Prepared& p = prepared();
  double ours_s = 0, peer_s = 0, pieces_s = 0, held = 0;
  bool placed = true;
  for (auto _ : state) {
    nq::testing::TempDir dir;
    auto store = tin::store::Store::open(dir.path(), quindrel::protect::Protect::none());
    tin::Announced a;
    a.kind = tin::TransferKind::File;
    a.size = kSize;
    a.digest = p.digest;
    a.file_key = p.key;
    a.name = "big.bin";
    const auto t0 = Clock::now();
    store->announce(kPeer, kId, a, 1);
    auto feed = [&](uint32_t q) {
      const size_t at = size_t{q} * tin::kFrameBytes;
      const size_t n = std::min<size_t>(tin::kFrameBytes, kSize - at);
      return store->piece(
          kPeer, kId,
          tin::Frame{tin::TransferKind::File, q, kFrames, std::span(p.sealed).subspan(at, n), true},
          2);
    };
    for (uint32_t i = 0; i + 1 < kFrames; ++i) feed(p.order[i]);
    const auto t1 = Clock::now();
    reset_peak();
    const long base_kb = status_kb("VmRSS:");
    const auto done = feed(p.order.back());
    const auto t2 = Clock::now();
    // The largest rise: once malloc keeps freed pages, later rounds reuse them unseen.
    held = std::max(held, static_cast<double>(status_kb("VmHWM:") - base_kb) * 1024.0 / kSize);
    placed = placed && std::holds_alternative<tin::Done>(done);
    pwrite_and_hash(dir.path() / "peer.bin", p);
    const auto t3 = Clock::now();
    ours_s += std::chrono::duration<double>(t2 - t0).count();
    pieces_s += std::chrono::duration<double>(t1 - t0).count();
    peer_s += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  if (!placed) state.SkipWithError("the file was not placed");
  state.counters["x_pwrite_sha256"] = ours_s / peer_s;
  state.counters["piece_frames_per_s"] = (kFrames - 1) * state.iterations() / pieces_s;
  state.counters["finish_memory_x_content"] = held;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_TransferInLargestFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
