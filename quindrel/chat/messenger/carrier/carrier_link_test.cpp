// Legs over a real LAN link between two namespaces joined by a veth pair, the rendezvous
// test server as the relay; the receiver has the real incoming-transfer store.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>
#include <variant>

#include "quindrel/chat/auth/testdata/test_identities.h"
#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/messenger/carrier/carrier.h"
#include "quindrel/chat/messenger/carrier/link_side.h"
#include "quindrel/chat/transfer_in/limits.h"
#include "quindrel/chat/transfer_in/store/store.h"
#include "quindrel/lan/hooks.h"
#include "quindrel/lan/test_side.h"
#include "tests/fixtures/rendezvous_server.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace quindrel::chat::messenger::carrier {
namespace {

using namespace std::chrono_literals;
using lan::testing::eventually;
using line::Status;
using Bytes = std::vector<uint8_t>;
using testing::LinkSide;

Bytes link_file_content(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}
Bytes read_link_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// An established call with someone else: its only part here is making the table in a call.
class OtherCall : public roads::RoadCall {
 public:
  int state() const override { return roads::kActive; }
  std::optional<uint64_t> send(std::string_view) override { return std::nullopt; }
  bool delivered(uint64_t) const override { return false; }
  std::optional<uint64_t> next_failed() override { return std::nullopt; }
  std::optional<std::string> next_text() override { return std::nullopt; }
  void close() override {}
};

struct LinkPair {
  LinkPair()
      : a(net, 0, clock, "identity_a.nqid", testing::alice(), server),
        b(net, 1, clock, "identity_b.nqid", testing::bob(), server) {
    b.lan.listen();
    a.lan.lan->set_nearby({b.lan.as_peer()});
  }
  // Until no carry runs, B applying what arrives.
  bool settle(std::chrono::milliseconds limit = 30s) {
    return eventually(
        [&] {
          b.apply_link_texts(a.lan.fp);
          return carrier->carrying().empty();
        },
        limit);
  }
  // B's placed copy once its line reached 1.0.
  std::optional<Bytes> placed_at_b(const std::string& id) {
    std::optional<Bytes> out;
    eventually([&] {
      b.apply_link_texts(a.lan.fp);
      const auto placed = b.messenger->history()->line_in(a.lan.fp.hex(), id).value();
      if (!placed || placed->progress != 1.0f) return false;
      out = read_link_file(*placed->image);
      return true;
    });
    return out;
  }
  line::Status status_at_a(const std::string& id) {
    return a.messenger->history()->line_in(b.lan.fp.hex(), id).value()->status;
  }

