// Settling by the peer's standing, read receipts and sending files, against a real history,
// a real identity session and the peer's side of the rendezvous test server; the outgoing
// transfer side is a recording fake.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/photo/photo.h"
#include "quindrel/chat/transfer_out/transfer_out.h"
#include "quindrel/conversations/conversations.h"
#include "quindrel/conversations/test_installation.h"
#include "tests/fixtures/photo/pictures.h"

namespace quindrel::conversations {
namespace {

namespace env = chat::envelope;
using chat::line::ChatLine;
using chat::line::Kind;
using chat::line::Status;
using FK = ChatFailure::Kind;
using testing::Installation;

class RecordingTransfers : public chat::transfer_out::TransferOut {
 public:
  // Appends rather than replaces, so `wants` adds up over the calls made on one fake. A case that
  // needs its own count takes a new Mine, as the loop over standings and inputs does.
  void answer(const nq::identity::Fingerprint&,
              const std::vector<chat::incoming::Want>& w) override {
    wants.insert(wants.end(), w.begin(), w.end());
  }
  std::expected<ChatLine, chat::transfer_out::Refusal> send_transfer(
      const nq::identity::Fingerprint&, std::vector<uint8_t> bytes, std::optional<std::string> name,
      bool file, bool) override {
    // The name slot also tells files from photos: a file is listed under its name, or as "file"
    // when it has none, and anything else as the empty string. The size has to be read before the
    // next line moves `bytes` away.
    sent.emplace_back(file ? name.value_or("file") : "", bytes.size());
    last = std::move(bytes);
    // The same line comes back whatever was handed over, a FILE with a fixed id even for a photo.
    // What was really sent can therefore be checked only through `sent` and `last`.
    ChatLine l("7777777777777777", true, "file", 0);
    l.kind = Kind::FILE;
    l.status = Status::SENDING;
    return l;
  }
  std::optional<chat::resume::Shown> shown_mine(const std::string&, const std::string&,
                                                bool direct_data) override {
    // Turns the flag into one of two values that can be told apart, so a case can see what the
    // caller passed: true gives Paused, false gives DirectOff.
    return direct_data ? chat::resume::Shown::Paused : chat::resume::Shown::DirectOff;
  }
  std::vector<chat::incoming::Want> wants;
  std::vector<std::pair<std::string, size_t>> sent;
  std::vector<uint8_t> last;
};

enum class Standing { Contact, Stranger, Blocked };

// Our side: an installation whose view of the peer is set up per case.
struct Mine {
  // `transfers` is declared last but is already built here, since members are initialised before
  // the constructor body runs.
  Mine(nq::testing::RendezvousServer& server, const Installation& peer, Standing s)
      : at("identity_a.nqid", server), peer_key(peer.key()) {
    at.messenger->set_transfer_out(transfers);
    if (s == Standing::Stranger) return;
    // A blocked peer is added as a contact first, so those cases show that the block outranks the
    // contact. EXPECT is used because the fatal ASSERT form returns from the function in a way a
    // constructor does not allow.
    EXPECT_TRUE(at.session->add_contact(peer.self.uri(), "Peer"));
    if (s == Standing::Blocked) {
      EXPECT_TRUE(at.session->block(peer.key()));
    }
  }
  // Stores one of our own lines for an incoming envelope to refer to. A failed ASSERT leaves only
  // this helper, and the calling test goes on.
  void put_mine(const std::string& id, Kind kind, Status status) {
    ChatLine l(id, true, "mine", *at.wall);
    l.kind = kind;
    l.status = status;
    if (kind == Kind::FILE) l.progress = 0.5f;
    ASSERT_TRUE(at.history()->record(peer_key, l, false));
  }
  Conversations& c() { return *at.conversations; }

