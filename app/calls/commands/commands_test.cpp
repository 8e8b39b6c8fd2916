// The call commands over two call services on test installations (the service's harness),
// with nearby peers of the test's own, and over an engine whose start failed.
#include "app/calls/commands/commands.h"

#include <gtest/gtest.h>

#include "app/calls/audio/device_audio.h"
#include "app/handle/recording_handle.h"
#include "quindrel/calls/service/phones.h"

namespace quindrel_desktop::calls {
namespace {

using namespace std::chrono_literals;
using quindrel::calls::service::testing::eventually;
using quindrel::calls::service::testing::PhonesTest;
namespace command = quindrel_desktop::commands;

// Peers as the nearby list holds them: the key compared byte for byte.
class Peers final : public NearbyPeers {
 public:
  // The two are independent: nearby_list reads the views and call_nearby reads the hosts. A host
  // without a view can therefore be called while the list still shows "[]".
  std::vector<quindrel::nearby::NearbyView> views;
  std::map<std::string, std::string> hosts;
  std::vector<quindrel::nearby::NearbyView> list() const override { return views; }
  std::optional<std::string> host_of(const std::string& key) const override {
    auto it = hosts.find(key);
    if (it == hosts.end()) return std::nullopt;
    return it->second;
  }
};

// A set failure wins over everything else, in both requests. Otherwise the service comes back as
// it was set, and the peers are the fake ones unless others were given.
class TestEngine final : public Engine {
 public:
  std::shared_ptr<quindrel::calls::service::Calls> service;
  std::shared_ptr<Peers> peers = std::make_shared<Peers>();
  std::shared_ptr<NearbyPeers> given;  // when set, answered in place of `peers`
  std::optional<ChatFailure> failure;
  // Counts requests of both kinds, failed ones included, so a test can prove that a command never
  // asked. Atomic because commands run as runtime tasks.
  std::atomic<int> asked{0};

  asio::awaitable<std::expected<std::shared_ptr<quindrel::calls::service::Calls>, ChatFailure>>
  calls() override {
    asked.fetch_add(1);
    if (failure) co_return std::unexpected(*failure);
    co_return service;
  }
  asio::awaitable<std::expected<std::shared_ptr<NearbyPeers>, ChatFailure>> nearby() override {
    asked.fetch_add(1);
    if (failure) co_return std::unexpected(*failure);
    co_return given ? given : std::shared_ptr<NearbyPeers>(peers);
  }
};

// Runs commands for phone A by name, through the same rows the page uses; phone B is the other
// party.
class CallCommands : public PhonesTest {
 protected:
  void SetUp() override {
    // The base comes first: the phone and the runtime used below are its own.
    PhonesTest::SetUp();
    engine_ = std::make_shared<TestEngine>();
    engine_->service = a_->calls;
    handle_ = std::make_unique<quindrel_desktop::handle::RecordingHandle>(*rt_);
    for (auto& row : rows(engine_)) entries_.emplace(row.name, std::move(row));
  }
  void TearDown() override {
    // Released in the reverse of their making: entries share the engine, the engine shares A's
    // call service, and the handle refers to the runtime. They must be gone before the base takes
    // those down.
    entries_.clear();
    engine_.reset();
    handle_.reset();
    PhonesTest::TearDown();
  }
  // The command's answer as the page receives it: the result, or the failure's JSON.
  std::string run(const std::string& name, Json args = Json::object()) {
    command::Incoming in;
    in.name = name;
    in.body = std::move(args);
    // Arguments that cannot be parsed give "refused " and never reach the body. A body's own error
    // gives "failure ", even when its kind is Refused.
    auto r = command::prepare(entries_.at(name), std::move(in));
    if (!r) return "refused " + r.error().dump();
    auto& e = std::get<command::AsyncEntry>(entries_.at(name).entry.run);
    auto out = rt_->block_on(e(*r, *handle_));
    return out ? command::answer_text(*out) : "failure " + out.error().dump();
  }

