/*
 * Checks the TXT record code from both sides: records built by txt are read back, hand-written
 * property lists and raw wire bytes probe what is accepted, and merge is run on small sets of
 * peers. Fingerprints come from fp_of, with kOwn as the reader's identity and kPeer as the one
 * being read, and lan::code_of turns them into the text a record carries. The cases work on values
 * alone, so they need no network and no running daemon.
 */
#include "quindrel/lan_txt/lan_txt.h"

#include <gtest/gtest.h>

#include "quindrel/lan/code.h"

namespace quindrel::lan_txt {
namespace {

using nq::discovery::Peer;
using nq::identity::Fingerprint;

// The sum is cut to a byte, so seed 1 gives 31 to 62, seed 2 gives 62 to 93 and seed 3 gives 93 to
// 124; the three fingerprints differ from their first byte on.
Fingerprint fp_of(uint8_t seed) {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed * 31 + i);
  return Fingerprint(b);
}

const Fingerprint kOwn = fp_of(1);
const Fingerprint kPeer = fp_of(2);

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(LanTxt, WrittenRecordReadsBackAndNamesTheInstance) {
  const std::string code = lan::code_of(kPeer);
  ASSERT_EQ(code.size(), 52u);
  const Properties props = txt(code, 7001, 7000);
  // Properties is a vector, so this comparison also holds the writer to the order of the pairs.
  EXPECT_EQ(props, (Properties{{"v", "1"}, {"fp", code}, {"dp", "7001"}, {"cp", "7000"}}));
  const auto rec = read(props, kOwn);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->fingerprint, kPeer);
  EXPECT_EQ(rec->data_port, 7001);
  EXPECT_EQ(rec->call_port, 7000);
  EXPECT_EQ(instance_name(code), "Quindrel-" + code.substr(0, 8));
  // A code shorter than 8 characters is taken whole.
  EXPECT_EQ(instance_name("ABC"), "Quindrel-ABC");
}

TEST(LanTxt, ReadRules) {
  const std::string code = lan::code_of(kPeer);
  std::string bad_tail = code;
  // 52 characters of 5 bits make 260 bits for a 256-bit fingerprint, so 4 bits are spare; the row
  // with this ending expects a refusal.
  bad_tail.back() = '1';
  std::string bad_char = code;
  bad_char[3] = 'I';  // not in the alphabet
  // The numbers may carry blanks and a plus sign, while a blank in fp spoils the record. 65536
  // must be refused, not wrapped to 0, and a missing or unreadable cp gives call port 0 with the
  // record still valid.
  const struct {
    const char* what;
    Properties props;
    bool valid;
    uint16_t dp, cp;
  } table[] = {
      {"lower-case fp", {{"v", "1"}, {"fp", lower(code)}, {"dp", "7001"}}, true, 7001, 0},
      {"fp with a blank", {{"v", "1"}, {"fp", " " + code}, {"dp", "7001"}}, false, 0, 0},
      {"fp ending in 1", {{"v", "1"}, {"fp", bad_tail}, {"dp", "7001"}}, false, 0, 0},
      {"fp outside the alphabet", {{"v", "1"}, {"fp", bad_char}, {"dp", "7001"}}, false, 0, 0},
      {"fp short", {{"v", "1"}, {"fp", code.substr(1)}, {"dp", "7001"}}, false, 0, 0},
      {"own fp", {{"v", "1"}, {"fp", lan::code_of(kOwn)}, {"dp", "7001"}}, false, 0, 0},
      {"v 0", {{"v", "0"}, {"fp", code}, {"dp", "7001"}}, false, 0, 0},
      {"v 2", {{"v", "2"}, {"fp", code}, {"dp", "7001"}}, true, 7001, 0},
      {"v +1 with blanks", {{"v", " +1 "}, {"fp", code}, {"dp", "7001"}}, true, 7001, 0},
      {"v -1", {{"v", "-1"}, {"fp", code}, {"dp", "7001"}}, false, 0, 0},
      {"v missing", {{"fp", code}, {"dp", "7001"}}, false, 0, 0},
      {"dp 0", {{"v", "1"}, {"fp", code}, {"dp", "0"}}, false, 0, 0},
      {"dp missing", {{"v", "1"}, {"fp", code}}, false, 0, 0},
      {"dp over 16 bits", {{"v", "1"}, {"fp", code}, {"dp", "65536"}}, false, 0, 0},
      {"dp +7001", {{"v", "1"}, {"fp", code}, {"dp", "\t+7001"}}, true, 7001, 0},
      {"cp unreadable", {{"v", "1"}, {"fp", code}, {"dp", "7001"}, {"cp", "x"}}, true, 7001, 0},
      {"cp given", {{"v", "1"}, {"fp", code}, {"dp", "7001"}, {"cp", "7000"}}, true, 7001, 7000},
  };
  for (const auto& row : table) {
    const auto rec = read(row.props, kOwn);
    ASSERT_EQ(rec.has_value(), row.valid) << row.what;
    // A refused row has no values to compare; its dp and cp are mere fillers.
    if (!rec) continue;
    EXPECT_EQ(rec->fingerprint, kPeer) << row.what;
    EXPECT_EQ(rec->data_port, row.dp) << row.what;
    EXPECT_EQ(rec->call_port, row.cp) << row.what;
  }
}

