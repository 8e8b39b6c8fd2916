/*
 * Drives the session opening from the caller's side: a People gets a sealer with a chosen delay,
 * callers are spawned on a runtime, and the outcome is read from their results, opened() and
 * jobs_started(). Where a delay matters, time moves only when the test advances the manual timers,
 * so the order is fixed: spawn the caller, wait until the sleeps are registered, advance, then
 * collect. The job count tells a kept outcome from a fresh opening. The last test goes through the
 * desktop keyring instead of the memory store.
 */
#include "app/people/people.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <fstream>
#include <future>

#include "app/people/test_sealer.h"
#include "quindrel/credentials/memory_store.h"
#include "quindrel/keystore/keystore.h"
#include "tests/fixtures/secret_service.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using quindrel::runtime::ManualTimers;
using quindrel::runtime::Runtime;
using quindrel_desktop::people::Failure;
using quindrel_desktop::people::People;
using quindrel_desktop::people::Result;
using quindrel_desktop::people::SealerMaker;
using quindrel_desktop::people::SessionPtr;
using FKind = Failure::Kind;

using quindrel_desktop::people::testing::SlowSealer;

// Declare it before the People built on it: locals are destroyed in reverse order, and People
// keeps a reference to `rt`.
struct PeopleFixture {
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  Runtime rt{{.workers = 2, .blocking = 2, .timers = timers}};
  nq::testing::TempDir dir;
  std::shared_ptr<quindrel::credentials::MemoryStore> keys =
      std::make_shared<quindrel::credentials::MemoryStore>();

  // Each opening gets a new sealer, but they share `keys`. The lambda holds `this`, so the fixture
  // must stay alive while an opening may still call it.
  SealerMaker slow(quindrel::runtime::Duration delay) {
    return [this, delay] { return std::make_unique<SlowSealer>(keys, *timers, delay); };
  }
  quindrel::runtime::Task<Result<SessionPtr>> ask(People& p) {
    return rt.spawn(p.session());
  }
};

// The detail with a NUL inside is built with its length, 10, because a plain literal would end at
// the NUL. A null `json` means that only the debug form is compared.
TEST(PeopleFailure, JsonAndDebugForms) {
  const struct {
    Failure failure;
    const char* json;
    const char* debug;
  } cases[] = {
      {{FKind::KeystoreSilent, {}}, R"({"kind":"KeystoreSilent"})", "KeystoreSilent"},
      {{FKind::KeystoreUnreachable, {}}, R"({"kind":"KeystoreUnreachable"})", "KeystoreUnreachable"},
      {{FKind::NotSaved, "x"}, R"({"kind":"NotSaved","detail":"x"})", R"(NotSaved("x"))"},
      {{FKind::NoIdentity, "a\"b\\c"}, R"({"kind":"NoIdentity","detail":"a\"b\\c"})",
       R"(NoIdentity("a\"b\\c"))"},
      {{FKind::NoIdentity, std::string("t\tr\rn\n0\0e\x1b", 10)},
       R"({"kind":"NoIdentity","detail":"t\tr\rn\n0\u0000e\u001b"})",
       R"(NoIdentity("t\tr\rn\n0\0e\u{1b}"))"},
      {{FKind::NoIdentity, "caf\xc3\xa9 \xc2\x85"}, nullptr, "NoIdentity(\"caf\xc3\xa9 \\u{85}\")"},
      {{FKind::NotALink, {}}, R"({"kind":"NotALink"})", "NotALink"},
      {{FKind::ThatIsYou, {}}, R"({"kind":"ThatIsYou"})", "ThatIsYou"},
      {{FKind::NoCode, {}}, R"({"kind":"NoCode"})", "NoCode"},
      {{FKind::NotAPicture, {}}, R"({"kind":"NotAPicture"})", "NotAPicture"},
      {{FKind::NotAnExport, {}}, R"({"kind":"NotAnExport"})", "NotAnExport"},
      // A detail given by mistake to a kind without one stays out of both forms.
      {{FKind::WrongCode, "x"}, R"({"kind":"WrongCode"})", "WrongCode"},
  };
  for (const auto& c : cases) {
    if (c.json) {
      EXPECT_EQ(c.failure.value().dump(), c.json);
    }
    EXPECT_EQ(c.failure.debug(), c.debug);
  }
}

