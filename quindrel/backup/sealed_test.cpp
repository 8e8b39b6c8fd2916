/*
 * Pins the sealed format from outside: stored golden files fix the exact bytes, a table of sizes
 * fixes the segment arithmetic, and a table of damaged files fixes which error each kind of damage
 * gives. Most cases seal with a fixed salt, prefix and the lowest round count, so results repeat
 * and run fast; one test uses the real random path. A failure in the golden test means existing
 * files may no longer open, so the code has to be corrected and not the stored files.
 */
#include "quindrel/backup/sealed.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quindrel::backup::open;
using quindrel::backup::OpenError;
using quindrel::backup::seal_using;
using quindrel::backup::seal_with;
using quindrel::backup::Sniffed;
using Bytes = std::vector<uint8_t>;

constexpr std::string_view kCode = "7KQM-R2XH-PD9T-WBNC-4FGA";
constexpr size_t kFull = quindrel::backup::kSegmentSize;
constexpr size_t kSealedFull = kFull + quindrel::backup::kTagSize;
constexpr size_t kHeader = quindrel::backup::kHeaderSize;
// Salt and prefix are part of the golden files' headers, so changing either breaks the byte
// comparison.
constexpr std::array<uint8_t, 16> kSalt = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                           0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
constexpr std::array<uint8_t, 7> kPrefix = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6};

// The plain bytes of the golden files (testdata/make_golden.py).
Bytes plain_of(size_t size) {
  Bytes b(size);
  // The pattern repeats every 251 bytes, which does not divide the segment size: byte 0 is 7 but
  // byte 65,536 is 29. Full segments therefore differ in content, and a mix-up would show.
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>((i * 31 + 7) % 251);
  return b;
}

