/*
 * Runs sessions against vault files in a temporary folder, with the sealing key held in an
 * in-memory credential store. The first opening makes an identity; later openings with the same
 * folder and sealer must give that identity back. Contact cases work on one opened session and
 * look at what its list, standing and names report afterwards. Recovery cases spoil the key or the
 * vault file, call the static operations, and compare file bytes to see under which name the old
 * vault was kept.
 */
#include "quindrel/session/session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "quindrel/credentials/memory_store.h"
#include "quindrel/keystore/keystore.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using quindrel::credentials::MemoryStore;
using quindrel::keystore::KeystoreSealer;
using quindrel::session::AddFailure;
using quindrel::session::Session;
using quindrel::session::Standing;

namespace {

// Binary mode keeps the bytes exact. A file that cannot be opened reads as empty, so compare the
// result with known content or a known size.
std::vector<uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Fills all 32 bytes with the seed, so different seeds give different keys and the same seed gives
// the same key again.
nq::identity::Fingerprint other_key(uint8_t seed) {
  std::array<uint8_t, 32> b{};
  b.fill(seed);
  return nq::identity::Fingerprint(b);
}

// One opened session over a fresh folder and an in-memory keystore.
struct Opened {
  // Declaration order matters: the sealer is built from the store, so the store comes first.
  // Destruction runs backwards, so this reference to the session goes before the sealer and the
  // folder.
  nq::testing::TempDir dir;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  KeystoreSealer sealer{store, "identity-vault"};
  std::shared_ptr<Session> session;
  Opened() {
    auto s = Session::open(dir.path(), sealer);
    // Fatal gtest assertions cannot be used in a constructor, so a failed opening throws, which
    // fails the test with the session's own message.
    if (!s) throw std::runtime_error(s.error());
    session = *s;
  }
};

}  // namespace

TEST(Session, OpensTheSameIdentityAgainAndShowsItsCard) {
  Opened o;
  // Opens while the first session is still alive. Had this call made a new identity instead of
  // reading the vault, the fingerprints would differ.
  auto again = Session::open(o.dir.path(), o.sealer);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->fingerprint(), o.session->fingerprint());

  const auto me = o.session->me();
  EXPECT_EQ(me.key.size(), 64u);
  EXPECT_EQ(me.code, quindrel::session::grouped_code(me.uri));
  EXPECT_EQ(me.qr.dark.size(), size_t{me.qr.size} * me.qr.size);
  // The ordered JSON type keeps members as they stand in the text, so the list below checks their
  // order as well as their names.
  const auto j = nlohmann::ordered_json::parse(me.body());
  std::vector<std::string> members;
  for (auto it = j.begin(); it != j.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"key", "display", "words", "uri", "code", "qr"}));
  EXPECT_EQ(me.body(), j.dump()) << "compact";

  const auto exported = o.session->export_identity();
  EXPECT_TRUE(nq::identity::Identity::proves({exported.data(), exported.size()}));
}

TEST(Session, GroupedCodes) {
  using quindrel::session::grouped_code;
  EXPECT_EQ(grouped_code("nq://abcd1234"), "ABCD-1234");
  // Repeated prefixes all go. Removing just one would leave the letters of the second and give
  // "NQAB-CDE". The last group may be shorter than four.
  EXPECT_EQ(grouped_code("nq://nq://ABCDE"), "ABCD-E");
  EXPECT_EQ(grouped_code("ab-cd_ef"), "ABCD-EF");
}

