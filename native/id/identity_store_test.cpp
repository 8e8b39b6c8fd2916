/*
 * Runs the identity store against real files in a temporary folder: creating, loading, restoring
 * and saving, and the errors that must stop it from making a new key. Tests lay out the identity,
 * previous and pending files by hand, call the store, then check the key, its reported origin and
 * what is left on disk. The store looks at the identity, then the previous file, then the pending
 * one, so a test of a later step first clears the files of the earlier ones. Two shared keys tell
 * which file a result came from.
 */
#include "native/id/identity_store.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "native/id/atomic_file.h"
#include "native/id/identity.h"
#include "tests/support/temp_dir.h"

namespace nq::id {
namespace {

namespace fs = std::filesystem;
using crypto::RsaPrivateKey;

// Two keys made once for the whole program.
const RsaPrivateKey& key_a() {
  // A local static is built on first use and then shared, since generating an RSA key is slow.
  static const RsaPrivateKey k = [] {
    RsaPrivateKey key;
    EXPECT_TRUE(crypto::rsa_generate(1024, key));
    return key;
  }();
  return k;
}
const RsaPrivateKey& key_b() {
  static const RsaPrivateKey k = [] {
    RsaPrivateKey key;
    EXPECT_TRUE(crypto::rsa_generate(1024, key));
    return key;
  }();
  return k;
}

Fingerprint fp(const RsaPrivateKey& k) { return fingerprint_of(k.public_key()); }

std::string bytes_of(const RsaPrivateKey& k) {
  auto v = identity_to_bytes(k);
  return {v.begin(), v.end()};
}

// The suffixes are spelled out here and not taken from the store, so a changed file name makes the
// tests fail.
class IdentityFile : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "identity").string(); }
  void put(const std::string& p, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the store reads it.
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string get(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string prev() const { return path_ + ".prev"; }
  std::string tmp() const { return path_ + ".tmp"; }

  // Opens with a size no key will be made at: a new key would fail the test loudly.
  bool open(RsaPrivateKey& key, IdentityOrigin& origin, std::string& error, int bits = 1024) {
    return load_or_recover_identity(path_, bits, key, &origin, error);
  }

  nq::testing::TempDir tmp_;
  // Initialized from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
  std::string path_;
};

TEST_F(IdentityFile, CreatesOnceThenLoadsTheSameKey) {
  RsaPrivateKey key;
  bool created = false;
  std::string error;
  ASSERT_TRUE(load_or_create_identity(path_, 1024, key, &created, error)) << error;
  EXPECT_TRUE(created);
  EXPECT_EQ(key.n.bit_length(), 1024);
  const Fingerprint first = fp(key);
  EXPECT_EQ((fs::status(path_).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);

  RsaPrivateKey again;
  ASSERT_TRUE(load_or_create_identity(path_, 1024, again, &created, error));
  EXPECT_FALSE(created);
  EXPECT_TRUE(fp(again) == first);
  EXPECT_FALSE(fs::exists(prev()));
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(IdentityFile, RestoresThePreviousCopy) {
  for (bool truncated : {false, true}) {
    SCOPED_TRACE(truncated ? "identity file truncated" : "identity file deleted");
    // Clears what the first pass restored; on the first pass there is nothing to remove, which is
    // no error.
    fs::remove(path_);
    put(prev(), bytes_of(key_a()));
    // With a 1024-bit key, n fills bytes 7 to 134, so 100 bytes end inside it. The damaged file
    // holds the other key, and the fingerprint below shows which file was used.
    if (truncated) put(path_, bytes_of(key_b()).substr(0, 100));
    RsaPrivateKey key;
    IdentityOrigin origin{};
    std::string error;
    ASSERT_TRUE(open(key, origin, error)) << error;
    EXPECT_EQ(origin, IdentityOrigin::restored_previous);
    EXPECT_TRUE(fp(key) == fp(key_a()));
    EXPECT_EQ(get(path_), bytes_of(key_a()));
    EXPECT_EQ(get(prev()), bytes_of(key_a()));
  }
}

TEST_F(IdentityFile, DamagedFileWithoutPreviousFailsAndMakesNoKey) {
  const std::string damaged = bytes_of(key_a()).substr(0, 200);
  put(path_, damaged);
  RsaPrivateKey key;
  IdentityOrigin origin{};
  std::string error;
  EXPECT_FALSE(open(key, origin, error));
  EXPECT_EQ(error, path_ + ": the identity is truncated or corrupt");
  EXPECT_EQ(get(path_), damaged);

  // No identity file and an unusable previous one.
  fs::remove(path_);
  // An empty previous file still counts as present: it leads to an error and not to a new key.
  put(prev(), "");
  error.clear();
  EXPECT_FALSE(open(key, origin, error));
  EXPECT_EQ(error, path_ + ".prev is not a usable identity, and " + path_ + " is missing");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(IdentityFile, PendingWriteIsCompletedOrDiscarded) {
  put(tmp(), bytes_of(key_b()));
  // Wider than 0600, so the check below shows that completing the write narrows the mode as well
  // as renaming the file.
  fs::permissions(tmp(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  RsaPrivateKey key;
  IdentityOrigin origin{};
  std::string error;
  ASSERT_TRUE(open(key, origin, error)) << error;
  EXPECT_EQ(origin, IdentityOrigin::restored_pending);
  EXPECT_TRUE(fp(key) == fp(key_b()));
  EXPECT_EQ(get(path_), bytes_of(key_b()));
  EXPECT_EQ((fs::status(path_).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(tmp()));

  // A damaged pending file is deleted and a new key is made.
  fs::remove(path_);
  put(tmp(), bytes_of(key_b()).substr(0, 50));
  ASSERT_TRUE(open(key, origin, error)) << error;
  EXPECT_EQ(origin, IdentityOrigin::created);
  EXPECT_FALSE(fp(key) == fp(key_b()));
  EXPECT_FALSE(fs::exists(tmp()));
}

// An identity file that exists but cannot be read (here a folder, which opens but does
// not read, and a link loop, which does not open) is an error, never a reason to make a
// new key or to restore an older copy over it.
TEST_F(IdentityFile, UnreadableFilesAreErrorsNeverANewKey) {
  // A good previous copy is in place, so a wrong fallback would succeed and be noticed.
  put(prev(), bytes_of(key_a()));
  fs::create_directory(path_);
  RsaPrivateKey key;
  IdentityOrigin origin{};
  std::string error;
  EXPECT_FALSE(open(key, origin, error));
  EXPECT_EQ(error, "could not read " + path_);
  fs::remove(path_);
  fs::create_symlink(path_, path_);
  EXPECT_FALSE(open(key, origin, error));
  EXPECT_EQ(error, "could not read " + path_);
  EXPECT_EQ(get(prev()), bytes_of(key_a()));
  fs::remove(path_);

  // The previous or pending copy unreadable while the identity file is missing.
  fs::remove(prev());
  fs::create_directory(prev());
  EXPECT_FALSE(open(key, origin, error));
  EXPECT_EQ(error, "could not read " + prev());
  // The previous file is read before the pending one, so its error would hide the one expected
  // next.
  fs::remove(prev());
  fs::create_directory(tmp());
  EXPECT_FALSE(open(key, origin, error));
  EXPECT_EQ(error, "could not read " + tmp());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(IdentityFile, SaveKeepsTheOldIdentityAsPrevious) {
  std::string error;
  ASSERT_TRUE(save_identity(path_, key_a(), error)) << error;
  EXPECT_FALSE(fs::exists(prev()));
  ASSERT_TRUE(save_identity(path_, key_b(), error)) << error;
  EXPECT_EQ(get(path_), bytes_of(key_b()));
  EXPECT_EQ(get(prev()), bytes_of(key_a()));

  // Over a damaged file: replaced, the previous copy untouched.
  put(path_, "garbage");
  // Garbage does not prove itself as an identity, so it is not copied over the good previous file.
  ASSERT_TRUE(save_identity(path_, key_b(), error)) << error;
  EXPECT_EQ(get(path_), bytes_of(key_b()));
  EXPECT_EQ(get(prev()), bytes_of(key_a()));

  // Over a file that cannot be read: refused, nothing changes.
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_FALSE(save_identity(path_, key_a(), error));
  EXPECT_EQ(error, "could not read " + path_);
  EXPECT_EQ(get(prev()), bytes_of(key_a()));
}

TEST_F(IdentityFile, UnusablePathOrSizeFails) {
  RsaPrivateKey key;
  IdentityOrigin origin{};
  std::string error;
  // The sentence names the pending path, here an empty path plus ".tmp", and comes before any key
  // is made.
  EXPECT_FALSE(load_or_recover_identity("", 1024, key, &origin, error));
  EXPECT_EQ(error, "could not open .tmp for writing");
  // None of the three files exists, so the call gets as far as making a key, and 1023 bits is a
  // size the generator refuses.
  EXPECT_FALSE(open(key, origin, error, 1023));
  EXPECT_EQ(error, "could not generate an identity key");
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(pending_identity_path("a/b"), "a/b.tmp");
  EXPECT_EQ(previous_identity_path("a/b"), "a/b.prev");
}

}  // namespace
}  // namespace nq::id
