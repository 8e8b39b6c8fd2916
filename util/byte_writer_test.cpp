/*
 * Checks ByteWriter by reading its output back through ByteReader and by looking at raw bytes. The
 * growing writer returns true from each write, so the first test ignores the results. The fixed
 * writer reports failure through the returned bool and ok(), which the second test follows past
 * the first refusal.
 */
#include "util/byte_writer.h"

#include <gtest/gtest.h>

#include <vector>

#include "util/byte_reader.h"

using nq::util::ByteReader;
using nq::util::ByteWriter;

TEST(ByteWriter, WritesWhatTheReaderReadsBack) {
  std::vector<uint8_t> out{0xEE};  // appends after what is there
  ByteWriter w(out);
  w.u8(1);
  w.u16be(0x0203);
  w.u24be(0x040506);
  w.u32be(0x0708090A);
  w.u64be(0x0B0C0D0E0F101112);
  w.u16le(0x1314);
  w.u32le(0x15161718);
  w.be(0x191A1B, 3);
  w.text("ok");
  // The writer counts from the size it found: 29 bytes written, 30 in the vector with the leading
  // 0xEE.
  EXPECT_EQ(w.length(), out.size() - 1);
  ByteReader r(out.data() + 1, out.size() - 1);
  uint8_t a;
  uint16_t b, f;
  uint32_t c, d, g, h;
  uint64_t e;
  std::string_view t;
  ASSERT_TRUE(r.u8(a) && r.u16be(b) && r.u24be(c) && r.u32be(d) && r.u64be(e) && r.u16le(f) &&
              r.u32le(g) && r.u24be(h) && r.text(2, t) && r.empty());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0x0203);
  EXPECT_EQ(c, 0x040506u);
  EXPECT_EQ(d, 0x0708090Au);
  EXPECT_EQ(e, 0x0B0C0D0E0F101112u);
  EXPECT_EQ(f, 0x1314);
  EXPECT_EQ(g, 0x15161718u);
  EXPECT_EQ(h, 0x191A1Bu);
  EXPECT_EQ(t, "ok");
  EXPECT_EQ(out[0], 0xEE);
}

TEST(ByteWriter, FixedBufferRefusesAWriteThatDoesNotFitAndStaysFailed) {
  uint8_t buf[5] = {};
  // The capacity is one less than the array, so buf[4] shows whether a write ran past the limit.
  ByteWriter w(buf, 4);
  EXPECT_TRUE(w.u16be(0xABCD));
  EXPECT_FALSE(w.u32be(0x01020304));  // two bytes left: nothing is written
  EXPECT_EQ(w.length(), 2u);
  EXPECT_FALSE(w.u8(7));  // failed for good, though a byte would fit
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(buf[2], 0);
  EXPECT_EQ(buf[4], 0);
  // A null buffer makes the capacity 0, whatever size is passed.
  ByteWriter none(nullptr, 8);
  EXPECT_FALSE(none.u8(1));
}

TEST(ByteWriter, StoresAFieldInPlace) {
  uint8_t buf[10] = {};
  nq::util::store_u16be(buf, 0x0102);
  // Width 3 drops the top byte of the value: the shifts are 16, 8 and 0, giving AA, BB, CC.
  nq::util::store_be(buf + 2, uint32_t{0xAABBCC}, 3);
  nq::util::store_u32be(buf + 5, 0xDEADBEEF);
  const uint8_t want[10] = {1, 2, 0xAA, 0xBB, 0xCC, 0xDE, 0xAD, 0xBE, 0xEF, 0};
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 10), std::vector<uint8_t>(want, want + 10));
}
