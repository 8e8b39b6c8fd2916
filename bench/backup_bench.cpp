// Sealed backups of 64 MiB: sealing and opening beside OpenSSL 3's EVP AES-256-GCM over the
// same bytes in one pass (what "openssl enc -aes-256-gcm" does), in one run.
//
// The backup rows run at the smallest round count, so that they measure the segments, and
// at the written 64,000 rounds, which adds the key derivation. Each call of the backup
// returns a new 64 MiB buffer; where first touching fresh pages is expensive (virtual
// machines, sandboxes) that cost dwarfs the cipher, so every row runs both on cold memory
// (the allocator's default: a fresh mapping per call) and on warm memory (freed buffers kept
// in the heap and reused), and EVP also into one buffer kept across calls. Times are the
// thread's CPU time, steadier than wall time on a busy machine; a table of ratios follows
// the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <future>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/backup/backup.h"
#include "app/handle/recording_handle.h"
#include "app/people/commands/commands.h"
#include "app/people/placing/placing.h"
#include "wall_time.h"
#include "quindrel/backup/archive.h"
#include "quindrel/backup/sealed.h"
#include "quindrel/backup/text.h"
#include "quindrel/conversations/test_installation.h"
#include "quindrel/transfer/transfer.h"
#include "thread_time.h"

namespace {

constexpr size_t kSize = 64u << 20;
constexpr const char* kCode = "7KQM-R2XH-PD9T-WBNC-4FGA";

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

const std::vector<uint8_t>& plain() {
  static const std::vector<uint8_t> p = [] {
    std::vector<uint8_t> b(kSize);
    uint32_t x = 0x12345678;
    for (auto& v : b) {
      x = x * 1664525u + 1013904223u;
      v = static_cast<uint8_t>(x >> 24);
    }
    return b;
  }();
  return p;
}

const std::vector<uint8_t>& sealed(uint32_t rounds) {
  static std::map<uint32_t, std::vector<uint8_t>> files;
  auto& f = files[rounds];
  if (f.empty()) f = quindrel::backup::seal_with(plain(), kCode, rounds);
  return f;
}

// While alive, freed memory stays in the heap and large blocks come from it, so a buffer of
// the same size is handed out again without fresh pages.
class WarmMemory {
 public:
  explicit WarmMemory(bool on) : on_(on) {
    if (!on_) return;
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  ~WarmMemory() {
    if (!on_) return;
    mallopt(M_MMAP_MAX, 65536);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    malloc_trim(0);
  }

 private:
  bool on_;
};

// Seconds per operation of each row (the longest run, the fastest of equal ones).
struct Ratios {
  std::mutex mu;
  std::map<std::string, std::pair<double, double>> rows;  // {seconds/op, iterations}

  void record(benchmark::State& state, const std::string& what, double seconds) {
    state.SetLabel(what);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
    if (state.iterations() == 0) return;
    const double iters = static_cast<double>(state.iterations());
    const double per_op = seconds / iters;
    std::lock_guard lock(mu);
    auto& slot = rows[what];
    if (iters > slot.second || (iters == slot.second && per_op < slot.first))
      slot = {per_op, iters};
  }

  ~Ratios() {
    if (rows.size() < 2) return;
    std::printf("\nCPU time per 64 MiB relative to plain EVP AES-256-GCM (lower is faster):\n");
    const auto ratio = [&](const std::string& a, const std::string& b) {
      if (!rows.contains(a) || !rows.contains(b) || rows[b].first <= 0) return;
      std::printf("  %-32s %8.1f ms  %5.2fx  %-30s %8.1f ms\n", a.c_str(), rows[a].first * 1e3,
                  rows[a].first / rows[b].first, b.c_str(), rows[b].first * 1e3);
    };
    for (const char* op : {"seal", "open"}) {
      const std::string o = op, evp = std::string("EVP ") + op;
      ratio(o + " 1000 rounds, warm memory", evp + ", kept buffer");
      ratio(o + " 1000 rounds, warm memory", evp + ", warm memory");
      ratio(o + " 1000 rounds, cold memory", evp + ", cold memory");
      ratio(o + " 64000 rounds, cold memory", evp + ", cold memory");
    }
  }
};
Ratios ratios;

const char* memory_word(bool warm) { return warm ? "warm memory" : "cold memory"; }

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const std::array<uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                      12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                      23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const std::array<uint8_t, 12> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

// One EVP pass: key, nonce, the whole input, the tag.
bool evp(bool encrypt, const uint8_t* in, size_t n, uint8_t* out, uint8_t* tag) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kKey.data(), kNonce.data(),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) != 1)
    return false;
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), out + len, &len) != 1) return false;
  return !encrypt || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
}

