// The engine's callbacks over a real facade (the conversations' test installations on the
// rendezvous test server) and the recording handle.
#include "app/chats/callbacks.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "app/handle/recording_handle.h"
#include "app/sounds/sounds.h"
#include "quindrel/conversations/test_installation.h"
#include "quindrel/lan/lan_link.h"

namespace quindrel_desktop::chats {
namespace {

using namespace std::chrono_literals;
using quindrel_desktop::handle::Json;
using quindrel_desktop::handle::RecordingHandle;
using quindrel::calls::service::CallEvent;
using quindrel::calls::service::CallView;
using quindrel::conversations::testing::Installation;
using View = CallView;

// Well-formed keys have 64 hex digits; the road opener test uses 63 as a malformed length.
const std::string kA(64, 'a'), kB(64, 'b');

// The recorded emits of one event, their payloads parsed.
std::vector<Json> emitted(const RecordingHandle& app, const std::string& event) {
  std::vector<Json> out;
  // The trailing space keeps a longer event name with the same beginning from matching. It also
  // fixes where the payload starts: for "chat-change" the head is 17 characters, so the JSON
  // begins at offset 17.
  const std::string head = "emit " + event + " ";
  for (const auto& c : app.calls())
    if (c.starts_with(head)) out.push_back(Json::parse(c.substr(head.size())));
  return out;
}

TEST(CallTrigger, FollowsTheCallViews) {
  using R = std::optional<std::pair<ResendCause, std::string>>;
  const std::optional<std::string> none, a = kA, b = kB;
  // Each row is judged alone, since call_trigger keeps no state. The row with A remembered and B
  // ended expects A, and the phases between idle and active expect nothing whether or not a peer
  // is remembered.
  const struct {
    std::optional<std::string> remembered;
    View view;
    R expected;
  } cases[] = {
      {a, View::Active{kA}, std::nullopt},
      {none, View::Active{kA}, R{{ResendCause::CallStarted, kA}}},
      {a, View::Active{kB}, R{{ResendCause::CallStarted, kB}}},
      {a, View::Idle{}, R{{ResendCause::CallEnded, kA}}},
      {a, View::Ended{kB, "Call"}, R{{ResendCause::CallEnded, kA}}},
      {none, View::Idle{}, std::nullopt},
      {none, View::Ended{kA, "Call"}, std::nullopt},
      {a, View::Calling{kA}, std::nullopt},
      {a, View::Waiting{}, std::nullopt},
      {none, View::Ringing{kA}, std::nullopt},
      {a, View::Connecting{kA}, std::nullopt},
      {a, View::Reconnecting{kA}, std::nullopt},
      // Byte for byte: another case is another key.
      {std::string(64, 'A'), View::Active{kA}, R{{ResendCause::CallStarted, kA}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call_trigger(c.remembered, c.view), c.expected) << c.view.json();
}

// Runs views through CallPeer in sequence, where the result of each depends on the key the earlier
// ones left behind.
TEST(CallTrigger, TheRememberedPeerGivesOnePassPerStartAndEnd) {
  CallPeer peer;
  std::vector<std::pair<ResendCause, std::string>> passes;
  auto see = [&](View v) {
    peer.see(v, [&](ResendCause c, std::string k) { passes.emplace_back(c, std::move(k)); });
  };
  // Calling stores no key, so the ended view that follows finds nobody to end.
  see(View::Calling{kA});
  see(View::Ended{kA, "No answer"});  // never active: no pass
  see(View::Active{kA});
  see(View::Active{kA});  // repeated: one pass
  see(View::Active{kB});  // B after A: B starts, A is forgotten without an end
  see(View::Ended{kB, "Call"});
  // The ended view before this one already cleared the key, so idle adds no second end pass.
  see(View::Idle{});
  // Seven views give three passes: A starts, B starts, B ends.
  EXPECT_EQ(passes, (std::vector<std::pair<ResendCause, std::string>>{
                        {ResendCause::CallStarted, kA},
                        {ResendCause::CallStarted, kB},
                        {ResendCause::CallEnded, kB}}));
  EXPECT_EQ(peer.remembered(), std::nullopt);
}

class CallbacksTest : public ::testing::Test {
 protected:
  // This body runs before any member is destroyed, so the runtime shuts down while app and the
  // installations still exist. Resend passes are detached and refer to app, so they rely on that
  // order.
  ~CallbacksTest() override { rt.shutdown(); }
  nq::testing::RendezvousServer server;
  Installation ann{"identity_a.nqid", server};
  Installation bob{"identity_b.nqid", server};
  quindrel::runtime::Runtime rt;
  nq::testing::TempDir dir;
  // Declared after rt and dir because it is built from both; members are destroyed in reverse
  // order, so it also goes first.
  RecordingHandle app{rt, dir.path()};
};

TEST_F(CallbacksTest, ALineChangeCarriesTheConversationsUnreadCount) {
  ann.befriend(bob);
  bob.befriend(ann);
  ASSERT_TRUE(ann.conversations->send_text(bob.key(), "hello"));
  // The message must be in Bob's history before on_line is called, because the unread count is
  // read from there and not from the line passed in.
  ASSERT_EQ(bob.take().size(), 1u);
  auto page = bob.conversations->page(ann.key(), std::nullopt);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  on_line(app, bob.messenger)(ann.key(), page->front());
  const auto changes = emitted(app, "chat-change");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["key"], ann.key());
  EXPECT_EQ(changes[0]["unread"], 1);
  // on_line never sets this flag, so it stays false even with one unread line.
  EXPECT_EQ(changes[0]["news"], false);
  EXPECT_EQ(changes[0]["changed"].size(), 1u);
  EXPECT_EQ(changes[0]["changed"][0]["text"], "hello");
  EXPECT_EQ(changes[0]["removed"].size(), 0u);
  // The history lock was let go: the messenger takes it again at once.
  EXPECT_TRUE(bob.messenger->history()->unread(ann.key()));
}

// Feeds two call lines for B, one missed and one not, and checks that the count and the news flag
// follow the line rather than any stored conversation.
TEST_F(CallbacksTest, ACallLineGoesToTheMissedNoteThenThePageWithItsOwnFlag) {
  auto on_event = on_call_event(app, ann.conversations);
  quindrel::chat::line::ChatLine line;
  line.id = "c1";
  line.kind = quindrel::chat::line::Kind::CALL;
  line.text = "Missed call";
  on_event(CallEvent{CallEvent::Line{kB, line, true}});
  line.id = "c2";
  on_event(CallEvent{CallEvent::Line{kB, line, false}});
  const auto calls = app.calls();
  // Each line makes two calls, the note and then the emit, so two lines make four. The line that
  // was not missed goes to app.missed as well.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].starts_with("missed " + kB + " ")) << calls[0];
  EXPECT_TRUE(calls[1].starts_with("emit chat-change ")) << calls[1];
  const auto changes = emitted(app, "chat-change");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["unread"], 1);
  EXPECT_EQ(changes[0]["news"], true);
  EXPECT_EQ(changes[1]["unread"], 0);
  EXPECT_EQ(changes[1]["news"], false);
  EXPECT_EQ(changes[1]["changed"][0]["id"], "c2");
}

// Every sound start, as the call-sound thread makes them.
struct SoundLog {
  // Guards `started`, which the sound thread fills while the test thread waits on it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> started;
  // The starter keeps a pointer to this log, so the log must outlive the CallSounds that uses it.
  quindrel_desktop::sounds::Starter starter() {
    return [this](quindrel_desktop::sounds::Request r)
               -> media::audio::Result<std::unique_ptr<quindrel_desktop::sounds::Playing>> {
      {
        std::lock_guard l(mu);
        started.push_back(std::string(quindrel_desktop::sounds::name_of(r.sound)));
      }
      cv.notify_all();
      return std::make_unique<quindrel_desktop::sounds::Playing>();
    };
  }
  // Returns false after five seconds without n starts. The predicate is checked before waiting, so
  // a start made before the call still counts.
  bool wait_for(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return started.size() >= n; });
  }
};

