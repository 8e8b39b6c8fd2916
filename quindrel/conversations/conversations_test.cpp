/*
 * Exercises the conversations facade by writing rows straight into the history store, acting
 * through the facade and comparing what comes back. The fixture gives each test its own rendezvous
 * server and installation; tests that need a contact with an identity of its own, or a place to
 * restore into, build a second installation on the same server. Keys come from one repeated byte,
 * so people are told apart by small numbers. Stamps are picked so that the expected order and
 * cut-offs can be worked out by hand.
 */
#include "quindrel/conversations/conversations.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "quindrel/conversations/test_installation.h"

namespace quindrel::conversations {
namespace {

using chat::disappearing::Timer;
using chat::line::ChatLine;
using chat::store::CallRecord;
using chat::store::Direction;
using FK = ChatFailure::Kind;
using testing::Installation;

std::string key_of(uint8_t seed) {
  std::array<uint8_t, 32> b{};
  b.fill(seed);
  return nq::identity::Fingerprint(b).hex();
}

// The constructor is given milliseconds, which would lose the last three digits, so the full
// microsecond stamp is set afterwards. Paging depends on this: 10'000 and 10'001 fall in the same
// millisecond and differ only in `at_us`.
ChatLine line_at(std::string id, int64_t at_us, bool mine = false) {
  ChatLine l(std::move(id), mine, "t", at_us / 1000);
  l.at_us = at_us;
  return l;
}

class ConversationsTest : public ::testing::Test {
 protected:
  // Writes past the facade. A failed ASSERT_TRUE leaves only this helper: the test is marked
  // failed but carries on with its next statement.
  void put(const std::string& thread, const ChatLine& l) {
    ASSERT_TRUE(me.history()->store().upsert(thread, l));
  }
  Conversations& c() { return *me.conversations; }