  std::shared_ptr<TestEngine> engine_;
  std::unique_ptr<quindrel_desktop::handle::RecordingHandle> handle_;
  std::map<std::string, command::Row> entries_;
};

TEST_F(CallCommands, EveryNameIsListedInItsMode) {
  quindrel_desktop::commands::Dispatcher d(*handle_);
  EXPECT_NO_THROW(register_commands(d, engine_));
  // A new command must be counted here too.
  EXPECT_EQ(rows(engine_).size(), 11u);
}

TEST_F(CallCommands, AnswersAsThePageReceivesThem) {
  // Runs first in this program: no media was ever started.
  EXPECT_EQ(run("call_quality"), "null");
  // Choosing a quality with no call running changes nothing and answers null, the same as asking
  // for it.
  EXPECT_EQ(run("call_set_quality", {{"hd", true}}), "null");
  EXPECT_EQ(run("call_set_quality", {{"hd", false}}), "null");
  EXPECT_FALSE(CURRENT.record);  // nothing was made up

  const std::string bea = b_->inst.key();
  // The same key in upper case, to show that the nearby lookup does not fold case.
  std::string upper = bea;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Gives Bea a host, so that a nearby call to her gets past the lookup and reaches the call
  // service.
  engine_->peers->hosts[bea] = "192.0.2.9";
  // A well-formed key of nobody known. Dialled directly it is NotAContact, but through call_nearby
  // it is NoSuchPerson, because the host lookup comes first.
  auto stranger = nq::identity::Identity::generate().value().fingerprint().hex();

  struct Case {
    const char* name;
    Json args;
    std::string answer;
  };
  // Stops inside the detail string; a case adds the reason and the closing marks. With InACall it
  // reads failure {"kind":"Refused","detail":"InACall"}.
  const std::string refused = R"(failure {"kind":"Refused","detail":")";
  // The order matters, since the cases share one call service. The first call_wait is accepted and
  // moves it from idle to waiting, so the second one and the dial to Bea are refused as InACall.
  const Case cases[] = {
      {"call_dial", {{"key", "not a key"}}, refused + R"(NoSuchPerson"})"},
      {"call_dial", {{"key", stranger}}, refused + R"(NotAContact"})"},
      {"call_nearby", {{"key", upper}}, refused + R"(NoSuchPerson"})"},
      {"call_nearby", {{"key", stranger}}, refused + R"(NoSuchPerson"})"},
      {"call_mute", {{"muted", true}}, "true"},
      {"call_mute", {{"muted", false}}, "false"},
      {"call_view", {}, R"({"phase":"idle"})"},
      {"nearby_list", {}, "[]"},
      {"call_hangup", {}, "null"},
      {"call_decline", {}, "null"},
      {"call_answer", {}, "null"},
      {"call_wait", {}, "null"},
      {"call_wait", {}, refused + R"(InACall"})"},  // already waiting
      {"call_view", {}, R"({"phase":"waiting"})"},
      {"call_dial", {{"key", bea}}, refused + R"(InACall"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.name, c.args), c.answer) << c.name << c.args;
  // Neither nearby refusal started a call.
  for (const auto& v : a_->shown()) EXPECT_EQ(v.find("calling"), std::string::npos) << v;

  // The wait sees the hang-up at its next poll.
  EXPECT_EQ(run("call_hangup"), "null");
  // The hang-up is answered before the wait has ended, so time must tick on until the phase is
  // idle; waiting again too early could be refused.
  ASSERT_TRUE(ticking([&] { return a_->phase() == "idle"; }));
  EXPECT_EQ(run("call_wait"), "null");  // after the wait ended, waiting again is accepted
  EXPECT_EQ(run("call_hangup"), "null");
  ASSERT_TRUE(ticking([&] { return a_->phase() == "idle"; }));

  // A blocked contact.
  ASSERT_TRUE(a_->inst.session->block(bea));
  EXPECT_EQ(run("call_dial", {{"key", bea}}), refused + R"(Blocked"})");
  // Bea's host is known, so this refusal comes from the call service and not from the lookup.
  EXPECT_EQ(run("call_nearby", {{"key", bea}}), refused + R"(Blocked"})");
}

