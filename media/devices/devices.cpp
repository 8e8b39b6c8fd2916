/*
 * Keeps one process-wide set of device names behind a mutex and finds entries in name lists; the
 * two list functions work only on their arguments and take no lock.
 */
#include "media/devices/devices.h"

#include <algorithm>
#include <mutex>

namespace media::devices {
namespace {
// A plain mutex: nothing that can throw runs while it is held but a string copy, and
// a failed copy leaves the old names whole.
std::mutex mu;
Chosen chosen;
}  // namespace

void choose(std::optional<std::string> microphone, std::optional<std::string> speaker,
            std::optional<std::string> camera) {
  Chosen next{std::move(microphone), std::move(speaker), std::move(camera)};
  std::lock_guard l(mu);
  // The old names end up in `next`, which is declared before the guard and so destroyed after the
  // unlock: their strings are freed outside the mutex.
  std::swap(chosen, next);
}

std::optional<std::string> microphone() {
  std::lock_guard l(mu);
  return chosen.microphone;
}
std::optional<std::string> speaker() {
  std::lock_guard l(mu);
  return chosen.speaker;
}
std::optional<std::string> camera() {
  std::lock_guard l(mu);
  return chosen.camera;
}

std::optional<size_t> pick(const std::vector<std::string>& names,
                           const std::optional<std::string>& wanted) {
  if (!wanted) return std::nullopt;
  const auto it = std::find(names.begin(), names.end(), *wanted);
  if (it == names.end()) return std::nullopt;
  return size_t(it - names.begin());
}

std::optional<std::string> next_camera(const std::vector<std::string>& names,
                                       const std::string& in_use) {
  if (names.size() < 2) return std::nullopt;
  const auto it = std::find(names.begin(), names.end(), in_use);
  // An unlisted name starts at 0; the last entry wraps, as index 2 of 3 gives (2 + 1) % 3 = 0.
  const size_t next = it == names.end() ? 0 : (size_t(it - names.begin()) + 1) % names.size();
  // With {"A", "A"} the step lands on the same name again.
  if (names[next] == in_use) return std::nullopt;
  return names[next];
}

}  // namespace media::devices
