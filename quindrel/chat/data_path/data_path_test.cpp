// The pure parts of data paths: server lists, candidate filtering and ordering, the offer's
// size, and the decisions on offers and stray answers.
#include "quindrel/chat/data_path/data_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quindrel/chat/attachment/values.h"
#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/runtime/timers.h"

namespace quindrel::chat::data_path {
namespace {

namespace env = envelope;
using Lines = std::vector<std::string>;

std::string cand(int n, const char* type, const char* address = "192.0.2.10") {
  return "candidate:" + std::to_string(n) + " 1 udp " + std::to_string(2000 - n) + " " + address +
         " " + std::to_string(5000 + n) + " typ " + type;
}

// Schemes match in any letter case, and entries keep their own spelling and order. Once no STUN
// entry is left the built-in servers stand in, even for a list that named only TURN servers.
TEST(DataPathTest, StunServersKeepOnlyStunSchemesOrGiveTheBuiltIns) {
  const Lines built_in(attachment::kBuiltInStunServers.begin(),
                       attachment::kBuiltInStunServers.end());
  const struct {
    Lines configured, expected;
  } cases[] = {
      {{}, built_in},
      {{"STUN:10.0.0.1:3478", "turn:10.0.0.2:3478", "turns:10.0.0.3:5349", "stuns:10.0.0.4"},
       {"STUN:10.0.0.1:3478", "stuns:10.0.0.4"}},
      {{"turn:10.0.0.2:3478?transport=udp", "turns:10.0.0.3:5349"}, built_in},
      // An empty scheme and a look-alike.
      {{":stun:10.0.0.1", "stunx:10.0.0.1"}, built_in},
  };
  for (const auto& c : cases) EXPECT_EQ(stun_servers(c.configured), c.expected);
  for (const auto& uri : built_in) {
    EXPECT_TRUE(uri.starts_with("stun:")) << uri;
    EXPECT_TRUE(uri.ends_with(":3478")) << uri;
  }
}

// The type is whatever token follows a whole "typ" token, with a tab separating as well as a
// space. A line that ends at typ, or has only xtyp, gives an empty type and is not kept.
TEST(DataPathTest, CandidateTypesAreReadFromTheTokenAfterTyp) {
  const struct {
    const char* line;
    const char* type;
    bool kept;
  } cases[] = {
      {"candidate:1 1 udp 2130706431 192.0.2.10 5000 typ host", "host", true},
      {"candidate:2 1 udp 1694498815 203.0.113.7 6000 typ srflx raddr 0.0.0.0 rport 0", "srflx",
       true},
      {"candidate:3 1 udp 1845501695 198.51.100.3 7000 typ\tprflx", "prflx", true},
      {"candidate:4 1 udp 16777215 198.51.100.9 3478 typ relay raddr 1.2.3.4 rport 5", "relay",
       false},
      {"candidate:5 1 udp 1 192.0.2.10 5000 host", "", false},
      {"candidate:6 1 udp 1 192.0.2.10 5000 typ", "", false},
      {"candidate:7 1 udp 1 192.0.2.10 5000 xtyp host", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(type_of(c.line), c.type) << c.line;
    EXPECT_EQ(keeps_candidate(c.line), c.kept) << c.line;
  }
}

TEST(DataPathTest, OfferableKeepsTwelveHostFirstWithoutRelays) {
  // 15 usable candidates with the types mixed and a relay among them.
  Lines in;
  // The types come in the reverse of the order wanted, so an unsorted result would fail.
  for (int i = 0; i < 5; ++i) in.push_back(cand(i, "prflx"));
  for (int i = 5; i < 10; ++i) in.push_back(cand(i, "srflx"));
  in.push_back(cand(99, "relay"));
  for (int i = 10; i < 15; ++i) in.push_back(cand(i, "host"));
  const Lines out = offerable(in);
  Lines expected;
  for (int i = 10; i < 15; ++i) expected.push_back(cand(i, "host"));
  for (int i = 5; i < 10; ++i) expected.push_back(cand(i, "srflx"));
  // Five host and five srflx lines leave two of the twelve places, which go to the first prflx
  // lines.
  for (int i = 0; i < 2; ++i) expected.push_back(cand(i, "prflx"));
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(offerable({cand(1, "relay")}).empty());
}

TEST(DataPathTest, TheOfferIsTrimmedFromTheEndToOneLineButKeepsOneCandidate) {
  const std::string ufrag = "abcd", pwd = std::string(24, 'p');
  // As long as the id fit_offer measures with, so line_of gives the same sizes.
  const std::string id(16, '0');
  auto line_of = [&](const Lines& c) {
    return env::ChatEnvelope(env::DataOffer{id, ufrag, pwd, c}).encode();
  };
  // Long enough that twelve never fit.
  Lines long_ones;
  // The padding alone is 12 times 80, or 960 bytes, which is over the 928 allowed.
  for (int i = 0; i < 12; ++i) long_ones.push_back(cand(i, "host") + " " + std::string(80, 'x'));
  const Lines fitted = fit_offer(long_ones, ufrag, pwd);
  ASSERT_LT(fitted.size(), long_ones.size());
  ASSERT_GE(fitted.size(), 1u);
  EXPECT_TRUE(std::equal(fitted.begin(), fitted.end(), long_ones.begin()));
  EXPECT_LE(line_of(fitted).size(), kMostLineBytes);
  // One more would not have fitted.
  Lines one_more(long_ones.begin(), long_ones.begin() + static_cast<long>(fitted.size()) + 1);
  EXPECT_GT(line_of(one_more).size(), kMostLineBytes);
  // Short lists stay whole; a single huge candidate stays whatever its length.
  const Lines short_ones{cand(1, "host"), cand(2, "srflx")};
  EXPECT_EQ(fit_offer(short_ones, ufrag, pwd), short_ones);
  // The first line alone is over the limit, so the second is dropped too although it is short.
  const Lines huge{cand(1, "host") + " " + std::string(1200, 'x'), cand(2, "host")};
  EXPECT_EQ(fit_offer(huge, ufrag, pwd), Lines{huge[0]});
}

using Claim = DataPaths::Claim;

TEST(DataPathTest, OffersAreDecidedByTheAnswersInProgress) {
  runtime::ManualTimers timers;
  DataPaths paths(timers);
  const std::string a(64, 'a'), b(64, 'b');
  EXPECT_EQ(paths.offer_reply("1111111111111111", a, "u1"), 0);
  ASSERT_EQ(paths.claim("1111111111111111", a, "u1"), Claim::Taken);
  const struct {
    const char* peer;
    const char* ufrag;
    int reply;
  } cases[] = {
      {"a", "u1", 1},  // the same offer again
      {"a", "u2", 0},  // the same peer tries again
      {"b", "u1", 2},  // another peer under the same id
  };
  for (const auto& c : cases)
    EXPECT_EQ(paths.offer_reply("1111111111111111", std::string(64, c.peer[0]), c.ufrag), c.reply)
        << c.peer << " " << c.ufrag;
  // The second attempt's record survives the first one's clean-up.
  ASSERT_EQ(paths.claim("1111111111111111", a, "u2"), Claim::Taken);
  // Gives back one place but leaves the record, which now names u2.
  paths.release("1111111111111111", a, "u1");
  EXPECT_EQ(paths.offer_reply("1111111111111111", a, "u2"), 1);
  EXPECT_EQ(paths.answering(), 1u);
  paths.release("1111111111111111", a, "u2");
  EXPECT_EQ(paths.answering(), 0u);
}

// Places are counted per claim, and a claim fails on whichever bound is met first, with no record
// left behind.
TEST(DataPathTest, AnswersInProgressAreBoundedInAllAndPerPeer) {
  runtime::ManualTimers timers;
  DataPaths paths(timers);
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  EXPECT_EQ(paths.claim("0000000000000001", a, "u"), Claim::Taken);
  EXPECT_EQ(paths.claim("0000000000000002", a, "u"), Claim::Taken);
  EXPECT_EQ(paths.claim("0000000000000003", a, "u"), Claim::Full);  // two for one peer
  EXPECT_EQ(paths.claim("0000000000000004", b, "u"), Claim::Taken);
  EXPECT_EQ(paths.claim("0000000000000005", b, "u"), Claim::Taken);
  EXPECT_EQ(paths.claim("0000000000000006", c, "u"), Claim::Full);  // four in all
  EXPECT_EQ(paths.answering(), 4u);
  paths.release("0000000000000001", a, "u");
  EXPECT_EQ(paths.claim("0000000000000006", c, "u"), Claim::Taken);
  // Peer a holds just one place now, but with b's two and c's one that makes four.
  EXPECT_EQ(paths.claim("0000000000000007", a, "u"), Claim::Full);
}

// Two deliveries of one offer on two threads: both may pass offer_reply before either claims,
// and only one of them answers.
TEST(DataPathTest, OneOfferDeliveredTwiceAtOnceIsAnsweredOnce) {
  runtime::ManualTimers timers;
  DataPaths paths(timers);
  const std::string a(64, 'a'), b(64, 'b');
  ASSERT_EQ(paths.offer_reply("2222222222222222", a, "u"), 0);
  // Neither look records anything, so both deliveries are told to go ahead; claim has to tell them
  // apart.
  ASSERT_EQ(paths.offer_reply("2222222222222222", a, "u"), 0);
  EXPECT_EQ(paths.claim("2222222222222222", a, "u"), Claim::Taken);
  EXPECT_EQ(paths.claim("2222222222222222", a, "u"), Claim::Repeat);
  EXPECT_EQ(paths.claim("2222222222222222", b, "u"), Claim::Full) << "another peer, same id";
  EXPECT_EQ(paths.answering(), 1u);
  // The same at once on many threads, for many offers: one answer each, every place given
  // back.
  for (int round = 0; round < 200; ++round) {
    // One digit, eleven zeros and a number from 1000 to 1199 make a fresh id of 16 digits each
    // round.
    const std::string id = "3" + std::string(11, '0') + std::to_string(1000 + round);
    std::atomic<int> taken = 0, ready = 0;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        // Each thread counts itself in and spins until all four are there, so that the calls
        // overlap as much as possible.
        ++ready;
        while (ready.load() < 4) std::this_thread::yield();
        // A thread that comes late may be stopped by offer_reply giving 1 or by claim giving
        // Repeat; either way it does not count.
        if (paths.offer_reply(id, b, "u") == 0 && paths.claim(id, b, "u") == Claim::Taken)
          ++taken;
      });
    // Destroying the jthreads joins them, so taken is final before it is read.
    threads.clear();
    ASSERT_EQ(taken.load(), 1) << id;
    // Without this b would hold both its places after two rounds, and in the third no thread could
    // take the offer.
    paths.release(id, b, "u");
  }
  // What is left is the record of peer a from before the rounds.
  EXPECT_EQ(paths.answering(), 1u);
}

TEST(DataPathTest, AnswersAndDeclinesWithoutAWaitingOpenerAreDropped) {
  runtime::ManualTimers timers;
  DataPaths paths(timers);
  paths.on_answer("1111111111111111", {"u", "p", {cand(1, "host")}});
  paths.on_decline("1111111111111111");
  EXPECT_EQ(paths.waiting(), 0u);
  EXPECT_EQ(paths.answering(), 0u);
  // A stray answer leaves no trace, so a later offer under the same id is still accepted.
  EXPECT_EQ(paths.offer_reply("1111111111111111", std::string(64, 'a'), "u"), 0);
}

}  // namespace
}  // namespace quindrel::chat::data_path
