/*
 * Walks the host's device list to gather the names for one direction, or to find the device that
 * bears a chosen name; a list that cannot be had counts as empty.
 */
#include "media/audio/devices.h"

namespace media::audio {
namespace {

std::vector<std::string> names(bool input) {
  std::vector<std::string> out;
  auto h = host::default_host();
  auto list = h->devices();
  if (!list) return out;
  for (auto& d : *list) {
    if (!(input ? d->supports_input() : d->supports_output())) continue;
    auto n = d->name();
    if (!n) continue;
    // Compared with the last name kept, so skipped devices in between do not count: A, A, B, A
    // gives A, B, A.
    if (!out.empty() && out.back() == *n) continue;
    out.push_back(std::move(*n));
  }
  return out;
}

}  // namespace

std::vector<std::string> microphones() { return names(true); }
std::vector<std::string> speakers() { return names(false); }

host::DevicePtr named(host::Host& host, const std::function<bool(const host::Device&)>& filter,
                      const std::optional<std::string>& wanted) {
  if (!wanted) return nullptr;
  auto list = host.devices();
  if (!list) return nullptr;
  for (auto& d : *list) {
    if (!filter(*d)) continue;
    auto n = d->name();
    if (n && *n == *wanted) return d;
  }
  return nullptr;
}

}  // namespace media::audio
