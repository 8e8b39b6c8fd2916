/*
 * Tests the journal at two levels. The first tests drive Journal and read_journal directly on a
 * temporary folder or a small disk, ending a run by destroying the journal and starting the next
 * by opening the same folder. The later ones put the inbox on top, with test servers and a manual
 * clock, and check that unsettled items come back first and that fetching stops while items cannot
 * be stored.
 */
#include "quindrel/inbox/journal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quindrel/inbox/inbox.h"
#include "quindrel/inbox/inbox_test_support.h"
#include "tests/support/small_disk.h"

namespace quindrel::inbox {
namespace {

using namespace std::chrono_literals;

// The id ends the payload, so different ids give different payloads and the size is `payload` plus
// the id's length: 41 bytes for "a".
rendezvous::Envelope envelope_named(const std::string& id, size_t payload = 40) {
  rendezvous::Envelope e;
  e.payload = std::string(payload, 'p') + id;
  e.from = "from-" + id;
  e.id = id;
  e.server = "https://s";
  e.age_ms = 7;
  return e;
}

std::vector<std::string> ids_of(const std::vector<JournalItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.envelope.id);
  return out;
}

// A file that cannot be opened gives an empty vector, which read_journal takes as an empty
// journal.
std::vector<uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each block is one run: leaving it destroys the journal and closes the file, so the next open has
// only the disk to go by.
TEST(Journal, KeepsWhatIsUnsettledAcrossRunsAndCutsATornTail) {
  nq::testing::TempDir dir;
  const auto path = dir.path() / kJournalFile;
  {
    auto j = Journal::open(dir.path());
    std::vector<rendezvous::Envelope> first{envelope_named("a"), envelope_named("b")},
        second{envelope_named("c")};
    ASSERT_TRUE(j->add(first));
    ASSERT_TRUE(j->add(second));
    EXPECT_EQ(first[0].local, 1u);
    EXPECT_EQ(first[1].local, 2u);
    EXPECT_EQ(second[0].local, 3u);
    j->settle(2);
    j->settle(2);   // twice: nothing more
    j->settle(99);  // unknown: ignored
    EXPECT_EQ(j->unsettled(), 2u);
  }
  // A kill in the middle of the next write leaves part of a record.
  {
    // Number 9 is above the 3 already used, so only the missing bytes can make the reader refuse
    // this record.
    JournalItem torn{9, envelope_named("torn")};
    const auto bytes = encode_items(std::span(&torn, 1));
    std::ofstream out(path, std::ios::binary | std::ios::app);
    // 17 bytes are the 5-byte header, the 8-byte number and half of the age. The header promises a
    // 92-byte body, of which 12 bytes are there.
    out.write(reinterpret_cast<const char*>(bytes.data()), 17);
  }
  {
    auto j = Journal::open(dir.path());
    const auto left = j->take_left();
    ASSERT_EQ(ids_of(left), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(left[1].envelope.payload, envelope_named("c").payload);
    EXPECT_EQ(left[1].envelope.from, "from-c");
    EXPECT_EQ(left[1].envelope.server, "https://s");
    EXPECT_EQ(left[1].envelope.age_ms, 7);
    EXPECT_EQ(left[1].envelope.local, 3u);
    EXPECT_TRUE(j->take_left().empty()) << "taken once";
    std::vector<rendezvous::Envelope> more{envelope_named("d")};
    ASSERT_TRUE(j->add(more));
    // The torn record's 9 does not count, since last_number rises only for whole records.
    EXPECT_EQ(more[0].local, 4u) << "numbers go on after the highest read";
  }
  {
    auto j = Journal::open(dir.path());
    EXPECT_EQ(ids_of(j->take_left()), (std::vector<std::string>{"a", "c", "d"}));
    // Settling the first two only appends marks; the third empties the map and cuts the file to
    // nothing.
    j->settle(1);
    j->settle(3);
    j->settle(4);
    EXPECT_EQ(std::filesystem::file_size(path), 0u) << "nothing held: the file starts afresh";
  }
  EXPECT_TRUE(Journal::open(dir.path())->take_left().empty());
}

// What the reader keeps is bounded whatever the file says, and a damaged record ends it.
TEST(Journal, TheReaderStopsAtDamageAndAtItsBounds) {
  std::vector<JournalItem> items;
  for (uint64_t n = 1; n <= 3; ++n) items.push_back({n, envelope_named(std::to_string(n))});
  const auto whole = encode_items(items);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t want;
  };
  auto flipped = whole;
  // The three records are equally long, 92 bytes each, so the middle byte, 138, lies in the second
  // one and its CRC no longer matches.
  flipped[whole.size() / 2] ^= 0x01;
  auto settled = whole;
  const auto mark = encode_settled(2);
  // The mark follows all three items and takes out the second, leaving 1 and 3.
  settled.insert(settled.end(), mark.begin(), mark.end());
  // 5 is accepted and 4 then ends the reading, so one item remains.
  std::vector<JournalItem> backwards{{5, envelope_named("x")}, {4, envelope_named("y")}};
  std::vector<JournalItem> zero{{0, envelope_named("z")}};
  const Case cases[] = {
      {"whole", whole, 3},
      {"a flipped bit in the second record", flipped, 1},
      {"a settled mark", settled, 2},
      {"numbers going back", encode_items(backwards), 1},
      {"number zero", encode_items(zero), 0},
      {"a length past the end", {1, 0xff, 0xff, 0xff, 0xff, 0}, 0},
      {"an unknown type", {7, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(read_journal(c.bytes).items.size(), c.want) << c.what;

  nq::testing::TempDir dir;
  auto j = Journal::open(dir.path());
  // Each payload is two bytes, so the batch reaches the item bound exactly while staying far below
  // the byte bound.
  std::vector<rendezvous::Envelope> many(kJournalItems, envelope_named("m", 1));
  ASSERT_TRUE(j->add(many));
  std::vector<rendezvous::Envelope> one{envelope_named("n")};
  auto refused = j->add(one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, JournalFailure::Full);
  j->settle(1);
  EXPECT_TRUE(j->add(one)) << "room again once one is settled";
  // The file now holds 4097 items and one mark. The mark stands before the last item, so the
  // reader has 4095 held when it gets there and accepts it.
  EXPECT_EQ(read_journal(file_bytes(dir.path() / kJournalFile)).items.size(), kJournalItems);
}

TEST(Journal, AFullDiskRefusesTheWriteAndLeavesWhatWasWritten) {
  nq::testing::SmallDisk disk(256);
  if (!disk.mounted()) GTEST_SKIP() << "needs a mount namespace (scripts/isolated)";
  auto j = Journal::open(disk.path());
  std::vector<rendezvous::Envelope> kept{envelope_named("kept")};
  ASSERT_TRUE(j->add(kept));
  disk.fill();
  // The payload is 200,003 bytes, well within what add allows, so the refusal has to come from the
  // disk and not from a bound.
  std::vector<rendezvous::Envelope> big{envelope_named("big", 200'000)};
  auto refused = j->add(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, JournalFailure::Unwritable);
  // add sets `local` only after the flush, so a refused envelope keeps its 0.
  EXPECT_EQ(big[0].local, 0u);
  disk.free();
  // The same vector can be offered again because add copies the envelopes and leaves the caller's
  // in place.
  ASSERT_TRUE(j->add(big));
  j.reset();
  // Finding "big" also shows that the refused write left no partial record behind, since the
  // reader would have stopped there.
  EXPECT_EQ(ids_of(Journal::open(disk.path())->take_left()),
            (std::vector<std::string>{"kept", "big"}));
}

// The inbox on the journal, over real servers and a manual clock.
struct JournaledInbox : ::testing::Test {
  // Declared first because the runtime and the servers below are built from it, and members are
  // initialised in declaration order.
  std::shared_ptr<runtime::ManualTimers> timers = std::make_shared<runtime::ManualTimers>();
  runtime::Runtime rt{runtime::Options{2, 4, timers}};
  testing::Servers servers{timers->clock(),
                           std::shared_ptr<const nq::util::Clock>(timers, &timers->clock())};
  std::shared_ptr<session::SharedIdentity> me = testing::new_identity();
  std::shared_ptr<session::SharedIdentity> peer = testing::new_identity();

  JournaledInbox() {
    // Only the first server is up.
    for (size_t i = 1; i < 3; ++i) servers[i].close();
    EXPECT_TRUE(servers.clients->get(servers.floor_of(0))->register_identity(me->identity));
  }
  void post(int n) {
    for (int i = 0; i < n; ++i)
      servers.post(0, me->identity, peer->identity,
                   testing::sealed_signal(peer->identity, me->identity));
  }
  std::pair<std::shared_ptr<Inbox>, Receiver> start(std::shared_ptr<Journal> journal) {
    return Inbox::start(rt, me, servers.endpoints, servers.clients, nullptr, kDesktopTimings,
                        nullptr, std::move(journal));
  }
};

// A kill before the consumer stored an item: the relay handed it out once, the journal kept
// it, and the next run delivers it before anything new.
TEST_F(JournaledInbox, WhatWasNotSettledComesFirstInTheNextRun) {
  const std::filesystem::path folder = servers.dir.path() / "data";
  std::filesystem::create_directories(folder);
  // Both items wait on the server before the inbox starts.
  post(2);
  std::string unsettled_id;
  {
    auto journal = Journal::open(folder);
    auto [inbox, items] = start(journal);
    auto first = items.receive_for(10s), second = items.receive_for(10s);
    ASSERT_TRUE(first && second);
    // On disk before it was handed on.
    EXPECT_EQ(read_journal(file_bytes(folder / kJournalFile)).items.size(), 2u);
    // Only the first ticket is settled. Leaving the block with the second open stands in for the
    // kill.
    first->ticket.settle();
    EXPECT_EQ(journal->unsettled(), 1u);
    unsettled_id = second->id;
  }
  EXPECT_EQ(servers[0].queued(me->identity.fingerprint().uri()), 0u) << "the relay forgot it";
  // The wait the dropped inbox abandoned counted against the server; it is the only one up.
  servers.endpoints->succeeded(servers[0].url());
  post(1);
  auto journal = Journal::open(folder);
  auto [inbox, items] = start(journal);
  auto again = items.receive_for(10s);
  ASSERT_TRUE(again);
  // The item posted before this run is already waiting at the server, so the order shows that the
  // journal's leftovers go first.
  EXPECT_EQ(again->id, unsettled_id);
  EXPECT_EQ(again->message.from, peer->identity.fingerprint().uri());
  auto fresh = items.receive_for(10s);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->id, unsettled_id);
  again->ticket.settle();
  fresh->ticket.settle();
  EXPECT_EQ(journal->unsettled(), 0u);
}

// A full disk: what came is kept in memory and nothing new is fetched until the journal
// takes it; a consumer whose store refuses stops the fetching the same way. The long poll
// runs alone, so its sleeps are the only ones.
TEST_F(JournaledInbox, NothingNewIsFetchedWhileTheStoreCannotWrite) {
  nq::testing::SmallDisk disk(256);
  if (!disk.mounted()) GTEST_SKIP() << "needs a mount namespace (scripts/isolated)";
  // The channel and the shared state are built by hand instead of through Inbox::start, so that
  // long_poll is the only task spawned.
  auto [tx, items] = channel(rt.executor());
  auto shared = std::make_shared<Shared>(rt, me, servers.endpoints, servers.clients, nullptr,
                                         std::move(tx));
  shared->journal = Journal::open(disk.path());
  disk.fill();
  post(1);
  auto task = rt.spawn(long_poll(shared, kDesktopTimings));
  // Each step: the clock moves on and the poll comes round to its next sleep.
  auto step = [&](Duration d) {
    timers->advance(d);
    ASSERT_TRUE(timers->wait_for_sleepers(1));
  };
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  // The one request fetched the item; the journal then refused it and the poll went to sleep.
  EXPECT_EQ(servers[0].requests_of("wait"), 1u);
  for (int i = 0; i < 3; ++i) step(kDesktopTimings.failure_pause);
  EXPECT_EQ(servers[0].requests_of("wait"), 1u) << "no fetch while the journal refuses";
  EXPECT_FALSE(items.try_receive());

  disk.free();
  // A plain advance is enough here, as the receive below does the waiting.
  timers->advance(kDesktopTimings.failure_pause);
  auto item = items.receive_for(10s);
  ASSERT_TRUE(item) << "the item kept in memory goes on once the journal takes it";
  EXPECT_EQ(shared->journal->unsettled(), 1u);
  item->ticket.settle();
  EXPECT_EQ(shared->journal->unsettled(), 0u);
  ASSERT_TRUE(testing::eventually([&] { return servers[0].requests_of("wait") >= 2; }));

  shared->store_blocked = true;
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  step(rendezvous::WaitGap::kMinimum);
  step(kDesktopTimings.failure_pause);
  // The count is sampled, not fixed in advance: what matters is that it stays the same over three
  // more pauses.
  const size_t stopped = servers[0].requests_of("wait");
  for (int i = 0; i < 3; ++i) step(kDesktopTimings.failure_pause);
  EXPECT_EQ(servers[0].requests_of("wait"), stopped) << "no fetch while the store refuses";
  shared->store_blocked = false;
  timers->advance(kDesktopTimings.failure_pause);
  ASSERT_TRUE(testing::eventually([&] { return servers[0].requests_of("wait") > stopped; }));
  // Ends the poll, which would otherwise go on with its rounds.
  shared->stop.request_stop();
}

}  // namespace
}  // namespace quindrel::inbox
