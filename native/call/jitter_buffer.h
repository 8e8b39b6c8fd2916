// Holds received voice frames until their play-out time: waits for a target depth before
// playing, reports a missing frame as lost once later ones are there, refills when it runs
// dry, and adapts the depth to the measured interarrival jitter. Frames are opaque bytes
// with a kind (0 narrowband, 1 wideband); the buffer knows nothing about codecs.
//
// Thread model: owned by one call; every method on that call's media thread. Fixed storage:
// nothing allocates, locks or fails once built.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nq::call {

class JitterBuffer {
 public:
  static constexpr int kSlots = 32;
  static constexpr size_t kMaxFrame = 160;
  static constexpr size_t kNarrowFrame = 33;
  static constexpr int kFrameMs = 20;

  struct Config {
    int32_t min_depth = 2;
    int32_t max_depth = 12;
    int32_t start_depth = 3;
    float multiplier = 2.5f;
  };

  enum Pop : int { kFrame = 0, kLost = 1, kNothing = 2 };

  struct Stats {
    uint32_t lost = 0;
    uint32_t late = 0;
    uint32_t duplicates = 0;
    uint32_t flushes = 0;
    uint32_t skipped_passed = 0;
  };

  explicit JitterBuffer(const Config& config);
  // From the call's jitter setting (frames; 3 by default).
  explicit JitterBuffer(int32_t setting = 3);

  // A narrowband frame of 33 bytes. `arrival_ms` 0 means unknown.
  bool push(uint32_t frame, const uint8_t* bytes, uint64_t arrival_ms);
  // Any frame of 1 to 160 bytes.
  bool push(uint32_t frame, const uint8_t* bytes, size_t length, uint8_t kind, uint64_t arrival_ms);
  // `out` holds 160 bytes. Returns kFrame with the frame in out, kLost when the caller
  // conceals one frame, kNothing while filling.
  int pop(uint8_t* out, uint8_t& kind, size_t& length);
  // `out` holds 33 bytes.
  int pop(uint8_t* out);
  // Marks a frame number that another packet used, so it is not counted as lost.
  bool skip(uint32_t frame);
  void reset();

  void update_jitter(uint32_t frame, uint64_t arrival_ms);
  int32_t recompute_target();

  const Config& config() const { return config_; }
  int32_t target() const { return target_; }
  int32_t peak_target() const { return peak_target_; }
  int32_t buffered() const { return buffered_; }
  uint32_t next() const { return next_; }
  bool started() const { return started_; }
  bool playing() const { return playing_; }
  float jitter_ms() const { return jitter_; }
  uint8_t last_kind() const { return last_kind_; }
  const Stats& stats() const { return stats_; }

 private:
  struct Slot {
    uint32_t frame = 0;
    bool present = false;
    bool skipped = false;
    uint8_t kind = 0;
    uint8_t length = 0;
    uint8_t payload[kMaxFrame] = {};
  };

  Slot& slot(uint32_t frame) { return slots_[frame % kSlots]; }
  void clear_slots();

  Config config_;
  Slot slots_[kSlots];
  int32_t target_ = 0;
  int32_t buffered_ = 0;
  uint32_t next_ = 0;
  bool started_ = false;
  bool playing_ = false;
  bool has_last_ = false;
  uint32_t last_frame_ = 0;
  uint64_t last_arrival_ = 0;
  float jitter_ = 0;
  int32_t peak_target_ = 0;
  Stats stats_;
  uint8_t last_kind_ = 0;
  uint32_t skipped_since_arrival_ = 0;
};

}  // namespace nq::call
