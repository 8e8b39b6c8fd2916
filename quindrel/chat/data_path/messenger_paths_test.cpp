// Data paths through the messenger: two installations whose offers and answers travel as
// relayed chat items, real ICE over host candidates in a private namespace, coturn as STUN.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>

#include "quindrel/chat/data_path/path_fixture.h"
#include "quindrel/chat/envelope/envelope.h"

namespace quindrel::chat::data_path::testing {
namespace {

namespace env = envelope;

class MessengerPathsTest : public PathTest {};

TEST_F(MessengerPathsTest, AContactAnswersAndTheCallCarriesTextsUntilTheOpenerHangsUp) {
  a_->befriend(*b_);
  b_->befriend(*a_);
  start_paths();
  std::mutex mu;
  std::vector<std::string> arrived;
  b_->messenger->set_on_session_texts(
      [&](const nq::identity::Fingerprint& from, const std::vector<std::string>& texts) {
        std::lock_guard l(mu);
        for (const auto& t : texts) arrived.push_back(from.hex() + ":" + t);
      });
  start_relay();
  // Opening blocks until the answer is in and the call is up, so it runs on its own thread.
  auto opening = std::async(std::launch::async, [&] {
    return a_->messenger->open_data_path(b_->self, "00112233445566aa");
  });
  auto call = opening.get();
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->live());
  EXPECT_EQ(a_->messenger->data_paths()->waiting(), 0u);

  // B lists the call as A's link; both ends agree on the words.
  std::shared_ptr<roads::RoadCall> link;
  // B sets the link only after its own side of the handshake is done, which can be later than A's
  // return.
  ASSERT_TRUE(eventually([&] {
    link = b_->messenger->roads().to(a_->key()).call;
    return link != nullptr;
  }));
  EXPECT_EQ(b_->messenger->roads().to(a_->key()).road, roads::Road::Link);
  auto* theirs = dynamic_cast<roads::CallRoad*>(link.get());
  ASSERT_NE(theirs, nullptr);
  EXPECT_FALSE(call->call().verification_words().empty());
  EXPECT_EQ(call->call().verification_words(), theirs->call().verification_words());
  // The record stays for as long as the answer serves the call, not just during set-up.
  EXPECT_EQ(b_->messenger->data_paths()->answering(), 1u);

  ASSERT_TRUE(call->send_text("one"));
  ASSERT_TRUE(call->send_text("two"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return arrived.size() == 2;
  }));
  EXPECT_EQ(arrived, (std::vector<std::string>{a_->key() + ":one", a_->key() + ":two"}));

  call->close();
  // B notices the hang-up at a later poll of the state, clears the link and then drops the record,
  // so the link is already gone when this holds.
  ASSERT_TRUE(eventually([&] { return b_->messenger->data_paths()->answering() == 0; }));
  EXPECT_EQ(b_->messenger->roads().to(a_->key()).road, roads::Road::Relay);
}

env::ChatEnvelope offer(const std::string& id, const std::string& ufrag) {
  return env::DataOffer{id,
                        ufrag,
                        "offer-password-0123456789",
                        {"candidate:1 1 udp 2130706431 192.0.2.77 5000 typ host"}};
}

// The kinds that reached A until `n` arrived, then a moment more, sorted.
std::vector<std::string> kinds_at(Installation& at, size_t n) {
  std::vector<std::string> got;
  eventually([&] {
    for (auto& k : at.collect_kinds()) got.push_back(k);
    return got.size() >= n;
  });
  // The pause catches a reply too many, and with n at 0 it is the only real wait there is.
  std::this_thread::sleep_for(300ms);
  for (auto& k : at.collect_kinds()) got.push_back(k);
  // Sorted so that the comparison does not depend on which reply arrived first; the expected lists
  // must be in sorted order as well.
  std::sort(got.begin(), got.end());
  return got;
}

