/*
 * Checks the archive from both sides: what archive() writes must come back from unarchive(), and
 * hand-made ZIPs must be refused or trimmed as the rules say. The hand-made ones go through
 * zip_of, which takes entry names and contents that archive() would not produce. The last test
 * goes further and rewrites the ZIP's own records byte by byte.
 */
#include "quindrel/backup/archive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <string>
#include <vector>

#include "quindrel/backup/labels.h"
#include "quindrel/backup/sealed.h"
#include "quindrel/zip/zip.h"

namespace {

using quindrel::backup::archive;
using quindrel::backup::Bytes;
using quindrel::backup::Image;
using quindrel::backup::safe_image_id;
using quindrel::backup::unarchive;

// This is only a view, so the string behind it has to outlive every use of the span.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Bytes zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<quindrel::zip::Entry> e;
  for (const auto& [name, data] : entries) e.push_back({name, bytes_of(data)});
  return quindrel::zip::write(e);
}

TEST(BackupArchive, ImageIds) {
  const struct {
    std::string id;
    bool safe;
  } cases[] = {
      {"0123456789abcdef.img", true},
      {"Zoë-名前_٣.jpeg", true},  // letters and digits of any script
      {"a", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"\xC3\xA9\xFF", false},  // not UTF-8
      {"", false},
      {".", true},
      {"..", false},
      {"a..img", false},
      {"a/b.img", false},
      {"a\\b.img", false},
      {"a b.img", false},
      {"a:b", false},
      {std::string("a\0b", 3), false},
      {"a+b", false},
      {"\xE2\x80\x8B", false},  // a zero-width space is neither letter nor digit
  };
  for (const auto& c : cases) EXPECT_EQ(safe_image_id(c.id), c.safe) << c.id;
  // 128 bytes are the limit, not 128 characters.
  std::string wide;
  // Each character takes three bytes, so 43 of them make 129, one over the limit. Dropping the
  // first leaves 42 characters in 126 bytes, which pass.
  for (int i = 0; i < 43; ++i) wide += "名";  // 129 bytes
  EXPECT_FALSE(safe_image_id(wide));
  EXPECT_TRUE(safe_image_id(wide.substr(3)));
}

TEST(BackupArchive, TextAndPicturesComeBack) {
  const std::string text = "quindrel-backup v=1\n";
  const std::string a = "\xFF\xD8 picture a", b = "picture b";
  const std::array<Image, 2> images{Image{"a1.img", bytes_of(a)}, Image{"b2.img", bytes_of(b)}};
  const Bytes zip = archive(text, images);
  EXPECT_EQ(quindrel::backup::sniff(zip), quindrel::backup::Sniffed::Plain);
  EXPECT_EQ(quindrel::zip::names(zip),
            (std::vector<std::string>{"quindrel.txt", "images/a1.img", "images/b2.img"}));
  const auto back = unarchive(zip);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, text);
  EXPECT_EQ(back->images, (std::map<std::string, Bytes>{{"a1.img", Bytes(a.begin(), a.end())},
                                                        {"b2.img", Bytes(b.begin(), b.end())}}));
  // An empty text is still a text entry, so the archive opens; only a missing entry refuses it.
  const auto bare = unarchive(archive("", {}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->text, "");
  EXPECT_TRUE(bare->images.empty());
}

TEST(BackupArchive, TextEntryOfEitherEdition) {
  const auto old = unarchive(zip_of({{"hobrin.txt", "old"}}));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->text, "old");
  // The old entry comes first in this archive, so the result shows that the choice goes by name
  // and not by position.
  const auto both = unarchive(zip_of({{"hobrin.txt", "old"}, {"quindrel.txt", "new"}}));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->text, "new");

  EXPECT_FALSE(unarchive(zip_of({{"images/a.img", "x"}})));
  // 0xC3 opens a two-byte character and "(" cannot continue it, so the text is not UTF-8 and the
  // whole archive is refused.
  EXPECT_FALSE(unarchive(zip_of({{"quindrel.txt", "\xC3("}})));
  EXPECT_FALSE(unarchive(bytes_of("not a zip at all")));
  EXPECT_FALSE(unarchive({}));
}

