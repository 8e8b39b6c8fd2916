// Fuzzes the page protocol's path resolution and typing: every path within the bound finds
// an asset (the fallback is "/index.html"), every longer one none.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/protocol/page_protocol.h"
#include "tests/support/fuzz_check.h"

using namespace quindrel_desktop::protocol;

namespace {
const uint8_t kNothing[1] = {0};
const Asset kEntries[] = {
    {"/index.html", {kNothing, 1}, 0},
    {"/assets/app.js", {kNothing, 1}, 0},
    {"/assets/two words.css", {kNothing, 1}, 0},
    {"/docs/index.html", {kNothing, 1}, 0},
};
const std::string_view kHashes[] = {"'sha256-x'"};
const PageHashes kPages[] = {{"/index.html", {}}};
const AssetSet kSet{kEntries, kHashes, kPages};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const Asset* a = resolve_asset(kSet, path);
  NQ_FUZZ_CHECK((a != nullptr) == (size <= kMaxPagePath));
  if (a) {
    const std::string type = content_type(a->key, {data, size});
    NQ_FUZZ_CHECK(!type.empty());
  }
  return 0;
}
