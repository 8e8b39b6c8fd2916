// The bytes are one line from a peer, applied to a conversation of a fresh in-memory chat
// database with a transfer store whose answers follow from the transfer id. Nothing may
// crash, the database may not fail, and a line is reported at most once.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "quindrel/chat/incoming/incoming.h"
#include "tests/support/fuzz_check.h"

namespace {

namespace tin = quindrel::chat::transfer_in;

class AnyTransferIn : public tin::TransferIn {
 public:
  tin::Arrival announce(std::string_view, std::string_view id, const tin::Announced&,
                        int64_t) override {
    return answer(id);
  }
  tin::Arrival piece(std::string_view, std::string_view id, const tin::Frame& f, int64_t) override {
    return f.q % 2 ? answer(id) : tin::Arrival(tin::Waiting{f.q});
  }
  std::optional<quindrel::chat::ranges::Ranges> missing(std::string_view, std::string_view id,
                                                        size_t most) override {
    if (id.size() % 3 == 0) return std::nullopt;
    quindrel::chat::ranges::Ranges r;
    for (uint32_t i = 0; i < id.size() % 3 && r.size() < most; ++i) r.push_back({i * 4, i * 4 + 1});
    return r;
  }
  bool stop(std::string_view, std::string_view id) override { return id.size() % 2; }
  bool declined(std::string_view id) override { return id.size() % 5 == 0; }

 private:
  static tin::Arrival answer(std::string_view id) {
    switch (id.size() % 5) {
      case 0:
        return tin::Refused{};
      case 1:
        return tin::Complete{"/nonexistent/placed"};
      case 2:
        return tin::Corrupt{true};
      case 3:
        return tin::Corrupt{false};
      default:
        return tin::Waiting{static_cast<uint32_t>(id.size())};
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // A fresh database for every input: a failure then replays from its one input file.
  auto store = quindrel::chat::store::ChatStore::in_memory();
  NQ_FUZZ_CHECK(store.has_value());
  quindrel::chat::history::History history(std::move(*store), [] { return int64_t{1'000}; });
  static auto transfers = std::make_shared<AnyTransferIn>();
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto a = quindrel::chat::incoming::apply_with(history, transfers, std::string(64, 'a'), line,
                                                size % 2, size % 3, 1'000);
  NQ_FUZZ_CHECK(a.has_value());
  std::set<std::string> ids;
  for (const auto& l : a->lines) NQ_FUZZ_CHECK(ids.insert(l.id).second);
  return 0;
}
