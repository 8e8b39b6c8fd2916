/*
 * Tests the contact list through the C++ class and, in one case, through the flat functions
 * beneath it. Each fixture test works on a path in its own temporary directory, where no file
 * exists until a change is saved. Persistence is checked by opening the same path again, so what
 * is read back has been through the file.
 */
#include "nq/contacts.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "native/api/nq.h"
#include "tests/support/temp_dir.h"

namespace nq::contacts {
namespace {

namespace fs = std::filesystem;
using nq::error::Error;
using nq::identity::Fingerprint;

// Different seeds give different fingerprints, so a test can name its contacts by small numbers.
Fingerprint fp_of(uint8_t seed) {
  std::array<uint8_t, 32> b{};
  b.fill(seed);
  return Fingerprint(b);
}

class ContactList : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "contacts.txt").string(); }
  std::string file() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  nq::testing::TempDir tmp_;
  // Declared after tmp_ because members are initialised in order and this one reads tmp_.path().
  fs::path dir_ = tmp_.path();
  std::string path_;
};

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
  // Some literals are split because a hex escape takes in every hex digit that follows: in
  // "\x80Bo" the B would become part of the escape.
  const struct {
    std::string in, out;
  } table[] = {
      {"  Ann \t", "Ann"},
      {" \t\r\n", ""},
      {"\xC2\xA0\xE3\x80\x80" "Bo b" "\xE2\x80\xAF\xC2\x85", "Bo b"},  // NBSP, ideographic, NNBSP, NEL
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},                   // zero-width space is not White_Space
      {"x\xFF ", "x\xFF"},
  };
  for (const auto& row : table) EXPECT_EQ(trim_white_space(row.in), row.out) << row.in;
}

// The inner scope destroys the first object before the path is opened again, so the second list
// can come only from the file. Contact 3 is added and removed, which leaves two, in the order they
// were added.
TEST_F(ContactList, ChangesPersistAcrossAReopen) {
  {
    auto c = Contacts::open(path_).value();
    EXPECT_TRUE(c.list().empty());
    ASSERT_TRUE(c.add(fp_of(1), "  Ann \t", false));
    ASSERT_TRUE(c.add(fp_of(2), "Bob", true));
    ASSERT_TRUE(c.touch(fp_of(1), 1234));
    ASSERT_TRUE(c.mark_verified(fp_of(1)));
    ASSERT_TRUE(c.add(fp_of(3), "Cy", false));
    ASSERT_TRUE(c.remove(fp_of(3)));
  }
  auto c = Contacts::open(path_).value();
  auto list = c.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Ann");
  EXPECT_EQ(list[0].fingerprint, fp_of(1));
  EXPECT_EQ(list[0].last_seen, 1234u);
  EXPECT_TRUE(list[0].verified);
  EXPECT_EQ(list[1].name, "Bob");
  const auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  EXPECT_LE(list[1].added, now);
  // The time of adding is in milliseconds, so this allows the test one minute between the add and
  // the check.
  EXPECT_GT(list[1].added, now - 60000);

  // Adding again: new name, fresh time, last seen reset, still verified.
  ASSERT_TRUE(c.add(fp_of(1), "Annie", false));
  list = c.list();
  EXPECT_EQ(list[0].name, "Annie");
  EXPECT_EQ(list[0].last_seen, 0u);
  // Passing false for verified does not take back an earlier mark.
  EXPECT_TRUE(list[0].verified);
}

TEST_F(ContactList, UnknownContactsAndBadTextsAreInvalid) {
  auto c = Contacts::open(path_).value();
  EXPECT_EQ(c.touch(fp_of(9), 1).error(), Error(-1));
  EXPECT_EQ(c.mark_verified(fp_of(9)).error(), Error(-1));
  EXPECT_EQ(c.remove(fp_of(9)).error(), Error(-1));
  // Must stay ahead of any successful add, which would create the file.
  EXPECT_FALSE(fs::exists(path_)) << "nothing changed, nothing written";
  // The explicit length 3 keeps the zero byte in the string; built from the bare literal it would
  // end after "a".
  EXPECT_EQ(c.add(fp_of(1), std::string("a\0b", 3), false).error(), Error(-1));
  EXPECT_EQ(Contacts::open(path_ + std::string(1, '\0')).error(), Error(-1));
  EXPECT_EQ(Contacts::open("bad\xFF").error(), Error(-1));
}