TEST(Session, AddsContactsByLinkOrKeyAndRefusesOthers) {
  Opened o;
  const auto fp = other_key(7);
  // White space around a pasted link must not matter.
  auto by_link = o.session->add_contact("  " + fp.uri() + "\t", "Ann");
  ASSERT_TRUE(by_link);
  EXPECT_EQ(by_link->key, fp.hex());
  EXPECT_EQ(by_link->name, "Ann");
  // The hex key names the same contact as the link did, so the list must stay at one entry.
  auto by_hex = o.session->add_contact(fp.hex(), "Ann");
  ASSERT_TRUE(by_hex);
  EXPECT_EQ(o.session->contacts().size(), 1u) << "the store merges";
  EXPECT_EQ(by_hex->json().substr(0, 8), "{\"key\":\"");

  EXPECT_EQ(o.session->add_contact(o.session->me().uri, "me").error().kind, AddFailure::ThatIsYou);
  EXPECT_EQ(o.session->add_contact("hello", "x").error().kind, AddFailure::NotALink);
}

TEST(Session, OrdersContactsAndTellsStanding) {
  Opened o;
  auto& s = *o.session;
  const auto a = other_key(1), b = other_key(2), c = other_key(3);
  // Without value() the assertion would test just that no error came back; the bool inside tells
  // whether a contact was added.
  ASSERT_TRUE(s.restore_contact(a.hex(), "A", false).value());
  ASSERT_TRUE(s.restore_contact(b.hex(), "B", false).value());
  ASSERT_TRUE(s.restore_contact(c.hex(), "C", false).value());
  ASSERT_TRUE(s.called(b.hex(), 5000));
  const auto list = s.contacts();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].key, b.hex()) << "last call first";
  // Neither of these two was called, so pairing time decides, newest first. Both may be restored
  // within the same millisecond, hence "greater or equal".
  EXPECT_GE(list[1].paired_at_ms, list[2].paired_at_ms);

  EXPECT_TRUE(s.block(a.hex()));
  // This key is both a contact and blocked; blocked wins.
  EXPECT_EQ(s.standing(a.hex()), Standing::Blocked);
  EXPECT_EQ(s.standing(c.hex()), Standing::Contact);
  EXPECT_EQ(s.standing(other_key(9).hex()), Standing::Stranger);
  // Text that is no key counts as a stranger here, while rename reports an error for it.
  EXPECT_EQ(s.standing("zz"), Standing::Stranger);
  // The blocked contact may stand second or last, because equal pairing times leave the order of
  // the two open.
  EXPECT_TRUE(s.contacts().back().blocked || s.contacts()[1].blocked);
  EXPECT_EQ(s.rename("zz", "x").error(), "invalid argument");
  EXPECT_FALSE(s.remove_contact("zz"));
  EXPECT_FALSE(s.code_of("zz"));
}

TEST(Session, RestoreAddsOnceAndOnlyUpgradesVerification) {
  Opened o;
  auto& s = *o.session;
  const auto a = other_key(4);
  EXPECT_TRUE(s.restore_contact(a.hex(), "Old", false).value());
  // False means the contact was there already: the stored name stays, but verification is still
  // raised.
  EXPECT_FALSE(s.restore_contact(a.hex(), "New", true).value());
  EXPECT_EQ(s.name_of(a.hex()), "Old");
  EXPECT_TRUE(s.contacts()[0].verified);
  EXPECT_FALSE(s.restore_contact(a.hex(), "New", false).value());
  EXPECT_TRUE(s.contacts()[0].verified) << "never the reverse";
  // The user's own key is not added, yet this is a false result and not an error.
  EXPECT_FALSE(s.restore_contact(s.me().key, "me", true).value());

  const auto b = other_key(5);
  ASSERT_TRUE(s.rename(b.hex(), "Bee"));
  EXPECT_EQ(s.name_of(b.hex()), "Bee") << "renaming a stranger makes a contact";
  EXPECT_TRUE(s.remove_contact(b.hex()));
  EXPECT_FALSE(s.name_of(b.hex()));
}