  Installation at;
  std::string peer_key;
  // Shared, so a case can still read the records after the messenger was given the fake.
  std::shared_ptr<RecordingTransfers> transfers = std::make_shared<RecordingTransfers>();
};

class SettleTest : public ::testing::Test {
 protected:
  // The peer is built on the server, so the server must be declared first. Table loops replace
  // Mine for each row but keep this peer: envelopes left uncollected in one row would show up in
  // the next.
  nq::testing::RendezvousServer server;
  Installation peer{"identity_b.nqid", server};
};

// What each standing gets, for each kind of arriving line, with the conversation on screen.
TEST_F(SettleTest, EachStandingGetsItsShareOfTheAnswers) {
  // The ids tie each input to a line: the delivery receipt names our text, the restart and the
  // data offer name our file, and `theirs` is new to the history until the text arrives.
  const std::string own_text = "1000000000000001", own_file = "2000000000000002";
  const std::string theirs = "3000000000000003";
  const std::map<std::string, std::string> inputs{
      {"text", env::ChatEnvelope(env::Text{theirs, {}, false, "hi"}).encode()},
      {"receipt", env::ChatEnvelope(env::Delivered{{own_text}}).encode()},
      {"request", env::ChatEnvelope(env::Restart{own_file}).encode()},
      {"signal", env::ChatEnvelope(
                     env::DataOffer{
                         own_file, "ufrag", "pwd", {"candidate:1 1 udp 1 127.0.0.1 5000 typ host"}})
                     .encode()},
  };
  struct Expect {
    std::vector<std::string> sent;  // envelope kinds that reach the peer, in order
    size_t wants = 0;
    bool change = true;
  };
  // Only a contact's text earns receipts. A stranger's restart still reaches the transfer side and
  // a stranger's offer is still declined, while a blocked peer gets no answer and causes no
  // reported change.
  const struct {
    Standing standing;
    const char* input;
    Expect expect;
  } cases[] = {
      // These installations run no data paths: every offer that reaches the messenger is
      // declined.
      {Standing::Contact, "text", {{"dlv", "read"}, 0, true}},
      {Standing::Contact, "receipt", {{}, 0, true}},
      {Standing::Contact, "request", {{}, 1, true}},
      {Standing::Contact, "signal", {{"dpx"}, 0, true}},
      {Standing::Stranger, "text", {{}, 0, true}},
      {Standing::Stranger, "receipt", {{}, 0, true}},
      {Standing::Stranger, "request", {{}, 1, true}},
      {Standing::Stranger, "signal", {{"dpx"}, 0, true}},
      {Standing::Blocked, "text", {{}, 0, false}},
      {Standing::Blocked, "receipt", {{}, 0, false}},
      {Standing::Blocked, "request", {{}, 0, false}},
      {Standing::Blocked, "signal", {{}, 0, false}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.input) + ", standing " + std::to_string(int(k.standing)));
    Mine me(server, peer, k.standing);
    me.put_mine(own_text, Kind::TEXT, Status::SENT);
    me.put_mine(own_file, Kind::FILE, Status::SENDING);
    // Must come before the arrival: with the conversation open, the contact's text earns "read"
    // besides "dlv", and `on_screen` is true in each reported change.
    ASSERT_TRUE(me.c().open(peer.key()));
    // Two layers: value() throws if the call failed, while the optional inside is empty when there
    // is no change to report, which is a normal outcome for a blocked peer.
    const auto change = me.c().arrived_on_session(peer.self, inputs.at(k.input)).value();
    EXPECT_EQ(peer.collect_kinds(), k.expect.sent);
    EXPECT_EQ(me.transfers->wants.size(), k.expect.wants);
    ASSERT_EQ(change.has_value(), k.expect.change);
    if (change) {
      EXPECT_EQ(change->key, peer.key());
      EXPECT_TRUE(change->on_screen);
      // A receipt, a restart or an offer changes the conversation without being news; only the
      // text is.
      EXPECT_EQ(change->news, std::string(k.input) == "text");
    }
    // Whatever the application stored stays stored, blocked or not.
    if (std::string(k.input) == "text") {
      EXPECT_TRUE(me.at.history()->line_in(peer.key(), theirs).value());
    }
  }
}

// Lines to send back go out for contacts and strangers alike, never to a blocked peer.
TEST_F(SettleTest, RepliesGoToEveryoneButTheBlocked) {
  for (const auto s : {Standing::Contact, Standing::Stranger, Standing::Blocked}) {
    Mine me(server, peer, s);
    // Calls settle directly with nothing but a reply in `applied`, so no arriving line can add
    // receipts to what the peer collects.
    chat::incoming::Applied applied;
    applied.replies = {env::ChatEnvelope(env::FrameAck{"4000000000000004", 3, 3, false}).encode()};
    ASSERT_TRUE(me.c().settle(peer.self, applied, std::nullopt));
    EXPECT_EQ(peer.collect_kinds(), s == Standing::Blocked ? std::vector<std::string>{}
                                                           : std::vector<std::string>{"iack"});
  }
}

// The rows vary two conditions. The delivery receipt depends on neither, the read receipt needs
// both: the conversation on screen and read receipts switched on.
TEST_F(SettleTest, NewsFromAContactAcknowledgedAndReadOnlyWhenShownAndAllowed) {
  const struct {
    const char* name;
    bool shown;
    bool read_receipts;
    std::vector<std::string> sent;
  } cases[] = {
      {"another conversation on screen", false, true, {"dlv"}},
      {"on screen, receipts off", true, false, {"dlv"}},
      {"on screen", true, true, {"dlv", "read"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Mine me(server, peer, Standing::Contact);
    me.c().set_read_receipts(k.read_receipts);
    // Sixty-four 'b's have the form of a key but are not the peer's, so another conversation is on
    // screen rather than none.
    ASSERT_TRUE(me.c().open(k.shown ? peer.key() : std::string(64, 'b')));
    const auto change = me.c().arrived_on_session(
        peer.self, env::ChatEnvelope(env::Text{"5000000000000005", {}, false, "x"}).encode());
    ASSERT_TRUE(change && *change);
    EXPECT_EQ((*change)->on_screen, k.shown);
    // The unread count follows the screen alone: with receipts off it is still 0, although the
    // peer is not told that the line was read.
    EXPECT_EQ((*change)->unread, k.shown ? 0u : 1u);
    EXPECT_EQ(peer.collect_kinds(), k.sent);
  }
}

TEST_F(SettleTest, ADuplicateAfterItsReceiptIsAcknowledgedAgainAlone) {
  Mine me(server, peer, Standing::Contact);
  const std::string text =
      env::ChatEnvelope(env::Text{"6000000000000006", {}, false, "x"}).encode();
  ASSERT_TRUE(me.c().arrived_on_session(peer.self, text));
  // Collecting also empties the peer's queue, so the later collect sees only what the second
  // arrival caused. The conversation was never opened, hence no "read".
  ASSERT_EQ(peer.collect_kinds(), std::vector<std::string>{"dlv"});
  const auto again = me.c().arrived_on_session(peer.self, text).value();
  // A repeated text still yields a change, but one without news.
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->news);
  const auto items = peer.collect();
  ASSERT_EQ(items.size(), 1u);
  const auto e = env::ChatEnvelope::decode(items[0].body.value_or(""));
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<env::Delivered>(e->item).ids, std::vector<std::string>{"6000000000000006"});
}

TEST_F(SettleTest, AStartedCountdownIsListedOnceInItsStartedForm) {
  Mine me(server, peer, Standing::Stranger);
  ASSERT_TRUE(me.c().open(peer.key()));
  ChatLine fading("8000000000000008", false, "old", *me.at.wall);
  fading.ttl = 60;
  // `stored` is the copy from before settling. The history holds this line, and settle is handed
  // the same copy as an already changed one.
  const ChatLine stored = me.at.history()->record(peer.key(), fading, false).value()->line;
  chat::incoming::Applied applied;
  applied.lines = {ChatLine("9000000000000009", false, "other", 0), stored};
  const auto change = me.c().settle(peer.self, applied, peer.key()).value();
  ASSERT_TRUE(change);
  // Two lines went in and two come out: the started form takes the place of the copy with the same
  // id, in the same position. Appending it would give three.
  ASSERT_EQ(change->changed.size(), 2u);
  EXPECT_EQ(change->changed[0].id, "9000000000000009");
  EXPECT_EQ(change->changed[1].id, fading.id);
  // The countdown runs from the test clock: a ttl of 60 seconds is 60,000 milliseconds after
  // `wall`.
  EXPECT_EQ(change->changed[1].expire_at, *me.at.wall + 60'000);
  // The line was shown, but the peer is a stranger and so gets no read receipt.
  EXPECT_TRUE(peer.collect().empty());
}

TEST_F(SettleTest, ReadReceiptsGoInEnvelopesOfFortyToContactsOnly) {
  Mine me(server, peer, Standing::Contact);
  for (int i = 0; i < 95; ++i) {
    char id[17];
    // Sixteen zero-padded digits and the terminator fill the 17 bytes exactly; 94 becomes
    // 0000000000000094. The ids differ, so 95 separate lines are stored.
    std::snprintf(id, sizeof id, "%016d", i);
    ChatLine l(id, false, "x", *me.at.wall);
    l.status = Status::SENT;
    ASSERT_TRUE(me.at.history()->record(peer.key(), l, true));
  }
  ASSERT_TRUE(me.c().receipts_for(peer.key()));
  std::vector<size_t> sizes;
  for (const auto& m : peer.collect())
    sizes.push_back(std::get<env::Read>(env::ChatEnvelope::decode(*m.body)->item).ids.size());
  // 95 ids split as 40 + 40 + 15: full envelopes first, the remainder last.
  EXPECT_EQ(sizes, (std::vector<size_t>{40, 40, 15}));
  EXPECT_TRUE(me.at.history()->store().unreceipted_theirs(peer.key())->empty());
  // Nothing left, and nothing at all for keys that are not contacts.
  ASSERT_TRUE(me.c().receipts_for(peer.key()));
  // A malformed key counts as success here, unlike in send_file, which answers "nope" with
  // NoSuchPerson.
  ASSERT_TRUE(me.c().receipts_for("not a key"));
  ASSERT_TRUE(me.c().receipts_for(std::string(64, 'c')));
  EXPECT_TRUE(peer.collect().empty());
}

TEST_F(SettleTest, SendFileRefusesBeforeRecordingAnything) {
  Mine me(server, peer, Standing::Contact);
  // The size limit is inclusive: 25,600,000 bytes pass and one more is TooLarge. A well-formed key
  // that is no contact gives NotAContact, a malformed one NoSuchPerson.
  const struct {
    std::string key;
    size_t bytes;
    std::optional<FK> failure;
  } cases[] = {
      {peer.key(), 25'600'001, FK::TooLarge},      {peer.key(), 0, FK::Empty},
      {std::string(64, 'd'), 10, FK::NotAContact}, {"nope", 10, FK::NoSuchPerson},
      {peer.key(), 25'600'000, std::nullopt},
  };
  for (const auto& k : cases) {
    auto r = me.c().send_file(k.key, "notes.txt", std::vector<uint8_t>(k.bytes, 'x'));
    if (k.failure)
      EXPECT_EQ(r.error().kind, *k.failure) << k.bytes;
    else
      EXPECT_EQ(r.value().kind, Kind::FILE);
  }
  // Five calls leave one entry, so the four refusals were made before the transfer side was asked.
  EXPECT_EQ(me.transfers->sent,
            (std::vector<std::pair<std::string, size_t>>{{"notes.txt", 25'600'000}}));
  // The facade's last argument has the opposite sense to the fake's `direct_data`: false here
  // arrives there as true and gives Paused.
  EXPECT_EQ(me.c().transfer_shown(peer.key(), "7777777777777777", false),
            chat::resume::Shown::Paused);
  EXPECT_EQ(me.c().transfer_shown(peer.key(), "7777777777777777", true),
            chat::resume::Shown::DirectOff);
}

TEST_F(SettleTest, SendPhotoSendsThePreparedJpegAsAPhoto) {
  namespace pics = chat::photo::pictures;
  const auto png = pics::png(pics::marked(2000, 1000));
  const std::string text = "not a picture";
  const std::vector<uint8_t> unreadable(text.begin(), text.end());

  Mine me(server, peer, Standing::Contact);
  ASSERT_TRUE(me.c().send_photo(peer.key(), png));
  ASSERT_EQ(me.transfers->sent.size(), 1u);
  EXPECT_EQ(me.transfers->sent[0].first, "");  // the seam's mark of a photo
  // Fatal, because the next checks index the first two bytes, 0xFF 0xD8, with which a JPEG starts.
  ASSERT_GT(me.transfers->last.size(), 3u);
  EXPECT_EQ(me.transfers->last[0], 0xFF);  // a JPEG, not the PNG that was picked
  EXPECT_EQ(me.transfers->last[1], 0xD8);
  EXPECT_LE(me.transfers->last.size(), chat::photo::kTargetBytes);
  EXPECT_EQ(me.c().send_photo(peer.key(), unreadable).error().kind, FK::Unreadable);
  // Empty input is Unreadable for a photo, whereas send_file calls it Empty.
  EXPECT_EQ(me.c().send_photo(peer.key(), {}).error().kind, FK::Unreadable);
  EXPECT_EQ(me.c().send_photo("nope", png).error().kind, FK::NoSuchPerson);
  EXPECT_EQ(me.transfers->sent.size(), 1u);

  // With no transfer side the messenger records the photo's line itself, to send later.
  Installation alone("identity_a.nqid", server);
  ASSERT_TRUE(alone.session->add_contact(peer.self.uri(), "Peer"));
  const auto line = alone.conversations->send_photo(peer.key(), png);
  ASSERT_TRUE(line);
  // This kind comes from the messenger itself; the fake would have returned FILE.
  EXPECT_EQ(line->kind, Kind::IMAGE);
  EXPECT_EQ(alone.conversations->send_photo(peer.key(), unreadable).error().kind, FK::Unreadable);
  const auto page = alone.conversations->page(peer.key(), std::nullopt).value();
  // Read after the unreadable attempt, so a single line also shows that the failed photo recorded
  // nothing.
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].id, line->id);
}

}  // namespace
}  // namespace quindrel::conversations
