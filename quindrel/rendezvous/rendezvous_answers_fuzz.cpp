// Every answer reader over one body: never crashes, keeps its promises about what it keeps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quindrel/rendezvous/answers.h"
#include "quindrel/rendezvous/labels.h"
#include "tests/support/fuzz_check.h"

// Reads one arbitrary body in two ways and holds the results against each other: read_offers works
// on the text itself, read_envelopes on the tree that read_json made of it. A body that read_json
// refuses ends the run early, after both text readers have been through it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quindrel::rendezvous;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto fixed = replace_invalid_utf8(body);
  // A second repair must find nothing left to replace.
  NQ_FUZZ_CHECK(replace_invalid_utf8(fixed) == fixed);
  auto answer = read_json(body);
  auto offers = read_offers(body, "https://s");
  if (!answer) return 0;
  // The offers reader gives what the tree gives, up to its count.
  NQ_FUZZ_CHECK(offers.has_value());
  const auto tree = read_envelopes(*answer, "https://s");
  // A tree of more than kMaxOffers envelopes must be cut to exactly that count, which also keeps
  // tree[i] in range below.
  NQ_FUZZ_CHECK(offers->size() == std::min(tree.size(), kMaxOffers));
  for (size_t i = 0; i < offers->size(); ++i)
    NQ_FUZZ_CHECK((*offers)[i].payload == tree[i].payload && (*offers)[i].id == tree[i].id &&
                  (*offers)[i].from == tree[i].from && (*offers)[i].age_ms == tree[i].age_ms);
  if (auto d = read_directory(*answer)) NQ_FUZZ_CHECK(!d->identity_key.empty());
  for (const auto& e : read_envelopes(*answer, "https://s")) {
    NQ_FUZZ_CHECK(!e.payload.empty());
    NQ_FUZZ_CHECK(e.age_ms >= 0);
  }
  for (const auto& e : read_ice(*answer).entries) {
    NQ_FUZZ_CHECK(!e.urls.empty());
    for (const auto& u : e.urls) NQ_FUZZ_CHECK(!u.empty());
  }
  return 0;
}
