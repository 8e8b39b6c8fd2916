/*
 * Checks wrapping and unwrapping with keys from several sources: an in-memory store that can be
 * made to fail, keys given directly, and a Secret Service store on a test bus. Keys are compared
 * as plain byte vectors, built by key32 and copied out of SecretBytes by bytes(). The failure
 * tests look at the error kind as well, because a wrong form, a wrong key and a missing key must
 * stay distinct for callers.
 */
#include "quindrel/protect/protect.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

#include "quindrel/credentials/entries.h"
#include "quindrel/credentials/memory_store.h"
#include "quindrel/credentials/secret_service.h"
#include "tests/fixtures/secret_service.h"

namespace quindrel::protect {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using quindrel::credentials::kFileKeyWrapAccount;
using quindrel::credentials::MemoryStore;

// Bytes count up from the seed, so key32(1) is 1 to 32 and key32(9) is 9 to 40. Different seeds
// give different keys.
Bytes key32(uint8_t seed) {
  Bytes k(kKeyBytes);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}
Bytes bytes(const SecretBytes& s) { return {s.view().begin(), s.view().end()}; }

TEST(Protect, WrapsUnderTheKeyItMadeOnceAndKept) {
  MemoryStore store;
  const auto first = Protect::load(store);
  ASSERT_TRUE(first->ready());
  EXPECT_TRUE(store.has(kFileKeyWrapAccount));
  const auto w = first->wrap(key32(1));
  ASSERT_TRUE(w);
  EXPECT_EQ(Bytes(w->begin(), w->begin() + 4), Bytes(kMagic.begin(), kMagic.end()));
  EXPECT_NE(*w, *first->wrap(key32(1)));  // a fresh nonce each time

  // A later start reads the same entry and opens what the first one wrapped.
  const auto later = Protect::load(store);
  const auto back = later->unwrap(*w);
  ASSERT_TRUE(back) << back.error().detail;
  EXPECT_EQ(bytes(*back), key32(1));
}

TEST(Protect, RefusesEverythingButTheWrappedFormOfItsOwnKey) {
  const auto p = Protect::with_key(key32(9));
  const Wrapped w = *p->wrap(key32(1));
  struct Case {
    const char* what;
    Bytes input;
    Failure kind;
  };
  Bytes flipped_tag(w.begin(), w.end());
  // The last byte belongs to the tag, so the form still parses and the refusal has to come from
  // decryption.
  flipped_tag.back() ^= 1;
  Bytes bad_magic(w.begin(), w.end());
  // The length stays 64, so only the magic comparison can turn this one away.
  bad_magic[0] = 'X';
  Bytes longer(w.begin(), w.end());
  longer.push_back(0);
  const std::vector<Case> cases = {
      {"bare key", key32(1), Failure::Malformed},
      {"63 bytes", Bytes(w.begin(), w.end() - 1), Failure::Malformed},
      {"65 bytes", longer, Failure::Malformed},
      {"other magic", bad_magic, Failure::Malformed},
      {"changed tag", flipped_tag, Failure::Refused},
  };
  for (const auto& c : cases) {
    const auto r = p->unwrap(c.input);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
  }
  // The form is intact but the key is not the one it was wrapped under. That gives the same kind
  // as a changed tag, since GCM cannot tell the two apart.
  const auto other = Protect::with_key(key32(10))->unwrap(w);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, Failure::Refused);
  EXPECT_FALSE(p->wrap(Bytes(31, 1)));
}

// Each store stops key_of at a different step: the first read, the write of the fresh key, and the
// size check, where the entry has 16 bytes instead of 32.
TEST(Protect, AStoreThatDoesNotServeGivesFailuresAsValues) {
  MemoryStore unreadable;
  unreadable.fail_reads(true);
  MemoryStore unwritable;
  unwritable.fail_writes(true);
  MemoryStore odd;
  (void)odd.write(kFileKeyWrapAccount, Bytes(16, 7));
  for (auto* store : {&unreadable, &unwritable, &odd}) {
    const auto p = Protect::load(*store);
    EXPECT_FALSE(p->ready());
    const auto w = p->wrap(key32(1));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, Failure::NoKey);
    // The input has the right length, but unwrap returns at its ready() check before looking at
    // it.
    EXPECT_FALSE(p->unwrap(Bytes(kWrappedBytes, 0)));
  }
  // The odd entry is left as it was: keys wrapped under it may still be on disk.
  EXPECT_EQ(bytes(**odd.read(kFileKeyWrapAccount)), Bytes(16, 7));
}

TEST(Protect, OpensTheFormWrittenByTheSeedScript) {
  // tests/fuzz/make_seeds.py wraps with Python's AES-GCM: an independent writer of the form.
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/tests/fuzz/wrapped_key/seed-valid",
                   std::ios::binary);
  // If the file cannot be opened this stays empty, and unwrap then fails as Malformed, so a
  // missing seed fails the test.
  const Bytes seed((std::istreambuf_iterator<char>(in)), {});
  Bytes plain(kKeyBytes);
  // The wrapped key is the bytes 0 to 31, sealed under 32 bytes of 0x11.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
  const auto back = Protect::with_key(Bytes(kKeyBytes, 0x11))->unwrap(seed);
  ASSERT_TRUE(back);
  EXPECT_EQ(bytes(*back), plain);
}

class ProtectKeyring : public ::testing::Test {
 protected:
  // Runs after the test body, when its bus fixture and store are already destroyed. It drops the
  // connection libsecret keeps for the whole process, so a later test does not inherit one to a
  // bus that is gone.
  ~ProtectKeyring() override { secret_service_disconnect(); }
};

TEST_F(ProtectKeyring, RoundTripThroughGnomeKeyring) {
  nq::testing::SecretServiceFixture keyring;
  if (!keyring.reachable()) GTEST_SKIP() << "one private bus per process: run through ctest";
  quindrel::credentials::SecretServiceStore store;
  const auto w = Protect::load(store)->wrap(key32(3));
  ASSERT_TRUE(w) << w.error().detail;
  // A second load has to get its key from the keyring, so this opens only if the entry was really
  // kept there.
  const auto back = Protect::load(store)->unwrap(*w);
  ASSERT_TRUE(back) << back.error().detail;
  EXPECT_EQ(bytes(*back), key32(3));
}

TEST_F(ProtectKeyring, ASilentStoreGivesNoKey) {
  nq::testing::SecretServiceFixture silent(nq::testing::SecretServiceFixture::Mode::Silent);
  if (!silent.reachable()) GTEST_SKIP() << "one private bus per process: run through ctest";
  quindrel::credentials::SecretServiceStore store(std::string(quindrel::credentials::kService),
                                                  300ms);
  const auto p = Protect::load(store);
  EXPECT_FALSE(p->ready());
  EXPECT_FALSE(p->wrap(key32(3)));
}

}  // namespace
}  // namespace quindrel::protect
