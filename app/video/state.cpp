#include "app/video/state.h"

#include <chrono>
#include <thread>

#include "app/video/session.h"
#include "media/h264/codec.h"
#include "media/mf/mf.h"

namespace quindrel_desktop::video {

Shared<std::shared_ptr<Session>> CURRENT;
Shared<Lens> LENS;
Shared<Found> FOUND;
Shared<std::optional<Screens>> SCREENS;

namespace {
Shared<std::optional<bool>> CAPABLE;
}

std::shared_ptr<Session> current() { return *lock(CURRENT); }

void show(bool remote, std::span<const uint8_t> packed) {
  auto screens = lock(SCREENS);
  if (!*screens) return;
  const auto& sink = remote ? (*screens)->remote : (*screens)->local;
  if (!sink) return;
  try {
    sink->send(std::vector<uint8_t>(packed.begin(), packed.end()));
  } catch (...) {
    // The page went away mid-send: the next frame tries again.
  }
}

bool capable() {
  // Asked of the camera source in place at each call: a camera plugged in later, or a test
  // camera set after an early probe, counts. The list is cheap; the codecs are not, and
  // their answer is kept for the run.
  if (!media::mf::camera_present()) return false;
  // Held across the probe so that concurrent callers wait for the one answer.
  auto cell = lock(CAPABLE);
  if (*cell) return **cell;
  bool answer = false;
  try {
    std::thread probe([&answer] {
      try {
        answer = media::h264::capable();
      } catch (...) {
        answer = false;
      }
    });
    probe.join();
  } catch (...) {
    answer = false;
  }
  // A camera gone between the two looks says nothing of the codecs.
  if (answer || media::mf::camera_present()) *cell = answer;
  return answer;
}

uint64_t wall_us() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return us > 0 ? uint64_t(us) : 0;
}

}  // namespace quindrel_desktop::video
