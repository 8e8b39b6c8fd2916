/*
 * Checks the contact list in memory and the exact text it reads and writes. The fixture gives each
 * file test its own folder and path, and its put and get go around the store, so loading is tested
 * against handwritten text and saving against literal bytes. Fingerprints come from small seeds,
 * which lets a test rebuild the same one wherever it needs to compare. The merge and lookup test
 * touches no file and does without the fixture.
 */
#include "native/id/contact_store.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace nq::id {
namespace {

namespace fs = std::filesystem;

// Equal seeds give equal fingerprints, and different seeds differ already in byte 0. Seed 1 gives
// 1, 4, 7 and so on up to 94.
Fingerprint fp_of(uint8_t seed) {
  Fingerprint f;
  for (size_t i = 0; i < f.bytes.size(); ++i) f.bytes[i] = static_cast<uint8_t>(seed + i * 3);
  return f;
}

class ContactFile : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "contacts.txt").string(); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a test loads it.
  void put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string get() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  nq::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
  std::string path_;
};

TEST_F(ContactFile, MissingFileIsEmptyAndEmptyListWritesHeaderOnly) {
  ContactStore store;
  std::string error;
  EXPECT_TRUE(store.load(path_, error));
  EXPECT_TRUE(store.contacts().empty());
  ASSERT_TRUE(store.save(path_, error)) << error;
  EXPECT_EQ(get(), "# pomVarelle contacts v1\n");
}

TEST_F(ContactFile, RoundTripsFieldsAndReplacesControlBytesInNames) {
  ContactStore store;
  // The name holds all three bytes that serialize replaces, and last_seen is the largest 64-bit
  // value, which a signed conversion on the way would spoil.
  store.add({fp_of(1), "Ann\tB\r\nC", 1700000000123ull, 18446744073709551615ull, true});
  store.add({fp_of(2), "Zoë", 0, 5, false});
  std::string error;
  ASSERT_TRUE(store.save(path_, error)) << error;
  // TAB becomes one blank and CR LF becomes two, hence "Ann B  C". The second name must come out
  // as its unchanged UTF-8 bytes.
  EXPECT_EQ(get(), "# pomVarelle contacts v1\n" + fp_of(1).to_uri() +
                       "\t1\t1700000000123\t18446744073709551615\tAnn B  C\n" + fp_of(2).to_uri() +
                       "\t0\t0\t5\tZo\xC3\xAB\n");
  ContactStore again;
  ASSERT_TRUE(again.load(path_, error));
  ASSERT_EQ(again.contacts().size(), 2u);
  const Contact& a = again.contacts()[0];
  EXPECT_TRUE(a.fingerprint == fp_of(1));
  EXPECT_EQ(a.name, "Ann B  C");
  EXPECT_EQ(a.added, 1700000000123ull);
  EXPECT_EQ(a.last_seen, 18446744073709551615ull);
  EXPECT_TRUE(a.verified);
  EXPECT_EQ(again.contacts()[1].name, "Zo\xC3\xAB");
}

TEST_F(ContactFile, LenientLineReading) {
  const std::string u1 = fp_of(1).to_uri(), u2 = fp_of(2).to_uri(), u3 = fp_of(3).to_uri(),
                    u4 = fp_of(4).to_uri(), u5 = fp_of(5).to_uri();
  // Six entries, of which five load: the bad link has only 8 symbols where 52 are needed. Lines
  // with CRLF, LF and no line end at all are mixed on purpose.
  put("# header\r\n"
      "\r\n" +
      u1 + "\t01\t 42x\t\t  name  \r\n"  // "01" is not verified; strtoull skips blanks
      "nq://NOT-A-LINK\t1\t1\t1\tbad\n"   // skipped, the rest still loads
      "# a comment in the middle\n" +
      u2 + "\n" +                          // link only
      u3 + "\ttrue\t1\t2\tx\textra\tmore\n" + u4 + "\t2\t\t\t\n" + u5 + "\t1\t7\t8\tlast");
  ContactStore store;
  std::string error;
  ASSERT_TRUE(store.load(path_, error));
  const auto& c = store.contacts();
  ASSERT_EQ(c.size(), 5u);
  // Only the exact text "1" means verified, so "01", "true" and "2" all read as false.
  EXPECT_FALSE(c[0].verified);
  EXPECT_EQ(c[0].added, 42u);
  EXPECT_EQ(c[0].last_seen, 0u);
  EXPECT_EQ(c[0].name, "  name  ");
  EXPECT_TRUE(c[1].fingerprint == fp_of(2));
  EXPECT_EQ(c[1].name, "");
  EXPECT_FALSE(c[1].verified);
  EXPECT_EQ(c[1].added, 0u);
  EXPECT_FALSE(c[2].verified);
  EXPECT_EQ(c[2].name, "x");  // everything after the fifth TAB is ignored
  EXPECT_FALSE(c[3].verified);
  EXPECT_TRUE(c[4].verified);  // last line without LF
  EXPECT_EQ(c[4].name, "last");
}