TEST_F(CallCommands, AnEngineStartedWithoutTheLanLinkHasNobodyNearby) {
  // Uses the real adapter around a null presence instead of the fake peers.
  engine_->given = peers_of(nullptr);
  EXPECT_EQ(run("nearby_list"), "[]");
  EXPECT_EQ(run("call_nearby", {{"key", b_->inst.key()}}),
            R"(failure {"kind":"Refused","detail":"NoSuchPerson"})");
}

// Connects a real call, then fills in the current-call record by hand so that the quality commands
// have something to work on.
TEST_F(CallCommands, TheQualityChoiceOfTheRunningCall) {
  connect();
  auto shared = a_->inst.messenger->roads().to(b_->inst.key()).call;
  auto call = std::dynamic_pointer_cast<quindrel::roads::CallRoad>(shared);
  ASSERT_TRUE(call);
  {
    // The commands reach this record from runtime tasks, so it is written under its lock, and the
    // block releases the lock before any command runs.
    std::lock_guard lock(CURRENT.mu);
    CURRENT.record = CurrentCall{call, "host 10.0.0.1 -> relay 203.0.113.9", false};
  }
  // Over the same relayed route the label follows the choice: saving_data with hd off, server_call
  // with hd on.
  EXPECT_EQ(run("call_set_quality", {{"hd", false}}),
            R"({"choice":"data_saver","label":"saving_data"})");
  EXPECT_EQ(run("call_quality"), R"({"choice":"data_saver","label":"saving_data"})");
  EXPECT_EQ(run("call_set_quality", {{"hd", true}}),
            R"({"choice":"auto_hd","label":"server_call"})");
  // Automatic quality leaves no send mode set on the call.
  EXPECT_FALSE(call->call().send_mode());
  a_->calls->hangup();
  ASSERT_TRUE(ticking([&] { return a_->phase() == "ended"; }));
  // The test drops both of its own pointers so that it does not keep the ended call's road alive.
  // The rest may be released a little later, hence the repeated asking.
  shared.reset();
  call.reset();
  ASSERT_TRUE(eventually([&] { return run("call_quality") == "null"; }));
}

TEST_F(CallCommands, AnEngineThatDidNotStart) {
  engine_->failure = ChatFailure{ChatFailure::Kind::Unavailable, "the \"vault\" is locked"};
  // The quotes are escaped twice. The failure's debug text turns "vault" into \"vault\", and
  // writing that as JSON escapes the backslash and the quote again, giving \\\"vault\\\".
  const std::string detail =
      R"j(failure {"kind":"Unavailable","detail":"Unavailable(\"the \\\"vault\\\" is locked\")"})j";
  // These six take no arguments. With the dial and the nearby call below they make up the eight
  // commands that need the engine.
  for (const char* name :
       {"call_wait", "nearby_list", "call_hangup", "call_decline", "call_answer", "call_view"})
    EXPECT_EQ(run(name), detail) << name;
  // The key is a valid contact, yet the engine's failure is reported because no call service is
  // there to judge it.
  EXPECT_EQ(run("call_dial", {{"key", b_->inst.key()}}), detail);
  EXPECT_EQ(run("call_nearby", {{"key", b_->inst.key()}}), detail);
  // Mute and quality need no engine.
  const int asked = engine_->asked.load();
  // The count taken before must stay the same through the mute and quality commands.
  EXPECT_EQ(run("call_mute", {{"muted", true}}), "true");
  EXPECT_TRUE(MUTED.load());
  // The flag is global and outlasts this test, so it is put back for the tests that follow.
  MUTED.store(false);
  run("call_quality");
  EXPECT_EQ(engine_->asked.load(), asked);
  EXPECT_EQ(a_->phase(), "idle");
}

}  // namespace
}  // namespace quindrel_desktop::calls
