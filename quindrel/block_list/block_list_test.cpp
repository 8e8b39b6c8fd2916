/*
 * Runs BlockList against real files in a temporary folder. The tests write a file by hand or let
 * the list save one, then check the keys in memory and the exact bytes on disk. They cover
 * tolerant reading, sorted writing, and three kinds of trouble: a failed save, an unreadable path
 * and a damaged file.
 */
#include "quindrel/block_list/block_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using quindrel::block_list::BlockList;

namespace {

const std::string A(64, 'a');
// The first digits 0, 1 and a fix the sorted order as B, C, A, which the expected file contents
// below depend on.
const std::string B = std::string(63, '0') + "b";
const std::string C = std::string(63, '1') + "c";

// Binary mode, so that line ends are compared exactly as written.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(BlockList, ReadsHandEditsTolerantly) {
  nq::testing::TempDir dir;
  std::string upper_a(64, 'A');
  std::ofstream(dir / "blocked.nq", std::ios::binary) << "quindrel-blocked v1\r\n"
                                                      << upper_a << "\r\n"
                                                      << A << "\r\n  " << B << " \r\n\r\n"
                                                      << std::string(63, 'a') << "\r\n";
  auto list = BlockList::open(dir / "blocked.nq");
  // The upper-case and lower-case lines of a merge into one key, the spaces around B are trimmed,
  // and the line of 63 digits is skipped.
  EXPECT_EQ(list.keys(), (std::set<std::string>{B, A}));
  EXPECT_TRUE(list.contains(upper_a));

  std::ofstream(dir / "bare", std::ios::binary) << C << "\n" << A;  // no header, no last line feed
  EXPECT_EQ(BlockList::open(dir / "bare").keys().size(), 2u);
  std::ofstream(dir / "latin1", std::ios::binary) << A << "\n\xE9\n";
  const auto latin1 = BlockList::open(dir / "latin1");
  EXPECT_EQ(latin1.keys(), std::set<std::string>{A}) << "not UTF-8: damaged, its keys kept";
  EXPECT_TRUE(latin1.damaged());
  // A sequence cut short by the end of the file is not UTF-8 either.
  for (const char* tail : {"\xE2\x82", "\xF0\x9F\x98", "\xC3"}) {
    std::ofstream(dir / "cut", std::ios::binary | std::ios::trunc) << A << "\n" << tail;
    const auto cut = BlockList::open(dir / "cut");
    EXPECT_TRUE(cut.damaged()) << "cut sequence: damaged";
    EXPECT_EQ(cut.keys(), std::set<std::string>{A}) << "cut sequence: its keys kept";
  }
  // The same first two bytes as the first cut sequence, now complete with a third. The line is
  // still no key, so only A is read.
  std::ofstream(dir / "whole", std::ios::binary | std::ios::trunc) << A << "\n\xE2\x82\xAC";
  EXPECT_EQ(BlockList::open(dir / "whole").keys().size(), 1u);
}

TEST(BlockList, WritesSortedAndOnlyRealChanges) {
  nq::testing::TempDir dir;
  auto list = BlockList::open(dir / "blocked.nq");
  EXPECT_FALSE(fs::exists(dir / "blocked.nq")) << "opening writes nothing";
  EXPECT_TRUE(list.block(C));
  EXPECT_TRUE(list.block(A));
  // C was blocked first and also stands first here, because the digit 1 sorts before the letter a.
  EXPECT_EQ(slurp(dir / "blocked.nq"), "quindrel-blocked v1\n" + C + "\n" + A + "\n");

  std::string upper_a(64, 'A');
  EXPECT_FALSE(list.block(upper_a)) << "already blocked";
  // With the leading space the text has 65 characters, so it fails the length check. Only lines
  // read from a file are trimmed.
  EXPECT_FALSE(list.block(" " + B)) << "block does not trim";
  EXPECT_FALSE(list.block("not a key"));
  EXPECT_TRUE(list.unblock(upper_a));
  EXPECT_FALSE(list.unblock(A));
  EXPECT_TRUE(list.unblock(C));
  // Removing the last key leaves the file in place with its header alone.
  EXPECT_EQ(slurp(dir / "blocked.nq"), "quindrel-blocked v1\n");
}

TEST(BlockList, AFailedSaveChangesNothing) {
  nq::testing::TempDir dir;
  auto list = BlockList::open(dir / "gone" / "blocked.nq");  // folder missing: writes fail
  EXPECT_FALSE(list.block(A));
  // The key was added to a copy, which is discarded when the write fails.
  EXPECT_FALSE(list.contains(A));
}

TEST(BlockList, AnUnreadableListIsNeverWrittenOver) {
  nq::testing::TempDir dir;
  // A folder at the file's path makes the read fail with an error, unlike a missing file, which
  // would give an empty list that accepts changes.
  fs::create_directory(dir / "blocked.nq");  // there, but not readable as a file
  auto list = BlockList::open(dir / "blocked.nq");
  ASSERT_TRUE(list.unreadable());
  EXPECT_FALSE(list.block(A));
  EXPECT_FALSE(list.contains(A));
  EXPECT_TRUE(fs::is_directory(dir / "blocked.nq"));
}

// One bad byte must not unblock everyone: the other keys are kept, also through the next
// block, and the damage is reported.
TEST(BlockList, ADamagedFileKeepsItsOtherKeys) {
  nq::testing::TempDir dir;
  std::ofstream(dir / "blocked.nq", std::ios::binary)
      << "quindrel-blocked v1\n" << A << "\nnot \xFF a key\n" << B << "\n";
  auto list = BlockList::open(dir / "blocked.nq");
  EXPECT_TRUE(list.contains(A));
  EXPECT_TRUE(list.contains(B));
  ASSERT_TRUE(list.damaged());
  EXPECT_FALSE(list.unreadable());
  // Saving is still allowed for a damaged list, in contrast to an unreadable one, because its keys
  // were read.
  ASSERT_TRUE(list.block(C));
  EXPECT_EQ(slurp(dir / "blocked.nq"), "quindrel-blocked v1\n" + B + "\n" + C + "\n" + A + "\n");
  // The save wrote only the header and the keys, so the bad line is gone and the file is valid
  // UTF-8 again.
  EXPECT_FALSE(BlockList::open(dir / "blocked.nq").damaged());
}