// The data folder does not exist yet, so the job has to make it as well. Comparing the shared
// pointers proves one session object, not merely equal identities.
TEST(PeopleService, CallersAtOnceShareOneJobAndOneSession) {
  PeopleFixture f;
  auto people = std::make_shared<People>(f.dir.path() / "data", f.rt, f.slow(0s));
  std::vector<quindrel::runtime::Task<Result<SessionPtr>>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(f.ask(*people));
  std::vector<SessionPtr> got;
  for (auto& t : tasks) {
    auto r = t.wait();
    ASSERT_TRUE(r) << r.error().debug();
    got.push_back(*r);
  }
  for (auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_EQ(people->jobs_started(), 1);
  EXPECT_EQ(people->opened(), got[0]);
}

// The store answers at 30 s and a caller waits 20 s. The first caller gives up at 20 s; the second
// asks at 25 s, could wait until 45 s, and gets the session at 30 s from the job the first one
// started.
TEST(PeopleService, ASilentStoreGivesKeystoreSilentAndTheNextCallerCollects) {
  PeopleFixture f;
  auto people = std::make_shared<People>(f.dir.path(), f.rt, f.slow(30s));
  auto first = f.ask(*people);
  // Time may move only once both sleeps are registered: one begun after the advance would count
  // from the later time and end too late.
  ASSERT_TRUE(f.timers->wait_for_sleepers(2));  // the job's store and the caller's wait
  f.timers->advance(20s);
  auto r1 = first.wait();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), (Failure{FKind::KeystoreSilent, {}}));
  // The job is still running here, and opened() reports that as null without waiting for it.
  EXPECT_EQ(people->opened(), nullptr);

  f.timers->advance(5s);  // 25 s
  auto second = f.ask(*people);
  // Again two sleepers: the job's, still due at 30 s, and the second caller's new wait.
  ASSERT_TRUE(f.timers->wait_for_sleepers(2));
  f.timers->advance(5s);  // 30 s: the store answers
  auto r2 = second.wait();
  ASSERT_TRUE(r2) << r2.error().debug();
  auto r3 = f.ask(*people).wait();  // at once, no time moved
  ASSERT_TRUE(r3);
  EXPECT_EQ(*r3, *r2);
  EXPECT_EQ(people->jobs_started(), 1);
}

TEST(PeopleService, AVaultThatDoesNotOpenFailsTheSameWayEveryTime) {
  PeopleFixture f;
  {
    auto other = std::make_shared<quindrel::credentials::MemoryStore>();
    // Seals a real vault with a key that goes into `other`, which the People below never sees.
    quindrel::keystore::KeystoreSealer s(other, "identity-vault");
    ASSERT_TRUE(quindrel::session::Session::open(f.dir.path(), s));
  }
  // This computer's store has no key for that vault.
  auto people = std::make_shared<People>(f.dir.path(), f.rt, f.slow(0s));
  auto r1 = f.ask(*people).wait();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().kind, FKind::NoIdentity);
  EXPECT_FALSE(r1.error().detail.empty());
  auto r2 = f.ask(*people).wait();
  // Kind and text are both equal and the job count stays at 1: this failure is kept and handed out
  // again, unlike KeystoreUnreachable.
  EXPECT_EQ(r2.error(), r1.error());
  EXPECT_EQ(people->jobs_started(), 1);
}

// A first start whose keyring refused: no vault was ever written, so there is nothing to
// recover; the keyring is the thing to mend, and the next caller tries again.
TEST(PeopleService, AKeyringRefusedBeforeAnyVaultIsUnreachableAndRetried) {
  PeopleFixture f;
  // Reads and writes both fail, so the key can be neither found nor stored and the opening ends
  // before a vault is written.
  f.keys->fail_reads(true);
  f.keys->fail_writes(true);
  auto people = std::make_shared<People>(f.dir.path(), f.rt, f.slow(0s));
  auto r1 = f.ask(*people).wait();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), (Failure{FKind::KeystoreUnreachable, {}}));
  EXPECT_EQ(people->opened(), nullptr);
  f.keys->fail_reads(false);
  f.keys->fail_writes(false);
  auto r2 = f.ask(*people).wait();
  ASSERT_TRUE(r2) << r2.error().debug();
  // Two jobs, because the first failure was not kept; the second opening then writes the vault
  // file.
  EXPECT_EQ(people->jobs_started(), 2);
  EXPECT_TRUE(std::filesystem::exists(f.dir.path() / quindrel::vault::kMainName));
}

