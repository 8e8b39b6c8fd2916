// The engine's one-time start over a real identity session, chat database, rendezvous test
// server and LAN link, on manual timers; the credential store's delays through the sealer.
#include "app/chats/chats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "app/handle/recording_handle.h"
#include "app/people/people.h"
#include "quindrel/chat/history/history.h"
#include "quindrel/chat/store/chat_store.h"
#include "app/people/test_sealer.h"
#include "quindrel/credentials/memory_store.h"
#include "quindrel/keystore/keystore.h"
#include "quindrel/lan/lan_link.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/fixtures/secret_service.h"
#include "tests/fixtures/veth_pair.h"
#include "tests/support/temp_dir.h"

namespace quindrel_desktop::chats {
namespace {

using namespace std::chrono_literals;
using quindrel_desktop::handle::RecordingHandle;
using quindrel::runtime::ManualTimers;
using quindrel::runtime::Runtime;
using quindrel::runtime::Task;

using quindrel_desktop::people::testing::SlowSealer;

// Whether this process holds a UDP socket on `port`. Other tests of the run, in the same
// network namespace, may hold it themselves: a bind test would see theirs.
bool holds_udp_port(uint16_t port) {
  std::set<std::string> mine;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:[") && target.ends_with("]"))
      mine.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || !mine.contains(inode)) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}

// One program's engine: its runtime on manual time, the recording handle, the people
// service (over `sealer`, or a memory store answering after `delay`) and the chat service.
struct Program {
  explicit Program(nq::testing::RendezvousServer& server, quindrel::runtime::Duration delay = 0s,
                   people::SealerMaker sealer = {}) {
    if (!sealer)
      sealer = [this, delay] { return std::make_unique<SlowSealer>(keys, *timers, delay); };
    people = std::make_shared<people::People>(dir.path(), rt, sealer);
    quindrel::fleet::Endpoint e(server.url());
    e.pin = server.pin();
    Seams seams;
    seams.deployment = quindrel::fleet::Deployment{server.fleet_key(), {e}};
    seams.audio = [] { return std::make_shared<quindrel::calls::service::NoAudio>(); };
    seams.nearby.bus = "unix:path=" + (dir.path() / "no-bus").string();
    seams.credentials = keys;
    chats = std::make_shared<Chats>(dir.path(), std::move(seams));
    app.manage(people);
    app.manage(chats);
  }
  ~Program() {
    people.reset();
    chats.reset();
    app.registry().clear();
    rt.shutdown();
  }
  Task<EngineResult<Conversations>> ask() { return rt.spawn(chats->conversations(app)); }
  size_t count(std::string_view call) const {
    size_t n = 0;
    for (const auto& c : app.calls()) n += c == call;
    return n;
  }

  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  Runtime rt{{.workers = 2, .blocking = 2, .timers = timers}};
  nq::testing::TempDir dir;
  RecordingHandle app{rt, dir.path()};
  std::shared_ptr<quindrel::credentials::MemoryStore> keys =
      std::make_shared<quindrel::credentials::MemoryStore>();
  std::shared_ptr<people::People> people;
  std::shared_ptr<Chats> chats;
};

class ChatsTest : public ::testing::Test {
 protected:
  nq::testing::RendezvousServer server;
};

TEST_F(ChatsTest, TwoCallersAtOnceStartTheEngineOnceAndShareIt) {
  Program p(server, 5s);
  auto first = p.ask();
  auto second = p.ask();
  ASSERT_TRUE(p.timers->wait_for_sleepers(2));  // the vault's store and the first wait
  // During the start the three accessors answer nothing, at once.
  EXPECT_EQ(p.chats->started(), nullptr);
  EXPECT_EQ(p.chats->started_calls(), nullptr);
  EXPECT_EQ(p.chats->started_nearby(), nullptr);
  p.timers->advance(5s);
  auto a = first.wait();
  auto b = second.wait();
  ASSERT_TRUE(a) << a.error().debug();
  ASSERT_TRUE(b) << b.error().debug();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(p.chats->started(), *a);
  EXPECT_NE(p.chats->started_calls(), nullptr);
  EXPECT_NE(p.chats->started_nearby(), nullptr);
  EXPECT_EQ(p.people->jobs_started(), 1);
  EXPECT_EQ(p.count("watch_unread"), 1u);
  // A later caller answers from the cell.
  auto c = p.rt.block_on(p.chats->conversations(p.app));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, *a);
}

