// The desktop's resend pass over two installations on the rendezvous test server: what the
// page is told, per peer, after the messenger's text step.
#include "app/chats/resend.h"

#include <gtest/gtest.h>

#include "app/handle/recording_handle.h"
#include "quindrel/conversations/test_installation.h"

namespace quindrel_desktop::chats {
namespace {

using quindrel_desktop::handle::Json;
using quindrel_desktop::handle::RecordingHandle;
using quindrel::chat::line::ChatLine;
using quindrel::chat::line::Status;
using quindrel::conversations::testing::Installation;

// The handle records an emit as one string: "emit ", the event's name, a space, the JSON. The head
// ends in that space, so an event whose name merely begins the same is not picked up, and what
// follows it parses as it stands. Order is that of the calls.
std::vector<Json> events_of(const RecordingHandle& app, const std::string& event) {
  std::vector<Json> out;
  const std::string head = "emit " + event + " ";
  for (const auto& c : app.calls())
    if (c.starts_with(head)) out.push_back(Json::parse(c.substr(head.size())));
  return out;
}

class ResendPass : public ::testing::Test {
 protected:
  // Stopped here, while every member still lives: `app` is declared last, so it would otherwise be
  // destroyed before the runtime it refers to had stopped.
  ~ResendPass() override { rt.shutdown(); }
  void SetUp() override {
    ann.befriend(bob, "Bob");
    bob.befriend(ann, "Ann");
  }
  // Records one of Ann's own lines under an id and a time both made from `n`: 18 gives the id
  // 0000000000000012 (sixteen hex digits, the seventeenth char is the terminator) and a time 18 ms
  // after the base. Numbers must differ within a conversation, or the ids collide.
  void unsent(const std::string& key, int n, Status status = Status::FAILED) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", n);
    ChatLine l(id, true, "line " + std::to_string(n), 1'700'000'000'000 + n);
    l.status = status;
    auto r = ann.history()->record(key, l, false);
    ASSERT_TRUE(r && *r);
  }
  void pass(std::optional<nq::identity::Fingerprint> peer, ResendCause cause) {
    rt.block_on(resend(app, ann.conversations, std::move(peer), cause));
  }

  nq::testing::RendezvousServer server;
  Installation ann{"identity_a.nqid", server};
  Installation bob{"identity_b.nqid", server};
  quindrel::runtime::Runtime rt;
  nq::testing::TempDir dir;
  RecordingHandle app{rt, dir.path()};
};

TEST_F(ResendPass, OneChangePerPeerInTheOrderOfTheirFirstLinesWithTheUnreadCount) {
  // A peer nobody registered comes first; Bob's nineteen lines go in three batches.
  const std::string other(64, bob.key() < std::string(64, '8') ? 'f' : '0');
  // Recorded first but with the latest time (100 against Bob's 0 to 18), so finding it first below
  // shows that the time stamps do not decide the order of the peers.
  unsent(other, 100);
  for (int i = 0; i < 19; ++i) unsent(bob.key(), i);
  // Not zero, because the pass also leaves 0 when the count cannot be read.
  ASSERT_TRUE(ann.history()->store().set_unread(bob.key(), 2));
  pass(std::nullopt, ResendCause::Startup);
  const auto changes = events_of(app, "chat-change");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["key"], other);
  EXPECT_EQ(changes[0]["changed"].size(), 1u);
  EXPECT_EQ(changes[0]["changed"][0]["status"], "FAILED");
  EXPECT_EQ(changes[0]["unread"], 0);
  EXPECT_EQ(changes[1]["key"], bob.key());
  ASSERT_EQ(changes[1]["changed"].size(), 19u);
  for (int i = 0; i < 19; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i);
    EXPECT_EQ(changes[1]["changed"][i]["id"], id);
    EXPECT_EQ(changes[1]["changed"][i]["status"], "SENT");
  }
  EXPECT_EQ(changes[1]["unread"], 2);
  // The pass fills in the key, the lines and the unread count; the rest must reach the page at its
  // defaults.
  for (const auto& c : changes) {
    EXPECT_EQ(c["removed"].size(), 0u);
    EXPECT_EQ(c["news"], false);
    EXPECT_EQ(c["onScreen"], false);
    EXPECT_TRUE(c["timer"].is_null());
  }
  EXPECT_EQ(bob.take().size(), 19u);
}

TEST_F(ResendPass, APassWithNothingDueTellsThePageNothing) {
  pass(bob.self, ResendCause::UserRetry);  // nothing unsent
  unsent(bob.key(), 1);
  unsent(bob.key(), 2, Status::SENT);
  server.fault("offer", {500, {}, {}});
  pass(bob.self, ResendCause::HeardFrom);
  // One change for two recorded lines: the SENT one is not due. The recorded events pile up, so
  // the same count at the end means the two later passes added none.
  ASSERT_EQ(events_of(app, "chat-change").size(), 1u);
  // Within the event gap: nothing picked, nothing told.
  pass(bob.self, ResendCause::LanLinked);
  // Another peer's pass passes over Bob's line.
  pass(nq::identity::Fingerprint::from_hex(std::string(64, 'c')).value(), ResendCause::UserRetry);
  EXPECT_EQ(events_of(app, "chat-change").size(), 1u);
}

TEST_F(ResendPass, AnUnreadableStoreEndsThePassWithoutAnEvent) {
  unsent(bob.key(), 1);
  (void)ann.history()->store().strings("DROP TABLE messages", {});
  // Proves that the missing table makes the text step fail, so the silence below comes from the
  // pass ending early and not from an empty result.
  EXPECT_FALSE(ann.messenger->resend_unsent(bob.self, quindrel::chat::resume::ResendCause::UserRetry));
  pass(bob.self, ResendCause::UserRetry);
  EXPECT_TRUE(events_of(app, "chat-change").empty());
  EXPECT_EQ(server.requests_of("offer"), 0u);
}

}  // namespace
}  // namespace quindrel_desktop::chats