TEST(Session, StartOverSetsVaultsAsideUnderFreeNames) {
  nq::testing::TempDir dir;
  auto store = std::make_shared<MemoryStore>();
  KeystoreSealer sealer(store, "identity-vault");
  {
    auto first = Session::open(dir.path(), sealer);
    ASSERT_TRUE(first);
  }
  EXPECT_EQ(Session::start_over(dir.path(), sealer).error().detail,
            "the identity opens; nothing to start over");

  const auto locked = slurp(dir / "identity.vault");
  ASSERT_TRUE(store->remove("identity-vault"));  // this computer lost the key
  // Takes the first two names, so the vault set aside must land on ".3". Each temporary stream
  // closes at the end of its statement, so the bytes are on file before the next call.
  std::ofstream(dir / "identity.vault.unopened") << "one";
  std::ofstream(dir / "identity.vault.unopened.2") << "two";
  // A vault that does not open must fail here; silently making a new identity would hide the loss.
  EXPECT_FALSE(Session::open(dir.path(), sealer));
  ASSERT_TRUE(Session::start_over(dir.path(), sealer));
  EXPECT_EQ(slurp(dir / "identity.vault.unopened.3"), locked);
  EXPECT_EQ(slurp(dir / "identity.vault.unopened").size(), 3u) << "never overwritten";
  EXPECT_TRUE(Session::open(dir.path(), sealer)) << "a new identity opens";
}

TEST(Session, StartOverReplacesAKeyOfTheWrongSize) {
  nq::testing::TempDir dir;
  auto store = std::make_shared<MemoryStore>();
  KeystoreSealer sealer(store, "identity-vault");
  ASSERT_TRUE(Session::open(dir.path(), sealer));
  // One byte short of the 32 that a key has; the key is present but unusable, unlike the removed
  // key in the test before.
  ASSERT_TRUE(store->write("identity-vault", std::vector<uint8_t>(31, 1)));
  EXPECT_FALSE(Session::open(dir.path(), sealer));
  ASSERT_TRUE(Session::start_over(dir.path(), sealer));
  EXPECT_TRUE(fs::exists(dir / "identity.vault.unopened"));
  EXPECT_EQ((*store->read("identity-vault"))->size(), 32u);
  EXPECT_TRUE(Session::open(dir.path(), sealer));
}

TEST(Session, ReplaceKeepsTheOldVaultAside) {
  Opened o;
  const auto old_fp = o.session->fingerprint();
  const auto old_file = slurp(o.dir / "identity.vault");
  auto fresh = nq::identity::Identity::generate();
  ASSERT_TRUE(fresh);
  const auto bytes = fresh->export_bytes();
  // A view into the exported bytes, which must therefore outlive both replacements below.
  const std::span<const uint8_t> b(bytes.data(), bytes.size());

  // Refused input must leave the vault alone: the ".prev" file checked further down still equals
  // the bytes read before this call.
  EXPECT_EQ(
      Session::replace_identity(o.dir.path(), o.sealer, std::vector<uint8_t>(80, 'x')).error().kind,
      quindrel::vault::Failure::NotAnIdentity);
  ASSERT_TRUE(Session::replace_identity(o.dir.path(), o.sealer, b));
  EXPECT_EQ(slurp(o.dir / "identity.vault.prev"), old_file);
  auto reopened = Session::open(o.dir.path(), o.sealer);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->fingerprint(), fresh->fingerprint());
  EXPECT_NE((*reopened)->fingerprint(), old_fp);

  // A current vault that does not open goes to a free ".unopened" name; the prev stays.
  const auto prev = slurp(o.dir / "identity.vault.prev");
  std::ofstream(o.dir / "identity.vault.unopened") << "earlier";
  std::ofstream(o.dir / "identity.vault", std::ios::binary) << "QLVK damaged";
  ASSERT_TRUE(Session::replace_identity(o.dir.path(), o.sealer, b));
  // Sizes tell the files apart: "QLVK damaged" has 12 bytes and "earlier" has 7.
  EXPECT_EQ(slurp(o.dir / "identity.vault.unopened.2").size(), 12u);
  EXPECT_EQ(slurp(o.dir / "identity.vault.unopened").size(), 7u);
  EXPECT_EQ(slurp(o.dir / "identity.vault.prev"), prev);
}
