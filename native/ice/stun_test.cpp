/*
 * Checks the STUN builder and reader against each other and against byte sequences worked out by
 * hand. Tests build a message with StunMessage, or with raw_message when the body has to be
 * malformed, then parse it and query the reader. Expected bytes rely on the fixed transaction id,
 * so layouts are the same on every run. The later tests cover what integrity and fingerprint
 * protect, mutated input under a sanitizer, the quick datagram test and the cleaning of error
 * reasons.
 */
#include "native/ice/stun.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace nq::ice {
namespace {

// Gives the bytes 0xB0 to 0xBB. They all differ, so a shifted or reordered copy of the id shows up
// in a comparison.
StunTransactionId fixed_id() {
  StunTransactionId id;
  for (int i = 0; i < 12; ++i) id.bytes[i] = static_cast<uint8_t>(0xB0 + i);
  return id;
}

bool parse(const std::vector<uint8_t>& b, StunReader& r) {
  return StunReader::parse(b.data(), b.size(), r);
}

// A hand-written message: header + the given attribute bytes, header length patched.
std::vector<uint8_t> raw_message(const std::vector<uint8_t>& body, uint16_t type = 0x0101) {
  // The builder supplies only the cookie and the id; the type is overwritten and the body appended
  // without padding or checks. A body must therefore be a multiple of 4 bytes long if a test wants
  // to get past the header checks to the attribute walk.
  StunMessage m(StunClass::Request, 0x001, fixed_id());
  m.bytes[0] = static_cast<uint8_t>(type >> 8);
  m.bytes[1] = static_cast<uint8_t>(type);
  m.bytes.insert(m.bytes.end(), body.begin(), body.end());
  m.set_length(body.size());
  return m.bytes;
}

TEST(StunMessage, HeaderAndPaddedStringLayout) {
  StunMessage m(StunClass::Request, kStunBinding, fixed_id());
  ASSERT_EQ(m.bytes.size(), 20u);
  const uint8_t head[8] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  EXPECT_EQ(std::memcmp(m.bytes.data(), head, 8), 0);
  EXPECT_EQ(std::memcmp(m.bytes.data() + 8, fixed_id().bytes, 12), 0);

  m.add_string(kAttrUsername, "hello");
  ASSERT_EQ(m.bytes.size(), 32u);
  // The attribute length stays 5 while three zero bytes pad the value to 8. That makes 4 + 8 = 12
  // bytes, which is what the header length counts, and 20 + 12 = 32 in total.
  const uint8_t attr[12] = {0x00, 0x06, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o', 0, 0, 0};
  EXPECT_EQ(std::memcmp(m.bytes.data() + 20, attr, 12), 0);
  EXPECT_EQ(m.bytes[2], 0x00);
  EXPECT_EQ(m.bytes[3], 12);
}

TEST(StunMessage, TypeFieldRoundTripsEveryClassAndMethod) {
  struct Case {
    StunClass cls;
    uint16_t method;
    uint16_t type;
  };
  // The two class bits sit at bits 4 and 8 of the type, between the method bits. Error (3) with
  // method 0x003 gives 0x003 + 0x010 + 0x100 = 0x0113. Method 0xFFF splits into 0x00F, 0x070
  // shifted by one (0x0E0) and 0xF80 shifted by two (0x3E00), together 0x3EEF.
  const Case cases[] = {
      {StunClass::Request, 0x001, 0x0001},    {StunClass::Success, 0x001, 0x0101},
      {StunClass::Error, 0x003, 0x0113},      {StunClass::Indication, 0x006, 0x0016},
      {StunClass::Indication, 0x007, 0x0017}, {StunClass::Success, 0x009, 0x0109},
      {StunClass::Request, 0xFFF, 0x3EEF},
  };
  for (const auto& c : cases) {
    StunMessage m(c.cls, c.method, fixed_id());
    EXPECT_EQ((m.bytes[0] << 8) | m.bytes[1], c.type) << c.method;
    StunReader r;
    ASSERT_TRUE(parse(m.bytes, r));
    EXPECT_EQ(r.cls, c.cls);
    EXPECT_EQ(r.method, c.method);
    EXPECT_TRUE(r.id == fixed_id());
  }
}

TEST(StunMessage, XorAddressExampleAndPlainTypeDiffer) {
  net::AddressBytes a{};
  a.family = 4;
  a.port = 32853;
  const uint8_t ip[4] = {0xC0, 0x00, 0x02, 0x01};
  std::memcpy(a.bytes.data(), ip, 4);
  StunMessage m(StunClass::Success, kStunBinding, fixed_id());
  m.add_address(kAttrXorMappedAddress, a);
  // Port 32853 is 0x8055, and XORed with the cookie's upper half 0x2112 it becomes 0xA147. The
  // address C0 00 02 01 XORed with 21 12 A4 42 becomes E1 12 A6 43. The first two bytes are a zero
  // and family code 1 for IPv4.
  const uint8_t value[8] = {0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43};
  ASSERT_EQ(m.bytes.size(), 32u);
  EXPECT_EQ(std::memcmp(m.bytes.data() + 24, value, 8), 0);

  StunReader r;
  ASSERT_TRUE(parse(m.bytes, r));
  net::AddressBytes out{};
  ASSERT_TRUE(r.address(kAttrXorMappedAddress, out));
  EXPECT_TRUE(out == a);

  // The same value read as a plain type is not un-XORed.
  auto plain = m.bytes;
  // Byte 21 is the low byte of the first attribute's type, so this turns 0x0020 into 0x0001 and
  // leaves the value alone.
  plain[21] = 0x01;
  ASSERT_TRUE(parse(plain, r));
  ASSERT_TRUE(r.address(kAttrMappedAddress, out));
  EXPECT_EQ(out.port, 0xA147);
  EXPECT_EQ(std::memcmp(out.bytes.data(), value + 4, 4), 0);
}

TEST(StunMessage, Ipv6XorUsesTransactionIdAndUnsetFamilyAddsNothing) {
  net::AddressBytes a{};
  a.family = 6;
  a.port = 443;
  for (int i = 0; i < 16; ++i) a.bytes[i] = static_cast<uint8_t>(i * 17);
  StunMessage m(StunClass::Request, kStunCreatePermission, fixed_id());
  m.add_address(kAttrXorPeerAddress, a);
  m.add_address(kAttrXorPeerAddress, net::AddressBytes{});
  // One IPv6 attribute takes 4 bytes of header, 4 for family and port and 16 for the address. A
  // total of 44 therefore shows that the second, unset address left no trace, not even an empty
  // attribute.
  ASSERT_EQ(m.bytes.size(), 20u + 24u);
  // The last 12 address bytes are XORed with the transaction id.
  EXPECT_EQ(m.bytes[24 + 4 + 4], a.bytes[4] ^ fixed_id().bytes[0]);
  StunReader r;
  ASSERT_TRUE(parse(m.bytes, r));
  net::AddressBytes out{};
  ASSERT_TRUE(r.address(kAttrXorPeerAddress, out));
  EXPECT_TRUE(out == a);
}

TEST(StunReader, RejectsMalformedHeadersAndLengths) {
  StunMessage ok(StunClass::Request, kStunBinding, fixed_id());
  // One attribute makes the header length 8, which the cases below change to 6 and to 4. It also
  // gives the reader something to lose when a later parse fails.
  ok.add_u32(kAttrPriority, 7);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"19 bytes", std::vector<uint8_t>(ok.bytes.begin(), ok.bytes.begin() + 19)});
  {
    auto b = ok.bytes;
    // STUN messages have the top two bits of the first byte clear; 0x40 sets one of them.
    b[0] = 0x40;
    cases.push_back({"top bits set", b});
  }
  {
    auto b = ok.bytes;
    b[7] ^= 1;
    cases.push_back({"wrong cookie", b});
  }
  {
    auto b = ok.bytes;
    b[3] = 6;
    cases.push_back({"length not a multiple of 4", b});
  }
  {
    auto b = ok.bytes;
    // 4 is properly aligned, so this case gets past the multiple-of-4 rule and is refused because
    // 8 bytes actually follow the header.
    b[3] = 4;
    cases.push_back({"length disagrees with datagram", b});
  }
  // An attribute that claims more than the message holds (with and without padding).
  cases.push_back(
      {"value beyond end", raw_message({0x00, 0x06, 0x00, 0x09, 1, 2, 3, 4, 5, 6, 7, 8})});
  cases.push_back({"padding beyond end", raw_message({0x00, 0x06, 0x00, 0x05, 1, 2, 3, 4})});
  cases.push_back({"huge claimed length", raw_message({0x00, 0x06, 0xFF, 0xFF})});
  {
    std::vector<uint8_t> big(2049, 0);
    cases.push_back({"2049 bytes", big});
  }
  for (const auto& c : cases) {
    StunReader r;
    ASSERT_TRUE(parse(ok.bytes, r));  // a valid reader is emptied by a failed parse
    EXPECT_FALSE(StunReader::parse(c.bytes.data(), c.bytes.size(), r)) << c.what;
    EXPECT_FALSE(r.valid) << c.what;
    EXPECT_TRUE(r.bytes.empty() && r.attributes.empty()) << c.what;
    EXPECT_FALSE(r.has(kAttrPriority)) << c.what;
  }
  StunReader r;
  EXPECT_FALSE(StunReader::parse(nullptr, 20, r));
}

