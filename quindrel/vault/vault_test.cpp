/*
 * Checks the vault file layout through encode and decode, and the way read reports missing,
 * unreadable and over-shared files. No sealer is involved, so the bodies are plain filler.
 */
#include "quindrel/vault/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/temp_dir.h"

using quindrel::vault::decode;
using quindrel::vault::encode;
using quindrel::vault::Sealed;

namespace {

std::vector<uint8_t> file_of(size_t body) {
  Sealed s;
  for (size_t i = 0; i < s.nonce.size(); ++i) s.nonce[i] = static_cast<uint8_t>(i + 1);
  s.body.assign(body, 0xAB);
  return encode(s);
}

}  // namespace

TEST(VaultCodec, RoundTripsAndRefusesWhatIsNotAVault) {
  const auto good = file_of(16);
  // 18 header bytes plus a 16-byte body, the shortest file decode accepts.
  ASSERT_EQ(good.size(), 34u);
  auto s = decode(good);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->nonce[0], 1);
  EXPECT_EQ(s->body.size(), 16u);
  EXPECT_EQ(encode(*s), good);

  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  };
  // Each case changes one header byte of a good file: offset 0 is in the magic, 4 is the version,
  // 5 the nonce length.
  for (const Case c :
       {Case{"magic", 0, 'q'}, Case{"version 2", 4, 2}, Case{"nonce length", 5, 16}}) {
    auto bad = good;
    bad[c.at] = c.value;
    EXPECT_FALSE(decode(bad)) << c.what;
  }
  EXPECT_FALSE(decode(file_of(15))) << "33 bytes";
  EXPECT_FALSE(decode({}));
}

TEST(VaultRead, TellsMissingFromUnreadable) {
  nq::testing::TempDir dir;
  // Starts at -1 so that the 0 expected below proves read resets it.
  int err = -1;
  EXPECT_FALSE(quindrel::vault::read(dir / "nothing", &err));
  EXPECT_EQ(err, 0) << "missing is not an error";
  EXPECT_FALSE(quindrel::vault::read(dir.path(), &err));
  EXPECT_NE(err, 0) << "a folder is not a vault, and not absent either";
  std::ofstream(dir / "v") << "QLVK";
  // Found readable by others: read all the same, and made the owner's alone.
  std::filesystem::permissions(dir / "v", std::filesystem::perms(0644));
  auto got = quindrel::vault::read(dir / "v", &err);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 4u);
  // read masks the mode with 0600, and 0644 & 0600 leaves 0600.
  EXPECT_EQ(std::filesystem::status(dir / "v").permissions(), std::filesystem::perms(0600));
}