// Direct data must be on, and the sender must be a contact or the peer of our running call. A
// repeat gets no second reply, and a third offer finds both places of its peer taken.
TEST_F(MessengerPathsTest, OffersAreAnsweredOnlyForContactsAndThePeerOfOurCall) {
  const std::string id = "0000000000000a01", id2 = "0000000000000a02", id3 = "0000000000000a03";
  const auto other = nq::identity::Fingerprint::from_hex(std::string(64, 'c')).value();
  const struct {
    const char* name;
    bool direct;
    bool contact;
    const char* call_with;  // "a", "other" or none
    std::vector<env::ChatEnvelope> offers;
    std::vector<std::string> replies;
  } cases[] = {
      {"direct data off", false, true, nullptr, {offer(id, "u1")}, {"dpx"}},
      {"a contact", true, true, nullptr, {offer(id, "u1")}, {"dpa"}},
      {"a stranger, no call", true, false, nullptr, {offer(id, "u1")}, {"dpx"}},
      {"a stranger in our call", true, false, "a", {offer(id, "u1")}, {"dpa"}},
      {"a stranger while we call another", true, false, "other", {offer(id, "u1")}, {"dpx"}},
      {"the same offer twice", true, true, nullptr, {offer(id, "u1"), offer(id, "u1")}, {"dpa"}},
      {"a new user fragment",
       true,
       true,
       nullptr,
       {offer(id, "u1"), offer(id, "u2")},
       {"dpa", "dpa"}},
      {"more than two from one peer",
       true,
       true,
       nullptr,
       {offer(id, "u"), offer(id2, "u"), offer(id3, "u")},
       {"dpa", "dpa", "dpx"}},
      {"answers and declines with no opener",
       true,
       true,
       nullptr,
       {env::DataAnswer{id, "u", "p", {"candidate:1 1 udp 1 192.0.2.77 5000 typ host"}},
        env::DataDecline{id}},
       {}},
  };
  auto& roads = b_->messenger->roads();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh tables each time; time stands still, so answers stay in their checks.
    start_paths(std::make_shared<runtime::ManualTimers>());
    b_->messenger->set_direct_data(c.direct);
    auto call = std::make_shared<LiveRoad>();
    // The call is set with A itself or with an unrelated key; only the first lets a stranger's
    // offer through.
    if (c.call_with)
      roads.set_call(std::string(c.call_with) == "a" ? a_->key() : other.hex(), call);
    b_->messenger->data_signals(a_->self, c.offers, c.contact);
    EXPECT_EQ(kinds_at(*a_, c.replies.size()), c.replies);
    // The roads are kept from row to row, unlike the tables, so the call must go before the next
    // row.
    roads.clear_call(call);
  }
}

TEST_F(MessengerPathsTest, AnOfferUnderOurOwnOpenersIdIsDeclinedAndTheOpenerWaitsOn) {
  auto timers = std::make_shared<runtime::ManualTimers>();
  start_paths(timers);
  const std::string id = "0000000000000b01";
  // Off: nothing opens and nothing is sent.
  b_->messenger->set_direct_data(false);
  EXPECT_FALSE(b_->messenger->open_data_path(a_->self, id));
  b_->messenger->set_direct_data(true);
  std::stop_source stop;
  auto opening = std::async(std::launch::async, [&] {
    return b_->messenger->open_data_path(a_->self, id, stop.get_token());
  });
  // Exactly one offer: a leftover from the attempt made while direct data was off would show up
  // here too.
  ASSERT_EQ(kinds_at(*a_, 1), std::vector<std::string>{"dpo"});
  // The entry under this id is made before the offer is sent, so it exists by now; the sleeper
  // shows that the opener has reached its wait.
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  b_->messenger->data_signals(a_->self, {offer(id, "theirs")}, true);
  EXPECT_EQ(kinds_at(*a_, 1), std::vector<std::string>{"dpx"});
  // The decline went to A and did not touch B's own slot, so the opener still waits. The manual
  // clock stands still, so it cannot have timed out either.
  EXPECT_EQ(opening.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(b_->messenger->data_paths()->waiting(), 1u);
  EXPECT_EQ(b_->messenger->data_paths()->answering(), 0u);
  // With no answer and no time passing, the stop is what ends the wait; it is passed on to the
  // slot and open returns no call.
  stop.request_stop();
  EXPECT_FALSE(opening.get());
  EXPECT_EQ(b_->messenger->data_paths()->waiting(), 0u);
}

}  // namespace
}  // namespace quindrel::chat::data_path::testing
