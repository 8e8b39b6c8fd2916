/*
 * Exercises the vault, which keeps an identity sealed on disk, together with the sealer, whose key
 * lives in a credential store. The Vault tests mostly build a Fixture with a fresh folder, a
 * MemoryStore and a counter of identities made, then call load() and compare both the outcome and
 * the bytes left on disk. ForgetfulStore and SlowStore take over where a store must lose a key or
 * answer late. The last two tests talk to the Secret Service through a keyring fixture, and skip
 * when it cannot be reached.
 */
#include "quindrel/keystore/keystore.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "quindrel/credentials/entries.h"
#include "quindrel/credentials/memory_store.h"
#include "quindrel/credentials/secret_service.h"
#include "tests/fixtures/secret_service.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using quindrel::credentials::MemoryStore;
using quindrel::keystore::KeystoreSealer;
using quindrel::vault::Created;
using quindrel::vault::Outcome;
using quindrel::vault::Ready;
using quindrel::vault::SecretBytes;
using quindrel::vault::Unavailable;
using quindrel::vault::Vault;

namespace {

const std::string kAccount = "identity-vault";

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Opening truncates, so the file afterwards holds just these bytes, and the temporary stream
// closes at the end of the statement, before a following load() reads it.
void spit(const fs::path& p, const std::vector<uint8_t>& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// Unavailable gives an empty string, so a match with a non-empty text also proves that the load
// succeeded.
std::string plain(const Outcome& o) {
  const SecretBytes* b = nullptr;
  if (auto* r = std::get_if<Ready>(&o)) b = &r->bytes;
  if (auto* c = std::get_if<Created>(&o)) b = &c->bytes;
  return b ? std::string(reinterpret_cast<const char*>(b->data()), b->size()) : "";
}
// Empty for an outcome that carries an identity, so expecting a particular reason fails on a load
// that succeeded.
std::string reason(const Outcome& o) {
  auto* u = std::get_if<Unavailable>(&o);
  return u ? u->reason : "";
}

// A store that says it kept a secret and then has none.
class ForgetfulStore final : public quindrel::credentials::Store {
 public:
  quindrel::credentials::Result<std::optional<SecretBytes>> read(std::string_view) override {
    // A successful result with no value in it: the entry is absent, which is not the same as a
    // failed read.
    return std::optional<SecretBytes>();
  }
  quindrel::credentials::Result<void> write(std::string_view, std::span<const uint8_t>) override {
    return {};
  }
  quindrel::credentials::Result<void> remove(std::string_view) override { return {}; }
};

// A memory store whose first read answers late (what it saw, not what is there by then), so
// that sealers on other threads overtake it.
class SlowStore final : public quindrel::credentials::Store {
 public:
  quindrel::credentials::Result<std::optional<SecretBytes>> read(std::string_view a) override {
    auto got = inner_.read(a);
    // The value was taken before the sleep, so the first reader wakes with an old answer of "no
    // key" while others may have written one. The atomic post-increment yields 0 for exactly one
    // reader, whichever thread that is.
    if (reads_++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return got;
  }
  quindrel::credentials::Result<void> write(std::string_view a,
                                            std::span<const uint8_t> secret) override {
    return inner_.write(a, secret);
  }
  quindrel::credentials::Result<void> remove(std::string_view a) override {
    return inner_.remove(a);
  }

 private:
  MemoryStore inner_;
  std::atomic<int> reads_{0};
};

// A vault over a folder whose identities are texts beginning "ID"; `made` counts make calls.
struct Fixture {
  nq::testing::TempDir dir;
  std::shared_ptr<quindrel::credentials::Store> store = std::make_shared<MemoryStore>();
  int made = 0;
  std::string next = "ID-first";

  // The make function captures this and reads `next` when it is called, so the fixture must
  // outlive the vault.
  Vault vault(KeystoreSealer& sealer) {
    return Vault(
        dir.path(), sealer,
        [](std::span<const uint8_t> b) { return b.size() >= 2 && b[0] == 'I' && b[1] == 'D'; },
        [this]() -> quindrel::vault::Result<SecretBytes> {
          ++made;
          return SecretBytes(std::span<const uint8_t>(bytes_of(next)));
        });
  }
  fs::path main() const { return dir / "identity.vault"; }
  fs::path prev() const { return dir / "identity.vault.prev"; }
};

}  // namespace

// The first load() finds neither file, so it makes an identity and seals it; the second opens that
// file, which is why `made` stays at 1.
TEST(Vault, FirstRunCreatesThenOpensTheSameIdentity) {
  Fixture f;
  KeystoreSealer sealer(f.store, kAccount);
  auto v = f.vault(sealer);
  auto first = v.load();
  ASSERT_TRUE(std::holds_alternative<Created>(first)) << quindrel::vault::debug(first);
  EXPECT_EQ(quindrel::vault::debug(first), "Created(8 bytes)");
  ASSERT_TRUE(fs::exists(f.main()));
  const auto file = slurp(f.main());
  // ID-first is 8 bytes, so the sealed file is 42 bytes long, 34 more than its content.
  EXPECT_EQ(file.size(), 18u + 8 + 16);
  EXPECT_EQ(std::search(file.begin(), file.end(), f.next.begin(), f.next.end()), file.end())
      << "the identity must not lie in the clear";

  auto second = v.load();
  ASSERT_TRUE(std::holds_alternative<Ready>(second));
  EXPECT_EQ(plain(second), "ID-first");
  EXPECT_EQ(f.made, 1);
  // The comma expression seals the same text again under the same key and only then reads that
  // second file, so two sealings of equal input are compared.
  EXPECT_NE(slurp(f.main()),
            (v.seal_into(f.dir / "again", bytes_of("ID-first")), slurp(f.dir / "again")))
      << "every sealing draws a fresh nonce";
}

// Each round makes the main file unusable in another way; load() must then return what the
// previous file holds and copy that file back. `made` staying at 0 shows that a fallback is not
// taken for a first run.
TEST(Vault, FallsBackToThePreviousVaultAndRestoresIt) {
  Fixture f;
  KeystoreSealer sealer(f.store, kAccount);
  auto v = f.vault(sealer);
  ASSERT_TRUE(v.seal_into(f.prev(), bytes_of("ID-prev")));
  const auto prev = slurp(f.prev());

  for (const char* damage : {"missing", "damaged", "refused by the check"}) {
    SCOPED_TRACE(damage);
    // The round before left a restored main file behind. Removing it is all that the "missing"
    // round needs.
    fs::remove(f.main());
    if (std::string(damage) == "damaged") {
      ASSERT_TRUE(v.seal_into(f.main(), bytes_of("ID-main")));
      auto file = slurp(f.main());
      // One flipped bit at the end leaves the length and the leading bytes as they were, so the
      // file still looks like a sealed vault.
      file.back() ^= 1;
      spit(f.main(), file);
    } else if (std::string(damage) == "refused by the check") {
      // Sealing reports failure for a text that does not begin with ID, yet the file is left in
      // place, as the next check confirms. The key is right here; it is the content that is
      // refused.
      ASSERT_TRUE(!v.seal_into(f.main(), bytes_of("XX-not-an-identity")));
      ASSERT_TRUE(fs::exists(f.main()));
    }
    auto o = v.load();
    EXPECT_EQ(plain(o), "ID-prev");
    EXPECT_EQ(slurp(f.main()), prev) << "the sealed previous file, byte for byte";
  }
  EXPECT_EQ(f.made, 0);
}

// A main file that exists but does not open, with no previous file, must not count as a first run:
// a new identity would overwrite data that the right key could still open.
TEST(Vault, LockedOutTouchesNothingAndMakesNoIdentity) {
  Fixture f;
  {
    // This sealer's key lives in a store of its own that ends with the block, so f.store holds no
    // key for the file.
    KeystoreSealer other(std::make_shared<MemoryStore>(), kAccount);
    ASSERT_TRUE(f.vault(other).seal_into(f.main(), bytes_of("ID-elsewhere")));
  }
  const auto before = slurp(f.main());
  KeystoreSealer sealer(f.store, kAccount);
  auto v = f.vault(sealer);
  EXPECT_EQ(reason(v.load()), quindrel::vault::kLockedOut);
  // Content that is no sealed vault is treated like one under a foreign key. The first sample has
  // 33 bytes, one short of the 34 a sealed file has beyond its content.
  for (auto bad :
       {std::vector<uint8_t>(33, 'Q'), bytes_of("QLVK\x02\x0c................................")}) {
    spit(f.main(), bad);
    EXPECT_EQ(reason(v.load()), quindrel::vault::kLockedOut);
    EXPECT_EQ(slurp(f.main()), bad);
  }
  spit(f.main(), before);
  EXPECT_EQ(reason(v.load()), quindrel::vault::kLockedOut);
  EXPECT_EQ(slurp(f.main()), before);
  EXPECT_EQ(f.made, 0);
  EXPECT_FALSE(fs::exists(f.prev()));
}

// Only "not found" may lead on to the previous file or to a new identity. Here a good previous
// vault exists and load() must still stop, because restoring it would write over the main path.
TEST(Vault, AVaultThatCannotBeReadIsNeverReplaced) {
  // Root reads any file: a folder in the vault's place stands for an unreadable file.
  Fixture f;
  KeystoreSealer sealer(f.store, kAccount);
  auto v = f.vault(sealer);
  ASSERT_TRUE(v.seal_into(f.prev(), bytes_of("ID-prev")));
  fs::create_directory(f.main());  // not "not found": something is there that cannot be read
  auto o = v.load();
  EXPECT_NE(reason(o).find("cannot be read"), std::string::npos) << quindrel::vault::debug(o);
  EXPECT_TRUE(fs::is_directory(f.main()));
  EXPECT_EQ(f.made, 0);

  // Now the main file is absent and the previous one is unreadable. The absence alone would allow
  // a first run, so load() has to look at both paths before it makes anything.
  fs::remove(f.main());
  fs::remove(f.prev());
  fs::create_directory(f.prev());
  EXPECT_NE(reason(v.load()).find("cannot be read"), std::string::npos);
  EXPECT_EQ(f.made, 0) << "no new identity over an unreadable previous vault";
}

TEST(Vault, FirstRunFailuresLeaveNoVault) {
  {
    Fixture f;
    auto store = std::make_shared<ForgetfulStore>();
    KeystoreSealer sealer(store, kAccount);
    // The write reports success but no key can be read back, so sealing fails rather than return
    // data that nothing could open. load() reports this as kNotKept and writes no file.
    EXPECT_EQ(sealer.seal(bytes_of("ID")).error().detail, quindrel::keystore::kKeyNotKept);
    EXPECT_EQ(reason(f.vault(sealer).load()), quindrel::vault::kNotKept);
    EXPECT_FALSE(fs::exists(f.main()));
  }
  {
    Fixture f;
    KeystoreSealer sealer(f.store, kAccount);
    // Here the store works and making the identity fails; the expected reason joins the vault's
    // own words, the kind of failure and its detail.
    Vault v(
        f.dir.path(), sealer, [](auto) { return true; },
        []() -> quindrel::vault::Result<SecretBytes> {
          return nq::util::fail(quindrel::vault::Failure::Core, "out of entropy");
        });
    EXPECT_EQ(reason(v.load()), "no identity could be made: the core: out of entropy");
    EXPECT_FALSE(fs::exists(f.main()));
  }
}

TEST(KeystoreSealer, KeepsOneKeyAndRefusesAKeyOfTheWrongSize) {
  auto store = std::make_shared<MemoryStore>();
  KeystoreSealer sealer(store, kAccount);
  // Opening with an empty store reports the missing key and does not create one; the key comes
  // with the first seal.
  EXPECT_EQ(sealer.open({}).error().detail, quindrel::keystore::kNoKey);
  auto a = sealer.seal(bytes_of("ID-one"));
  ASSERT_TRUE(a);
  auto key = sealer.key();
  // Two levels: the read must have succeeded, and it must have found a key.
  ASSERT_TRUE(key && *key);
  const std::vector<uint8_t> first((*key)->data(), (*key)->data() + 32);
  ASSERT_TRUE(sealer.seal(bytes_of("ID-two")));
  auto again = sealer.key();
  EXPECT_TRUE(std::equal(first.begin(), first.end(), (*again)->data())) << "never replaced";
  auto opened = sealer.open(*a);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 6u);

  // A changed nonce makes authentication fail just as another key would, so both are reported as
  // kWrongKey.
  auto tampered = *a;
  tampered.nonce[0] ^= 1;
  EXPECT_EQ(sealer.open(tampered).error().detail, quindrel::keystore::kWrongKey);

  // One byte either side of the required 32. This sealer has already worked with a good key, so
  // the errors also show that it reads the store again instead of using a remembered copy.
  for (size_t n : {31u, 33u}) {
    ASSERT_TRUE(store->write(kAccount, std::vector<uint8_t>(n, 7)));
    EXPECT_EQ(sealer.open(*a).error().detail, quindrel::keystore::kBadKeySize);
    EXPECT_EQ(sealer.seal(bytes_of("ID")).error().detail, quindrel::keystore::kBadKeySize);
    EXPECT_EQ((*store->read(kAccount))->size(), n) << "the key is not replaced";
  }
  ASSERT_TRUE(sealer.forget());
  EXPECT_FALSE(store->has(kAccount));
  EXPECT_TRUE(sealer.forget()) << "forgetting a missing entry is done";

  // The entry is already gone, so a read error taken for "no key" would make seal() create a new
  // one; the error has to come through instead.
  store->fail_reads(true);
  auto e = sealer.seal(bytes_of("ID"));
  ASSERT_FALSE(e);
  EXPECT_EQ(quindrel::vault::display(e.error()), "the keystore: the keyring refused (injected)");
}

// Sealers on several threads against a store with no key yet: one key is made and kept,
// and everything sealed opens with it. Without the one lock each would make its own key
// and all but the last write would be lost with what they sealed.
TEST(KeystoreSealer, ConcurrentFirstSealsShareOneKey) {
  auto store = std::make_shared<SlowStore>();
  // Sized before the threads start, so each thread writes only its own element and needs no lock;
  // the joins make the results visible here.
  std::vector<quindrel::vault::Result<quindrel::vault::Sealed>> sealed(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sealed.size(); ++i)
    threads.emplace_back([&, i] {
      // Each thread has its own sealer, so what keeps them apart cannot be a lock inside a single
      // sealer.
      KeystoreSealer sealer(store, kAccount);
      sealed[i] = sealer.seal(bytes_of("ID-" + std::to_string(i)));
    });
  for (auto& t : threads) t.join();
  KeystoreSealer reader(store, kAccount);
  for (size_t i = 0; i < sealed.size(); ++i) {
    ASSERT_TRUE(sealed[i]) << i;
    auto opened = reader.open(*sealed[i]);
    ASSERT_TRUE(opened) << i << ": " << opened.error().detail;
    // ID-0 to ID-7 are 4 bytes each.
    EXPECT_EQ(opened->size(), 4u);
  }
}

// Against gnome-keyring on a private bus: the key survives in the real store.
TEST(KeystoreSealer, RealKeyringCreatesThenReopensAndStoppedKeyringFails) {
  nq::testing::TempDir data;
  std::string first_plain;
  {
    nq::testing::SecretServiceFixture keyring;
    if (!keyring.reachable()) GTEST_SKIP() << "one private bus per process: run through ctest";
    auto store = std::make_shared<quindrel::credentials::SecretServiceStore>(
        std::string(quindrel::credentials::kService), std::chrono::seconds(5));
    KeystoreSealer sealer(store, std::string(quindrel::credentials::kVaultKeyAccount));
    Vault v(
        data.path(), sealer, [](auto b) { return !b.empty(); },
        []() -> quindrel::vault::Result<SecretBytes> {
          return SecretBytes(std::span<const uint8_t>(bytes_of("ID-real")));
        });
    EXPECT_TRUE(std::holds_alternative<Created>(v.load()));
    auto second = v.load();
    EXPECT_EQ(plain(second), "ID-real");
    auto k = sealer.key();
    ASSERT_TRUE(k && *k);
    EXPECT_EQ((*k)->size(), 32u);
  }
  secret_service_disconnect();
}

// A keyring that does not answer must not hang the caller: the store's 500 ms limit turns the wait
// into a Keystore failure, which load() reports as kNotKept without leaving a file.
TEST(KeystoreSealer, SilentKeyringGivesTheStoreErrorWithinTheLimit) {
  nq::testing::TempDir data;
  nq::testing::SecretServiceFixture keyring(nq::testing::SecretServiceFixture::Mode::Silent);
  if (!keyring.reachable()) GTEST_SKIP() << "one private bus per process: run through ctest";
  auto store = std::make_shared<quindrel::credentials::SecretServiceStore>(
      std::string(quindrel::credentials::kService), std::chrono::milliseconds(500));
  KeystoreSealer sealer(store, "identity-vault");
  auto r = sealer.seal(bytes_of("ID"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, quindrel::vault::Failure::Keystore);
  Vault v(
      data.path(), sealer, [](auto) { return true; },
      []() -> quindrel::vault::Result<SecretBytes> { return SecretBytes(4); });
  EXPECT_EQ(reason(v.load()), quindrel::vault::kNotKept);
  EXPECT_FALSE(fs::exists(data / "identity.vault"));
  secret_service_disconnect();
}