TEST(StunReader, AcceptsTheLargestMessageAndAnEmptyBody) {
  StunMessage m(StunClass::Indication, kStunData, fixed_id());
  // 2024 is a multiple of 4, so no padding is added and the message lands exactly on the 2048-byte
  // limit.
  std::vector<uint8_t> data(2048 - 20 - 4, 0x5A);
  m.add_bytes(kAttrData, data.data(), data.size());
  ASSERT_EQ(m.bytes.size(), 2048u);
  StunReader r;
  ASSERT_TRUE(parse(m.bytes, r));
  const uint8_t* v = nullptr;
  size_t n = 0;
  ASSERT_TRUE(r.find(kAttrData, v, n));
  EXPECT_EQ(n, data.size());
  EXPECT_EQ(v[n - 1], 0x5A);

  StunMessage empty(StunClass::Request, kStunBinding, fixed_id());
  ASSERT_TRUE(parse(empty.bytes, r));
  EXPECT_TRUE(r.attributes.empty());

  // An empty attribute is a whole attribute, also as the last one.
  ASSERT_TRUE(parse(raw_message({0x00, 0x25, 0x00, 0x00}), r));
  EXPECT_TRUE(r.has(kAttrUseCandidate));
}

TEST(StunReader, SizeChecksUseOnlyTheFirstAttributeOfAType) {
  // XOR-MAPPED-ADDRESS of length 12 first, a good one second.
  auto b =
      raw_message({0x00, 0x20, 0x00, 0x0C, 0, 1, 0,    0,    0,    0,    0,    0,    0, 0, 0, 0,  //
                   0x00, 0x20, 0x00, 0x08, 0, 1, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43,              //
                   0x00, 0x0D, 0x00, 0x02, 0, 1, 0,    0});
  StunReader r;
  ASSERT_TRUE(parse(b, r));
  // Parsing succeeds although two of the lengths are wrong for their types. It checks that
  // attributes fit the message, while the size a type needs is checked by the accessor that
  // decodes it.
  EXPECT_EQ(r.attributes.size(), 3u);
  net::AddressBytes out{};
  out.port = 9;
  EXPECT_FALSE(r.address(kAttrXorMappedAddress, out));
  EXPECT_EQ(out.port, 9);  // untouched on failure
  uint32_t u = 0;
  EXPECT_FALSE(r.u32_value(kAttrLifetime, u));  // length 2
}