// A file that cannot be read comes back empty, which the size assertions in the golden test catch.
Bytes golden(const std::string& name) {
  std::ifstream in(std::filesystem::path(NQ_SOURCE_DIR) / "quindrel/backup/testdata" / name,
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// On an error it records a failure with the error's number and returns empty bytes, so the calling
// test goes on.
Bytes opened(std::span<const uint8_t> file, std::string_view code = kCode) {
  auto got = open(file, code);
  EXPECT_TRUE(got) << "error " << (got ? -1 : static_cast<int>(got.error()));
  if (!got) return {};
  return Bytes(got->view().begin(), got->view().end());
}

// 1,000 is the lowest round count seal_using accepts.
Bytes seal_fast(const Bytes& plain) { return seal_using(plain, kCode, 1000, kSalt, kPrefix); }

TEST(SealedBackup, GoldenFilesFixTheFormatAndLabels) {
  const Bytes empty = golden("golden-empty.backup");
  // 48 header bytes and the 16-byte tag of one empty segment.
  ASSERT_EQ(empty.size(), 64u);
  EXPECT_EQ(seal_using({}, kCode, 64000, kSalt, kPrefix), empty);
  EXPECT_TRUE(opened(empty).empty());

  const Bytes two = golden("golden-two-segments.backup");
  ASSERT_EQ(two.size(), kHeader + kSealedFull + 17);
  // Sealing must reproduce the file byte for byte. A round trip alone would still pass if a label
  // or the nonce layout changed on both sides at once.
  EXPECT_EQ(seal_fast(plain_of(kFull + 1)), two);
  EXPECT_EQ(opened(two), plain_of(kFull + 1));
  // The code as a user may type it.
  EXPECT_EQ(opened(two, " 7kqm r2xh pd9t wbnc 4fga "), plain_of(kFull + 1));
}

// The sizes sit around the segment boundary: a full piece stays one segment, one byte more adds 17
// (itself and a tag), and three full pieces get no empty fourth segment.
TEST(SealedBackup, SegmentLayout) {
  const struct {
    size_t plain, sealed;
  } cases[] = {
      {0, 64},
      {1, 65},
      {kFull - 1, kHeader + kSealedFull - 1},
      {kFull, kHeader + kSealedFull},
      {kFull + 1, kHeader + kSealedFull + 17},
      {3 * kFull, kHeader + 3 * kSealedFull},
  };
  for (const auto& c : cases) {
    const Bytes p = plain_of(c.plain);
    const Bytes s = seal_fast(p);
    EXPECT_EQ(s.size(), c.sealed) << c.plain;
    EXPECT_EQ(opened(s), p) << c.plain;
  }
}

TEST(SealedBackup, SealWritesTheDefaultRoundsAndFreshRandomness) {
  const Bytes p = plain_of(100);
  const Bytes a = quindrel::backup::seal(p, kCode);
  const Bytes b = quindrel::backup::seal(p, kCode);
  // Version 1, then 64,000 as big-endian 0x0000FA00.
  EXPECT_EQ(Bytes(a.begin() + 4, a.begin() + 9), (Bytes{1, 0x00, 0x00, 0xfa, 0x00}));
  // Bytes 9 to 31 are salt and nonce prefix together, so this shows that the two calls did not
  // draw the same pair.
  EXPECT_NE(Bytes(a.begin() + 9, a.begin() + 32), Bytes(b.begin() + 9, b.begin() + 32));
  EXPECT_EQ(opened(a), p);
  EXPECT_EQ(opened(b), p);
  // One below and one above the range throw; the lower bound itself is accepted two lines on.
  EXPECT_THROW(seal_with(p, kCode, 999), std::invalid_argument);
  EXPECT_THROW(seal_with(p, kCode, 10'000'001), std::invalid_argument);
  EXPECT_EQ(opened(seal_with(p, kCode, 1000)), p);
}

// Every way a file can be cut, changed or mixed up gives its error and never plain bytes.
TEST(SealedBackup, DamagedFilesAreRefused) {
  // Three segments give a first, a middle and a last one to move about. The last is short: 100
  // bytes and a tag, 116 in all.
  const Bytes file = seal_fast(plain_of(2 * kFull + 100));  // segments 0 and 1 full, 2 last
  const auto seg = [&](size_t i) {
    const size_t from = kHeader + i * kSealedFull;
    return Bytes(file.begin() + from, file.begin() + std::min(file.size(), from + kSealedFull));
  };
  const auto header = Bytes(file.begin(), file.begin() + kHeader);
  // Keeps the original header, so the check value passes and only the order or number of segments
  // can cause the refusal.
  const auto join = [&](std::initializer_list<Bytes> parts) {
    Bytes out = header;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto cut = [&](size_t n) { return Bytes(file.begin(), file.begin() + n); };
  // `x` must not be zero, or the file stays whole. On the version byte 1, the masks 0x01, 0x03 and
  // 0xfe give 0, 2 and 255.
  const auto flip = [&](size_t at, uint8_t x = 0x01) {
    Bytes f = file;
    f[at] ^= x;
    return f;
  };
  // Leaves the check value as it was, so a count within range derives other keys and reads as
  // WrongCode, while one outside it is NotABackup.
  const auto rounds = [&](uint32_t n) {
    Bytes f = file;
    for (int i = 0; i < 4; ++i) f[5 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    return f;
  };
  // The error shows which step refuses. A cut 10 bytes into segment 1 fails the layout, as the
  // tail is shorter than a tag; a cut at 1,000 bytes or at a boundary passes the layout and fails
  // on a tag. A changed nonce prefix gives Damaged, not WrongCode, because the check value does
  // not depend on it.
  const struct {
    const char* what;
    Bytes file;
    OpenError error;
  } cases[] = {
      {"empty", {}, OpenError::NotABackup},
      {"47 bytes", cut(47), OpenError::NotABackup},
      {"header only", cut(kHeader), OpenError::Damaged},
      {"header and part of a tag", cut(kHeader + 15), OpenError::Damaged},
      {"cut after segment 0", cut(kHeader + kSealedFull), OpenError::Damaged},
      {"cut after segment 1", cut(kHeader + 2 * kSealedFull), OpenError::Damaged},
      {"cut 10 bytes into segment 1", cut(kHeader + kSealedFull + 10), OpenError::Damaged},
      {"cut in segment 1", cut(kHeader + kSealedFull + 1000), OpenError::Damaged},
      {"last byte missing", cut(file.size() - 1), OpenError::Damaged},
      {"a byte appended",
       [&] {
         // The extra byte makes the tail 117 bytes, so the tag is read one byte too late.
         Bytes f = file;
         f.push_back(0);
         return f;
       }(),
       OpenError::Damaged},
      {"segments 0 and 1 swapped", join({seg(1), seg(0), seg(2)}), OpenError::Damaged},
      {"segment 1 dropped", join({seg(0), seg(2)}), OpenError::Damaged},
      {"segment 0 repeated", join({seg(0), seg(0), seg(1), seg(2)}), OpenError::Damaged},
      {"last segment first", join({seg(2), seg(1), seg(0)}), OpenError::Damaged},
      {"ciphertext byte", flip(kHeader + kSealedFull + 5), OpenError::Damaged},
      {"tag byte", flip(kHeader + kSealedFull - 1), OpenError::Damaged},
      {"last tag byte", flip(file.size() - 1), OpenError::Damaged},
      {"nonce prefix", flip(25), OpenError::Damaged},
      {"salt", flip(9), OpenError::WrongCode},
      {"check value", flip(47), OpenError::WrongCode},
      {"rounds 1001", rounds(1001), OpenError::WrongCode},
      {"rounds 999", rounds(999), OpenError::NotABackup},
      {"rounds 10,000,001", rounds(10'000'001), OpenError::NotABackup},
      {"rounds 0", rounds(0), OpenError::NotABackup},
      {"magic", flip(3), OpenError::NotABackup},
      {"version 0", flip(4, 0x01), OpenError::NotABackup},
      {"version 2", flip(4, 0x03), OpenError::TooNew},
      {"version 255", flip(4, 0xfe), OpenError::TooNew},
  };
  for (const auto& c : cases) {
    const auto got = open(c.file, kCode);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
  // Only the last character of the code differs.
  const auto wrong = open(file, "7KQM-R2XH-PD9T-WBNC-4FGB");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), OpenError::WrongCode);
}

TEST(SealedBackup, Sniffing) {
  using quindrel::backup::sniff;
  // Covers input shorter than four bytes, lower-case letters, and a zip signature other than the
  // local file header's, all of which must be Unknown.
  const struct {
    std::string bytes;
    Sniffed kind;
    std::string_view word;
  } cases[] = {
      {"QLBK", Sniffed::Sealed, "sealed"},
      {std::string("QLBK\x01", 5), Sniffed::Sealed, "sealed"},
      {std::string("PK\x03\x04", 4), Sniffed::Plain, "plain"},
      {std::string("PK\x05\x06", 4), Sniffed::Unknown, "unknown"},
      {"QLB", Sniffed::Unknown, "unknown"},
      {"", Sniffed::Unknown, "unknown"},
      {"qlbk", Sniffed::Unknown, "unknown"},
  };
  for (const auto& c : cases) {
    const auto kind = sniff({reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()});
    EXPECT_EQ(kind, c.kind) << c.bytes;
    EXPECT_EQ(quindrel::backup::word(kind), c.word);
  }
  // Renumbering the enum has to fail here, since its values are fixed.
  EXPECT_EQ(static_cast<int>(Sniffed::Sealed), 0);
  EXPECT_EQ(static_cast<int>(Sniffed::Plain), 1);
  EXPECT_EQ(static_cast<int>(Sniffed::Unknown), 2);
}

}  // namespace
