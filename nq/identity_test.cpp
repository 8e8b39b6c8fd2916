/*
 * Exercises the fingerprint, identity and sealing-key wrappers against the real native library.
 * All tests but the first draw on one shared identity, which is only read; the move test builds
 * its own wrappers from that identity's exported bytes. Failures are checked by error number or by
 * an absent optional, so a test also fixes which of the two a wrapper uses. Several inputs carry
 * an embedded NUL, because the native side takes C strings and would see only the part before it.
 */
#include "nq/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/api/nq.h"
#include "nq/text.h"

namespace nq::identity {
namespace {

using nq::error::Error;

// Generated on the first call and shared from then on, so the costly RSA key is made once per
// process. The const reference keeps a test from moving the handle out of it.
const Identity& alice() {
  static Identity id = Identity::generate().value();
  return id;
}

Fingerprint sample() {
  std::array<uint8_t, 32> b{};
  // The sum wraps at 256: bytes 0 to 3 are f0, f5, fa, ff and byte 4 is 0x104, stored as 04. The
  // hex form thus has both letters and digits, which the upper-case check needs.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xF0 + i * 5);
  return Fingerprint(b);
}

TEST(BindingFingerprint, HexRoundTripsInEitherCaseAndRefusesEverythingElse) {
  const Fingerprint fp = sample();
  const std::string hex = fp.hex();
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 6), "f0f5fa");
  EXPECT_EQ(Fingerprint::from_hex(hex).value(), fp);
  std::string upper = hex;
  // The cast to unsigned char matters because std::toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Fingerprint::from_hex(upper).value(), fp);
  std::string non_hex = hex;
  non_hex[10] = 'g';
  std::string non_ascii = hex.substr(0, 62) + "\xC3\xA9";  // 64 bytes, not 64 digits
  // One digit short, one too many, a wrong digit at the right length, a non-ASCII character and no
  // text: each must fail with the same error.
  for (const std::string& bad : {hex.substr(0, 63), hex + "0", non_hex, non_ascii, std::string()})
    EXPECT_EQ(Fingerprint::from_hex(bad).error(), Error(-1)) << bad;
}

TEST(BindingFingerprint, TextFormsParseBackAndNulNeverReachesTheLibrary) {
  const Fingerprint fp = sample();
  EXPECT_EQ(Fingerprint::parse(fp.uri()).value(), fp);
  EXPECT_EQ(fp.uri().substr(0, 5), "nq://");
  EXPECT_EQ(fp.display().size(), 19u);
  EXPECT_FALSE(fp.words().empty());
  EXPECT_EQ(fp.debug(), "Fingerprint(" + fp.display() + ")");
  // Cut at the NUL, this would be the valid link again, so the error shows that the tail is not
  // silently dropped.
  EXPECT_EQ(Fingerprint::parse(fp.uri() + std::string(1, '\0')).error(), Error(-1));
  EXPECT_EQ(Fingerprint::parse("nq://nonsense").error(), Error(-1));
  // "AAAA" is well-formed base64 for three bytes that form no key. It gives -4 here, while seal
  // and SealingKey::make answer -1 for the same text.
  EXPECT_EQ(Fingerprint::of_public_key("AAAA").error(), Error(-4));
  EXPECT_EQ(Fingerprint::of_public_key(alice().public_key()).value(), alice().fingerprint());
}

// The public key text is longer than the first buffer: the reader asks exactly twice.
TEST(TextReader, RetriesOnceAgainstARealLongResult) {
  std::vector<int32_t> caps;
  auto text = nq::text::read_c_string([&](char* buf, int32_t cap) {
    caps.push_back(cap);
    return nq_identity_public_key(alice().handle(), buf, cap);
  });
  ASSERT_TRUE(text);
  // Without more than 256 characters there would be no second call to observe.
  ASSERT_GT(text->size(), 256u);
  // The retry asks for the length plus one for the closing NUL: a key text of 392 characters would
  // give 256, then 393.
  EXPECT_EQ(caps, (std::vector<int32_t>{256, static_cast<int32_t>(text->size() + 1)}));
  EXPECT_EQ(*text, alice().public_key());
}

TEST(BindingIdentity, ExportProvesAndImports) {
  const SecretBytes bytes = alice().export_bytes();
  EXPECT_GT(bytes.size(), 0u);
  EXPECT_LT(bytes.size(), 4096u);
  EXPECT_TRUE(Identity::proves(bytes.view()));
  EXPECT_EQ(Identity::from_bytes(bytes.view()).value().fingerprint(), alice().fingerprint());
  std::vector<uint8_t> broken(bytes.view().begin(), bytes.view().end());
  // One missing byte is enough; proves and from_bytes must agree on refusing it.
  broken.pop_back();
  EXPECT_FALSE(Identity::proves(broken));
  EXPECT_EQ(Identity::from_bytes(broken).error(), Error(-1));
  EXPECT_EQ(Identity::from_bytes({}).error(), Error(-1));
}