// With their terminator, 255 and 1023 bytes exactly fill buffers of 256 and 1024, the sizes at
// which list() cannot tell a whole name from a cut one. The 5000 bytes take it through 256, 1024
// and 4096 to 16384.
TEST_F(ContactList, LongNamesAreReadWhole) {
  auto c = Contacts::open(path_).value();
  const std::string n255(255, 'a'), n1023(1023, 'b'), n5000(5000, 'c');
  ASSERT_TRUE(c.add(fp_of(1), n255, false));
  ASSERT_TRUE(c.add(fp_of(2), n1023, false));
  ASSERT_TRUE(c.add(fp_of(3), n5000, false));
  ASSERT_TRUE(c.add(fp_of(4), "Ann \xFF", false));
  auto list = c.list();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, n255);
  EXPECT_EQ(list[1].name, n1023);
  EXPECT_EQ(list[2].name, n5000);
  // The invalid byte is accepted by add and comes out of list() as U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(list[3].name, "Ann \xEF\xBF\xBD");
}

TEST_F(ContactList, FlatAtCutsTheNameAndChecksItsArguments) {
  nq_contacts* h = nullptr;
  ASSERT_EQ(nq_contacts_open(path_.c_str(), &h), 0);
  std::array<uint8_t, 32> fp{};
  fp.fill(7);
  ASSERT_EQ(nq_contacts_add(h, fp.data(), "Christina", 1), 0);  // 9 bytes
  // Filled with x so that a missing terminator would show: five bytes must hold four letters and a
  // zero.
  char name[5] = {'x', 'x', 'x', 'x', 'x'};
  std::array<uint8_t, 32> got{};
  int32_t verified = -1;
  EXPECT_EQ(nq_contacts_at(h, 0, got.data(), name, 5, nullptr, nullptr, &verified), 0);
  EXPECT_STREQ(name, "Chri");
  EXPECT_EQ(got, fp);
  EXPECT_EQ(verified, 1);
  // With one contact, index 0 is the only valid one, so both neighbours are tried.
  EXPECT_EQ(nq_contacts_at(h, 1, got.data(), nullptr, 0, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(nq_contacts_at(h, -1, got.data(), nullptr, 0, nullptr, nullptr, nullptr), -1);
  // The fingerprint buffer is required, while the name, both times and the verified flag may be
  // null, as the calls above show.
  EXPECT_EQ(nq_contacts_at(h, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr), -1);
  // A null name is accepted here, and the count stays at 1 because the fingerprint is already in
  // the list.
  EXPECT_EQ(nq_contacts_add(h, fp.data(), nullptr, 0), 0);
  EXPECT_EQ(nq_contacts_count(h), 1);
  EXPECT_EQ(nq_contacts_count(nullptr), -1);
  EXPECT_EQ(nq_contacts_add(nullptr, fp.data(), "x", 0), -1);
  // A null fingerprint is refused before anything reads it, and changes nothing.
  EXPECT_EQ(nq_contacts_touch(h, nullptr, 5), -1);
  EXPECT_EQ(nq_contacts_mark_verified(h, nullptr), -1);
  EXPECT_EQ(nq_contacts_remove(h, nullptr), -1);
  EXPECT_EQ(nq_contacts_count(h), 1);
  EXPECT_EQ(nq_contacts_open(nullptr, &h), -1);
  nq_contacts_free(h);
  nq_contacts_free(nullptr);
}

TEST_F(ContactList, UnreadableFileIsRefusedAndNeverReplaced) {
  fs::create_directory(path_);  // exists, cannot be read as a file
  EXPECT_EQ(Contacts::open(path_).error(), Error(-3));
  fs::remove(path_);
  const std::string foreign = "\x89PNG\r\n\x1a\nnot contacts at all\n";
  { std::ofstream(path_, std::ios::binary) << foreign; }
  EXPECT_EQ(Contacts::open(path_).error(), Error(-3));
  // The refused open must leave the other program's file as it was, byte for byte.
  EXPECT_EQ(file(), foreign);
}

TEST_F(ContactList, FailedSaveReportsButKeepsTheChange) {
  auto c = Contacts::open(path_).value();
  ASSERT_TRUE(c.add(fp_of(1), "Ann", false));
  // A folder where the temporary file must go: the atomic write cannot open it.
  fs::create_directory(path_ + ".tmp");
  { std::ofstream(path_ + ".tmp/x") << "x"; }
  // The error concerns the save only: Bob is already in memory, so a caller that sees -3 must not
  // take the add as undone.
  EXPECT_EQ(c.add(fp_of(2), "Bob", false).error(), Error(-3));
  EXPECT_EQ(c.list().size(), 2u);
  fs::remove_all(path_ + ".tmp");
  // Touching Bob succeeds because he is still in the list, and this save writes the whole list,
  // including the add that did not reach the file before.
  ASSERT_TRUE(c.touch(fp_of(2), 5));
  EXPECT_EQ(Contacts::open(path_).value().list().size(), 2u);
}

}  // namespace
}  // namespace nq::contacts
