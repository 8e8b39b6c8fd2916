// "chat_retry" on a started engine over the rendezvous test server, on manual time.
#include "app/chats/retry.h"

#include <gtest/gtest.h>

#include "app/chats/chats.h"
#include "app/handle/recording_handle.h"
#include "app/people/people.h"
#include "quindrel/credentials/memory_store.h"
#include "quindrel/keystore/keystore.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quindrel_desktop::chats {
namespace {

namespace command = quindrel_desktop::commands;
using quindrel_desktop::handle::RecordingHandle;

// A whole engine in a temporary directory, talking to the test server. The members are built
// before the constructor's body runs, so `keys`, `rt` and `app` are ready for the parts assembled
// there.
struct RetryEngine {
  explicit RetryEngine(nq::testing::RendezvousServer& server) {
    people = std::make_shared<people::People>(dir.path(), rt, [this] {
      return std::make_unique<quindrel::keystore::KeystoreSealer>(keys, "identity-vault");
    });
    quindrel::fleet::Endpoint e(server.url());
    e.pin = server.pin();
    Seams seams;
    seams.deployment = quindrel::fleet::Deployment{server.fleet_key(), {e}};
    seams.audio = [] { return std::make_shared<quindrel::calls::service::NoAudio>(); };
    // A socket path inside the temporary directory that nothing here creates, so the test does not
    // depend on the machine's own bus.
    seams.nearby.bus = "unix:path=" + (dir.path() / "no-bus").string();
    seams.credentials = keys;
    seams.lan = false;
    chats = std::make_shared<Chats>(dir.path(), std::move(seams));
    app.manage(people);
    app.manage(chats);
  }
  // The registry was handed the same shared pointers, so resetting the two members is not enough:
  // it is cleared as well, and only then is the runtime stopped.
  ~RetryEngine() {
    people.reset();
    chats.reset();
    app.registry().clear();
    rt.shutdown();
  }
  command::Outcome retry(std::string key) {
    auto r = std::make_shared<command::Request>();
    r->name = "chat_retry";
    return rt.block_on(chat_retry(Retry{.key = std::move(key)}, r, app));
  }
  // Each comparison adds 0 or 1. The calls may still be growing from an engine thread, so a count
  // is only what was recorded so far.
  size_t changes() const {
    size_t n = 0;
    for (const auto& c : app.calls()) n += c.starts_with("emit chat-change ");
    return n;
  }

  // Declared before `rt`, whose initializer copies it: members are built in the order they are
  // declared.
  std::shared_ptr<quindrel::runtime::ManualTimers> timers =
      std::make_shared<quindrel::runtime::ManualTimers>();
  quindrel::runtime::Runtime rt{{.workers = 2, .blocking = 2, .timers = timers}};
  nq::testing::TempDir dir;
  RecordingHandle app{rt, dir.path()};
  std::shared_ptr<quindrel::credentials::MemoryStore> keys =
      std::make_shared<quindrel::credentials::MemoryStore>();
  std::shared_ptr<people::People> people;
  std::shared_ptr<Chats> chats;
};

TEST(ChatRetry, ABadKeyIsNoSuchPersonAndNothingUnsentAnswersNullAndTellsNothing) {
  nq::testing::RendezvousServer server;
  RetryEngine e(server);
  // A fingerprint is 64 hex digits in either case: 63 are refused, while 64 of 'a' or 'A' pass
  // although nobody has that key, and answer null since nothing is unsent.
  const struct {
    std::string key;
    command::Outcome expected;
  } cases[] = {
      {"not a key", std::unexpected(command::Json{{"kind", "NoSuchPerson"}})},
      {std::string(63, 'a'), std::unexpected(command::Json{{"kind", "NoSuchPerson"}})},
      {std::string(64, 'a'), command::Json(nullptr)},
      {std::string(64, 'A'), command::Json(nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(e.retry(c.key), c.expected) << c.key;
  // The engine really ran, so the zero below means there was nothing to tell.
  ASSERT_NE(e.chats->started(), nullptr);
  EXPECT_EQ(e.changes(), 0u);

  // An unsent line of that conversation: it is tried again and the page hears of it, even
  // though the peer cannot be reached.
  const std::string key(64, 'b');
  quindrel::chat::line::ChatLine l("00000000000000b1", true, "again", 1'700'000'000'000);
  l.status = quindrel::chat::line::Status::FAILED;
  ASSERT_TRUE(e.chats->live()->messenger->history()->record(key, l, false).value());
  EXPECT_EQ(e.retry(key), command::Outcome(command::Json(nullptr)));
  // The page hears of it from the engine's own thread, maybe just after the answer.
  ASSERT_TRUE(nq::testing::eventually([&] { return e.changes() > 0; }));
  // The wait ends at the first change; this holds that the single line was told once.
  EXPECT_EQ(e.changes(), 1u);
}

}  // namespace
}  // namespace quindrel_desktop::chats
