/*
 * Checks the text format and the channel's rules for numbering, repeating, acknowledging and
 * forgetting. Most tests join two channels by hand: next takes one payload from the sender, and
 * on_payload gives it to the receiver, so a test can repeat, withhold or delay a packet at will.
 * Time is a plain number passed in, which makes the repeat schedule exact. The last test runs both
 * ends through sealed sessions over a lossy link and checks the outcome of each text.
 */
#include "native/call/chat_channel.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "native/call/test_sessions.h"
#include "native/call/test_transports.h"
#include "tests/support/hex.h"

namespace nq::call {
namespace {

using net::PacketType;

// Pairs the highest valid code point with the first one above it, and gives one overlong form for
// each of the two, three and four byte lengths.
TEST(Utf8, StrictRules) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xC0\x80", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong three-byte
      {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // continuation at a lead position
      {"\xF8\x88\x80\x80\x80", false},
      {"\xE2\x82", false},  // cut short
      {"\xC3(", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(valid_utf8(c.text), c.valid)
        << nq::testing::hex(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size());
}

TEST(TextMessage, WireForm) {
  TextMessage m{0x0102030405060708, 0x1112131415161718, "hi"};
  uint8_t out[32];
  ASSERT_EQ(m.encode(out, sizeof(out)), 18u);
  EXPECT_EQ(nq::testing::hex(out, 18),
            "01020304050607081112131415161718"
            "6869");
  // One byte short of the 18 needed, so nothing is encoded and the bytes from the first call stay
  // in `out` for the decode below.
  EXPECT_EQ(m.encode(out, 17), 0u);
  TextMessage back;
  ASSERT_TRUE(TextMessage::decode(out, 18, back));
  EXPECT_EQ(back.id, m.id);
  EXPECT_EQ(back.sender_clock, m.sender_clock);
  EXPECT_EQ(back.text, "hi");

  // One byte over the 928 limit. The same buffer less its last byte must decode, which pins the
  // limit from both sides.
  std::vector<uint8_t> long_text(16 + 929, 'a');
  long_text[7] = 1;
  std::vector<uint8_t> zero_id(20, 'a');
  for (int i = 0; i < 8; ++i) zero_id[i] = 0;
  std::vector<uint8_t> bad_utf8 = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0x80};
  // The header alone takes 16 bytes, so 15 cannot hold both numbers.
  EXPECT_FALSE(TextMessage::decode(out, 15, back));
  EXPECT_FALSE(TextMessage::decode(zero_id.data(), zero_id.size(), back));
  EXPECT_FALSE(TextMessage::decode(long_text.data(), long_text.size(), back));
  EXPECT_TRUE(TextMessage::decode(long_text.data(), long_text.size() - 1, back));
  EXPECT_FALSE(TextMessage::decode(bad_utf8.data(), bad_utf8.size(), back));
  EXPECT_FALSE(TextMessage::decode(nullptr, 0, back));
}

struct Out {
  PacketType type;
  std::vector<uint8_t> payload;
};

// Takes one payload as an owned copy, or nothing when none is due. The buffer holds the largest
// text, 16 + 928 = 944 bytes, so an empty result here does not come from lack of room.
std::optional<Out> next(ChatChannel& c, uint64_t now) {
  uint8_t buf[944];
  PacketType type;
  size_t n = 0;
  if (!c.next_outbound(now, type, buf, sizeof(buf), n)) return std::nullopt;
  return Out{type, {buf, buf + n}};
}

std::vector<uint8_t> ack_of(uint64_t id) {
  std::vector<uint8_t> b(8);
  // Fills from the last byte back, lowest bits first, which gives the big-endian order the channel
  // reads.
  for (int i = 7; i >= 0; --i, id >>= 8) b[i] = static_cast<uint8_t>(id);
  return b;
}

TEST(ChatChannel, RefusesBadTextsAndNumbersTheRest) {
  ChatChannel c;
  EXPECT_EQ(c.send("", 0), 0u);
  EXPECT_EQ(c.send(std::string(929, 'a'), 0), 0u);
  EXPECT_EQ(c.send("\xC0\x80", 0), 0u);
  EXPECT_EQ(c.send("\xED\xA0\x80", 0), 0u);
  std::string accents;
  // 464 letters of two bytes each make exactly 928 bytes: the limit counts bytes, not characters.
  for (int i = 0; i < 464; ++i) accents += "\xC3\xA9";
  const uint64_t first = c.send(accents, 0);
  EXPECT_NE(first, 0u);
  // The first id has its low bit set whether it came from the random source or from the fallback
  // of 1.
  EXPECT_EQ(first & 1, 1u);
  EXPECT_EQ(c.send("second", 0), first + 1);
}

TEST(ChatChannel, RepeatsOnScheduleThenGivesUp) {
  ChatChannel c;
  const uint64_t t = 5000;
  const uint64_t id = c.send("hello", t);
  std::vector<uint64_t> sent_at;
  // Steps of 10 divide all the repeat delays, so the recorded times are exact. Running to 20000
  // would also show a send or a second report after the text was given up.
  for (uint64_t now = t; now <= t + 20000; now += 10) {
    if (auto o = next(c, now)) {
      EXPECT_EQ(o->type, PacketType::ChatText);
      sent_at.push_back(now - t);
    }
    if (auto failed = c.take_failed(); !failed.empty()) {
      EXPECT_EQ(failed, std::vector<uint64_t>{id});
      // The sixth send is at 10000 and its wait is 4000.
      EXPECT_EQ(now - t, 14000u);
    }
  }
  EXPECT_EQ(sent_at, (std::vector<uint64_t>{0, 400, 1200, 2800, 6000, 10000}));
  EXPECT_TRUE(c.take_failed().empty());
  EXPECT_FALSE(c.delivered(id));
  EXPECT_EQ(c.pending(), 0u);
}

TEST(ChatChannel, AcknowledgementsGoFirstOnePayloadPerCall) {
  ChatChannel sender, receiver;
  const uint64_t id = sender.send("one", 0);
  auto text = next(sender, 0);
  ASSERT_TRUE(text);
  // The receiver has a text of its own due from the start, so the loop below shows
  // acknowledgements overtaking it.
  receiver.send("mine", 0);
  // The same text three times: three acknowledgements, one delivery.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        receiver.on_payload(PacketType::ChatText, text->payload.data(), text->payload.size(), 0));
  }
  EXPECT_EQ(receiver.duplicates(), 2u);
  for (int i = 0; i < 3; ++i) {
    auto o = next(receiver, 0);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->type, PacketType::ChatAck);
    EXPECT_EQ(o->payload, ack_of(id));
  }
  auto own = next(receiver, 0);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->type, PacketType::ChatText);
  uint8_t small[4];
  PacketType type;
  size_t n;
  // Queues one more acknowledgement. The four-byte buffer cannot take its eight bytes, and the
  // full-sized call after it must still find it.
  receiver.on_payload(PacketType::ChatText, text->payload.data(), text->payload.size(), 0);
  EXPECT_FALSE(receiver.next_outbound(0, type, small, sizeof(small), n));  // the ack waits
  EXPECT_TRUE(next(receiver, 0));

  TextMessage m;
  ASSERT_TRUE(receiver.next_received(m));
  EXPECT_EQ(m.text, "one");
  EXPECT_FALSE(receiver.next_received(m));

  auto ack = ack_of(id);
  EXPECT_FALSE(sender.on_payload(PacketType::ChatAck, ack.data(), 7, 0));
  // An acknowledgement for an id never sent is accepted but marks nothing as delivered.
  EXPECT_TRUE(sender.on_payload(PacketType::ChatAck, ack_of(id + 100).data(), 8, 0));
  EXPECT_FALSE(sender.delivered(id));
  EXPECT_TRUE(sender.on_payload(PacketType::ChatAck, ack.data(), 8, 0));
  EXPECT_TRUE(sender.delivered(id));
  // The first repeat was due at 400, so silence at 100000 shows that the acknowledgement removed
  // the text.
  EXPECT_FALSE(next(sender, 100000));  // nothing left to repeat
  EXPECT_FALSE(sender.on_payload(PacketType::Voice, ack.data(), 8, 0));
}