TEST(StunReader, ErrorCodeClassAndNumberBounds) {
  struct Case {
    uint8_t cls, number;
    bool ok;
    uint16_t code;
  };
  // The class is the low three bits of its byte and must be 3 to 6; the number must be at most 99.
  // So 0xFB counts as class 3 and yields 300, while number 100 is refused instead of carrying over
  // into the next class.
  const Case cases[] = {{0x04, 0x01, true, 401}, {0x04, 38, true, 438},  {0xFB, 0, true, 300},
                        {0x06, 99, true, 699},   {0x02, 0x01, false, 0}, {0x04, 100, false, 0},
                        {0x07, 0x00, false, 0}};
  for (const auto& c : cases) {
    // Length 6 covers the 4-byte code field and "No"; the last two bytes are padding and must not
    // show up in the reason.
    auto b = raw_message({0x00, 0x09, 0x00, 0x06, 0, 0, c.cls, c.number, 'N', 'o', 0, 0}, 0x0113);
    StunReader r;
    ASSERT_TRUE(parse(b, r));
    uint16_t code = 0;
    std::string reason;
    EXPECT_EQ(r.error_code(code, reason), c.ok) << int(c.cls) << "/" << int(c.number);
    if (c.ok) {
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(reason, "No");
    }
  }
  // The same path starting from the builder: 4 bytes plus the 11 of the reason make 15, so this
  // attribute also needs a padding byte.
  StunMessage m(StunClass::Error, kStunAllocate, fixed_id());
  m.add_error_code(438, "Stale Nonce");
  StunReader r;
  ASSERT_TRUE(parse(m.bytes, r));
  uint16_t code = 0;
  std::string reason;
  ASSERT_TRUE(r.error_code(code, reason));
  EXPECT_EQ(code, 438);
  EXPECT_EQ(reason, "Stale Nonce");
}