  nq::testing::RendezvousServer server;
  nq::testing::VethPair net;
  nq::testing::FakeClock clock;
  LinkSide a;
  LinkSide b;
  runtime::Runtime rt;
  std::shared_ptr<Carrier> carrier = Carrier::install(a.messenger, rt);
};

TEST(CarrierLink, AFileCrossesALinkInLegsWithNoRelayPost) {
  nq::testing::RendezvousServer server;
  nq::testing::VethPair net;
  nq::testing::FakeClock clock;
  LinkSide a(net, 0, clock, "identity_a.nqid", testing::alice(), server);
  LinkSide b(net, 1, clock, "identity_b.nqid", testing::bob(), server);
  b.lan.listen();
  a.lan.lan->set_nearby({b.lan.as_peer()});
  runtime::Runtime rt;
  auto carrier = Carrier::install(a.messenger, rt);

  // 200 frames at the fixed pace of 100 a second.
  const Bytes file = link_file_content(200 * 640, 8);
  const auto line = a.messenger->send_transfer(b.lan.fp, file, "over.bin", true, false).value();
  ASSERT_TRUE(eventually(
      [&] {
        b.apply_link_texts(a.lan.fp);
        return carrier->carrying().empty();
      },
      30s));
  b.apply_link_texts(a.lan.fp);
  EXPECT_EQ(a.messenger->history()->line_in(b.lan.fp.hex(), line.id).value()->status, Status::SENT);
  EXPECT_EQ(server.requests_of("offer"), 0u);
  ASSERT_TRUE(eventually([&] {
    b.apply_link_texts(a.lan.fp);
    const auto placed = b.messenger->history()->line_in(a.lan.fp.hex(), line.id).value();
    return placed && placed->progress == 1.0f;
  }));
  const auto placed = b.messenger->history()->line_in(a.lan.fp.hex(), line.id).value();
  EXPECT_EQ(read_link_file(*placed->image), file);
  carrier.reset();
}

TEST(CarrierLink, WhileACallIsEstablishedLegsOverALinkGoAtTheWidePace) {
  LinkPair p;
  auto other = std::make_shared<OtherCall>();
  p.a.lan.roads->set_call("someone-else", other);
  const Bytes file = link_file_content(200 * 640, 9);
  const auto line = p.a.messenger->send_transfer(p.b.lan.fp, file, "wide.bin", true, false).value();

  // The wide pace starts at 8 frames a second and never passes 48; the fixed one would
  // send about 100. The bound follows the time that really passed, so a slow machine only
  // lowers the count.
  ASSERT_TRUE(eventually([&] {
    p.b.apply_link_texts(p.a.lan.fp);
    return p.b.frames_seen() >= 2;
  }));
  const size_t at_start = p.b.frames_seen();
  const auto watched_from = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - watched_from < 1s) {
    p.b.apply_link_texts(p.a.lan.fp);
    std::this_thread::sleep_for(5ms);
  }
  const double watched_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - watched_from).count();
  p.b.apply_link_texts(p.a.lan.fp);
  EXPECT_LE(static_cast<double>(p.b.frames_seen() - at_start), 2.0 + 50.0 * watched_s);
  EXPECT_FALSE(p.carrier->carrying().empty());

  // The call ends: the next pace check returns the leg to the fixed pace.
  p.a.lan.roads->clear_call(other);
  ASSERT_TRUE(p.settle());
  EXPECT_EQ(p.status_at_a(line.id), Status::SENT);
  EXPECT_EQ(p.placed_at_b(line.id), file);
  EXPECT_EQ(p.server.requests_of("offer"), 0u);
}

TEST(CarrierLink, ALinkDroppedMidTransferResumesAtTheLastAcknowledgedFrame) {
  LinkPair p;
  const Bytes file = link_file_content(300 * 640, 10);
  const auto line =
      p.a.messenger->send_transfer(p.b.lan.fp, file, "dropped.bin", true, false).value();
  ASSERT_TRUE(eventually([&] {
    p.b.apply_link_texts(p.a.lan.fp);
    return p.b.frames_seen() >= 100;
  }));
  p.a.lan.lan->close_all();
  size_t before_drop = 0;
  {
    std::lock_guard l(p.b.seen_mu);
    before_drop = p.b.seen.size();
  }
  ASSERT_TRUE(p.settle());
  EXPECT_EQ(p.status_at_a(line.id), Status::SENT);
  EXPECT_EQ(p.placed_at_b(line.id), file);

  // After the drop a second announcement, then frames from where the first leg's
  // acknowledgements ended: past the start, at most at what B had received.
  std::vector<int64_t> seen;
  {
    std::lock_guard l(p.b.seen_mu);
    seen = p.b.seen;
  }
  ASSERT_EQ(seen.front(), -1);
  const auto again = std::find(seen.begin() + 1, seen.end(), -1);
  ASSERT_NE(again, seen.end());
  ASSERT_NE(again + 1, seen.end());
  int64_t highest_before = 0;
  for (auto it = seen.begin() + 1; it != again; ++it)
    highest_before = std::max(highest_before, *it);
  const int64_t resumed_at = *(again + 1);
  EXPECT_GT(resumed_at, 0);
  EXPECT_LE(resumed_at, highest_before + 1);
  EXPECT_GE(static_cast<size_t>(again - seen.begin()), before_drop);
  EXPECT_EQ(p.server.requests_of("offer"), 0u);
}

