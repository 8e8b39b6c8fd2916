/*
 * Tests transfer codes, the sealed file and the key derivation beneath it. Files come either from
 * seal, for the normal path, or from a helper that builds the entry by hand, for header values
 * that seal never writes. Damaged and foreign entries are wrapped in a fresh ZIP, so that open
 * gets past the archive and fails on the entry itself. The last test checks PBKDF2 against
 * published vectors, apart from the file format.
 */
#include "quindrel/transfer/transfer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "quindrel/crypto/crypto.h"
#include "quindrel/zip/zip.h"
#include "tests/support/hex.h"

namespace t = quindrel::transfer;
using t::OpenError;

namespace {

// 300 bytes with the right prefix, so that looks_like_identity accepts what open gives back.
std::vector<uint8_t> identity_bytes() {
  std::vector<uint8_t> b(300, 0x5A);
  std::memcpy(b.data(), "NQID", 4);
  return b;
}

// A transfer file whose sealed entry was made by hand with `iterations` and `version`.
std::vector<uint8_t> file_with(uint32_t iterations, uint8_t version, std::string_view code) {
  std::array<uint8_t, 16> salt{};
  std::array<uint8_t, 12> nonce{};
  // The key is derived with the same count that goes into the header, so a refusal comes from the
  // header checks and not from a key that does not fit.
  const auto key = t::derive_key(code, salt, iterations);
  const auto id = identity_bytes();
  auto body = quindrel::crypto::seal(key.view(), nonce, id);
  std::vector<uint8_t> e = {'H', 'B', 'I', 'D', version};
  e.insert(e.end(), salt.begin(), salt.end());
  for (int s = 24; s >= 0; s -= 8) e.push_back(static_cast<uint8_t>(iterations >> s));
  e.insert(e.end(), nonce.begin(), nonce.end());
  e.insert(e.end(), body->begin(), body->end());
  const quindrel::zip::Entry entry{t::kSealedName, e};
  // There is no README entry here: open needs only the sealed one.
  return quindrel::zip::write({&entry, 1});
}

}  // namespace

TEST(TransferCode, FreshCodesAreGroupedAndPlausible) {
  for (int i = 0; i < 20; ++i) {
    const auto code = t::new_code();
    ASSERT_EQ(code.size(), 24u);
    for (size_t k = 0; k < code.size(); ++k) {
      // The dashes stand at 4, 9, 14 and 19: 20 characters and 4 dashes make 24.
      if (k % 5 == 4)
        EXPECT_EQ(code[k], '-');
      else
        EXPECT_NE(t::kAlphabet.find(code[k]), std::string_view::npos) << code;
    }
    EXPECT_EQ(t::normalize(code).size(), 20u);
    EXPECT_TRUE(t::plausible_code(code));
  }
}

TEST(TransferCode, Normalises) {
  struct Case {
    std::string typed, normal;
  };
  for (const auto& c : std::vector<Case>{
           {"abcd efgh-jkmn", "ABCDEFGHJKMN"},
           {"IL OU 01 ab", "AB"},  // look-alikes are dropped, not mapped
           {"stra\xC3\x9F"
            "e",
            "STRASSE"},           // full upper-casing: sharp s becomes SS
           {"\xEF\xBC\xA1", ""},  // a full-width A is not the alphabet's A
       })
    EXPECT_EQ(t::normalize(c.typed), c.normal) << c.typed;
  // The 1 is dropped, which leaves 19 characters.
  EXPECT_FALSE(t::plausible_code("ABCD-EFGH-JKMN-PQRS-TVW1"));
  EXPECT_TRUE(t::plausible_code("..ABCD//EFGH  JKMN PQRS TVWX~~"));
}