TEST(StunIntegrity, CoversWhatPrecedesAndHidesWhatFollows) {
  const std::string key = "VOkJxbRl1RmTxUk/WvJxBt";
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  StunMessage m(StunClass::Request, kStunBinding, fixed_id());
  m.add_string(kAttrSoftware, "test client");
  m.add_u32(kAttrPriority, 0x6E0001FF);
  m.add_u64(kAttrIceControlled, 0x932FF9B151263B36ull);
  m.add_message_integrity(k, key.size());
  m.add_fingerprint();

  StunReader r;
  ASSERT_TRUE(parse(m.bytes, r));
  EXPECT_TRUE(r.check_integrity(k, key.size()));
  EXPECT_TRUE(r.check_fingerprint());
  // Same key bytes with one left off, which shows that the key length really takes part in the
  // check.
  EXPECT_FALSE(r.check_integrity(k, key.size() - 1));
  uint64_t tie = 0;
  ASSERT_TRUE(r.u64_value(kAttrIceControlled, tie));
  EXPECT_EQ(tie, 0x932FF9B151263B36ull);

  // Any change before the two attributes breaks both.
  for (size_t i : {size_t{0}, size_t{9}, size_t{25}, m.bytes.size() - 40}) {
    // The message is 88 bytes long. Byte 0 turns the request into a success response, byte 9 lies
    // in the transaction id, byte 25 in the SOFTWARE text, and 88 - 40 = 48 is the first value
    // byte of ICE-CONTROLLED. None of them is a length or part of the cookie.
    auto b = m.bytes;
    b[i] ^= 0x01;
    if (!parse(b, r)) continue;
    EXPECT_FALSE(r.check_integrity(k, key.size())) << i;
    EXPECT_FALSE(r.check_fingerprint()) << i;
  }

  // A USERNAME smuggled in after MESSAGE-INTEGRITY is invisible to lookups.
  StunMessage late(StunClass::Request, kStunBinding, fixed_id());
  // Adding USERNAME afterwards raises the header length from 24 to 36. The integrity check still
  // has to pass, so it must work with the length as it was when MESSAGE-INTEGRITY was the last
  // attribute.
  late.add_message_integrity(k, key.size());
  late.add_string(kAttrUsername, "mallory");
  ASSERT_TRUE(parse(late.bytes, r));
  EXPECT_TRUE(r.check_integrity(k, key.size()));
  EXPECT_FALSE(r.has(kAttrUsername));
  ASSERT_NE(r.lookup(kAttrUsername, true), nullptr);
  EXPECT_TRUE(r.lookup(kAttrUsername, true)->after_integrity);
  EXPECT_EQ(r.lookup(kAttrUsername, false), nullptr);
  // The integrity attribute does not count as coming after itself, otherwise a normal lookup could
  // not find it.
  EXPECT_FALSE(r.lookup(kAttrMessageIntegrity, false)->after_integrity);
}