TEST(CarrierLink, TheSweepNeedOverALinkCarriesOnlyTheMissingFramesWithTheBase) {
  LinkPair p;
  std::vector<float> told;
  std::mutex told_mu;
  p.a.messenger->set_on_line([&](const std::string&, const line::ChatLine& l) {
    std::lock_guard lock(told_mu);
    told.push_back(l.progress);
  });
  // Frames 30 to 39 are lost on the way in; the link acknowledged them all the same.
  p.b.lose = [](uint32_t q) { return q >= 30 && q < 40; };
  const Bytes file = link_file_content(100 * 640, 12);
  const auto line = p.a.messenger->send_transfer(p.b.lan.fp, file, "gaps.bin", true, false).value();
  ASSERT_TRUE(p.settle());
  ASSERT_EQ(p.status_at_a(line.id), Status::SENT);
  ASSERT_TRUE(eventually([&] {
    p.b.apply_link_texts(p.a.lan.fp);
    return p.b.frames_seen() == 90u;
  }));
  p.b.lose = nullptr;
  // As a line left unfinished shows it, so the need's progress can be seen rising again.
  const std::string b_key = p.b.lan.fp.hex();
  ASSERT_TRUE(p.a.messenger->history()->set_status(b_key, line.id, Status::FAILED));
  ASSERT_TRUE(p.a.messenger->history()->change(b_key, line.id,
                                               [](line::ChatLine& l) { l.progress = 0.0f; }));
  {
    std::lock_guard lock(told_mu);
    told.clear();
  }

  // B's sweep, once the transfer went quiet, asks for the ten; the ask goes over the link.
  const int64_t later = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() +
                        transfer_in::kSlowAskMs + 1'000;
  const auto needs = p.b.store->sweep(later);
  ASSERT_EQ(needs.size(), 1u);
  EXPECT_EQ(needs[0].id, line.id);
  EXPECT_EQ(needs[0].total, 100u);
  const auto to_a = p.b.lan.roads->to(p.a.lan.fp.hex());
  ASSERT_EQ(to_a.road, roads::Road::Link);
  ASSERT_TRUE(to_a.call->send(
      envelope::ChatEnvelope(envelope::FrameNeed{line.id, needs[0].total, needs[0].ranges})
          .encode()));
  ASSERT_TRUE(eventually([&] {
    p.a.apply_link_texts(p.b.lan.fp);
    return !p.carrier->carrying().empty() || p.b.frames_seen() > 90u;
  }));
  ASSERT_TRUE(p.settle());
  EXPECT_EQ(p.status_at_a(line.id), Status::SENT);
  EXPECT_EQ(p.placed_at_b(line.id), file);

  // Only the ten came again, and the progress started from the 90 B held.
  std::vector<int64_t> seen;
  {
    std::lock_guard l(p.b.seen_mu);
    seen = p.b.seen;
  }
  std::vector<int64_t> again;
  for (auto it = std::find(seen.begin() + 1, seen.end(), -1); it != seen.end(); ++it)
    if (*it >= 0) again.push_back(*it);
  EXPECT_EQ(again, (std::vector<int64_t>{30, 31, 32, 33, 34, 35, 36, 37, 38, 39}));
  std::lock_guard lock(told_mu);
  ASSERT_FALSE(told.empty());
  EXPECT_GE(*std::find_if(told.begin(), told.end(), [](float v) { return v > 0.0f; }), 0.9f);
  EXPECT_EQ(told.back(), 1.0f);
  EXPECT_EQ(p.server.requests_of("offer"), 0u);
}

}  // namespace
}  // namespace quindrel::chat::messenger::carrier
