// The program's engine wiring over a started engine (the rendezvous test server, a memory
// credential store): the settings reach it only once it runs, and the shell's and the
// report's readers answer nothing before.
#include "app/desktop/engine.h"

#include <gtest/gtest.h>

#include "app/handle/recording_handle.h"
#include "nq/identity.h"
#include "quindrel/credentials/memory_store.h"
#include "quindrel/keystore/keystore.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/support/temp_dir.h"

namespace quindrel_desktop::run {
namespace {

struct Started {
  nq::testing::RendezvousServer server;
  quindrel::runtime::Runtime rt;
  nq::testing::TempDir dir;
  quindrel_desktop::handle::RecordingHandle app{rt, dir.path()};
  std::shared_ptr<quindrel::credentials::MemoryStore> keys =
      std::make_shared<quindrel::credentials::MemoryStore>();
  std::shared_ptr<chats::Chats> chats;
  explicit Started(bool lan = true) {
    auto people = std::make_shared<people::People>(dir.path(), rt, [k = keys] {
      return std::make_unique<quindrel::keystore::KeystoreSealer>(k, "identity-vault");
    });
    quindrel::fleet::Endpoint e(server.url());
    e.pin = server.pin();
    chats::Seams seams;
    seams.deployment = quindrel::fleet::Deployment{server.fleet_key(), {e}};
    seams.audio = [] { return std::make_shared<quindrel::calls::service::NoAudio>(); };
    seams.nearby.bus = "unix:path=" + (dir.path() / "no-bus").string();
    seams.credentials = keys;
    seams.lan = lan;
    chats = std::make_shared<chats::Chats>(dir.path(), std::move(seams));
    app.manage(people);
    app.manage(chats);
  }
  ~Started() {
    chats.reset();
    app.registry().clear();
    rt.shutdown();
  }
};

TEST(EngineWiring, ReadsAndSettingsReachOnlyAStartedEngine) {
  Started s;
  settings::Services services(engine_settings(s.chats), device_media());
  quindrel::settings::Settings set;
  set.read_receipts = false;
  set.visible_on_wifi = false;
  // Before the start: nothing to reach and nothing started for it.
  EXPECT_FALSE(services.engine->started());
  settings::apply(s.app, services, set);
  EXPECT_EQ(name_of(s.chats)(std::string(64, 'a')), std::nullopt);
  EXPECT_EQ(waiting(s.chats)(), std::nullopt);
  EXPECT_EQ(call_log(s.chats)(), std::nullopt);
  hang_up(s.chats)();
  EXPECT_EQ(s.chats->started(), nullptr);

  auto engine = call_engine(s.app, s.chats);
  auto calls = s.rt.block_on(engine->calls());
  ASSERT_TRUE(calls) << calls.error().debug();
  EXPECT_EQ(*calls, s.chats->started_calls());
  auto peers = s.rt.block_on(engine->nearby());
  ASSERT_TRUE(peers);
  EXPECT_TRUE((*peers)->list().empty());

  EXPECT_TRUE(services.engine->started());
  EXPECT_TRUE(s.chats->started()->shows_read());  // the start read the settings in force
  settings::apply(s.app, services, set);
  EXPECT_FALSE(s.chats->started()->shows_read());
  EXPECT_TRUE(s.chats->live()->messenger->direct_data());  // not always-relay
  EXPECT_EQ(waiting(s.chats)(), 0u);
  // A contact saved with no name (an accepted request) is named by its display code.
  const std::string peer = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  auto unnamed = s.chats->started()->session()->add_contact(peer, "");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(name_of(s.chats)(unnamed->key), nq::identity::Fingerprint::from_hex(peer)->display());
  auto log = call_log(s.chats)();
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->empty());
  hang_up(s.chats)();
  EXPECT_EQ((*calls)->view().name(), "idle");
}

// Without the LAN link (a test servers file's "lan off") the engine has no nearby presence:
// the call commands' nearby list is empty, and a call to a nearby peer finds no host.
TEST(EngineWiring, AnEngineWithoutTheLanLinkHasNobodyNearby) {
  Started s(false);
  auto peers = s.rt.block_on(call_engine(s.app, s.chats)->nearby());
  ASSERT_TRUE(peers) << peers.error().debug();
  EXPECT_EQ(s.chats->started_nearby(), nullptr);
  EXPECT_TRUE((*peers)->list().empty());
  EXPECT_EQ((*peers)->host_of(std::string(64, 'a')), std::nullopt);
}

}  // namespace
}  // namespace quindrel_desktop::run
