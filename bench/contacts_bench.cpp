// Every contact change rewrites and syncs the whole file; lookups scan the list.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "native/id/contact_store.h"
#include "nq/text.h"

namespace {

// Builds the same list on every call, so the timings of different runs work on equal data.
nq::id::ContactStore store_of(int count) {
  nq::id::ContactStore store;
  for (int i = 0; i < count; ++i) {
    nq::id::Contact c;
    for (size_t k = 0; k < c.fingerprint.bytes.size(); ++k)
      c.fingerprint.bytes[k] = static_cast<uint8_t>(i * 31 + k);
    // The low 16 bits of i replace the first two bytes, because the pattern above repeats every
    // 256 contacts. Contact 300 gets 44 and 1, so fingerprints stay unique up to 65,536 contacts.
    c.fingerprint.bytes[0] = static_cast<uint8_t>(i);
    c.fingerprint.bytes[1] = static_cast<uint8_t>(i >> 8);
    c.name = "Contact number " + std::to_string(i);
    c.added = 1700000000000ull + static_cast<uint64_t>(i);
    store.add(c);
  }
  return store;
}

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/nq-bench-contacts-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

void BM_ContactsSave(benchmark::State& state) {
  TempDir dir;
  const std::string file = dir.path + "/contacts";
  auto store = store_of(static_cast<int>(state.range(0)));
  std::string error;
  // Every iteration saves to the same path, so all but the first replace an existing file.
  for (auto _ : state) benchmark::DoNotOptimize(store.save(file, error));
}
BENCHMARK(BM_ContactsSave)->Arg(10)->Arg(1000);

void BM_ContactsLoad(benchmark::State& state) {
  TempDir dir;
  const std::string file = dir.path + "/contacts";
  std::string error;
  // Written once outside the loop; only the reading back is timed.
  store_of(static_cast<int>(state.range(0))).save(file, error);
  nq::id::ContactStore store;
  for (auto _ : state) benchmark::DoNotOptimize(store.load(file, error));
}
BENCHMARK(BM_ContactsLoad)->Arg(1000);

void BM_ContactsFindLast(benchmark::State& state) {
  auto store = store_of(1000);
  // The last contact added is the worst case for a lookup that scans from the front.
  const nq::id::Fingerprint last = store.contacts().back().fingerprint;
  nq::id::Contact out;
  for (auto _ : state) benchmark::DoNotOptimize(store.find(last, out));
}
BENCHMARK(BM_ContactsFindLast);

void BM_Utf8Lossy1K(benchmark::State& state) {
  // The repeated piece is 16 bytes, with characters of one, two, three and four bytes, so 64 of
  // them make exactly 1,024. All of it is valid UTF-8, so this measures the path without
  // replacements.
  std::string text;
  while (text.size() < 1024) text += "abc \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 ";
  for (auto _ : state) benchmark::DoNotOptimize(nq::text::from_utf8_lossy(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Utf8Lossy1K);

}  // namespace