  // Declared before `me`, which is constructed with it; members are destroyed in reverse order, so
  // the server outlives the installation.
  nq::testing::RendezvousServer server;
  Installation me{"identity_a.nqid", server};
};

TEST_F(ConversationsTest, OpenMarksTheConversationClearsUnreadAndStartsCountdowns) {
  const std::string key = key_of(1);
  ChatLine fading = line_at("aaaa000000000001", 1'000);
  fading.ttl = 30;
  put(key, fading);
  ASSERT_TRUE(me.history()->store().set_unread(key, 4));

  // Keys that are not fingerprints change nothing.
  for (const std::string& bad : {key.substr(1), key.substr(1) + "g", std::string(), key + "0"}) {
    // The four cases are 63 digits, 64 characters with one that is not hex, none at all, and 65
    // digits, so length and alphabet are both checked.
    EXPECT_EQ(c().open(bad).error(), (ChatFailure{FK::NoSuchPerson, {}})) << bad;
    EXPECT_EQ(c().on_screen(), std::nullopt);
  }
  EXPECT_EQ(*me.history()->unread(key), 4u);

  // An upper-case key names the same conversation.
  std::string upper = key;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  ASSERT_TRUE(c().open(upper));
  EXPECT_EQ(c().on_screen(), key);
  // A cleared count is absent from what the store loads rather than kept as 0; the head still
  // reports 0.
  EXPECT_TRUE(me.history()->store().load_unread()->empty());
  EXPECT_EQ(c().heads()->at(0).unread, 0u);
  // `ttl` is in seconds and `expire_at` in wall-clock milliseconds, so 30 becomes 30'000. The
  // countdown runs from the opening, not from the line's own stamp.
  EXPECT_EQ(me.history()->line_in(key, fading.id).value()->expire_at, *me.wall + 30'000);

  // Another conversation replaces it; close clears it; deleting the one on screen keeps it.
  ASSERT_TRUE(c().open(key_of(2)));
  EXPECT_EQ(c().on_screen(), key_of(2));
  // A refused key must leave the earlier mark alone, unlike a database failure, which comes after
  // the mark has moved.
  EXPECT_FALSE(c().open(key.substr(1)));
  EXPECT_EQ(c().on_screen(), key_of(2));
  // Nothing was ever stored under this key, so this also shows that deleting an empty conversation
  // succeeds.
  ASSERT_TRUE(c().delete_conversation(key_of(2)));
  EXPECT_EQ(c().on_screen(), key_of(2));
  c().close();
  EXPECT_EQ(c().on_screen(), std::nullopt);
}

TEST_F(ConversationsTest, PagesGoBackHundredByHundredOldestFirst) {
  const std::string key = key_of(1);
  for (int i = 0; i < 250; ++i) {
    char id[17];
    // Sixteen padded digits and the terminating zero fill the 17 bytes exactly; 7 becomes
    // 0000000000000007, so ids sort in the same order as stamps.
    std::snprintf(id, sizeof id, "%016d", i);
    put(key, line_at(id, 10'000 + i));
  }
  // Older than all 250 lines, so if pages mixed conversations it would turn up in the last page
  // and make it 51 lines.
  put(key_of(2), line_at("ffff000000000000", 5'000));
  auto newest = c().page(key, std::nullopt).value();
  ASSERT_EQ(newest.size(), 100u);
  EXPECT_EQ(newest.front().at_us, 10'150);
  EXPECT_EQ(newest.back().at_us, 10'249);
  EXPECT_TRUE(std::is_sorted(newest.begin(), newest.end(),
                             [](auto& a, auto& b) { return a.at_us < b.at_us; }));
  // The first stamp of one page is the cursor for the next: 10'150 gives 10'050 to 10'149, and
  // 10'050 then gives the remaining 50.
  auto older = c().page(key, newest.front().at_us).value();
  ASSERT_EQ(older.size(), 100u);
  // Strictly below: the line at the stamp itself is not repeated.
  EXPECT_EQ(older.back().at_us, 10'149);
  EXPECT_EQ(c().page(key, older.front().at_us)->size(), 50u);
  // A malformed key reads as an empty conversation here, not as a failure.
  EXPECT_TRUE(c().page("not a key", std::nullopt)->empty());
}

TEST_F(ConversationsTest, HeadsByStandingNewestFirstWithoutBadKeys) {
  Installation bob{"identity_b.nqid", server};
  me.befriend(bob, "Bob");
  const std::string blocked = key_of(3), stranger = key_of(4);
  ASSERT_TRUE(me.session->add_contact(blocked, "Mallory"));
  ASSERT_TRUE(me.session->block(blocked));
  put(bob.key(), line_at("1000000000000001", 3'000));
  put(stranger, line_at("1000000000000002", 2'000));
  // Same stamp: the larger id first.
  put(blocked, line_at("1000000000000003", 2'000));
  // Has the newest stamp of all, so it would come first if bad keys were not left out.
  put("not-a-fingerprint", line_at("1000000000000004", 9'000));
  ASSERT_TRUE(me.history()->store().set_unread(stranger, 2));
  // An unread count without lines gives no head.
  ASSERT_TRUE(me.history()->store().set_unread(key_of(5), 7));

  const auto heads = c().heads().value();
  ASSERT_EQ(heads.size(), 3u);
  const auto fp = nq::identity::Fingerprint::from_hex(bob.key()).value();
  EXPECT_EQ(heads[0], (Head{bob.key(), "Bob", fp.display(), line_at("1000000000000001", 3'000), 0,
                            StandingView::Contact}));
  EXPECT_EQ(heads[1].key, blocked);
  EXPECT_EQ(heads[1].standing, StandingView::Blocked);
  EXPECT_EQ(heads[1].name, "Mallory");
  EXPECT_EQ(heads[2].key, stranger);
  EXPECT_EQ(heads[2].standing, StandingView::Request);
  EXPECT_EQ(heads[2].name, std::nullopt);
  EXPECT_EQ(heads[2].unread, 2u);
}

TEST_F(ConversationsTest, CallLogStampsInMillisecondsNewestFirst) {
  const std::string a = key_of(1), b = key_of(2);
  ASSERT_TRUE(me.session->add_contact(a, "Ann"));
  auto& store = me.history()->store();
  // Calls are stored in microseconds and shown in milliseconds, cut off rather than rounded:
  // 1'234'999 gives 1'234, 1'999 gives 1 and 999 gives 0.
  ASSERT_TRUE(store.insert_call({"c1", a, Direction::DIALED, 1'234'999, 61}));
  ASSERT_TRUE(store.insert_call({"c2", b, Direction::MISSED, 1'999, 0}));
  ASSERT_TRUE(store.insert_call({"c3", b, Direction::RECEIVED, 999, 5}));
  ASSERT_TRUE(store.insert_call({"c4", "xyz", Direction::RECEIVED, 5'000'000, 5}));

  const auto log = c().call_log().value();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], (CallEntry{"c1", a, "Ann", nq::identity::Fingerprint::from_hex(a)->display(),
                               Direction::DIALED, 1'234, 61, StandingView::Contact}));
  EXPECT_EQ(log[1].at_ms, 1);
  EXPECT_EQ(log[1].standing, StandingView::Request);
  EXPECT_EQ(log[2].at_ms, 0);
  EXPECT_EQ(log[2].direction, Direction::RECEIVED);

  ASSERT_TRUE(c().delete_call("c2"));
  // An unknown id is a success that removes nothing, so c1 and c3 remain in the log.
  ASSERT_TRUE(c().delete_call("no such call"));
  EXPECT_EQ(c().call_log()->size(), 2u);
}

TEST_F(ConversationsTest, TimerIsZeroUntilOneIsStored) {
  EXPECT_EQ(c().timer(key_of(1)).value(), (Timer{0, 0}));
  EXPECT_EQ(c().timer("garbage").value(), (Timer{0, 0}));
  ASSERT_TRUE(me.history()->set_timer(key_of(1), {300, 2}));
  EXPECT_EQ(c().timer(key_of(1)).value(), (Timer{300, 2}));
}

TEST_F(ConversationsTest, SweepGivesOneChangePerConversationAndTheNextExpiry) {
  const std::string a = key_of(1), b = key_of(2);
  auto fading = [](std::string id, int64_t at_us, int64_t expire_at) {
    ChatLine l = line_at(std::move(id), at_us);
    l.ttl = 10;
    l.expire_at = expire_at;
    return l;
  };
  put(a, fading("a1", 1'000, 5'000));
  put(b, fading("b1", 2'000, 6'000));
  put(a, fading("a2", 3'000, 7'000));
  put(a, fading("a3", 4'000, 90'000));
  ASSERT_TRUE(me.history()->store().set_unread(a, 3));

  // One millisecond before the earliest expiry: nothing goes, and that expiry is reported as the
  // next one.
  auto none = c().sweep(4'999).value();
  EXPECT_TRUE(none.changes.empty());
  EXPECT_EQ(none.next_ms, 5'000);

  // At 8'000 the lines a1, b1 and a2 have run out, in that order. The removal of a2 joins the
  // change already begun for `a`, so there are two changes and not three, with `a` first.
  auto swept = c().sweep(8'000).value();
  ASSERT_EQ(swept.changes.size(), 2u);
  // The unread count is reported as stored: still 3, although two lines went.
  EXPECT_EQ(swept.changes[0], (Change{a, {}, {"a1", "a2"}, 3, false, std::nullopt, false}));
  EXPECT_EQ(swept.changes[1], (Change{b, {}, {"b1"}, 0, false, std::nullopt, false}));
  EXPECT_EQ(swept.next_ms, 90'000);
  EXPECT_EQ(c().sweep(100'000)->next_ms, std::nullopt);
}

TEST_F(ConversationsTest, ContactNeedsAValidKeyANameAndNoBlock) {
  const std::string named = key_of(1), blocked = key_of(2), stranger = key_of(3);
  ASSERT_TRUE(me.session->add_contact(named, "Ann"));
  ASSERT_TRUE(me.session->add_contact(blocked, "Bo"));
  ASSERT_TRUE(me.session->block(blocked));
  const struct {
    std::string key;
    std::optional<FK> failure;
  } cases[] = {
      {named, std::nullopt},       {blocked, FK::NotAContact},
      {stranger, FK::NotAContact}, {named.substr(2), FK::NoSuchPerson},
      {"", FK::NoSuchPerson},
  };
  // A malformed key and a well-formed key that may not be written to fail with different kinds,
  // and a blocked person fails as a stranger does, despite having a saved name.
  for (const auto& k : cases) {
    const auto r = c().contact(k.key);
    if (k.failure)
      EXPECT_EQ(r.error().kind, *k.failure) << k.key;
    else
      EXPECT_EQ(r.value().hex(), k.key);
  }
  EXPECT_EQ(c().name_of(named), "Ann");
  EXPECT_EQ(c().name_of(stranger), std::nullopt);
}

TEST_F(ConversationsTest, DatabaseErrorsBecomeStoreWithTheirText) {
  // Without its table, the next query on calls fails inside the database, which is how a storage
  // failure is provoked here.
  ASSERT_TRUE(me.history()->store().connection().exec("DROP TABLE calls"));
  const auto log = c().call_log();
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().kind, FK::Store);
  // The database's own message must survive in `detail`; it names the missing table.
  EXPECT_NE(log.error().detail.find("calls"), std::string::npos) << log.error().detail;
  EXPECT_EQ(c().delete_call("x").error().kind, FK::Store);
  ASSERT_TRUE(me.history()->store().connection().exec("DROP TABLE unread"));
  EXPECT_EQ(c().heads().error().kind, FK::Store);
  // The mark stays even though clearing the unread count failed.
  EXPECT_EQ(c().open(key_of(1)).error().kind, FK::Store);
  EXPECT_EQ(c().on_screen(), key_of(1));
}

TEST(SendOutcomeTest, OnlyTheProblemsThePageWordsItselfAreKept) {
  using chat::send::Failure;
  const std::vector<ChatLine> lines{line_at("l1", 1)};
  const struct {
    std::optional<Failure> problem;
    std::optional<std::string> shown;
  } cases[] = {
      {std::nullopt, std::nullopt},        {Failure::NotRegistered, "NotRegistered"},
      {Failure::WrongKey, "NotTheirKey"},  {Failure::Unreachable, std::nullopt},
      {Failure::CannotSign, std::nullopt}, {Failure::CannotSeal, std::nullopt},
  };
  // Only two problems get a word for the page, and WrongKey is renamed on the way. The recorded
  // lines must come through in every case, also when the problem is dropped.
  for (const auto& k : cases) {
    chat::messenger::Sent sent{lines, std::nullopt};
    if (k.problem) sent.problem = chat::send::error(*k.problem);
    EXPECT_EQ(SendOutcome::from(sent), (SendOutcome{lines, k.shown}));
  }
}

TEST_F(ConversationsTest, BackupAndRestoreGoThroughTheFacade) {
  Installation other{"identity_b.nqid", server};
  ASSERT_TRUE(me.session->add_contact(key_of(1), "Ann"));
  put(key_of(1), line_at("b000000000000001", 1'000));
  ChatLine fading = line_at("b000000000000002", 2'000);
  // A disappearing line is left out of the backup, so only one of the two stored lines is exported
  // below.
  fading.ttl = 5;
  put(key_of(1), fading);
  const auto exported = c().backup().value();
  ASSERT_EQ(exported.data.messages.size(), 1u);

  // Restoring into an installation with another identity shows that the lines and the contact's
  // name come from the exported data alone.
  const auto restored =
      other.conversations->restore(exported.data, {}, other.dir.path() / "chat-images").value();
  EXPECT_EQ(restored, (backup::chats::Restored{1, 0, 1}));
  EXPECT_EQ(other.conversations->page(key_of(1), std::nullopt)->size(), 1u);
  EXPECT_EQ(other.conversations->name_of(key_of(1)), "Ann");
}

}  // namespace
}  // namespace quindrel::conversations