TEST(PeopleService, AFolderThatCannotBeMadeGivesTheSystemsText) {
  PeopleFixture f;
  // A regular file stands where a parent folder is needed, so making "file/data" fails with "not a
  // directory" before any session is opened.
  std::ofstream(f.dir.path() / "file") << "x";
  auto people = std::make_shared<People>(f.dir.path() / "file" / "data", f.rt, f.slow(0s));
  auto r = f.ask(*people).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            Failure::no_identity(std::make_error_code(std::errc::not_a_directory).message()));
}

TEST(PeopleService, AnAbandonedWaitLeavesTheJobToTheNextCaller) {
  PeopleFixture f;
  auto people = std::make_shared<People>(f.dir.path(), f.rt, f.slow(10s));
  {
    auto first = f.ask(*people);
    ASSERT_TRUE(f.timers->wait_for_sleepers(2));
  }  // dropped: cancelled while waiting
  // The dropped caller took only its own wait with it. This one finds the job still in the slot,
  // and 10 s is enough for the store while staying inside the 20 s wait.
  auto second = f.ask(*people);
  ASSERT_TRUE(f.timers->wait_for_sleepers(2));
  f.timers->advance(10s);
  auto r = second.wait();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(people->jobs_started(), 1);
}

TEST(PeopleService, AJobThatOutlivesTheServiceAndItsRuntimeEndsQuietly) {
  // Timers, keys and folder are declared outside the inner block because the sealer refers to them
  // and the job still uses them after the runtime has gone.
  auto timers = std::make_shared<ManualTimers>();
  auto keys = std::make_shared<quindrel::credentials::MemoryStore>();
  nq::testing::TempDir dir;
  {
    Runtime rt{{.workers = 1, .blocking = 1, .timers = timers}};
    auto people = std::make_shared<People>(
        dir.path(), rt, [&] { return std::make_unique<SlowSealer>(keys, *timers, 30s); });
    auto first = rt.spawn(people->session());
    ASSERT_TRUE(timers->wait_for_sleepers(2));
    timers->advance(20s);
    // The caller's 20 s are over while the store needs 30 s, so the block is left with the opening
    // unfinished.
    EXPECT_FALSE(first.wait());
  }  // the service and the runtime go while the store has not answered
  timers->advance(10s);
  // The job now finishes on its own thread in real time, so the test polls the real clock for up
  // to 5 s. The vault file shows that the opening went through without its service.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!std::filesystem::exists(dir.path() / quindrel::vault::kMainName) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / quindrel::vault::kMainName));
  std::this_thread::sleep_for(50ms);  // past the job's end
}

// The program's sealer over gnome-keyring on a private bus.
TEST(PeopleService, OpensThroughTheDesktopKeyring) {
  nq::testing::SecretServiceFixture keyring;
  if (!keyring.reachable()) GTEST_SKIP() << "one private bus per process: run through ctest";
  Runtime rt;
  nq::testing::TempDir dir;
  // No sealer is passed, so the default keystore_sealer() is what gets tested.
  auto people = std::make_shared<People>(dir.path(), rt);
  auto r = rt.block_on(people->session());
  ASSERT_TRUE(r) << r.error().debug();
  // A second run of the program opens the same identity.
  auto again = std::make_shared<People>(dir.path(), rt);
  auto r2 = rt.block_on(again->session());
  ASSERT_TRUE(r2) << r2.error().debug();
  EXPECT_EQ((*r2)->fingerprint(), (*r)->fingerprint());
  // Drops libsecret's shared service proxy while the fixture's private bus is still up.
  secret_service_disconnect();
}

}  // namespace