TEST_F(ChatsTest, CallsOnAFreshRunStartsTheWholeEngine) {
  Program p(server);
  auto calls = p.rt.block_on(p.chats->calls(p.app));
  ASSERT_TRUE(calls) << calls.error().debug();
  EXPECT_EQ(p.chats->started_calls(), *calls);
  EXPECT_NE(p.chats->started(), nullptr);
  EXPECT_NE(p.chats->started_nearby(), nullptr);
  EXPECT_EQ((*calls)->view().name(), "idle");
  auto nearby = p.rt.block_on(p.chats->nearby(p.app));
  ASSERT_TRUE(nearby);
  EXPECT_EQ(*nearby, p.chats->started_nearby());
  // The command path reaches the same engine.
  auto e = p.rt.block_on(engine(p.app));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, p.chats->started());
}

// A keyring that could not be reached before any identity existed is not kept: once it
// answers, the next caller starts the engine.
TEST_F(ChatsTest, AnUnreachableKeyringFailsThisCallerOnlyAndTheNextStarts) {
  Program p(server);
  p.keys->fail_reads(true);
  p.keys->fail_writes(true);
  auto c = p.rt.block_on(p.chats->conversations(p.app));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), (ChatFailure{ChatFailure::Kind::Unavailable, "KeystoreUnreachable"}));
  EXPECT_EQ(p.chats->failure(), std::nullopt);
  p.keys->fail_reads(false);
  p.keys->fail_writes(false);
  auto again = p.rt.block_on(p.chats->conversations(p.app));
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(p.chats->started(), *again);
}

TEST_F(ChatsTest, ADatabaseThatCannotOpenFailsEveryCallerForTheRun) {
  Program p(server);
  const auto db = p.dir.path() / quindrel::chat::store::kFileName;
  std::filesystem::create_directories(db);
  const auto text = quindrel::chat::history::History::open(db).error().detail;
  ASSERT_FALSE(text.empty());
  const ChatFailure expected{ChatFailure::Kind::Unavailable, text};
  for (int i = 0; i < 2; ++i) {
    auto c = p.rt.block_on(p.chats->conversations(p.app));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), expected);
    auto calls = p.rt.block_on(p.chats->calls(p.app));
    ASSERT_FALSE(calls);
    EXPECT_EQ(calls.error(), expected);
    auto nearby = p.rt.block_on(p.chats->nearby(p.app));
    ASSERT_FALSE(nearby);
    EXPECT_EQ(nearby.error(), expected);
  }
  EXPECT_EQ(p.chats->failure(), text);
  EXPECT_EQ(p.chats->started(), nullptr);
  // Nothing was left running: no task, no LAN port, no watcher.
  EXPECT_EQ(p.rt.running(), 0u);
  EXPECT_FALSE(holds_udp_port(quindrel::lan::kDataPort));
  EXPECT_EQ(p.count("watch_unread"), 0u);
}

TEST_F(ChatsTest, ASlowKeystoreLeavesTheEngineFailedWhileThePeopleServiceRecovers) {
  Program p(server, 30s);
  auto start = p.ask();
  ASSERT_TRUE(p.timers->wait_for_sleepers(2));
  p.timers->advance(20s);
  auto r = start.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ChatFailure{ChatFailure::Kind::Unavailable, "KeystoreSilent"}));
  p.timers->advance(10s);  // the store answers at 30 s
  auto s = p.rt.block_on(p.people->session());
  ASSERT_TRUE(s) << s.error().debug();
  auto again = p.rt.block_on(p.chats->calls(p.app));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().detail, "KeystoreSilent");
  EXPECT_EQ(p.people->jobs_started(), 1);
}

