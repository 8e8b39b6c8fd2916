// Large transfers over a direct data path: real ICE over host candidates in a private
// namespace with coturn as STUN, offers and answers relayed through the test server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>

#include "quindrel/chat/data_path/path_fixture.h"
#include "quindrel/chat/messenger/carrier/carrier.h"
#include "quindrel/chat/transfer_in/store/store.h"

namespace quindrel::chat::messenger::carrier {
namespace {

using namespace std::chrono_literals;
using data_path::testing::eventually;
using line::ChatLine;
using line::Status;
using resume::Shown;
using Bytes = std::vector<uint8_t>;

Bytes path_file_content(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}
Bytes read_path_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

class CarrierPathTest : public data_path::testing::PathTest {
 protected:
  void SetUp() override {
    PathTest::SetUp();
    a_->befriend(*b_);
    b_->befriend(*a_);
    a_->messenger->set_transfer_in(transfer_in::store::Store::open(a_->dir.path(), protect));
    b_->messenger->set_transfer_in(transfer_in::store::Store::open(b_->dir.path(), protect));
    // What arrives over B's end of the path goes through its facade.
    b_->messenger->set_on_session_texts(
        [this](const nq::identity::Fingerprint& from, const std::vector<std::string>& texts) {
          for (const auto& t : texts) (void)b_->conversations->arrived_on_session(from, t);
        });
    start_paths();
    carrier = Carrier::install(a_->messenger, *rt_);
    start_relay();
  }
  void TearDown() override {
    a_->messenger->set_on_line(nullptr);
    carrier.reset();
    PathTest::TearDown();
  }
  line::ChatLine at_a(const std::string& id) {
    return a_->history()->line_in(b_->key(), id).value().value();
  }
  size_t posts() { return server_->requests_of("offer"); }

  std::shared_ptr<const protect::Protect> protect = protect::Protect::with_key(Bytes(32, 0x11));
  std::shared_ptr<Carrier> carrier;
};

// The page shows it connecting until the first frames are acknowledged, then moving.
TEST_F(CarrierPathTest, AFileAboveTheRelayLimitCrossesAPathOpenedForIt) {
  const Bytes file = path_file_content(1'000'001, 5);
  // The path's offer waits for the relay: until it runs, the transfer is connecting.
  stop_relay();
  const auto line = a_->messenger->send_transfer(b_->self, file, "big.bin", true, false).value();
  ASSERT_TRUE(eventually([&] {
    return carrier->shown_mine(b_->key(), line.id, true) == Shown::ConnectingDirect;
  })) << int(carrier->shown_mine(b_->key(), line.id, true).value_or(Shown::Failed));
  // Asked as the first step of progress is told, before the next one is written.
  struct Seen {
    std::mutex mu;
    std::optional<Shown> moving;
  };
  auto seen = std::make_shared<Seen>();
  a_->messenger->set_on_line(
      [seen, id = line.id, key = b_->key(), c = std::weak_ptr<Carrier>(carrier)](
          const std::string&, const ChatLine& l) {
        auto held = c.lock();
        if (!held || l.id != id || !(l.progress > 0.0f && l.progress < 1.0f)) return;
        std::lock_guard lock(seen->mu);
        if (!seen->moving) seen->moving = held->shown_mine(key, id, true).value_or(Shown::Failed);
      });
  start_relay();
  ASSERT_TRUE(eventually([&] { return carrier->carrying().empty(); }, 90s));
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->moving, Shown::Moving);
  }
  EXPECT_EQ(carrier->shown_mine(b_->key(), line.id, true), std::nullopt);
  // B's receipt may already have come back through the relay.
  const auto status = at_a(line.id).status;
  EXPECT_TRUE(status == Status::SENT || status == Status::DELIVERED) << int(status);
  EXPECT_EQ(at_a(line.id).progress, 1.0f);
  // Acknowledged frames may still wait on B's side of the path to be applied.
  ASSERT_TRUE(eventually([&] {
    const auto l = b_->history()->line_in(a_->key(), line.id).value();
    return l && l->progress == 1.0f && l->image;
  }, 30s));
  const auto placed = b_->history()->line_in(a_->key(), line.id).value();
  EXPECT_EQ(read_path_file(*placed->image), file);
  // The path was for this leg only.
  EXPECT_EQ(a_->messenger->roads().to(b_->key()).road, roads::Road::Relay);
}

TEST_F(CarrierPathTest, WithDirectDataOffAtThePeerOnlyTheAnnouncementIsRelayed) {
  b_->messenger->set_direct_data(false);
  const Bytes file = path_file_content(1'000'001, 6);
  const size_t before = posts();
  const auto line = a_->messenger->send_transfer(b_->self, file, "big.bin", true, false).value();
  ASSERT_TRUE(eventually([&] { return carrier->carrying().empty(); }, 60s));
  EXPECT_EQ(at_a(line.id).status, Status::FAILED);
  // The offer, B's decline and the announcement: no frame went through the relay.
  EXPECT_EQ(posts() - before, 3u);
  EXPECT_EQ(carrier->shown_mine(b_->key(), line.id, true), Shown::WaitingDirect);
  EXPECT_EQ(carrier->shown_mine(b_->key(), line.id, false), Shown::DirectOff);
  // B knows of the transfer and waits for its frames.
  ASSERT_TRUE(
      eventually([&] { return b_->history()->line_in(a_->key(), line.id).value().has_value(); }));
}

}  // namespace
}  // namespace quindrel::chat::messenger::carrier
