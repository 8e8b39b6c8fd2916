// Fuzzes the sealed backup reader two ways. The raw input is opened as a file (its round
// count pinned to the smallest, so that a case stays fast). Then the input's tail is sealed
// and the file is cut and changed as the head says: a file that was cut or changed never
// opens, and one left whole opens to exactly what was sealed.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quindrel/backup/sealed.h"
#include "tests/support/fuzz_check.h"
#include "util/byte_reader.h"

namespace {

constexpr const char* kCode = "7KQM-R2XH-PD9T-WBNC-4FGA";
constexpr std::array<uint8_t, 16> kSalt{};
constexpr std::array<uint8_t, 7> kPrefix{};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quindrel::backup::kMinIterations;
  std::vector<uint8_t> raw(data, data + size);
  if (raw.size() >= 9)
    for (int i = 0; i < 4; ++i) raw[5 + i] = static_cast<uint8_t>(kMinIterations >> (24 - 8 * i));
  if (auto got = quindrel::backup::open(raw, kCode))
    NQ_FUZZ_CHECK(got->size() + quindrel::backup::kHeaderSize + 16 <= raw.size());

  nq::util::ByteReader r(data, size);
  uint32_t cut = 0, at = 0;
  uint8_t x = 0;
  if (!r.u32le(cut) || !r.u32le(at) || !r.u8(x)) return 0;
  const auto plain = r.rest();
  auto file = quindrel::backup::seal_using(plain, kCode, kMinIterations, kSalt, kPrefix);
  const size_t whole = file.size();
  bool changed = false;
  if (cut % 2) {
    file.resize(cut / 2 % (whole + 1));
    changed = file.size() != whole;
  }
  // The round count is left alone: a changed one could ask for millions of rounds.
  if (x && !file.empty() && !(at % file.size() >= 5 && at % file.size() < 9)) {
    file[at % file.size()] ^= x;
    changed = true;
  }
  const auto got = quindrel::backup::open(file, kCode);
  if (changed) {
    NQ_FUZZ_CHECK(!got);
  } else {
    NQ_FUZZ_CHECK(got && got->size() == plain.size() &&
                  std::equal(plain.begin(), plain.end(), got->data()));
  }
  return 0;
}
