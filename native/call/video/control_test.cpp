/*
 * Tests the byte layout and the refusals of the fragment header and the control messages. Valid
 * records go through encode and decode and are compared field by field; malformed input comes from
 * tables of cases with the expected verdict. Both halves also check short buffers and null output
 * pointers.
 */
#include "native/call/video/control.h"

#include <gtest/gtest.h>

#include <vector>

#include "native/call/video/fragment.h"

namespace nq::call::video {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds headers that may be impossible: encode does not check geometry, so any index, count and
// size can be written. The version is patched afterwards because encode stores its own constant
// there.
Bytes header_bytes(uint8_t version, uint16_t index, uint16_t count, uint32_t frame_bytes) {
  FragmentHeader h;
  h.frame_id = 7;
  h.index = index;
  h.count = count;
  h.frame_bytes = frame_bytes;
  Bytes b(kFragmentHeaderBytes);
  EXPECT_EQ(h.encode(b.data(), b.size()), kFragmentHeaderBytes);
  b[0] = version;
  return b;
}

TEST(FragmentHeader, RoundTripsEveryFieldAndIgnoresUnknownFlagBits) {
  FragmentHeader h{true, true, 3, 0xA1B2C3D4, 2, 3, 0x01020304, 2341};
  uint8_t b[kFragmentHeaderBytes + 4];
  ASSERT_EQ(h.encode(b, sizeof b), kFragmentHeaderBytes);
  // Key frame gives 1, retransmit 2 and rotation 3 shifted by two gives 12, together 15.
  EXPECT_EQ(b[1], 0x0F);
  // Sets the four bits that carry no field; the decoded values below must not change.
  b[1] |= 0xF0;
  FragmentHeader d;
  ASSERT_TRUE(FragmentHeader::decode(b, kFragmentHeaderBytes, d));
  EXPECT_TRUE(d.keyframe && d.retransmit);
  EXPECT_EQ(d.rotation, 3);
  EXPECT_EQ(d.frame_id, 0xA1B2C3D4u);
  EXPECT_EQ(d.index, 2);
  EXPECT_EQ(d.count, 3);
  EXPECT_EQ(d.timestamp, 0x01020304u);
  EXPECT_EQ(d.frame_bytes, 2341u);
  // Index 2 is the last of three fragments, so it holds 2341 - 2 * 1170 = 1 byte.
  EXPECT_EQ(d.payload_bytes(), 1u);
  EXPECT_EQ(h.encode(b, kFragmentHeaderBytes - 1), 0u);
  EXPECT_EQ(h.encode(nullptr, 64), 0u);
}

// Every header whose geometry no real frame has is refused, so the receiver never sizes
// a buffer from a claim it could not hold.
TEST(FragmentHeader, RefusesImpossibleGeometry) {
  // The accepted rows sit on the edges. 448 full fragments hold 524160 bytes, so the largest
  // frame, 524288, needs a 449th, and 1171 bytes just need a second one. The refused rows step
  // over such an edge, for example 1170 bytes claimed as two fragments or 1171 as one.
  struct Case {
    uint8_t version;
    uint16_t index, count;
    uint32_t frame_bytes;
    bool ok;
  } cases[] = {
      {1, 0, 1, 1, true},
      {1, 448, 449, 524288, true},
      {1, 1, 2, 1171, true},
      {2, 0, 1, 1, false},
      {1, 0, 0, 1, false},
      {1, 0, 450, 524288, false},
      {1, 2, 2, 2000, false},
      {1, 0, 1, 0, false},
      {1, 0, 449, 524289, false},
      {1, 0, 2, 1170, false},
      {1, 0, 1, 1171, false},
      {1, 0, 449, 0xFFFFFFFF, false},
      {1, 0, 0xFFFF, 524288, false},
  };
  for (const Case& c : cases) {
    Bytes b = header_bytes(c.version, c.index, c.count, c.frame_bytes);
    FragmentHeader d;
    EXPECT_EQ(FragmentHeader::decode(b.data(), b.size(), d), c.ok)
        << c.index << "/" << c.count << " " << c.frame_bytes;
  }
  Bytes ok = header_bytes(1, 0, 1, 10);
  FragmentHeader d;
  EXPECT_FALSE(FragmentHeader::decode(ok.data(), ok.size() - 1, d));
  EXPECT_FALSE(FragmentHeader::decode(nullptr, 18, d));
}

// Also checks that a buffer one byte too small is refused. That second encode must leave the
// buffer untouched, since decode then reads what the first call wrote.
Control round_trip(const Control& c, size_t expected_length) {
  uint8_t b[256];
  EXPECT_EQ(c.encode(b, sizeof b), expected_length);
  EXPECT_EQ(c.encode(b, expected_length - 1), 0u);
  Control d;
  EXPECT_TRUE(Control::decode(b, expected_length, d));
  EXPECT_EQ(d.kind, c.kind);
  return d;
}

TEST(Control, EveryKindRoundTrips) {
  Control state;
  state.kind = ControlKind::State;
  state.flags = 15;
  EXPECT_EQ(round_trip(state, 8).flags, 15);

  Control report;
  report.kind = ControlKind::ReceiverReport;
  // The values follow the order loss, delivered, lost, rate, interval. A rate of 299999 does not
  // fit in 16 bits, so a narrowed field would show.
  report.report = {150, 30, 2, 299999, 1000};
  EXPECT_EQ(round_trip(report, 14).report, report.report);

  Control key;
  key.kind = ControlKind::KeyframeRequest;
  key.keyframe_id = 0x10203040;
  EXPECT_EQ(round_trip(key, 6).keyframe_id, 0x10203040u);

  Control nack;
  nack.kind = ControlKind::Nack;
  nack.nack_count = 32;
  // Each entry gets its own id and index, so a shifted or swapped entry breaks the comparison. The
  // last index is then replaced by the whole-frame mark, the largest 16-bit value.
  for (uint32_t i = 0; i < 32; ++i) nack.entries[i] = {1000 + i, static_cast<uint16_t>(i * 7)};
  nack.entries[31].index = kWholeFrame;
  const Control n = round_trip(nack, 3 + 6 * 32);
  EXPECT_EQ(n.nack_count, 32);
  EXPECT_EQ(n.entries, nack.entries);

  Control request;
  request.kind = ControlKind::ShareRequest;
  request.id = 0xFFFFFFFF;
  const Control r = round_trip(request, 6);
  EXPECT_EQ(r.id, 0xFFFFFFFFu);
  // A share request carries no acked kind, so the decoded record keeps its default, ShareRequest.
  EXPECT_EQ(r.acked_kind, 5);

  Control answer;
  answer.kind = ControlKind::ShareAnswer;
  answer.id = 9;
  answer.accepted = true;
  EXPECT_TRUE(round_trip(answer, 7).accepted);

  Control ack;
  ack.kind = ControlKind::Ack;
  ack.acked_kind = 6;
  ack.id = 77;
  const Control a = round_trip(ack, 7);
  EXPECT_EQ(a.acked_kind, 6);
  EXPECT_EQ(a.id, 77u);
}

TEST(Control, DecodeRefusesMalformedMessages) {
  struct Case {
    Bytes bytes;
    bool ok;
  } cases[] = {
      {{}, false},
      {{1}, false},
      {{2, 1, 15, 0, 0, 0, 0, 0}, false},  // version
      {{1, 0, 0, 0, 0, 0, 0, 0}, false},   // kind 0
      {{1, 8, 0, 0, 0, 0, 0, 0}, false},   // kind 8
      {{1, 1, 15, 0, 0, 0, 0}, false},     // State of 7 bytes
      {{1, 1, 15, 0, 0, 0, 0, 0}, true},
      {{1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9}, true},  // report, extra bytes
      {{1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {{1, 3, 0, 0, 0}, false},
      {{1, 4, 33}, false},
      {{1, 4, 0}, false},
      {{1, 4, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0}, false},    // 2 entries in 13 bytes
      {{1, 4, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 5}, true},  // ... in 15
      {{1, 5, 0, 0, 0}, false},
      {{1, 6, 0, 0, 0, 1, 2}, false},  // answer byte 2
      {{1, 6, 0, 0, 0, 1, 0}, true},
      {{1, 7, 7, 0, 0, 0, 1}, false},  // Ack naming kind 7
      {{1, 7, 4, 0, 0, 0, 1}, false},
      {{1, 7, 5, 0, 0, 0}, false},
      {{1, 7, 5, 0, 0, 0, 1}, true},
  };
  for (const Case& c : cases) {
    Control d;
    // A marker value: if decode wrote to the record before refusing the message, the check below
    // would see it change.
    d.id = 12345;
    const bool ok = Control::decode(c.bytes.data(), c.bytes.size(), d);
    EXPECT_EQ(ok, c.ok) << ::testing::PrintToString(c.bytes);
    if (!ok) {
      EXPECT_EQ(d.id, 12345u) << "out written on failure";
    }
  }
}

TEST(Control, EncodeRefusesRecordsItCannotWrite) {
  uint8_t b[256];
  Control c;
  c.kind = ControlKind::Nack;
  c.nack_count = 0;
  EXPECT_EQ(c.encode(b, sizeof b), 0u);
  c.nack_count = 33;
  EXPECT_EQ(c.encode(b, sizeof b), 0u);
  c.kind = ControlKind::Ack;
  c.acked_kind = 7;
  EXPECT_EQ(c.encode(b, sizeof b), 0u);
  // Kinds 0 and 8 lie just outside the enumeration on either side and have no wire length.
  c.kind = static_cast<ControlKind>(0);
  EXPECT_EQ(c.encode(b, sizeof b), 0u);
  c.kind = static_cast<ControlKind>(8);
  EXPECT_EQ(c.encode(b, sizeof b), 0u);
  // State ignores the bad count and acked kind left from above, so the record itself can be
  // written; the null pointer and the capacity of 1 are what cause the next two refusals.
  c.kind = ControlKind::State;
  EXPECT_EQ(c.encode(nullptr, sizeof b), 0u);
  EXPECT_EQ(c.encode(b, 1), 0u);
}

}  // namespace
}  // namespace nq::call::video
