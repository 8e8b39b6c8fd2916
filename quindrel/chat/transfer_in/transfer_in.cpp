/*
 * Stateless helpers that check a hex name, turn a byte size into a frame count and record an ask
 * for missing frames.
 */
#include "quindrel/chat/transfer_in/transfer_in.h"

#include <algorithm>

#include "quindrel/chat/transfer_in/state.h"

namespace quindrel::chat::transfer_in {

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Rounds up, so 641 bytes make 2 frames; size 0 still gives 1.
uint64_t frames_of(uint64_t size) {
  const uint64_t frames = size / kFrameBytes + (size % kFrameBytes != 0);
  return std::max<uint64_t>(frames, 1);
}

Asked asked_need(const std::optional<Asked>& previous, const ranges::Ranges& gaps, uint32_t count) {
  Asked a;
  a.through = gaps.empty() ? 0 : gaps.back().second;
  a.received_at_ask = count;
  // Without a higher count since the previous ask the tally grows; progress restarts it at 1, for
  // this ask.
  a.unanswered = previous && count <= previous->received_at_ask ? previous->unanswered + 1 : 1;
  return a;
}

}  // namespace quindrel::chat::transfer_in
