/*
 * Runs SecretServiceStore against a keyring fixture that answers, one that stays silent, and a bus
 * address where nobody listens. Together the cases check that a missing entry, a timeout and an
 * unreachable bus remain distinguishable to the caller. The fixture-backed cases skip themselves
 * when their bus cannot be reached.
 */
#include "quindrel/credentials/secret_service.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <optional>
#include <vector>

#include "quindrel/credentials/entries.h"
#include "tests/fixtures/secret_service.h"

using namespace std::chrono_literals;
using nq::testing::SecretServiceFixture;
using quindrel::credentials::Failure;
using quindrel::credentials::SecretServiceStore;

namespace {

// A failed read and a missing entry both become an empty vector, so tests that must tell them
// apart look at the result itself.
std::vector<uint8_t> got(
    const quindrel::credentials::Result<std::optional<quindrel::credentials::SecretBytes>>& r) {
  if (!r || !*r) return {};
  return {(*r)->data(), (*r)->data() + (*r)->size()};
}

class SecretServiceTest : public ::testing::Test {
 protected:
  // libsecret holds one default service connection per process; dropping it keeps a later test
  // from reusing this test's bus.
  ~SecretServiceTest() override { secret_service_disconnect(); }
};

// A macro because GTEST_SKIP returns from the function it is written in; inside a helper it would
// leave only the helper.
#define SKIP_UNLESS_REACHABLE(fixture) \
  if (!(fixture).reachable()) GTEST_SKIP() << "one private bus per process: run through ctest"

TEST_F(SecretServiceTest, KeepsBinarySecretsAndTellsMissingFromFailed) {
  SecretServiceFixture keyring;
  SKIP_UNLESS_REACHABLE(keyring);
  SecretServiceStore store;
  SecretServiceStore other("org.example.other");
  std::vector<uint8_t> key(32);
  // The cast keeps the low byte, so key[7] is 259 - 256 = 3. The leading zero would cut the secret
  // to nothing if it were handled as a C string.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 37);  // key[0] is 0
  const std::vector<uint8_t> zeros(7, 0);

  auto none = store.read("identity-vault");
  ASSERT_TRUE(none) << none.error().detail;
  EXPECT_FALSE(*none);

  ASSERT_TRUE(store.write("identity-vault", key));
  ASSERT_TRUE(store.write("proxy-password", zeros));
  EXPECT_EQ(got(store.read("identity-vault")), key);
  EXPECT_EQ(got(store.read("proxy-password")), zeros);
  EXPECT_FALSE(*other.read("identity-vault"));  // another service name is another entry

  ASSERT_TRUE(store.write("identity-vault", zeros));  // replaces, does not add
  EXPECT_EQ(got(store.read("identity-vault")), zeros);

  ASSERT_TRUE(store.remove("identity-vault"));
  EXPECT_FALSE(*store.read("identity-vault"));
  EXPECT_TRUE(store.remove("identity-vault"));  // already gone counts as done
  // Removing one account must leave the others under the same service name untouched.
  EXPECT_EQ(got(store.read("proxy-password")), zeros);
}

TEST_F(SecretServiceTest, AStoreThatNeverAnswersIsGivenUpOn) {
  SecretServiceFixture silent(SecretServiceFixture::Mode::Silent);
  SKIP_UNLESS_REACHABLE(silent);
  // The short limit replaces the 30-second default, so each of the three calls below gives up
  // quickly.
  SecretServiceStore store(std::string(quindrel::credentials::kService), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = store.read("identity-vault");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::TimedOut) << r.error().detail;
  // Ten seconds leaves slack for a loaded machine yet stays below the default limit, so a store
  // that ignored its 300 ms in favour of the default would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  auto w = store.write("identity-vault", std::vector<uint8_t>(32, 1));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, Failure::TimedOut);
  // A removal that did not happen is no success: the secret may still be there.
  auto gone = store.remove("identity-vault");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, Failure::TimedOut);
}

TEST_F(SecretServiceTest, NoBusIsUnavailable) {
  nq::testing::TempDir dir;
  // The path lies in a fresh temporary folder where no socket exists, so connecting fails at once
  // instead of running into the limit.
  const std::string nowhere = "unix:path=" + (dir / "no-bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", nowhere.c_str(), 1);
  ::unsetenv("DISPLAY");
  SecretServiceStore store;
  auto r = store.read("identity-vault");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::Unavailable) << r.error().detail;
  EXPECT_FALSE(r.error().detail.empty());
  auto gone = store.remove("identity-vault");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, Failure::Unavailable);
}

}  // namespace