TEST(StunIntegrity, FingerprintIsTheStandardCrc) {
  const char* check = "123456789";
  // 0xCBF43926 is the well-known check value of this CRC for the digits 1 to 9.
  EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
  StunMessage m(StunClass::Request, kStunBinding, fixed_id());
  m.add_fingerprint();
  auto copy = m.bytes;
  // The CRC covers what precedes FINGERPRINT, but with a header length that already includes it.
  // The expected value is therefore computed over the bare 20-byte header with the length set to
  // 8.
  copy.resize(20);
  copy[3] = 8;
  const uint32_t want = crc32(copy.data(), copy.size()) ^ 0x5354554Eu;
  EXPECT_EQ((uint32_t{m.bytes[24]} << 24) | (m.bytes[25] << 16) | (m.bytes[26] << 8) | m.bytes[27],
            want);
}

// Mutated messages in exactly-sized buffers: whatever the lengths claim, nothing reads
// outside the input (the sanitizer build checks every access).
TEST(StunReader, MutatedInputStaysInBounds) {
  StunMessage m(StunClass::Success, kStunAllocate, fixed_id());
  net::AddressBytes a{};
  a.family = 6;
  a.port = 1;
  m.add_address(kAttrXorRelayedAddress, a);
  m.add_error_code(401, "Unauthorized");
  m.add_string(kAttrNonce, "abc");
  const uint8_t key[4] = {1, 2, 3, 4};
  m.add_message_integrity(key, 4);
  m.add_fingerprint();
  // A fixed seed makes each run produce the same mutations, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  int parsed_ok = 0;
  for (int i = 0; i < 5000; ++i) {
    std::vector<uint8_t> b = m.bytes;
    for (int k = 0; k < 3; ++k) b[next() % b.size()] = static_cast<uint8_t>(next() >> 8);
    if (next() % 2 == 0) {
      // A consistent header over a cut body: the attribute walk meets bogus lengths.
      b.resize(20 + ((next() % (b.size() - 19)) & ~size_t{3}));
      b[0] &= 0x3F;
      // The unmutated message is 104 bytes, so the cut body is at most 84 and its length fits the
      // low byte. The resize keeps it a multiple of 4, which leaves the header length acceptable
      // to the parser.
      b[2] = 0;
      b[3] = static_cast<uint8_t>(b.size() - 20);
    }
    // A vector may own spare capacity past its end after being shrunk, which could hide an
    // overrun. An allocation of exactly this size lets the sanitizer catch a read of even one byte
    // too many.
    auto exact = std::make_unique<uint8_t[]>(b.size());
    std::memcpy(exact.get(), b.data(), b.size());
    StunReader r;
    if (!StunReader::parse(exact.get(), b.size(), r)) continue;
    ++parsed_ok;
    net::AddressBytes out{};
    std::string text;
    uint16_t code = 0;
    uint32_t u = 0;
    for (const auto& attr : r.attributes) {
      r.address(attr.type, out);
      r.string_value(attr.type, text);
      r.u32_value(attr.type, u);
    }
    r.error_code(code, text);
    r.check_integrity(key, 4);
    r.check_fingerprint();
  }
  EXPECT_GT(parsed_ok, 500);  // the walk really ran on many of them
}