const std::vector<uint8_t>& evp_sealed() {
  static const std::vector<uint8_t> s = [] {
    std::vector<uint8_t> out(kSize + 16);
    evp(true, plain().data(), kSize, out.data(), out.data() + kSize);
    return out;
  }();
  return s;
}

// Arguments: round count, warm memory.
void BM_BackupSeal(benchmark::State& state) {
  const auto rounds = static_cast<uint32_t>(state.range(0));
  const bool warm = state.range(1) == 1;
  const auto& p = plain();
  WarmMemory memory(warm);
  if (warm) benchmark::DoNotOptimize(quindrel::backup::seal_with(p, kCode, rounds));
  const double t0 = cpu_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(quindrel::backup::seal_with(p, kCode, rounds));
  ratios.record(state, "seal " + std::to_string(rounds) + " rounds, " + memory_word(warm),
                cpu_seconds() - t0);
}
BENCHMARK(BM_BackupSeal)
    ->ArgNames({"rounds", "warm"})
    ->Args({1000, 0})
    ->Args({64000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_BackupOpen(benchmark::State& state) {
  const auto rounds = static_cast<uint32_t>(state.range(0));
  const bool warm = state.range(1) == 1;
  const auto& f = sealed(rounds);
  WarmMemory memory(warm);
  if (warm) benchmark::DoNotOptimize(quindrel::backup::open(f, kCode));
  const double t0 = cpu_seconds();
  for (auto _ : state) {
    auto got = quindrel::backup::open(f, kCode);
    if (!got) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(got);
  }
  ratios.record(state, "open " + std::to_string(rounds) + " rounds, " + memory_word(warm),
                cpu_seconds() - t0);
}
BENCHMARK(BM_BackupOpen)
    ->ArgNames({"rounds", "warm"})
    ->Args({1000, 0})
    ->Args({64000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond);

// Argument: 0 a fresh buffer per call on cold memory, 1 on warm memory, 2 one kept buffer.
void BM_EvpSeal(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const auto& p = plain();
  std::vector<uint8_t> kept(mode == 2 ? kSize + 16 : 0);
  WarmMemory memory(mode == 1);
  if (mode == 1) benchmark::DoNotOptimize(std::vector<uint8_t>(kSize + 16).data());
  const double t0 = cpu_seconds();
  for (auto _ : state) {
    std::vector<uint8_t> out;
    if (mode != 2) out.resize(kSize + 16);
    std::vector<uint8_t>& o = mode == 2 ? kept : out;
    if (!evp(true, p.data(), kSize, o.data(), o.data() + kSize)) state.SkipWithError("EVP");
    benchmark::DoNotOptimize(o.data());
  }
  ratios.record(
      state,
      mode == 2 ? "EVP seal, kept buffer" : std::string("EVP seal, ") + memory_word(mode == 1),
      cpu_seconds() - t0);
}
BENCHMARK(BM_EvpSeal)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_EvpOpen(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const auto& s = evp_sealed();
  std::vector<uint8_t> kept(mode == 2 ? kSize : 0);
  WarmMemory memory(mode == 1);
  if (mode == 1) benchmark::DoNotOptimize(std::vector<uint8_t>(kSize).data());
  const double t0 = cpu_seconds();
  for (auto _ : state) {
    std::vector<uint8_t> out;
    if (mode != 2) out.resize(kSize);
    std::vector<uint8_t>& o = mode == 2 ? kept : out;
    std::array<uint8_t, 16> tag{};
    std::copy(s.end() - 16, s.end(), tag.begin());
    if (!evp(false, s.data(), kSize, o.data(), tag.data())) state.SkipWithError("EVP");
    benchmark::DoNotOptimize(o.data());
  }
  ratios.record(
      state,
      mode == 2 ? "EVP open, kept buffer" : std::string("EVP open, ") + memory_word(mode == 1),
      cpu_seconds() - t0);
}
BENCHMARK(BM_EvpOpen)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The backup commands on a history of 100,000 lines with 50 MB of pictures, beside the
// core's calls that they wrap (encode, archive, seal and write; open, unarchive, decode and
// restore) on the same history in the same run; and the identity export to its answer, key
// derivation included. Wall time, the median of the iterations; both sides read the
// pictures the same way (one read of each file's size).
namespace fs = std::filesystem;
using quindrel::conversations::testing::Installation;

// NQ_BACKUP_BENCH_LINES replaces the line count (at least kPictures).
size_t lines_wanted() {
  const char* v = std::getenv("NQ_BACKUP_BENCH_LINES");
  const size_t n = v ? std::strtoull(v, nullptr, 10) : 0;
  return n >= 50 ? n : 100'000;
}
const size_t kLines = lines_wanted();
constexpr size_t kPictures = 50;
constexpr size_t kPictureSize = 1'000'000;

quindrel_desktop::commands::Outcome dispatch(quindrel_desktop::commands::Dispatcher& d, std::string name,
                                         quindrel_desktop::commands::Body body,
                                         std::optional<std::string> code = std::nullopt) {
  quindrel_desktop::commands::Incoming c;
  c.name = std::move(name);
  c.window = "main";
  c.body = std::move(body);
  if (code) c.headers.add("code", *code);
  std::promise<quindrel_desktop::commands::Outcome> answer;
  auto got = answer.get_future();
  d.dispatch(std::move(c), quindrel_desktop::commands::Responder(
                               "x", [&answer](quindrel_desktop::commands::Outcome o) {
                                 answer.set_value(std::move(o));
                               }));
  return got.get();
}

// One installation whose commands reach its own facade, exporting into `exports`.
struct Desk {
  Desk(nq::testing::RendezvousServer& server, const char* identity)
      : install(identity, server), app(rt, install.dir.path()), dispatcher(app) {
    quindrel_desktop::backup::add_commands(
        dispatcher,
        [this](quindrel_desktop::handle::Handle&)
            -> asio::awaitable<std::expected<std::shared_ptr<quindrel::conversations::Conversations>,
                                             quindrel::conversations::ChatFailure>> {
          co_return install.conversations;
        },
        [this] { return quindrel_desktop::people::PlaceResult<fs::path>(exports.path()); });
    quindrel_desktop::people::add_commands(
        dispatcher,
        [this](quindrel_desktop::handle::Handle&)
            -> asio::awaitable<quindrel_desktop::people::SessionResult> {
          co_return install.session;
        },
        [](quindrel_desktop::handle::Handle&) {
          return std::optional<quindrel_desktop::people::Running>();
        },
        [this] { return quindrel_desktop::people::PlaceResult<fs::path>(exports.path()); },
        [](quindrel_desktop::handle::Handle& h) { return h.data_dir(); });
  }
  void clear_exports() {
    for (const auto& e : fs::directory_iterator(exports.path())) fs::remove(e.path());
  }

  Installation install;
  nq::testing::TempDir exports;
  quindrel::runtime::Runtime rt;
  quindrel_desktop::handle::RecordingHandle app;
  quindrel_desktop::commands::Dispatcher dispatcher;
};

std::string key_of(size_t n) {
  std::array<uint8_t, 32> b{};
  b.fill(static_cast<uint8_t>(n + 1));
  return nq::identity::Fingerprint(b).hex();
}

// Ann's history, restored once into her installation.
struct History {
  History() {
    quindrel::backup::Data data;
    std::map<std::string, quindrel::backup::Bytes> pictures;
    for (size_t i = 0; i < 20; ++i) data.contacts.push_back({key_of(i), "person " + std::to_string(i), false});
    for (size_t i = 0; i < kLines; ++i) {
      char id[17];
      std::snprintf(id, sizeof id, "%016zx", 0x1000000000000000 + i);
      quindrel::chat::line::ChatLine l(id, i % 2 == 0, "line number " + std::to_string(i) +
                                                           " of the benchmark's history",
                                       1'700'000'000'000 + static_cast<int64_t>(i));
      l.at_us = l.at_ms * 1000;
      l.ack = true;
      std::optional<std::string> img;
      if (i % (kLines / kPictures) == 0) {
        l.kind = quindrel::chat::line::Kind::IMAGE;
        l.text.clear();
        img = std::string(id) + ".img";
        quindrel::backup::Bytes b(kPictureSize);
        for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>((k * 2654435761u) >> 13);
        pictures[*img] = std::move(b);
      }
      data.messages.push_back({key_of(i % 20), std::move(l), img});
    }
    // One transaction: the restore commits line by line, which is not what is measured here.
    auto h = ann.install.history();
    if (!h->store().connection().exec("BEGIN")) throw std::runtime_error("no transaction");
    auto r = quindrel::backup::chats::restore(*h, *ann.install.session, data, pictures,
                                              ann.install.dir.path() / "images");
    if (!h->store().connection().exec("COMMIT")) throw std::runtime_error("not committed");
    if (!r || r->messages != kLines) throw std::runtime_error("the history was not restored");
  }
  nq::testing::RendezvousServer server;
  Desk ann{server, "identity_a.nqid"};
};

History& history() {
  static History h;
  return h;
}

std::vector<uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A picture whole in one read of its size, as the command reads it.
std::vector<uint8_t> read_whole(const fs::path& p) {
  std::vector<uint8_t> b;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return b;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    b.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::read(fd, b.data() + done, b.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    b.resize(done);
  }
  ::close(fd);
  return b;
}

// Puts a written file on the disk outside the timing, so that one side's write-back does not
// fall into the other's time.
void settle(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  ::close(fd);
}

using nq::bench::process_cpu_ms;

// One side's wall time and the CPU time of every thread of the process meanwhile (the
// command works on the blocking pool; the other threads are idle).
struct Took {
  double wall_ms = -1, cpu_ms = 0;
};
struct Stopwatch {
  nq::bench::Clock::time_point t0 = nq::bench::Clock::now();
  double c0 = process_cpu_ms();
  Took took() const { return {nq::bench::ms_since(t0), process_cpu_ms() - c0}; }
};

// The command and the direct calls in each iteration, the side that goes first swapping
// every iteration so that neither always meets the other's leftovers. On a shared machine
// single runs of the same work differ by a third, and only ever upwards: the ratios compare
// each side's fastest run, "ratio" of the CPU time (the same work timed against itself
// gives 1.00 to 1.02 here), "wall_ratio" of the wall time (0.91 to 1.01). command_ms and
// core_ms are the medians of the wall time.
struct Paired {
  std::vector<double> command, core, command_cpu, core_cpu;
  bool command_first() const { return command.size() % 2 == 0; }
  void add(const Took& by_command, const Took& by_core) {
    command.push_back(by_command.wall_ms);
    core.push_back(by_core.wall_ms);
    command_cpu.push_back(by_command.cpu_ms);
    core_cpu.push_back(by_core.cpu_ms);
  }
  static double fastest(const std::vector<double>& v) {
    return v.empty() ? -1 : *std::min_element(v.begin(), v.end());
  }
  void report(benchmark::State& state) const {
    state.counters["command_ms"] = nq::bench::median(command);
    state.counters["core_ms"] = nq::bench::median(core);
    state.counters["ratio"] = fastest(command_cpu) / fastest(core_cpu);
    state.counters["wall_ratio"] = fastest(command) / fastest(core);
  }
};

void BM_BackupExportCommand(benchmark::State& state) {
  History& h = history();
  const std::string code = quindrel::transfer::new_code();
  const fs::path direct = h.ann.exports.path() / "direct.backup";
  const auto by_command = [&]() -> Took {
    h.ann.clear_exports();
    const Stopwatch watch;
    auto out = dispatch(h.ann.dispatcher, "backup_export", quindrel_desktop::commands::Json{{"code", code}});
    const Took took = watch.took();
    if (!out || out->at("messages") != kLines) return {};
    settle(out->at("path").get<std::string>());
    return took;
  };
  const auto by_core = [&]() -> Took {
    h.ann.clear_exports();
    const Stopwatch watch;
    {
      auto gathered = h.ann.install.conversations->backup();
      std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
      for (const auto& [id, path] : gathered->images) files.emplace_back(id, read_whole(path));
      std::vector<quindrel::backup::Image> images;
      for (const auto& [id, bytes] : files) images.push_back({id, bytes});
      const auto sealed = quindrel::backup::seal(
          quindrel::backup::archive(quindrel::backup::encode(gathered->data), images), code);
      std::ofstream(direct, std::ios::binary)
          .write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
    }
    const Took took = watch.took();
    settle(direct);
    return took;
  };
  Paired p;
  for (auto _ : state) {
    const bool first = p.command_first();
    const Took a = first ? by_command() : by_core();
    const Took b = first ? by_core() : by_command();
    const Took& command = first ? a : b;
    if (command.wall_ms < 0) {
      state.SkipWithError("the export failed");
      return;
    }
    p.add(command, first ? b : a);
    state.SetIterationTime(command.wall_ms / 1000);
  }
  p.report(state);
}
BENCHMARK(BM_BackupExportCommand)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BackupImportCommand(benchmark::State& state) {
  History& h = history();
  const std::string code = quindrel::transfer::new_code();
  h.ann.clear_exports();
  auto out = dispatch(h.ann.dispatcher, "backup_export", quindrel_desktop::commands::Json{{"code", code}});
  if (!out) {
    state.SkipWithError("the export failed");
    return;
  }
  const std::vector<uint8_t> file = slurp(out->at("path").get<std::string>());
  const auto by_command = [&]() -> Took {
    Desk bob(h.server, "identity_b.nqid");
    // The page hands the command its body: the copy into it is not the command's work.
    quindrel_desktop::commands::Body body = file;
    const Stopwatch watch;
    auto r = dispatch(bob.dispatcher, "backup_import", std::move(body), code);
    const Took took = watch.took();
    // The core's summary, as the page reads it.
    return r && quindrel_desktop::commands::Json::parse(quindrel_desktop::commands::answer_text(*r))
                           .at("messages") == kLines
               ? took
               : Took{};
  };
  const auto by_core = [&]() -> Took {
    Desk bob(h.server, "identity_b.nqid");
    const Stopwatch watch;
    bool restored = false;
    {
      // Released inside the timing, as the command releases (and wipes) its own.
      auto opened = quindrel::backup::open(file, code);
      auto unpacked = quindrel::backup::unarchive(opened->view());
      auto data = quindrel::backup::decode(unpacked->text);
      restored = bob.install.conversations
                     ->restore(*data, unpacked->images, bob.install.dir.path() / "images")
                     .has_value();
    }
    const Took took = watch.took();
    return restored ? took : Took{};
  };
  Paired p;
  for (auto _ : state) {
    const bool first = p.command_first();
    const Took a = first ? by_command() : by_core();
    const Took b = first ? by_core() : by_command();
    const Took &command = first ? a : b, &core = first ? b : a;
    if (command.wall_ms < 0 || core.wall_ms < 0) {
      state.SkipWithError(command.wall_ms < 0 ? "the import failed" : "the restore failed");
      return;
    }
    p.add(command, core);
    state.SetIterationTime(command.wall_ms / 1000);
  }
  p.report(state);
}
BENCHMARK(BM_BackupImportCommand)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdentityExportCommand(benchmark::State& state) {
  nq::testing::RendezvousServer server;
  Desk ann(server, "identity_a.nqid");
  std::vector<double> times;
  for (auto _ : state) {
    ann.clear_exports();
    const auto t0 = nq::bench::Clock::now();
    auto out = dispatch(ann.dispatcher, "identity_export", quindrel_desktop::commands::Json::object());
    times.push_back(nq::bench::ms_since(t0));
    if (!out) state.SkipWithError("the export failed");
    state.SetIterationTime(times.back() / 1000);
  }
  state.counters["answer_ms"] = nq::bench::median(times);
}
BENCHMARK(BM_IdentityExportCommand)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