TEST_F(CallbacksTest, AViewRingsThroughTheSoundsAndTheShellThenReachesThePage) {
  SoundLog log;
  auto sounds = quindrel_desktop::sounds::CallSounds::start(app, log.starter());
  ASSERT_TRUE(sounds) << sounds.error().detail;
  // on_call_event looks the sounds up through app.state on each view, so they have to be
  // registered before the first event.
  app.manage(*sounds);
  auto on_event = on_call_event(app, ann.conversations);
  on_event(CallEvent{CallEvent::View{View::Ringing{kB}}});
  // The sound starts on another thread, so the test waits for it here instead of reading the log
  // at once.
  EXPECT_TRUE(log.wait_for(1));
  on_event(CallEvent{CallEvent::View{View::Connecting{kB}}});
  const auto calls = app.calls();
  // One ringing and two call-state emits; sound starts land in the log, not among the handle's
  // calls.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "ringing");
  const auto states = emitted(app, "call-state");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], View(View::Ringing{kB}).value());
  EXPECT_EQ(states[1]["phase"], "connecting");
  // A malformed call key starts a pass that ends at once; an active view with it is still
  // shown.
  on_event(CallEvent{CallEvent::View{View::Active{"not a key"}}});
  // The two earlier views plus this one; the pass itself stops in resend_peer when the key does
  // not parse.
  EXPECT_EQ(emitted(app, "call-state").size(), 3u);
  // app belongs to the fixture and outlives this body, while log is local. Clearing the registry
  // drops its hold on the sounds before the log their starter points to is gone.
  app.registry().clear();
}