// Only the first picture qualifies. "images/" leaves an empty id, the others under the prefix
// break the rules for ids, and the last two do not start with the prefix, which is matched by
// case. None of them makes the reading fail.
TEST(BackupArchive, OnlyWellNamedPicturesAreRead) {
  const auto back = unarchive(zip_of({{"quindrel.txt", ""},
                                      {"images/a.img", "1"},
                                      {"images/a..img", "2"},
                                      {"images/", "3"},
                                      {"images/b/c.img", "4"},
                                      {"images/" + std::string(129, 'x'), "5"},
                                      {"images/../../evil", "6"},
                                      {"other/d.img", "7"},
                                      {"IMAGES/e.img", "8"}}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->images, (std::map<std::string, Bytes>{{"a.img", {'1'}}}));
}

TEST(BackupArchive, SizeCaps) {
  // A picture of exactly the cap is read; one byte more is left out without failing.
  const std::string at_cap(quindrel::backup::kMaxImageSize, 'p');
  const std::string over = at_cap + "p";
  const std::array<Image, 2> images{Image{"ok.img", bytes_of(at_cap)},
                                    Image{"big.img", bytes_of(over)}};
  const auto back = unarchive(archive("t", images));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->images.size(), 1u);
  EXPECT_EQ(back->images.at("ok.img").size(), at_cap.size());

  // A text over its cap is no backup text.
  const std::string text(quindrel::backup::kMaxTextSize + 1, 'a');
  const quindrel::zip::Entry entry{"quindrel.txt", bytes_of(text)};
  EXPECT_FALSE(unarchive(quindrel::zip::write({&entry, 1})));
}

TEST(BackupArchive, SuggestedName) {
  EXPECT_EQ(quindrel::backup::suggested_name("2026-12-15"), "quindrel-2026-12-15.backup");
  // The date is inserted as it is given, so an empty one leaves nothing between the hyphen and the
  // suffix.
  EXPECT_EQ(quindrel::backup::suggested_name(""), "quindrel-.backup");
}

}  // namespace

TEST(BackupArchive, PicturesSharingOneStreamRefuseTheArchive) {
  // A text, then twelve pictures whose central records all point at one deflated 20 MiB.
  const Bytes zeros(quindrel::backup::kMaxImageSize, 0);
  Bytes packed(compressBound(uLong(zeros.size())));
  z_stream z{};
  // Negative window bits make zlib write a raw deflate stream without its own header and checksum,
  // which is the form a ZIP entry holds.
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  z.next_in = const_cast<Bytef*>(zeros.data());
  z.avail_in = uInt(zeros.size());
  z.next_out = packed.data();
  z.avail_out = uInt(packed.size());
  deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);

  std::vector<std::pair<std::string, std::string>> entries{{"quindrel.txt", "t"}};
  // Only the first picture carries the packed bytes; the other eleven are empty entries whose
  // central records are redirected below.
  for (int k = 0; k < 12; ++k)
    entries.push_back({"images/p" + std::to_string(k) + ".img",
                       k == 0 ? std::string(packed.begin(), packed.end()) : ""});
  Bytes a = zip_of(entries);
  // ZIP numbers are little-endian. The top byte is widened to unsigned before the shift by 24,
  // since a value of 128 or more would not fit a signed int.
  auto u32 = [&](size_t at) {
    return uint32_t(a[at] | a[at + 1] << 8 | a[at + 2] << 16 | uint32_t(a[at + 3]) << 24);
  };
  auto set32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) a[at + i] = uint8_t(v >> (8 * i));
  };
  // Without an archive comment the end record is the last 22 bytes, and the number at its offset
  // 16 is where the central directory starts.
  size_t rec = u32(a.size() - 22 + 16);
  // A central record has 46 fixed bytes followed by the name, and "quindrel.txt" is 12 bytes long.
  rec += 46 + 12;  // past the text's record
  // Offset 42 of a central record says where the entry's local header lies; this is the first
  // picture's, which every record is given below.
  const uint32_t stream = u32(rec + 42);
  const uint32_t crc = quindrel::zip::crc32(zeros);
  // Each record now claims a deflated entry with the checksum, the sizes and the position of the
  // first picture. The name length at offset 28 leads on to the next record.
  for (int k = 0; k < 12; ++k) {
    const size_t name_len = a[rec + 28] | a[rec + 29] << 8;
    a[rec + 10] = 8;  // deflated
    set32(rec + 16, crc);
    set32(rec + 20, uint32_t(packed.size()));
    set32(rec + 24, uint32_t(zeros.size()));
    set32(rec + 42, stream);
    rec += 46 + name_len;
  }
  // Fewer than 64 KiB claim twelve pictures of 20 MiB, or 240 MiB unpacked, though each picture
  // alone is within its cap.
  EXPECT_LT(a.size(), 64u << 10);
  EXPECT_FALSE(unarchive(a));
}
