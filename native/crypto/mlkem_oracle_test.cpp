// Cross-check against an independent implementation (@noble/post-quantum in node) over
// a few hundred random seeds and messages.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "native/crypto/mlkem.h"
#include "native/crypto/random.h"
#include "tests/support/hex.h"
#include "tests/support/temp_dir.h"

namespace nq::crypto::mlkem {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

using nq::testing::hex;

// One input line and one expected output line are made per case.
constexpr int kCases = 300;

TEST(MlkemOracle, AgreesWithNoble) {
  const fs::path oracle = fs::path(NQ_SOURCE_DIR) / "tests/oracle/mlkem";
  ASSERT_TRUE(fs::exists(oracle / "node_modules/@noble/post-quantum"))
      << "the ML-KEM oracle is not installed in " << oracle << ": run scripts/setup";

  const nq::testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  // Kept in memory, since the second loop feeds the same inputs to our code after the files are
  // gone.
  std::vector<Bytes> seeds(kCases, Bytes(kSeedBytes)), msgs(kCases, Bytes(kMessageBytes));
  {
    // The inner block closes the stream, so the whole input is on disk before node opens it.
    std::ofstream in(dir / "in.txt");
    for (int i = 0; i < kCases; ++i) {
      ASSERT_TRUE(random_bytes(seeds[i].data(), kSeedBytes));
      ASSERT_TRUE(random_bytes(msgs[i].data(), kMessageBytes));
      in << hex(seeds[i].data(), kSeedBytes) << ' ' << hex(msgs[i].data(), kMessageBytes) << '\n';
    }
  }
  const std::string cmd = "cd '" + oracle.string() + "' && node crosscheck.mjs '" +
                          (dir / "in.txt").string() + "' > '" + (dir / "out.txt").string() + "'";
  // The status is kept and checked only after the output is read and the directory removed,
  // because a failing ASSERT leaves the test at once.
  const int rc = std::system(cmd.c_str());
  std::ifstream out(dir / "out.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  fs::remove_all(dir);
  ASSERT_EQ(rc, 0) << cmd;
  // The loop below indexes lines by case number, so a short output must stop here.
  ASSERT_EQ(lines.size(), size_t(kCases));

  for (int i = 0; i < kCases; ++i) {
    std::istringstream fields(lines[i]);
    std::string pk_hex, ct_hex, ss_hex, rej_hex;
    fields >> pk_hex >> ct_hex >> ss_hex >> rej_hex;
    uint8_t pk[kPublicKeyBytes], ct[kCiphertextBytes], ss[32], rej[32];
    // No stored secret key is asked for, as decapsulation below starts from the seed.
    keygen_internal(seeds[i].data(), pk, nullptr);
    ASSERT_EQ(hex(pk, sizeof pk), pk_hex) << "case " << i;
    ASSERT_TRUE(encaps_internal(pk, sizeof pk, msgs[i].data(), ct, ss));
    ASSERT_EQ(hex(ct, sizeof ct), ct_hex) << "case " << i;
    ASSERT_EQ(hex(ss, sizeof ss), ss_hex) << "case " << i;
    // One flipped bit makes the ciphertext differ from its re-encryption, so decapsulation returns
    // the implicit-rejection secret; the fourth field has to come from the same flip.
    ct[0] ^= 1;
    decaps_from_seed(seeds[i].data(), ct, rej);
    ASSERT_EQ(hex(rej, sizeof rej), rej_hex) << "case " << i;
  }
}

}  // namespace
}  // namespace nq::crypto::mlkem