TEST(ChatChannel, RemembersTheLastIdsItKeeps) {
  ChatChannel sender, receiver;
  std::vector<std::vector<uint8_t>> texts;
  const int kept = static_cast<int>(ChatChannel::kSeenIds);
  int delivered = 0;
  TextMessage m;
  // Sends 4097 texts, one more than is remembered, so the last one pushes out the id of text 0 and
  // leaves text 1 as the oldest kept.
  for (int i = 0; i <= kept; ++i) {
    sender.send("t" + std::to_string(i), 0);
    // Texts sent earlier are next due at 400, so at time 0 this yields the one just queued.
    texts.push_back(next(sender, 0)->payload);
    ASSERT_TRUE(
        receiver.on_payload(PacketType::ChatText, texts.back().data(), texts.back().size(), 0));
    while (receiver.next_received(m)) ++delivered;
  }
  ASSERT_TRUE(receiver.on_payload(PacketType::ChatText, texts[1].data(), texts[1].size(), 0));
  EXPECT_EQ(receiver.duplicates(), 1u);
  ASSERT_TRUE(receiver.on_payload(PacketType::ChatText, texts[0].data(), texts[0].size(), 0));
  EXPECT_EQ(receiver.duplicates(), 1u);  // forgotten: delivered again
  while (receiver.next_received(m)) ++delivered;
  // 4097 first deliveries plus the second delivery of text 0.
  EXPECT_EQ(delivered, kept + 2);
}