TEST_F(CallbacksTest, ChannelsAndTheRoadOpenerDropWhatTheyCannotTake) {
  auto [tx, rx] = quindrel::lan::feed<SessionTexts>();
  auto texts = on_session_texts(tx);
  texts(ann.self, {"one", "two"});
  // The send has already queued the texts, so a receive that does not wait is enough.
  auto got = rx.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->peer, ann.self);
  EXPECT_EQ(got->texts, (std::vector<std::string>{"one", "two"}));
  { auto gone = std::move(rx); }
  texts(ann.self, {"dropped"});  // closed: dropped, no failure

  auto roads = quindrel::roads::Roads::make();
  auto lan = quindrel::lan::LanLink::on_port(ann.session->identity(), roads, {}, 17001);
  auto open = open_road(lan, roads);
  EXPECT_EQ(open("not a key"), nullptr);
  EXPECT_EQ(open(std::string(63, 'a')), nullptr);
  // Neither malformed key left a link behind, so the opener gave up before reaching the network.
  EXPECT_EQ(lan->link_count(), 0u);
  EXPECT_FALSE(lan->dialing(bob.self));
}

TEST_F(CallbacksTest, NearbyChangesCarryTheWholeList) {
  const std::vector<quindrel::nearby::NearbyView> views{{kA, "AAAA", "Ann", false},
                                                        {kB, "BBBB", std::nullopt, true}};
  on_nearby(app)(views);
  // An empty list is still emitted, which is how the page learns that the last peer has gone.
  on_nearby(app)({});
  const auto lists = emitted(app, "nearby-change");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0], Json::parse(quindrel::nearby::to_json(views)));
  EXPECT_EQ(lists[0].size(), 2u);
  // The payload must be an empty array; a null would fail the first half of this check.
  EXPECT_TRUE(lists[1].is_array() && lists[1].empty());
}

}  // namespace
}  // namespace quindrel_desktop::chats