TEST_F(ContactFile, DuplicatesLoadAndOnlyTheFirstIsChanged) {
  const std::string u = fp_of(9).to_uri();
  put("# x\n" + u + "\t0\t1\t1\tfirst\n" + u + "\t0\t2\t2\tsecond\n");
  ContactStore store;
  std::string error;
  ASSERT_TRUE(store.load(path_, error));
  ASSERT_EQ(store.contacts().size(), 2u);
  // Both calls look up the same fingerprint, so both must land on entry 0 and leave entry 1 as
  // loaded.
  EXPECT_TRUE(store.touch(fp_of(9), 77));
  EXPECT_TRUE(store.mark_verified(fp_of(9)));
  EXPECT_EQ(store.contacts()[0].last_seen, 77u);
  EXPECT_TRUE(store.contacts()[0].verified);
  EXPECT_EQ(store.contacts()[1].last_seen, 2u);
  EXPECT_FALSE(store.contacts()[1].verified);
  EXPECT_TRUE(store.remove(fp_of(9)));
  // Removing takes out one entry per call; the former second one is now what a lookup would find.
  ASSERT_EQ(store.contacts().size(), 1u);
  EXPECT_EQ(store.contacts()[0].name, "second");
}

TEST(ContactStoreOps, AddMergesKeepsVerifiedAndLookupsReportAbsence) {
  ContactStore store;
  store.add({fp_of(1), "a", 1, 1, true});
  store.add({fp_of(2), "b", 2, 2, false});
  // Same fingerprint as the first entry: name and both times are replaced, last_seen even going
  // down from 1 to 0, but verified survives the false.
  store.add({fp_of(1), "renamed", 10, 0, false});
  ASSERT_EQ(store.contacts().size(), 2u);
  Contact c;
  ASSERT_TRUE(store.find(fp_of(1), c));
  EXPECT_EQ(c.name, "renamed");
  EXPECT_EQ(c.added, 10u);
  EXPECT_EQ(c.last_seen, 0u);
  EXPECT_TRUE(c.verified);
  ASSERT_TRUE(store.find_by_name("b", c));
  EXPECT_TRUE(c.fingerprint == fp_of(2));
  // Names are compared byte for byte, so case matters.
  EXPECT_FALSE(store.find_by_name("B", c));
  // A marker value that shows whether a failed find writes to its output.
  c.name = "untouched";
  EXPECT_FALSE(store.find(fp_of(3), c));
  EXPECT_EQ(c.name, "untouched");
  EXPECT_FALSE(store.touch(fp_of(3), 1));
  EXPECT_FALSE(store.mark_verified(fp_of(3)));
  EXPECT_FALSE(store.remove(fp_of(3)));
  EXPECT_TRUE(store.remove(fp_of(1)));
  EXPECT_EQ(store.contacts()[0].name, "b");
}

TEST_F(ContactFile, UnreadableOrForeignFileIsReportedAndNotOverwritten) {
  // A folder in place of the file: it exists but cannot be read.
  fs::create_directory(path_);
  ContactStore store;
  std::string error;
  EXPECT_FALSE(store.load(path_, error));
  EXPECT_EQ(error, "could not read " + path_);
  // The path must be free again before put can create a regular file there.
  fs::remove(path_);

  // Lines of which not one is a contact: not a contacts file.
  const std::string foreign = "this is\nnot a contacts file\n";
  // Both lines consist of valid symbols and blanks but are far too short, 6 and 16 symbols, so two
  // entries are counted and none parses.
  put(foreign);
  error.clear();
  EXPECT_FALSE(store.load(path_, error));
  EXPECT_EQ(error, path_ + " holds no contact that can be read");
  EXPECT_EQ(get(), foreign);

  // Only comments: an empty list, not an error.
  put("# pomVarelle contacts v1\n# nothing yet\n");
  // The same store is used after two failed loads: no entries are counted this time, so the empty
  // list is a success.
  EXPECT_TRUE(store.load(path_, error));
  EXPECT_TRUE(store.contacts().empty());
}

}  // namespace
}  // namespace nq::id
