/*
 * Exercises the type-keyed state registry, the settings holder and the recording handle without a
 * main loop. The first test walks one registry through its order of use: register, read, seal,
 * clear. The second puts a settings store in a temporary folder with credentials in memory, and
 * the third shows that calls are logged at once while posted work waits.
 */
#include "app/handle/handle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/handle/recording_handle.h"
#include "quindrel/credentials/memory_store.h"
#include "tests/support/temp_dir.h"

namespace quindrel_desktop::handle {
namespace {

struct Chats {
  int n = 1;
};
struct People {};

TEST(StateRegistry, FindsStatesByTypeAndRefusesLateOrSecondRegistrations) {
  quindrel::runtime::Runtime rt;
  RecordingHandle app(rt);
  app.manage(std::make_shared<Chats>());
  EXPECT_THROW(app.manage(std::make_shared<Chats>()), std::logic_error);
  EXPECT_EQ(app.state<Chats>()->n, 1);
  EXPECT_EQ(app.state<People>(), nullptr);
  app.registry().seal();
  // People was not registered before, so only the seal can cause this throw, not the check for
  // duplicates.
  EXPECT_THROW(app.manage(std::make_shared<People>()), std::logic_error);
  // clear does not look at the seal, so it also works after the loop has started.
  app.registry().clear();
  EXPECT_EQ(app.state<Chats>(), nullptr);
}

TEST(SettingsState, AdoptsSettingsOnlyAfterTheStoreWroteThem) {
  nq::testing::TempDir dir;
  auto creds = std::make_shared<quindrel::credentials::MemoryStore>();
  SettingsState state(quindrel::settings::SettingsStore::open(dir.path(), creds));
  quindrel::settings::Settings next = state.current();
  next.stored_ring_volume = 30;
  next.proxy.password = "secret";
  ASSERT_TRUE(state.update(next).has_value());
  EXPECT_EQ(state.current().stored_ring_volume, 30);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "settings.json"));

  // With the credential store failing, the whole update is refused: the volume stays 30 instead of
  // becoming 55.
  creds->fail_writes(true);
  next.stored_ring_volume = 55;
  next.proxy.password = "changed";
  EXPECT_FALSE(state.update(next).has_value());
  EXPECT_EQ(state.current().stored_ring_volume, 30);
}

TEST(RecordingHandle, KeepsEveryCallInOrderAndRunsPostedWorkOnDemand) {
  quindrel::runtime::Runtime rt;
  RecordingHandle app(rt);
  int ran = 0;
  app.post([&] { ++ran; });
  app.emit("chat-change", Json{{"n", 1}});
  EXPECT_EQ(app.set_content_protected("main", true).error().detail, kCannotProtect);
  EXPECT_TRUE(app.set_content_protected("main", false).has_value());
  // post only queues the job, and it leaves no line in the call log compared below.
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(app.run_posted(), 1u);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(app.calls(),
            (std::vector<std::string>{"emit chat-change {\"n\":1}", "set_content_protected main on",
                                      "set_content_protected main off"}));
}

}  // namespace
}  // namespace quindrel_desktop::handle
