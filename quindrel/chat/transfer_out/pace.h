// The send rate of one pump run, in frames per second, following the round trips of the
// acknowledgements. Kinds: 0 narrow (over the current call), 1 wide, 2 fixed, 3 link (a LAN
// link or data path with no call: starts at the fixed pace and doubles while the round trips
// stay flat, so a file is not held to 64 KB/s on a link that carries far more).
#pragma once

#include <cstdint>
#include <span>

namespace quindrel::chat::transfer_out {

enum PaceKind : int { kNarrow = 0, kWide = 1, kFixed = 2, kLink = 3 };

// The link pace's top, 1.28 MB/s of frames: below the in-call text budget of both sides
// (48 texts and 48 acknowledgements a 20 ms tick), so the round trips stay flat there.
inline constexpr uint32_t kLinkCeiling = 2000;

struct Pace {
  bool seen = false;        // a minimum round trip has been seen
  uint64_t min_rtt_ms = 0;  // the smallest median round trip of the run
  uint32_t window = 0;      // frames per second

  // The kind's initial window and no minimum; a kind other than 0, 1 or 3 is fixed.
  static Pace initial(int kind);
  // The pace after one second's samples (round trips in milliseconds, any order).
  static Pace after_sample(Pace pace, int kind, std::span<const uint64_t> samples, bool loss);

  friend bool operator==(const Pace&, const Pace&) = default;
};

}  // namespace quindrel::chat::transfer_out