TEST(BindingIdentity, DebugShowsOnlyTheDisplayCode) {
  const std::string d = alice().debug();
  EXPECT_EQ(d, "Identity(" + alice().fingerprint().display() + ")");
  // The brackets and name take 10 characters and the display code 19, so 29 leave no room for key
  // material.
  EXPECT_EQ(d.size(), std::string("Identity()").size() + 19);
}

TEST(BindingIdentity, SignAndVerifyEdges) {
  auto empty = alice().sign("");
  ASSERT_TRUE(empty) << empty.error().debug();
  EXPECT_TRUE(verify(alice().public_key(), "", *empty));
  // The explicit length keeps the NUL inside the string; built from the bare literal it would end
  // after "a".
  EXPECT_EQ(alice().sign(std::string("a\0b", 3)).error(), Error(-1));
  auto sig = alice().sign("text").value();
  EXPECT_TRUE(verify(alice().public_key(), "text", sig));
  // Both this message and the signature below would verify if cut at their NUL, so false proves
  // the whole argument is examined.
  EXPECT_FALSE(verify(alice().public_key(), std::string("text\0tail", 9), sig));
  EXPECT_FALSE(verify(alice().public_key(), "text", sig + std::string(1, '\0')));
  EXPECT_FALSE(verify(alice().public_key(), "text", "@@"));
  EXPECT_FALSE(verify("AAAA", "text", sig));
}

TEST(BindingIdentity, OpenSealedAndPairMacFoldFailuresIntoAbsent) {
  EXPECT_FALSE(alice().open_sealed("not a sealed box"));
  EXPECT_FALSE(alice().open_sealed(std::string("AA\0A", 4)));
  std::array<uint8_t, 32> zero{};
  EXPECT_FALSE(alice().pair_mac(zero, "x"));
  EXPECT_FALSE(alice().pair_mac(alice().dh_public(), std::string("a\0", 2)));
  // An identity may serve as its own peer here. 44 characters is the padded base64 length of 32
  // bytes.
  EXPECT_EQ(alice().pair_mac(alice().dh_public(), "x")->size(), 44u);
  // An ML-KEM-768 public key has 1184 bytes, which is 395 groups of three after padding, or 1580
  // base64 characters.
  EXPECT_EQ(alice().pq_public().size(), 1580u);
  EXPECT_EQ(seal("AAAA", "x").error(), Error(-1));
  EXPECT_EQ(seal(alice().public_key(), std::string("\0", 1)).error(), Error(-1));
  EXPECT_EQ(seal_hybrid(alice().public_key(), "AAAA", "x").error(), Error(-1));
}

TEST(BindingIdentity, ASealingKeySealsBoxesOnlyTheRecipientOpens) {
  const std::string pq = alice().pq_public();
  for (const bool hybrid : {false, true}) {
    auto key = SealingKey::make(alice().public_key(),
                                hybrid ? std::optional<std::string_view>(pq) : std::nullopt);
    ASSERT_TRUE(key) << hybrid;
    SealingKey moved = std::move(*key);  // the handle goes with the move, freed once
    for (const char* text : {"", "one line", "ümlaut"}) {
      const std::string box = moved.seal(text).value();
      // An absent optional never equals a text, so this also fails when the box does not open.
      EXPECT_EQ(alice().open_sealed(box), text) << hybrid;
      EXPECT_GT(box.size(), hybrid ? 1500u : 300u);
    }
    EXPECT_EQ(moved.seal(std::string("a\0b", 3)).error(), Error(-1));
  }
  EXPECT_EQ(SealingKey::make("AAAA", std::nullopt).error(), Error(-1));
  // A second key that is given but unusable fails the call; it is never ignored in favour of a
  // version-1 box.
  EXPECT_EQ(SealingKey::make(alice().public_key(), "AAAA").error(), Error(-1));
  EXPECT_EQ(SealingKey::make(alice().public_key(), "").error(), Error(-1));
  EXPECT_EQ(SealingKey::make(alice().public_key(), "not base64!").error(), Error(-1));
}

// Two native handles pass through three wrappers: the first goes from a to b to c, and c's own is
// released on the way. The expectations follow the surviving handle; a second release would show
// as a crash or in a memory checker.
TEST(BindingIdentity, MovedWrapperFreesOnce) {
  Identity a = Identity::from_bytes(alice().export_bytes().view()).value();
  const Fingerprint fp = a.fingerprint();
  Identity b = std::move(a);
  EXPECT_EQ(b.fingerprint(), fp);
  Identity c = Identity::from_bytes(alice().export_bytes().view()).value();
  c = std::move(b);  // frees c's own handle, takes b's
  EXPECT_EQ(c.fingerprint(), fp);
}

}  // namespace
}  // namespace nq::identity