TEST(LanTxt, WireFormSplitsPairsAndRefusesOverruns) {
  // Each string follows its length byte. The zero byte needs an explicit count, as a plain literal
  // would end there. The literals are split after \x05 and \x04 because the d and f that follow
  // are hex digits and would join the escape.
  const std::string wire = std::string("\x03v=1") + std::string("\x00", 1) +
                           "\x05"
                           "dp=70" +
                           "\x04"
                           "flag" +
                           "\x03v=9";
  const auto props =
      properties_of(std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
  ASSERT_TRUE(props);
  // The first of a repeated key holds; a key without "=" has an empty value.
  EXPECT_EQ(*props, (Properties{{"v", "1"}, {"dp", "70"}, {"flag", ""}}));
  // The length byte claims 9 bytes but only 3 follow, so the whole record is refused.
  const std::string overrun = "\x09v=1";
  EXPECT_FALSE(
      properties_of(std::span(reinterpret_cast<const uint8_t*>(overrun.data()), overrun.size())));
}

// A forged record must not lend its port to another source's address: what a peer is
// dialled at always comes from one source.
TEST(LanTxt, MergeKeepsEachAddressWithItsOwnPorts) {
  const Peer beacon{"192.0.2.5:7788", kPeer, 10, 7000, 0};
  const Peer mdns_same_host{"192.0.2.5:7001", kPeer, 0, 7000, 7001};
  const Peer mdns_elsewhere{"192.0.2.9:7001", kPeer, 0, 7000, 7001};
  const Peer mdns_other{"192.0.2.7:7001", fp_of(3), 0, 0, 7001};
  // want is the entry expected first in the merged list.
  struct Case {
    const char* name;
    Peer beacon;
    Peer mdns;
    Peer want;
  };
  // When the mDNS peer takes the place of a beacon entry, its address and call port come along,
  // but last_seen stays at the beacon's 10.
  const Case cases[] = {
      {"same host: the data port filled in", beacon, mdns_same_host,
       {"192.0.2.5:7788", kPeer, 10, 7000, 7001}},
      {"another host: nothing taken", beacon, mdns_elsewhere, beacon},
      {"a beacon data port is never replaced", Peer{"192.0.2.5:7788", kPeer, 10, 7000, 6000},
       mdns_same_host, {"192.0.2.5:7788", kPeer, 10, 7000, 6000}},
      {"a beacon entry without a call port gives way whole", Peer{"192.0.2.5:7788", kPeer, 10, 0, 0},
       mdns_elsewhere, {"192.0.2.9:7001", kPeer, 10, 7000, 7001}},
      {"and keeps its data port only on the same host",
       Peer{"192.0.2.5:7788", kPeer, 10, 0, 6000}, Peer{"192.0.2.5:7001", kPeer, 0, 7000, 0},
       {"192.0.2.5:7001", kPeer, 10, 7000, 6000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto merged = merge({c.beacon}, {c.mdns, mdns_other});
    // Two entries show that the shared fingerprint was folded into one and the unrelated peer
    // appended.
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].address, c.want.address);
    EXPECT_EQ(merged[0].fingerprint, c.want.fingerprint);
    EXPECT_EQ(merged[0].last_seen, c.want.last_seen);
    EXPECT_EQ(merged[0].port, c.want.port);
    EXPECT_EQ(merged[0].data_port, c.want.data_port);
    EXPECT_EQ(merged[1].fingerprint, fp_of(3));
  }
}

}  // namespace
}  // namespace quindrel::lan_txt