TEST(StunLooksLike, IgnoresTheLengthField) {
  StunMessage m(StunClass::Request, kStunBinding, fixed_id());
  // 0x33 is 51, neither a multiple of 4 nor the true length 0. The quick test must still say yes,
  // while a full parse refuses the same bytes.
  m.bytes[3] = 0x33;
  EXPECT_TRUE(looks_like_stun(m.bytes.data(), m.bytes.size()));
  StunReader r;
  EXPECT_FALSE(parse(m.bytes, r));
  EXPECT_FALSE(looks_like_stun(m.bytes.data(), 19));
  EXPECT_FALSE(looks_like_stun(nullptr, 20));
  // Shaped like TURN ChannelData for channel 0x4000, with the cookie value placed where STUN has
  // it. Only the top bits of the first byte tell the two apart here.
  const uint8_t channel_data[20] = {0x40, 0x00, 0x00, 0x10, 0x21, 0x12, 0xA4, 0x42};
  EXPECT_FALSE(looks_like_stun(channel_data, 20));
}

TEST(StunTransactionId, RandomIdsDifferAndZeroIsDetected) {
  auto a = StunTransactionId::random();
  auto b = StunTransactionId::random();
  EXPECT_FALSE(a == b);
  // An all-zero id is how a failed random source shows itself, so this also checks that the source
  // worked.
  EXPECT_FALSE(a.is_zero());
  EXPECT_TRUE(StunTransactionId{}.is_zero());
}

// ---- relay texts that reach error sentences ----

// The reason phrase ends up in our error sentences and on the page: coturn counts its
// padding NULs inside the attribute length, and a relay may send any bytes at all.
TEST(StunReader, ErrorReasonComesOutCleanForSentences) {
  // NULs at the end are dropped, while other control characters are replaced, tab and line breaks
  // included. A sequence cut off by the end of the text gives one mark, as E2 82 does, and so does
  // the two-byte control C2 85. Bytes that cannot form a valid sequence count singly: ED A0 80
  // gives three marks.
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD, one per control byte or broken sequence
  struct Case {
    const char* what;
    // Inputs with NULs are built with an explicit length, since a plain literal would end at the
    // first one. The 18 letters of the first case plus two NULs make 20.
    std::string raw;
    std::string clean;
  } cases[] = {
      {"padding counted in the length", std::string("Invalid allocation\0\0", 20),
       "Invalid allocation"},
      {"only NULs", std::string(4, '\0'), ""},
      {"valid UTF-8 kept", "Zugang verweigert \xC3\xBC \xE2\x82\xAC \xF0\x9F\x94\x92",
       "Zugang verweigert \xC3\xBC \xE2\x82\xAC \xF0\x9F\x94\x92"},
      {"control bytes",
       "a\x01"
       "b\x1B[31m\tc\r\n",
       "a" + bad + "b" + bad + "[31m" + bad + "c" + bad + bad},
      {"NUL inside, NULs after", std::string("a\0b\0\0", 5), "a" + bad + "b"},
      {"DEL and C1 controls", "x\x7Fy\xC2\x85z", "x" + bad + "y" + bad + "z"},
      {"lone continuation, truncated end",
       "\x80"
       "a\xE2\x82",
       bad + "a" + bad},
      {"overlong, surrogate", "\xC0\xAF \xED\xA0\x80", bad + bad + " " + bad + bad + bad},
      {"above U+10FFFF, 0xFF", "\xF4\x90\x80\x80\xFF", bad + bad + bad + bad + bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StunMessage m(StunClass::Error, kStunRefresh, fixed_id());
    m.add_error_code(437, c.raw);
    StunReader r;
    ASSERT_TRUE(parse(m.bytes, r));
    uint16_t code = 0;
    std::string reason;
    ASSERT_TRUE(r.error_code(code, reason));
    EXPECT_EQ(code, 437);
    EXPECT_EQ(reason, c.clean);
  }
}

}  // namespace
}  // namespace nq::ice
