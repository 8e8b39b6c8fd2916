// Fuzzes the reading of one call as the page sends it: the name, the headers and the body
// (JSON or bytes), then its arguments against members of every kind. Input: lines "name",
// "header: value"..., an empty line, then the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/commands/incoming.h"
#include "tests/support/fuzz_check.h"

using namespace quindrel_desktop::commands;

// Members of every kind.
NQ_ARGS(Texts, (std::string, key), (std::vector<std::string>, keys), (Json, next),
        (AnyJson, report));
NQ_ARGS(Others, (bool, on), (double, lat), (float, x), (int64_t, before),
        (std::optional<int32_t>, value), (std::shared_ptr<ByteChannel>, onFrame));

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  RawCall raw;
  auto line = [&]() -> std::optional<std::string_view> {
    const size_t nl = in.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view l = in.substr(0, nl);
    in.remove_prefix(nl + 1);
    return l;
  };
  auto first = line();
  if (!first) return 0;
  raw.name = percent_decode(*first);
  while (auto l = line()) {
    if (l->empty()) break;
    const size_t colon = l->find(':');
    if (colon == std::string_view::npos) continue;
    raw.headers.emplace_back(std::string(l->substr(0, colon)), std::string(l->substr(colon + 1)));
  }
  raw.body.assign(in.begin(), in.end());
  const std::string name = raw.name;
  auto call = read_call(std::move(raw), 32 * kMiB);
  if (!call) {
    NQ_FUZZ_CHECK(call.error().is_string());
    return 0;
  }
  for (const auto& [n, v] : call->headers.items()) {
    NQ_FUZZ_CHECK(call->headers.find(n) != nullptr);
    if (auto t = call->headers.text(n)) (void)percent_decode(*t);
  }
  auto a = read<Texts>(name, call->body, nullptr);
  if (!a) NQ_FUZZ_CHECK(a.error().is_string());
  auto b = read<Others>(name, call->body, [](uint64_t) { return nullptr; });
  if (!b) NQ_FUZZ_CHECK(b.error().is_string());
  return 0;
}
