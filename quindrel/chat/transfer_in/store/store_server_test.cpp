// Two installations over the rendezvous test server; the receiver's messenger has the real
// store. The sender posts staged lines itself, in shuffled order with gaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/file_key/file_key.h"
#include "quindrel/chat/transfer_in/store/store.h"
#include "quindrel/chat/transfer_out/staging.h"
#include "quindrel/conversations/test_installation.h"

namespace quindrel::chat::transfer_in::store {
namespace {

namespace fs = std::filesystem;
namespace out = transfer_out;
using Bytes = std::vector<uint8_t>;
using quindrel::conversations::testing::Installation;

Bytes server_file_content(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}
Bytes read_server_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Frame lines whose index passes `keep`, shuffled, then the announcement.
std::vector<std::string> shuffled(const out::Staged& s, const std::function<bool(size_t)>& keep,
                                  uint32_t seed, bool announce = true) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < s.frames->size(); ++i)
    if (keep(i)) lines.emplace_back((*s.frames)[i]);
  std::shuffle(lines.begin(), lines.end(), std::mt19937(seed));
  if (announce) lines.push_back(s.announcement.encode());
  return lines;
}

class StoreOverServer : public ::testing::Test {
 protected:
  StoreOverServer() {
    a.befriend(b);
    b.befriend(a);
    b.messenger->set_transfer_in(store);
  }
  // In small batches: one collection answer holds a bounded number of items.
  void post(const std::vector<std::string>& lines) {
    for (size_t at = 0; at < lines.size(); at += kBatch) {
      const std::vector<std::string> batch(
          lines.begin() + static_cast<ptrdiff_t>(at),
          lines.begin() + static_cast<ptrdiff_t>(std::min(at + kBatch, lines.size())));
      ASSERT_TRUE(a.messenger->send(b.self, batch, false));
      b.take();
    }
  }
  static constexpr size_t kBatch = 40;
  std::optional<line::ChatLine> at_b(const std::string& id) {
    return b.history()->line_in(a.key(), id).value();
  }

  nq::testing::RendezvousServer server;
  Installation a{"identity_a.nqid", server};
  Installation b{"identity_b.nqid", server};
  std::shared_ptr<const protect::Protect> protect = protect::Protect::with_key(Bytes(32, 0x11));
  std::shared_ptr<Store> store = Store::open(b.dir.path(), protect);
};

TEST_F(StoreOverServer, APhotoAndAnEncipheredFileArriveOutOfOrder) {
  // The photo: every frame, shuffled, the announcement last.
  const Bytes photo = server_file_content(300'000, 1);
  const std::string photo_id = envelope::new_id();
  const auto p = out::stage(photo_id, false, photo, {}).value();
  post(shuffled(
      p, [](size_t) { return true; }, 2));
  const fs::path jpg = b.dir.path() / "chat-images" / a.key() / (photo_id + ".jpg");
  EXPECT_EQ(read_server_file(jpg), photo);
  ASSERT_TRUE(at_b(photo_id));
  EXPECT_EQ(at_b(photo_id)->progress, 1.0f);
  EXPECT_EQ(at_b(photo_id)->image, jpg.native());

  // The file, enciphered: half its frames, then a restart of the store, then the rest but
  // every 97th frame, and the announcement.
  const Bytes file = server_file_content(2'000'000, 3);
  const std::string file_id = envelope::new_id();
  out::Meta meta;
  meta.name = "report.bin";
  meta.mime = "application/octet-stream";
  meta.key = file_key::new_key();
  const auto f = out::stage(file_id, true, file, meta).value();
  const size_t n = f.frames->size();
  post(shuffled(
      f, [&](size_t i) { return i < n / 2; }, 4, false));
  EXPECT_TRUE(store->in_progress(a.key(), file_id));
  store = Store::open(b.dir.path(), protect);
  b.messenger->set_transfer_in(store);
  post(shuffled(
      f, [&](size_t i) { return i >= n / 2 && i % 97 != 5; }, 5));

  // The first sweep of the reopened store asks for the gaps as one need.
  const int64_t now = b.wall->load();
  const auto needs = store->sweep(now + 12'000);
  ASSERT_EQ(needs.size(), 1u);
  EXPECT_EQ(needs[0].peer, a.key());
  EXPECT_EQ(needs[0].id, file_id);
  EXPECT_EQ(needs[0].total, n);
  // Every left-out frame, and those of the first half counted after its last save (at most
  // 63), whose flags the restart lost.
  const auto asked = ranges::chunks(needs[0].ranges);
  size_t left = 0;
  for (size_t i = n / 2; i < n; ++i)
    if (i % 97 == 5) {
      ++left;
      EXPECT_NE(std::find(asked.begin(), asked.end(), i), asked.end()) << i;
    }
  EXPECT_LE(asked.size(), left + 63);
  EXPECT_TRUE(std::all_of(asked.begin(), asked.end(), [&](uint32_t i) { return i < n; }));

  const auto again = out::needed(*f.frames, needs[0].ranges);
  std::vector<std::string> resent;
  for (size_t i = 0; i < again->size(); ++i) resent.emplace_back((*again)[i]);
  post(resent);
  const fs::path placed = b.dir.path() / "chat-files" / (file_id + "-report.bin");
  EXPECT_EQ(read_server_file(placed), file);
  EXPECT_FALSE(store->in_progress(a.key(), file_id));
  EXPECT_EQ(at_b(file_id)->progress, 1.0f);
  EXPECT_TRUE(fs::is_empty(b.dir.path() / kIncomingFolder / a.key()));

  // The sender hears that both came whole.
  const auto kinds = a.collect_kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "iack"), kinds.end());
}

}  // namespace
}  // namespace quindrel::chat::transfer_in::store
