// Two installations in one process over the rendezvous test server, each with its own
// identity session, database and facade.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quindrel/conversations/conversations.h"
#include "quindrel/conversations/test_installation.h"

namespace quindrel::conversations {
namespace {

using chat::disappearing::Timer;
using chat::line::Kind;
using chat::line::Status;
using testing::Installation;

class TwoInstallations : public ::testing::Test {
 protected:
  void SetUp() override {
    ann.befriend(bob, "Bob");
    bob.befriend(ann, "Ann");
  }
  Status status_at_ann(const std::string& id) {
    return ann.history()->line_in(bob.key(), id).value()->status;
  }
  std::string send(const std::string& text) {
    auto sent = ann.conversations->send_text(bob.key(), text).value();
    EXPECT_EQ(sent.problem, std::nullopt);
    EXPECT_EQ(sent.lines.size(), 1u);
    EXPECT_EQ(sent.lines.at(0).status, Status::SENT);
    return sent.lines.at(0).id;
  }

  nq::testing::RendezvousServer server;
  Installation ann{"identity_a.nqid", server};
  Installation bob{"identity_b.nqid", server};
};

TEST_F(TwoInstallations, TextsCrossAndReceiptsFollowTheScreenAndTheSetting) {
  ASSERT_TRUE(ann.conversations->open(bob.key()));
  const std::string first = send("hello Bob");

  // Off screen at Bob's: the line counts as unread and only the delivery receipt goes back.
  auto changes = bob.take();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].key, ann.key());
  ASSERT_EQ(changes[0].changed.size(), 1u);
  EXPECT_EQ(changes[0].changed[0].text, "hello Bob");
  EXPECT_TRUE(changes[0].news);
  EXPECT_EQ(changes[0].unread, 1u);
  EXPECT_FALSE(changes[0].on_screen);
  changes = ann.take();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].changed.at(0).status, Status::DELIVERED);
  EXPECT_EQ(status_at_ann(first), Status::DELIVERED);

  // Bob opens the conversation: the page's read pass sends the read receipt.
  ASSERT_TRUE(bob.conversations->open(ann.key()));
  EXPECT_EQ(bob.conversations->heads()->at(0).unread, 0u);
  ASSERT_TRUE(bob.conversations->receipts_for(ann.key()));
  ann.take();
  EXPECT_EQ(status_at_ann(first), Status::READ);

  // On screen: a new line is read at once, receipts of both kinds follow.
  const std::string second = send("are you there?");
  changes = bob.take();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].on_screen);
  EXPECT_EQ(changes[0].unread, 0u);
  EXPECT_EQ(ann.collect_kinds(), (std::vector<std::string>{"dlv", "read"}));

  // Read receipts switched off: the delivery receipt alone.
  bob.conversations->set_read_receipts(false);
  const std::string third = send("quiet now");
  bob.take();
  ann.take();
  EXPECT_EQ(status_at_ann(third), Status::DELIVERED);
  EXPECT_TRUE(bob.conversations->receipts_for(ann.key()));
  EXPECT_TRUE(ann.collect().empty());
}

// The window closed to the tray shows nothing: what arrives then stays unread and gets no
// read receipt until the window is shown again with the conversation still open.
TEST_F(TwoInstallations, AHiddenWindowReadsNothingUntilItIsShownAgain) {
  ASSERT_TRUE(bob.conversations->open(ann.key()));
  EXPECT_EQ(bob.conversations->set_window_shown(false), std::nullopt);
  EXPECT_EQ(bob.conversations->on_screen(), std::nullopt);
  const std::string id = send("while you were away");
  auto changes = bob.take();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_FALSE(changes[0].on_screen);
  EXPECT_EQ(changes[0].unread, 1u);
  ann.take();  // the delivery receipt alone: a read one would make the line read
  EXPECT_EQ(status_at_ann(id), Status::DELIVERED);
  EXPECT_EQ(bob.conversations->heads()->at(0).unread, 1u);

  // Shown again on the same conversation: read as on opening.
  EXPECT_EQ(bob.conversations->set_window_shown(true), ann.key());
  EXPECT_EQ(bob.conversations->on_screen(), ann.key());
  ASSERT_TRUE(bob.conversations->open(ann.key()));
  ASSERT_TRUE(bob.conversations->receipts_for(ann.key()));
  EXPECT_EQ(bob.conversations->heads()->at(0).unread, 0u);
  ann.take();
  EXPECT_EQ(status_at_ann(id), Status::READ);

  // Closed with no conversation open (the page gone with its window): nothing comes back.
  bob.conversations->set_window_shown(false);
  bob.conversations->close();
  EXPECT_EQ(bob.conversations->set_window_shown(true), std::nullopt);
  EXPECT_EQ(bob.conversations->on_screen(), std::nullopt);
}

TEST_F(TwoInstallations, ATimerSetOnOneSideAppliesOnBothAndLinesAreSweptOnBoth) {
  ASSERT_TRUE(bob.conversations->open(ann.key()));
  const auto set = ann.conversations->set_timer(bob.key(), 30).value();
  ASSERT_TRUE(set);
  ASSERT_EQ(set->changed.size(), 1u);
  EXPECT_EQ(set->changed[0].kind, Kind::TIMER);
  EXPECT_EQ(set->changed[0].status, Status::SENT);
  EXPECT_EQ(ann.conversations->timer(bob.key()).value(), (Timer{30, 1}));

  auto changes = bob.take();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].timer, (Timer{30, 1}));
  EXPECT_EQ(bob.conversations->timer(ann.key()).value(), (Timer{30, 1}));

  const int64_t sent_at = *ann.wall;
  const std::string id = send("this will go");
  EXPECT_EQ(ann.history()->line_in(bob.key(), id).value()->expire_at, sent_at + 30'000);
  // Bob reads it a second later: his countdown starts then.
  *bob.wall += 1'000;
  changes = bob.take();
  ASSERT_EQ(changes.size(), 1u);
  ASSERT_EQ(changes[0].changed.size(), 1u);
  EXPECT_EQ(changes[0].changed[0].ttl, 30);
  EXPECT_EQ(changes[0].changed[0].expire_at, *bob.wall + 30'000);

  // Before its time nothing goes; the next expiry is the line's.
  EXPECT_TRUE(ann.conversations->sweep(*ann.wall + 29'999)->changes.empty());
  const auto early = bob.conversations->sweep(*bob.wall + 29'999).value();
  EXPECT_TRUE(early.changes.empty());
  EXPECT_EQ(early.next_ms, *bob.wall + 30'000);

  for (Installation* side : {&ann, &bob}) {
    *side->wall += 31'000;
    const auto swept = side->conversations->sweep(*side->wall).value();
    ASSERT_EQ(swept.changes.size(), 1u);
    EXPECT_EQ(swept.changes[0].removed, std::vector<std::string>{id});
    EXPECT_EQ(swept.next_ms, std::nullopt);
    const auto page =
        side->conversations->page(side == &ann ? bob.key() : ann.key(), std::nullopt).value();
    for (const auto& l : page) EXPECT_NE(l.id, id);
  }
}

}  // namespace
}  // namespace quindrel::conversations
