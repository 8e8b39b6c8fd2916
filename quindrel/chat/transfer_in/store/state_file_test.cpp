/*
 * Checks the state file's text form, both directly through encode_state and decode_state and
 * through a Store working on a temporary folder. Most tests start from kBase, change one piece of
 * it using with(), put the text where the store looks for it and compare what comes back. An
 * unusable file shows up as a default Part from load and as no value from decode_state. The later
 * tests cover wrapped keys, the replacing of an existing file and a round trip with the wrapping
 * key kept in a keyring.
 */
#include "quindrel/chat/transfer_in/state_file.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quindrel/chat/transfer_in/store/store.h"
#include "quindrel/credentials/memory_store.h"
#include "quindrel/credentials/secret_service.h"
#include "tests/fixtures/secret_service.h"
#include "tests/support/temp_dir.h"

namespace quindrel::chat::transfer_in::store {
namespace {

using Bytes = std::vector<uint8_t>;
using quindrel::protect::Protect;

// Folder and file stem of the state file the tests share: ab12/0a1b.state below the store's
// incoming folder.
const std::string kStatePeer = "ab12";
const std::string kId = "0a1b";

// The file must hold exactly what encode_state writes for full_record(), so a change to that
// record or to the written form needs a new golden file.
std::string golden_path() {
  return std::string(NQ_SOURCE_DIR) + "/quindrel/chat/transfer_in/store/testdata/golden.state";
}
// A file that cannot be opened reads as an empty string, so a missing golden file appears as a
// text mismatch.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
// Creates the peer's folder, since a test may write before any save has made it. The stream is a
// temporary: it is flushed and closed at the end of the statement, before the store reads the
// file.
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Counts upward from `from`, wrapping after 255; seq(32, 200) runs from 200 to 231.
Bytes seq(size_t n, uint8_t from) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

// Every member set, a name that needs escaping, a negative time.
Part full_record() {
  Part p;
  p.kind = TransferKind::File;
  p.total = 3;
  p.size = 1380;
  p.digest = seq(32, 200);
  p.name = "a\"b\\c\n\x01.txt";
  p.resumable = true;
  p.encrypted = true;
  // Needs as many flags as total says, or decode_state refuses the text; count matches the two
  // that are set.
  p.have = {1, 0, 1};
  p.count = 2;
  p.touched_ms = -5;
  p.restarts = 1;
  p.asked = Asked{2, 2, 1};
  p.paused = true;
  return p;
}

// The minimal record in the written form; the table's texts change one thing of it.
const std::string kBase =
    R"({"kind":"Image","total":2,"size":700,"digest":null,"key":null,"name":null,)"
    R"("resumable":true,"encrypted":false,"have":[true,false],"count":1,"touched_ms":7,)"
    R"("restarts":0,"asked":null,"paused":false})";

// Changes the first match only, so replacing "{" in kBase puts a new member at the very front. A
// pattern that is not found fails the test, which keeps a case from quietly running on the
// unchanged text.
std::string with(std::string from, const std::string& was, const std::string& now) {
  const auto at = from.find(was);
  EXPECT_NE(at, std::string::npos) << was;
  if (at != std::string::npos) from.replace(at, was.size(), now);
  return from;
}

TEST(StateFile, WritesTheCompactFormOfTheGoldenFile) {
  const auto none = Protect::none();
  const std::string text = encode_state(full_record(), *none);
  EXPECT_EQ(text, read_text(golden_path()));
  // Holds even though the name contains a newline, because that is written as an escape.
  EXPECT_EQ(text.find_first_of(" \n\t\r"), std::string::npos);
  const auto back = decode_state(text, *none);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full_record());
  // An empty record still writes all its members, with null for the unset ones.
  EXPECT_EQ(encode_state(Part{}, *none),
            R"({"kind":null,"total":0,"size":null,"digest":null,"key":null,"name":null,)"
            R"("resumable":false,"encrypted":false,"have":[],"count":0,"touched_ms":0,)"
            R"("restarts":0,"asked":null,"paused":false})");
}

TEST(StateFile, ReaderRules) {
  const auto none = Protect::none();
  struct Case {
    const char* what;
    std::string text;
    bool usable;
  };
  // The values of kBase in member order without their names, so writing the decoded record must
  // give kBase again.
  const std::string array_form =
      R"(["Image",2,700,null,null,null,true,false,[true,false],1,7,0,null,false])";
  // Each text differs from a usable one in a single point, so a wrong result points at one rule.
  // Limits are tried from both sides where that matters: 255 and 256 for a byte, 13 and 15 values
  // for the array form. 4294967296 is 2^32, one more than 32 bits hold.
  const std::vector<Case> cases = {
      {"the written form", kBase, true},
      {"white space around tokens", " \n" + with(kBase, ",\"count\"", " ,\t\"count\" ") + "\r\n",
       true},
      {"paused missing", with(kBase, R"(,"paused":false)", ""), true},
      {"restarts missing", with(kBase, R"(,"restarts":0)", ""), false},
      {"total missing", with(kBase, R"("total":2,)", ""), false},
      {"kind missing", with(kBase, R"("kind":"Image",)", ""), true},
      {"an unknown member holding an array", with(kBase, "{", R"({"extra":[1,{"a":[]}],)"), true},
      {"a member twice", with(kBase, "{", R"({"count":1,)"), false},
      {"an unknown member twice", with(kBase, "{", R"({"x":1,"x":2,)"), true},
      {"kind in lower case", with(kBase, "\"Image\"", "\"image\""), false},
      {"kind as an object", with(kBase, "\"Image\"", R"({"Image":null})"), true},
      {"kind as an object with a value", with(kBase, "\"Image\"", R"({"Image":1})"), false},
      {"a digest element of 256", with(kBase, R"("digest":null)", R"("digest":[1,256])"), false},
      {"a digest element of 255", with(kBase, R"("digest":null)", R"("digest":[1,255])"), true},
      {"a total of -1", with(kBase, R"("total":2)", R"("total":-1)"), false},
      {"a fractional count", with(kBase, R"("count":1)", R"("count":1.0)"), false},
      {"a count in exponent form", with(kBase, R"("count":1)", R"("count":1e0)"), false},
      {"a count above 32 bits", with(kBase, R"("count":1)", R"("count":4294967296)"), false},
      {"a bool as a number", with(kBase, R"("resumable":true)", R"("resumable":1)"), false},
      {"a name that is no string", with(kBase, R"("name":null)", R"("name":5)"), false},
      {"asked complete",
       with(kBase, R"("asked":null)",
            R"("asked":{"unanswered":1,"through":1,"received_at_ask":1})"),
       true},
      {"asked without a member",
       with(kBase, R"("asked":null)", R"("asked":{"through":1,"unanswered":1})"), false},
      {"asked with a member twice",
       with(kBase, R"("asked":null)",
            R"("asked":{"through":1,"through":1,"received_at_ask":1,"unanswered":1})"),
       false},
      {"text after the value", kBase + "x", false},
      {"a second value", kBase + "{}", false},
      {"an empty file", "", false},
      {"only white space", "  \n ", false},
      {"a bare number", "5", false},
      {"the array form", array_form, true},
      {"the array form without paused", with(array_form, "null,false]", "null]"), true},
      {"the array form without two", with(array_form, ",null,false]", "]"), false},
      {"the array form with a 15th value", with(array_form, "null,false]", "null,false,1]"), false},
      {"a total above 40,000", with(kBase, R"("total":2)", R"("total":40001)"), false},
      {"a have list shorter than total", with(kBase, "[true,false]", "[true]"), false},
      {"a have list longer than total", with(kBase, "[true,false]", "[true,false,false]"), false},
      {"a nesting too deep in an unknown member",
       with(kBase, "{", "{\"x\":" + std::string(100, '[') + std::string(100, ']') + ","), false},
      {"a lone surrogate in the name", with(kBase, R"("name":null)", R"("name":"\udc00")"), false},
      {"a raw control byte in the name", with(kBase, R"("name":null)", "\"name\":\"a\x01\""),
       false},
  };
  nq::testing::TempDir dir;
  auto store = Store::open(dir.path(), none);
  // One store serves all cases because load reads the file anew on each call and does not touch
  // the records held in memory.
  for (const auto& c : cases) {
    write(store->state_path(kStatePeer, kId), c.text);
    const Part got = store->load(kStatePeer, kId);
    // Comparing with Part{} is enough to tell the outcomes apart: the usable texts all keep a
    // total of 2, so none of them decodes to a default record.
    EXPECT_EQ(got != Part{}, c.usable) << c.what;
    EXPECT_EQ(decode_state(c.text, *none).has_value(), c.usable) << c.what;
  }
  // The skipped member is gone at the next write; the array form is written as the object.
  write(store->state_path(kStatePeer, kId), with(kBase, "{", R"({"extra":[1,2],)"));
  EXPECT_EQ(encode_state(store->load(kStatePeer, kId), *none), kBase);
  EXPECT_EQ(encode_state(*decode_state(array_form, *none), *none), kBase);
}

TEST(StateFile, AFileOverOneMebibyteReadsAsFresh) {
  nq::testing::TempDir dir;
  auto store = Store::open(dir.path(), Protect::none());
  // Only the length is wrong here: pad is an unknown member that would otherwise be skipped, and
  // the record behind it is intact.
  const std::string padded = with(kBase, "{", "{\"pad\":\"" + std::string(1 << 20, 'x') + "\",");
  write(store->state_path(kStatePeer, kId), padded);
  EXPECT_EQ(store->load(kStatePeer, kId), Part{});
  EXPECT_FALSE(decode_state(padded, *Protect::none()));
}

TEST(StateFile, KeysAreWrittenWrappedAndBareKeysStillRead) {
  const auto protect = Protect::with_key(Bytes(32, 0x11));
  nq::testing::TempDir dir;
  auto store = Store::open(dir.path(), protect);
  std::string bare = "[";
  // Builds the numbers 0 to 31, exactly the length that decode_state takes as a bare key.
  for (int i = 0; i < 32; ++i) bare += (i ? "," : "") + std::to_string(i);
  bare += "]";
  write(store->state_path(kStatePeer, kId), with(kBase, R"("key":null)", "\"key\":" + bare));
  Part p = store->load(kStatePeer, kId);
  ASSERT_TRUE(p.key);
  EXPECT_EQ(*p.key, seq(32, 0));
  EXPECT_EQ(p.touched_ms, 7);

  // Written back wrapped: 64 numbers, never the bare key, and read back as the same key.
  ASSERT_TRUE(store->save(kStatePeer, kId, p));
  const std::string saved = read_text(store->state_path(kStatePeer, kId));
  EXPECT_EQ(saved.find("\"key\":" + bare), std::string::npos);
  // 7 is the length of "key":[ with its quotes, so `start` is the first character of the first
  // number.
  const auto start = saved.find("\"key\":[") + 7;
  const auto arr = saved.substr(start, saved.find(']', start) - start);
  // 63 commas separate 64 numbers. That length differs from 32, which is how the reader knows to
  // unwrap them.
  EXPECT_EQ(std::count(arr.begin(), arr.end(), ','), 63);
  EXPECT_EQ(store->load(kStatePeer, kId).key, p.key);

  // Another installation's wrapped key counts as no key; the record stays usable.
  auto other = Store::open(dir.path(), Protect::with_key(Bytes(32, 0x22)));
  const Part foreign = other->load(kStatePeer, kId);
  EXPECT_EQ(foreign.total, 2u);
  EXPECT_FALSE(foreign.key);
}

TEST(StateFile, AKeyThatCannotBeWrappedIsSavedAsNull) {
  quindrel::credentials::MemoryStore broken;
  // Both failures are switched on before Protect::load is given this store, so it can neither read
  // a wrapping key nor keep a new one.
  broken.fail_reads(true);
  broken.fail_writes(true);
  nq::testing::TempDir dir;
  auto store = Store::open(dir.path(), Protect::load(broken));
  Part p = *decode_state(kBase, *Protect::none());
  p.key = seq(32, 9);
  ASSERT_TRUE(store->save(kStatePeer, kId, p));
  // The key was the only change to the record, so with null in its place the file equals kBase
  // again; the save itself still succeeds.
  EXPECT_EQ(read_text(store->state_path(kStatePeer, kId)), kBase);
}

TEST(StateFile, ASaveReplacesTheFileWhole) {
  nq::testing::TempDir dir;
  auto store = Store::open(dir.path(), Protect::none());
  Part p = *decode_state(kBase, *Protect::none());
  ASSERT_TRUE(store->save(kStatePeer, kId, p));
  p.count = 2;
  p.have = {1, 1};
  // The first save had no file to swap with and used the plain rename. This one can swap, which
  // leaves the old content under the temporary's name until it is unlinked.
  ASSERT_TRUE(store->save(kStatePeer, kId, p));
  EXPECT_EQ(store->load(kStatePeer, kId), p);
  // No temporary is left beside it.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(store->state_path(kStatePeer, kId).parent_path()))
    ++files;
  EXPECT_EQ(files, 1u);
  // A folder in the temporary's place makes the save fail and keeps the old state.
  std::filesystem::create_directories(store->state_path(kStatePeer, kId).string() + ".tmp/x");
  // Differs from the saved count of 2, so the last check can tell the old state from the new. The
  // save fails on opening the temporary, before the state file is touched.
  p.count = 0;
  EXPECT_FALSE(store->save(kStatePeer, kId, p));
  EXPECT_EQ(store->load(kStatePeer, kId).count, 2u);
}

class StateFileKeyring : public ::testing::Test {
 protected:
  // Runs after the test body's locals are gone, the keyring fixture among them, and drops the
  // service connection libsecret shares across the process. It also runs when the test is skipped.
  ~StateFileKeyring() override { secret_service_disconnect(); }
};

TEST_F(StateFileKeyring, AnEncipheredTransferSavesAndLoadsThroughGnomeKeyring) {
  nq::testing::SecretServiceFixture keyring;
  if (!keyring.reachable()) GTEST_SKIP() << "one private bus per process: run through ctest";
  quindrel::credentials::SecretServiceStore credentials;
  nq::testing::TempDir dir;
  Part p = *decode_state(kBase, *Protect::none());
  p.encrypted = true;
  p.key = seq(32, 40);
  // The store and its Protect are temporaries that end with this statement, so the load below has
  // to get the wrapping key through `credentials`. If wrapping had failed, the key would be saved
  // as null and the comparison would not hold.
  ASSERT_TRUE(Store::open(dir.path(), Protect::load(credentials))->save(kStatePeer, kId, p));
  // A restart: the wrapping key is read from the keyring again.
  EXPECT_EQ(Store::open(dir.path(), Protect::load(credentials))->load(kStatePeer, kId), p);
}

}  // namespace
}  // namespace quindrel::chat::transfer_in::store
