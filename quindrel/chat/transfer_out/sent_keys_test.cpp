/*
 * Follows keys through set, get and forget in temporary folders, with an in-memory credential
 * store and once with a real keyring. A restart is played by a second open on the same folder and
 * store: it has an empty map of its own, so what it returns must come from the disk. A store that
 * fails its reads stands for a locked keyring, where nothing may be written and only copies of the
 * same object still have the key.
 */
#include "quindrel/chat/transfer_out/sent_keys.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <fstream>
#include <string>
#include <vector>

#include "quindrel/credentials/memory_store.h"
#include "quindrel/credentials/secret_service.h"
#include "tests/fixtures/secret_service.h"
#include "tests/support/temp_dir.h"

namespace quindrel::chat::transfer_out {
namespace {

namespace fs = std::filesystem;
using quindrel::credentials::MemoryStore;
using quindrel::protect::Protect;
using Bytes = std::vector<uint8_t>;
const std::string kKeptId = "00112233AABBccdd";

// Byte i is seed ^ i, so key_of(1) begins 1, 0, 3, 2, and two different seeds differ in every
// byte.
Key32 key_of(uint8_t seed) {
  Key32 k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed ^ i);
  return k;
}
void write_file(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

TEST(SentKeys, KeepsOnlyTheWrappedKeyAcrossARestart) {
  nq::testing::TempDir dir;
  MemoryStore store;
  const auto keys = SentKeys::open(dir.path(), Protect::load(store));
  EXPECT_FALSE(fs::exists(dir / "transfers-out"));  // opening creates nothing
  keys.set(kKeptId, key_of(1));
  const Bytes on_disk = read_file(dir / "transfers-out" / (kKeptId + ".key"));
  ASSERT_EQ(on_disk.size(), quindrel::protect::kWrappedBytes);
  const Key32 bare = key_of(1);
  // Looks for just the first 8 bytes of the bare key, so even a part of it in the file fails the
  // test.
  EXPECT_EQ(std::search(on_disk.begin(), on_disk.end(), bare.begin(), bare.begin() + 8),
            on_disk.end());

  const auto again = SentKeys::open(dir.path(), Protect::load(store));
  EXPECT_EQ(again.get(kKeptId), key_of(1));
  again.set(kKeptId, key_of(2));  // replaces
  // The older object sees the new key because its own map is empty and it reads the file afresh.
  EXPECT_EQ(keys.get(kKeptId), key_of(2));
  again.forget(kKeptId);
  EXPECT_FALSE(keys.get(kKeptId));
  again.forget(kKeptId);  // already gone: nothing happens
}

TEST(SentKeys, ReadsABareKeyAndRefusesOtherFiles) {
  nq::testing::TempDir dir;
  const auto keys = SentKeys::open(dir.path(), Protect::with_key(Bytes(32, 5)));
  const auto file = [&](const std::string& id) { return dir / "transfers-out" / (id + ".key"); };
  const Key32 bare = key_of(3);
  write_file(file("aa"), Bytes(bare.begin(), bare.end()));
  EXPECT_EQ(keys.get("aa"), bare);

  // Properly wrapped, but under another key than the one keys holds, so only the unwrapping can
  // refuse it.
  const Bytes wrapped_elsewhere = [] {
    auto w = *Protect::with_key(Bytes(32, 6))->wrap(Bytes(32, 1));
    return Bytes(w.begin(), w.end());
  }();
  struct Case {
    const char* id;
    Bytes content;
  };
  // 31 and 33 bytes lie on either side of the bare size and so go to unwrap, which refuses them.
  // 5000 is over the bound of 4096 and is refused before that, and the empty file reads as zero
  // bytes.
  const Case refused[] = {
      {"b1", Bytes(31, 1)},      {"b2", Bytes(33, 1)},   {"b3", Bytes(64, 0)},
      {"b4", wrapped_elsewhere}, {"b5", Bytes(5000, 1)}, {"b6", {}},
  };
  for (const auto& c : refused) {
    write_file(file(c.id), c.content);
    EXPECT_FALSE(keys.get(c.id)) << c.id;
  }
  EXPECT_FALSE(keys.get("cc"));  // no file
}

TEST(SentKeys, BadIdsAndAFailingStoreWriteNothing) {
  nq::testing::TempDir dir;
  MemoryStore store;
  const auto keys = SentKeys::open(dir.path(), Protect::load(store));
  // The empty and the 65-digit id fail on length, the others on a character. The id test comes
  // before the folder is created, so the folder must still be absent after the loop.
  for (const std::string& id :
       std::vector<std::string>{"", "a/b", "ab.cd", "..", "g0", std::string(65, 'a'), "ab cd"}) {
    keys.set(id, key_of(1));
    EXPECT_FALSE(keys.get(id)) << id;
  }
  EXPECT_FALSE(fs::exists(dir / "transfers-out"));
  keys.set(std::string(64, 'F'), key_of(1));  // the longest id is fine
  EXPECT_EQ(keys.get(std::string(64, 'F')), key_of(1));

  nq::testing::TempDir other;
  MemoryStore failing;
  failing.fail_reads(true);
  const auto no_wrap = SentKeys::open(other.path(), Protect::load(failing));
  no_wrap.set(kKeptId, key_of(1));
  // Wrapping comes before the folder is created, so a failed wrap leaves not even an empty folder.
  EXPECT_FALSE(fs::exists(other / "transfers-out"));
  // A key of another size is never written either.
  keys.set("ab", Bytes(16, 1));
  EXPECT_FALSE(fs::exists(dir / "transfers-out" / "ab.key"));
  // The size test returns before keep as well, so memory has no key for this id either.
  EXPECT_FALSE(keys.get("ab"));
}

// A locked or silent keyring: the key is not written, but this run keeps it (and its copies
// share it), so every restage of the transfer still builds the file-key layer.
TEST(SentKeys, AKeyThatCouldNotBeWrappedIsKeptForTheRun) {
  nq::testing::TempDir dir;
  MemoryStore refusing;
  refusing.fail_reads(true);
  const auto keys = SentKeys::open(dir.path(), Protect::load(refusing));
  keys.set(kKeptId, key_of(1));
  EXPECT_FALSE(fs::exists(dir / "transfers-out"));
  // A copy points to the same map, which is why it finds the key here and why its forget below
  // empties the map for keys too.
  const SentKeys copy = keys;
  EXPECT_EQ(keys.get(kKeptId), key_of(1));
  EXPECT_EQ(copy.get(kKeptId), key_of(1));
  // The next run has none; forget ends it here too.
  EXPECT_FALSE(SentKeys::open(dir.path(), Protect::load(refusing)).get(kKeptId));
  copy.forget(kKeptId);
  EXPECT_FALSE(keys.get(kKeptId));

  // Once the key is written, the disk answers (a later wrapped set replaces the kept one).
  MemoryStore store;
  // Opened anew with a store that works, so the key kept above plays no part, and the last check
  // reads through yet another object.
  const auto written = SentKeys::open(dir.path(), Protect::load(store));
  written.set(kKeptId, key_of(2));
  EXPECT_EQ(SentKeys::open(dir.path(), Protect::load(store)).get(kKeptId), key_of(2));
}

class SentKeysKeyring : public ::testing::Test {
 protected:
  // Runs after the test body, when the keyring fixture local to it is gone, and drops libsecret's
  // default service proxy, which would otherwise outlive that bus.
  ~SentKeysKeyring() override { secret_service_disconnect(); }
};

TEST_F(SentKeysKeyring, RoundTripThroughGnomeKeyring) {
  nq::testing::SecretServiceFixture keyring;
  if (!keyring.reachable()) GTEST_SKIP() << "one private bus per process: run through ctest";
  nq::testing::TempDir dir;
  quindrel::credentials::SecretServiceStore store;
  // The temporary object and its map are gone at the end of this statement. Had wrapping or
  // writing failed, the key would be lost with them and the next line would fail.
  SentKeys::open(dir.path(), Protect::load(store)).set(kKeptId, key_of(9));
  EXPECT_EQ(SentKeys::open(dir.path(), Protect::load(store)).get(kKeptId), key_of(9));
}

}  // namespace
}  // namespace quindrel::chat::transfer_out
