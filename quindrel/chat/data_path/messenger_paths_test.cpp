// Data paths through the messenger: two installations whose offers and answers travel as
// relayed chat items, real ICE over host candidates in a private namespace, coturn as STUN.
#include <gtest/gtest.h>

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
  auto opening = std::async(std::launch::async, [&] {
    return a_->messenger->open_data_path(b_->self, "00112233445566aa");
  });
  auto call = opening.get();
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->live());
  EXPECT_EQ(a_->messenger->data_paths()->waiting(), 0u);

  // B lists the call as A's link; both ends agree on the words.
  std::shared_ptr<roads::RoadCall> link;
  ASSERT_TRUE(eventually([&] {
    link = b_->messenger->roads().to(a_->key()).call;
    return link != nullptr;
  }));
  EXPECT_EQ(b_->messenger->roads().to(a_->key()).road, roads::Road::Link);
  auto* theirs = dynamic_cast<roads::CallRoad*>(link.get());
  ASSERT_NE(theirs, nullptr);
  EXPECT_FALSE(call->call().verification_words().empty());
  EXPECT_EQ(call->call().verification_words(), theirs->call().verification_words());
  EXPECT_EQ(b_->messenger->data_paths()->answering(), 1u);

  ASSERT_TRUE(call->send_text("one"));
  ASSERT_TRUE(call->send_text("two"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return arrived.size() == 2;
  }));
  EXPECT_EQ(arrived, (std::vector<std::string>{a_->key() + ":one", a_->key() + ":two"}));

  call->close();
  ASSERT_TRUE(eventually([&] { return b_->messenger->data_paths()->answering() == 0; }));
  EXPECT_EQ(b_->messenger->roads().to(a_->key()).road, roads::Road::Relay);
}

}  // namespace
}  // namespace quindrel::chat::data_path::testing
