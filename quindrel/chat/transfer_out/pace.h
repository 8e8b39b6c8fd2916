// The send rate of one pump run, in frames per second, following the round trips of the
// acknowledgements. Kinds: 0 narrow (over the current call), 1 wide, 2 fixed.
#pragma once

#include <cstdint>
#include <span>

namespace quindrel::chat::transfer_out {

enum PaceKind : int { kNarrow = 0, kWide = 1, kFixed = 2 };

struct Pace {
  bool seen = false;        // a minimum round trip has been seen
  uint64_t min_rtt_ms = 0;  // the smallest median round trip of the run
  uint32_t window = 0;      // frames per second

  // The kind's initial window and no minimum; a kind other than 0 or 1 is fixed.
  static Pace initial(int kind);
  // The pace after one second's samples (round trips in milliseconds, any order).
  static Pace after_sample(Pace pace, int kind, std::span<const uint64_t> samples, bool loss);

  friend bool operator==(const Pace&, const Pace&) = default;
};

}  // namespace quindrel::chat::transfer_out
