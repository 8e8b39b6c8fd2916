// The application's view: only the binding layer, nothing of the library below it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "nq/contacts.h"
#include "nq/identity.h"
#include "nq/nq.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace nq::identity;

TEST(BindingJourney, IdentitiesSignSealPairAndKeepContacts) {
  EXPECT_EQ(nq::api_version(), 10);

  Identity alice = Identity::generate().value();
  Identity bob = Identity::generate().value();
  ASSERT_NE(alice.fingerprint(), bob.fingerprint());

  // Export and import carry the whole identity.
  Identity alice_again = Identity::from_bytes(alice.export_bytes().view()).value();
  EXPECT_EQ(alice_again.fingerprint(), alice.fingerprint());
  EXPECT_EQ(alice_again.dh_public(), alice.dh_public());
  EXPECT_EQ(alice_again.pq_public(), alice.pq_public());
  EXPECT_EQ(Fingerprint::of_public_key(alice.public_key()).value(), alice.fingerprint());

  // Sign and verify.
  const std::string sig = alice.sign("card: alice").value();
  EXPECT_TRUE(verify(alice.public_key(), "card: alice", sig));
  EXPECT_TRUE(verify(alice_again.public_key(), "card: alice", alice_again.sign("card: alice").value()));
  EXPECT_FALSE(verify(alice.public_key(), "card: alicf", sig));
  EXPECT_FALSE(verify(bob.public_key(), "card: alice", sig));

  // Seal to Bob, both versions; only Bob opens.
  const std::string text = "sealed line \xF0\x9F\x94\x92";
  const std::string v1 = seal(bob.public_key(), text).value();
  const std::string v2 = seal_hybrid(bob.public_key(), bob.pq_public(), text).value();
  EXPECT_EQ(bob.open_sealed(v1), text);
  EXPECT_EQ(bob.open_sealed(v2), text);
  EXPECT_FALSE(alice.open_sealed(v1));
  EXPECT_FALSE(alice.open_sealed(v2));

  // The pair MAC is the same computed from either side.
  auto ab = alice.pair_mac(bob.dh_public(), "line");
  auto ba = bob.pair_mac(alice.dh_public(), "line");
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab, ba);
  EXPECT_NE(ab, alice.pair_mac(bob.dh_public(), "other line"));

  // A contact list kept across a reopen.
  const nq::testing::TempDir dir;
  const std::string path = dir.str() + "/contacts";
  {
    auto contacts = nq::contacts::Contacts::open(path).value();
    ASSERT_TRUE(contacts.add(bob.fingerprint(), "Bob", false));
    ASSERT_TRUE(contacts.mark_verified(bob.fingerprint()));
  }
  auto reopened = nq::contacts::Contacts::open(path).value();
  auto list = reopened.list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].fingerprint, bob.fingerprint());
  EXPECT_EQ(list[0].fingerprint.hex(), bob.fingerprint().hex());
  EXPECT_EQ(list[0].name, "Bob");
  EXPECT_TRUE(list[0].verified);
  EXPECT_EQ(Fingerprint::parse(list[0].fingerprint.uri()).value(), bob.fingerprint());
}

}  // namespace
