// The peer's candidate lines (one per input line) through the filter and order an offer or
// answer applies: at most twelve, only kept types, host before srflx before prflx, and
// every kept line is one of the input's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quindrel/chat/data_path/candidates/candidates.h"
#include "tests/support/fuzz_check.h"

namespace dp = quindrel::chat::data_path;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size() && lines.size() < 64) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const auto kept = dp::offerable(lines);
  NQ_FUZZ_CHECK(kept.size() <= dp::kMostCandidates);
  int last = 0;
  for (const auto& c : kept) {
    NQ_FUZZ_CHECK(dp::keeps_candidate(c));
    const std::string t = dp::type_of(c);
    const int rank = t == "host" ? 0 : t == "srflx" ? 1 : 2;
    NQ_FUZZ_CHECK(rank >= last);
    last = rank;
    NQ_FUZZ_CHECK(std::find(lines.begin(), lines.end(), c) != lines.end());
  }
  const auto fitted = dp::fit_offer(kept, "ufrag", "password");
  NQ_FUZZ_CHECK(fitted.size() <= kept.size());
  NQ_FUZZ_CHECK(kept.empty() || !fitted.empty());
  return 0;
}
