// The state record of one incoming transfer, as kept in memory and in its state file, and
// the pure rules over it. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quindrel/chat/ranges/ranges.h"
#include "quindrel/chat/transfer_in/transfer_in.h"

namespace quindrel::chat::transfer_in {

// The last request for missing frames.
struct Asked {
  uint32_t through = 0;          // last frame index requested
  uint32_t received_at_ask = 0;  // `count` when the request was made
  uint32_t unanswered = 0;       // requests in a row after which no new frame came
  friend bool operator==(const Asked&, const Asked&) = default;
};

// Members in the order of the state file. A default record is the fresh one: nothing known.
struct Part {
  std::optional<TransferKind> kind;
  uint32_t total = 0;  // frame count; 0 while nothing is known
  std::optional<uint64_t> size;
  std::optional<std::vector<uint8_t>> digest;
  std::optional<std::vector<uint8_t>> key;  // bare in memory, wrapped at rest
  std::optional<std::string> name;
  bool resumable = false;
  bool encrypted = false;
  std::vector<uint8_t> have;  // one flag (0 or 1) per frame; `total` of them
  uint32_t count = 0;         // true flags in `have`
  int64_t touched_ms = 0;
  uint32_t restarts = 0;
  std::optional<Asked> asked;
  bool paused = false;
  friend bool operator==(const Part&, const Part&) = default;
};

// 1 to 64 hex digits, either case: the only names from which a path is built.
bool valid_name(std::string_view name);

// max(1, ceil(size / 640)).
uint64_t frames_of(uint64_t size);

// The request record after asking for `gaps`: `through` is the last missing index,
// `unanswered` grows only when no frame came since the previous request.
Asked asked_need(const std::optional<Asked>& previous, const ranges::Ranges& gaps, uint32_t count);

}  // namespace quindrel::chat::transfer_in