TEST(ChatChannel, UnreadTextsAreBoundedWithoutLosingAny) {
  ChatChannel sender, receiver;
  std::vector<std::vector<uint8_t>> texts;
  for (size_t i = 0; i <= ChatChannel::kMaxUnread; ++i) {
    sender.send("x", 0);
    texts.push_back(next(sender, 0)->payload);
  }
  for (size_t i = 0; i < ChatChannel::kMaxUnread; ++i) {
    ASSERT_TRUE(receiver.on_payload(PacketType::ChatText, texts[i].data(), texts[i].size(), 0));
    // Taking each acknowledgement at once keeps their queue, which holds 256, from filling and
    // dropping some.
    auto ack = next(receiver, 0);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type, PacketType::ChatAck);
  }
  // Full: the next text is neither kept nor acknowledged, so its sender repeats it (an
  // acknowledgement would show it delivered, and it would be lost).
  EXPECT_FALSE(
      receiver.on_payload(PacketType::ChatText, texts.back().data(), texts.back().size(), 0));
  EXPECT_FALSE(next(receiver, 0)) << "a refused text was acknowledged";
  TextMessage m;
  ASSERT_TRUE(receiver.next_received(m));
  // Reading one text made room. The refused text was never remembered, so its repeat counts as new
  // and not as a duplicate.
  EXPECT_TRUE(
      receiver.on_payload(PacketType::ChatText, texts.back().data(), texts.back().size(), 0));
  EXPECT_EQ(receiver.duplicates(), 0u);
}

// Both ends exchange texts over a link that drops, repeats and reorders packets: every
// text arrives at most once, and each sender learns of each text exactly once, as
// delivered or as given up; a delivered text has arrived.
TEST(ChatChannel, OverALossyLinkEveryTextIsDeliveredOnceOrGivenUp) {
  struct Rates {
    double loss, dup, reorder;
  };
  for (Rates r : {Rates{0.2, 0.1, 0.2}, Rates{0.6, 0.3, 0.3}}) {
    SCOPED_TRACE(r.loss);
    auto [x, y] = testing::MemoryLink::make(false, {r.loss, r.dup, r.reorder, 42});
    struct Peer {
      std::unique_ptr<testing::MemoryEnd> link;
      crypto::Session session;
      ChatChannel channel;
      std::vector<uint64_t> ids;
      std::set<uint64_t> failed;
      std::map<std::string, int> got;
    } ends[2];
    ends[0].link = std::move(x);
    ends[1].link = std::move(y);
    testing::init_pair(ends[0].session, ends[1].session);
    // New texts stop before 10000, the last at 9800. Its full schedule takes 14000 more, so a run
    // to 40000 leaves time for each text to be delivered or given up.
    for (uint64_t now = 0; now < 40000; now += 20) {
      for (int side = 0; side < 2; ++side) {
        Peer& p = ends[side];
        if (now < 10000 && now % 200 == 0) {
          p.ids.push_back(p.channel.send(std::to_string(side) + ":" + std::to_string(now), now));
        }
        for (int i = 0; i < 2; ++i) {
          auto o = next(p.channel, now);
          if (!o) break;
          uint8_t packet[956];
          size_t n =
              p.session.seal(o->type, o->payload.data(), o->payload.size(), packet, sizeof(packet));
          p.link->send(packet, n);
        }
        uint8_t buf[1400], payload[1400];
        int n;
        while ((n = p.link->recv(buf, sizeof(buf), 0)) > 0) {
          PacketType type;
          size_t len;
          if (p.session.open(buf, static_cast<size_t>(n), &type, payload, sizeof(payload), &len))
            p.channel.on_payload(type, payload, len, now);
        }
        // The insert fails if the same id is reported as given up twice.
        for (uint64_t id : p.channel.take_failed()) EXPECT_TRUE(p.failed.insert(id).second);
        TextMessage m;
        while (p.channel.next_received(m)) p.got[m.text] += 1;
      }
    }
    for (int side = 0; side < 2; ++side) {
      const Peer& p = ends[side];
      const Peer& other = ends[1 - side];
      int delivered = 0;
      for (size_t i = 0; i < p.ids.size(); ++i) {
        const bool ok = p.channel.delivered(p.ids[i]);
        delivered += ok;
        // Exactly one of the two must hold: both would be a contradiction, and neither would mean
        // the text was lost track of.
        EXPECT_NE(ok, p.failed.count(p.ids[i]) == 1) << "each text ends one way";
        // Text i was queued at i * 200, so its content can be rebuilt from its index; text 3 of
        // side 0 is "0:600".
        const std::string text = std::to_string(side) + ":" + std::to_string(i * 200);
        if (ok) {
          // One way only: a text can arrive while all its acknowledgements are lost, and its
          // sender then rightly counts it as given up.
          EXPECT_EQ(other.got.count(text), 1u) << text;
        }
      }
      for (const auto& [text, count] : other.got) EXPECT_EQ(count, 1) << text;
      EXPECT_EQ(p.channel.pending(), 0u);
      EXPECT_GT(delivered, 0);
    }
  }
}

}  // namespace
}  // namespace nq::call
