/*
 * Cancels echo with Speex's echo canceller, which wants one far-end block beside each near-end
 * block. Far-end blocks wait in a ring inside the engine, and each capture takes the oldest, or
 * silence when none waits. The ring has no lock, so render and capture must not overlap.
 */
#include <speex/speex_echo.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "media/echo/echo.h"

namespace media::echo {
namespace {
constexpr int kRate = 16000;
constexpr int kTail = 4800;     // 300 ms of echo path
constexpr size_t kQueued = 25;  // far-end blocks waiting for a near-end block: 250 ms
}  // namespace

struct ProcessingCanceller::Engine {
  SpeexEchoState* st = nullptr;
  int16_t scratch[kBlock] = {};
  int16_t far[kQueued][kBlock] = {};
  size_t head = 0, count = 0;
  ~Engine() {
    if (st) speex_echo_state_destroy(st);
  }
};

ProcessingCanceller::ProcessingCanceller() : e_(std::make_unique<Engine>()) {
  e_->st = speex_echo_state_init(int(kBlock), kTail);
  // The control call takes a pointer to a plain int, which the constexpr constant cannot give.
  int rate = kRate;
  speex_echo_ctl(e_->st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
}

ProcessingCanceller::~ProcessingCanceller() = default;
ProcessingCanceller::ProcessingCanceller(ProcessingCanceller&&) noexcept = default;
ProcessingCanceller& ProcessingCanceller::operator=(ProcessingCanceller&&) noexcept = default;

void ProcessingCanceller::render(std::span<const int16_t> far_end) {
  auto& e = *e_;
  if (e.count == kQueued) {  // the oldest is too late to matter
    e.head = (e.head + 1) % kQueued;
    --e.count;
  }
  // The first free slot after the newest block, wrapping round: head 24 with count 3 gives 27 % 25
  // = 2. The drop above keeps this from landing on a block still waiting.
  int16_t* slot = e.far[(e.head + e.count) % kQueued];
  const size_t n = std::min(far_end.size(), kBlock);
  std::copy_n(far_end.begin(), n, slot);
  // Slots are reused, so a short block is padded to keep old samples out of the reference.
  std::fill(slot + n, slot + kBlock, int16_t(0));
  ++e.count;
}

void ProcessingCanceller::capture(std::span<int16_t> near_end) {
  assert(near_end.size() == kBlock);
  auto& e = *e_;
  static const int16_t silence[kBlock] = {};
  const int16_t* far = silence;
  if (e.count > 0) {
    far = e.far[e.head];
    e.head = (e.head + 1) % kQueued;
    --e.count;
  }
  // Speex writes its result into near_end, so the input is read from a copy.
  std::copy_n(near_end.begin(), kBlock, e.scratch);
  if (!e.st) return;  // no engine: the block keeps its samples
  speex_echo_cancellation(e.st, e.scratch, far, near_end.data());
}

}  // namespace media::echo