TEST(Transfer, OpensWithTheCodeAsTypedAndRefusesOthers) {
  const auto id = identity_bytes();
  const std::string code = "ABCD-EFGH-JKMN-PQRS-TVWX";
  const auto file = t::seal(id, code);
  EXPECT_EQ(quindrel::zip::names(file),
            (std::vector<std::string>{"identity.sealed", "README.txt"}));
  const auto readme = quindrel::zip::read(file, "README.txt", 1000);
  ASSERT_TRUE(readme);
  // The length of kReadme; a change to that text must change this number too.
  EXPECT_EQ(readme->size(), 188u);

  for (const char* typed :
       {"ABCD-EFGH-JKMN-PQRS-TVWX", "abcd efgh jkmn pqrs tvwx", "abcdefghjkmnpqrstvwx"}) {
    auto got = t::open(file, typed);
    ASSERT_TRUE(got) << typed;
    EXPECT_TRUE(std::equal(id.begin(), id.end(), got->data()));
    EXPECT_TRUE(t::looks_like_identity(got->view()));
  }
  // Y is in the alphabet as well, so this code is well formed and fails only at decryption.
  EXPECT_EQ(t::open(file, "ABCD-EFGH-JKMN-PQRS-TVWY").error(), OpenError::WrongCode);

  auto sealed = *quindrel::zip::read(file, "identity.sealed", 1 << 20);
  // The header holds magic in 0 to 3, version in 4, salt in 5 to 20, iterations in 21 to 24 and
  // nonce in 25 to 36; the ciphertext starts at 37, so 40 is its fourth byte.
  for (size_t at : {size_t{25}, size_t{40}, sealed.size() - 1}) {  // nonce, ciphertext, tag
    auto damaged = sealed;
    damaged[at] ^= 1;
    const quindrel::zip::Entry e{t::kSealedName, damaged};
    EXPECT_EQ(t::open(quindrel::zip::write({&e, 1}), code).error(), OpenError::WrongCode) << at;
  }
}

TEST(Transfer, TellsFilesThatHoldNoExport) {
  const std::string code = "ABCD-EFGH-JKMN-PQRS-TVWX";
  // The lowest count allowed. That it opens also proves the handmade layout right, without which
  // the refusals below would mean little.
  EXPECT_TRUE(t::open(file_with(1000, 1, code), code));
  EXPECT_EQ(t::open(file_with(999, 1, code), code).error(), OpenError::NotAnExport);
  // One above the highest count. The helper really runs these ten million rounds, so this line is
  // slow, while open refuses before deriving anything.
  EXPECT_EQ(t::open(file_with(10000001, 1, code), code).error(), OpenError::NotAnExport);
  EXPECT_EQ(t::open(file_with(1000, 2, code), code).error(), OpenError::NotAnExport);

  // One byte over the entry limit, and one byte short of the 53 that header and tag need.
  const std::vector<uint8_t> big(t::kMaxSealedSize + 1, 1), short_entry(52, 1);
  for (const auto* bytes : {&big, &short_entry}) {
    const quindrel::zip::Entry e{t::kSealedName, *bytes};
    EXPECT_EQ(t::open(quindrel::zip::write({&e, 1}), code).error(), OpenError::NotAnExport);
  }
  // A readable archive whose entry has another name.
  const quindrel::zip::Entry other{"other.bin", short_entry};
  EXPECT_EQ(t::open(quindrel::zip::write({&other, 1}), code).error(), OpenError::NotAnExport);
  EXPECT_EQ(t::open(std::vector<uint8_t>{'P', 'K'}, code).error(), OpenError::NotAnExport);
}

TEST(Transfer, LooksLikeIdentityBounds) {
  // The rest of the buffer is zeros: only the length and the four-byte prefix count.
  for (auto [n, want] : {std::pair{63u, false}, {64u, true}, {262144u, true}, {262145u, false}}) {
    std::vector<uint8_t> b(n, 0);
    std::memcpy(b.data(), "NQID", 4);
    EXPECT_EQ(t::looks_like_identity(b), want) << n;
  }
  // The length is fine here, so the prefix alone decides.
  EXPECT_FALSE(t::looks_like_identity(std::vector<uint8_t>(100, 'N')));
}

TEST(Pbkdf2, PublishedVectors) {
  std::ifstream in(std::string(NQ_VECTORS_DIR) + "/wycheproof/pbkdf2_hmacsha1_test.json");
  ASSERT_TRUE(in);
  const auto doc = nlohmann::json::parse(in);
  int run = 0;
  for (const auto& g : doc["testGroups"])
    for (const auto& v : g["tests"]) {
      const uint32_t iterations = v["iterationCount"];
      if (iterations > 100000) continue;  // the long ones prove nothing more
      const auto pw = nq::testing::unhex(v["password"].get<std::string>());
      const auto salt = nq::testing::unhex(v["salt"].get<std::string>());
      const auto want = nq::testing::unhex(v["dk"].get<std::string>());
      const auto got =
          quindrel::crypto::pbkdf2_sha1(pw, salt, iterations, v["dkLen"].get<size_t>());
      EXPECT_EQ(std::vector<uint8_t>(got.data(), got.data() + got.size()), want)
          << "tcId " << v["tcId"];
      ++run;
    }
  // Guards against an empty or mostly skipped vector file, with which the loops above would pass
  // without checking anything.
  EXPECT_GT(run, 40);
}