TEST_F(ChatsTest, AnAbandonedStartLetsTheNextCallerStartAnew) {
  Program p(server, 5s);
  {
    auto first = p.ask();
    ASSERT_TRUE(p.timers->wait_for_sleepers(2));
  }  // cancelled while its start waits for the vault
  auto second = p.ask();
  ASSERT_TRUE(p.timers->wait_for_sleepers(2));
  p.timers->advance(5s);
  auto r = second.wait();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(p.chats->started(), *r);
}

// The real credential layer over a Secret Service that never answers: the start fails
// after 20 s of manual time, and the runtime's end does not wait for the store.
TEST_F(ChatsTest, ASilentSecretServiceFailsTheStartWithoutHoldingTheExit) {
  nq::testing::SecretServiceFixture silent(nq::testing::SecretServiceFixture::Mode::Silent);
  if (!silent.reachable()) GTEST_SKIP() << "one private bus per process: run through ctest";
  const auto began = std::chrono::steady_clock::now();
  {
    Program p(server, 0s, people::keystore_sealer());
    auto start = p.ask();
    ASSERT_TRUE(p.timers->wait_for_sleepers(1));
    p.timers->advance(20s);
    auto r = start.wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, "KeystoreSilent");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // No secret_service_disconnect here: the open job still waits inside libsecret, and
  // dropping the shared proxy under it crashes.
}

// Waits (real time) for a recorded call that holds `text`.
bool recorded(const RecordingHandle& app, std::string_view head, std::string_view text,
              std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& c : app.calls())
      if (c.starts_with(head) && c.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Two programs on the two ends of a veth pair, each engine in its own namespace so that the
// fixed LAN ports are free on both: presence reaches the page, and the road table dials a
// LAN link to the peer it lists.
TEST_F(ChatsTest, TwoEnginesOnOneNetworkSeeAndLinkEachOther) {
  nq::testing::VethPair pair;
  auto a = pair.in(0, [&] { return std::make_unique<Program>(server); });
  auto b = pair.in(1, [&] { return std::make_unique<Program>(server); });
  ASSERT_TRUE(a->rt.block_on(a->chats->conversations(a->app)));
  ASSERT_TRUE(b->rt.block_on(b->chats->conversations(b->app)));
  const auto a_key = a->people->opened()->fingerprint().hex();
  const auto b_key = b->people->opened()->fingerprint().hex();
  EXPECT_TRUE(recorded(b->app, "emit nearby-change ", a_key)) << "b never listed a";
  EXPECT_TRUE(recorded(a->app, "emit nearby-change ", b_key)) << "a never listed b";
  // The nearby list carries the peer's host for the call commands.
  EXPECT_EQ(b->chats->started_nearby()->host_of(a_key), nq::testing::VethPair::address(0));

  // A stranger on the LAN is linked for in-call texts, never refused for being unknown.
  auto& roads = b->chats->live()->messenger->roads();
  quindrel::roads::Road road = quindrel::roads::Road::Relay;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (road != quindrel::roads::Road::Link && std::chrono::steady_clock::now() < end) {
    // The dial's socket is made on this thread: inside b's namespace.
    road = pair.in(1, [&] { return roads.to_or_open(a_key).road; });
    if (road != quindrel::roads::Road::Link) std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(road, quindrel::roads::Road::Link);
  b.reset();
  a.reset();
}

TEST(SecureWindow, RefusesProtectionAndAllowsItsEnd) {
  Runtime rt;
  RecordingHandle app(rt);
  quindrel_desktop::commands::Request r;
  r.name = "secure_window";
  r.window = "main";
  auto on = secure_window(Protection{.on = true}, r, app);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), quindrel_desktop::handle::Json(quindrel_desktop::handle::kCannotProtect));
  auto off = secure_window(Protection{.on = false}, r, app);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->is_null());
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"set_content_protected main on",
                                                   "set_content_protected main off"}));
}

}  // namespace
}  // namespace quindrel_desktop::chats
