// The chosen microphone, speaker and camera, one value for the whole process; an absent
// name means the system's default device. Names compare as exact byte strings.
//
// Thread model: any thread; the lock is held only to copy or replace the names.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace media::devices {

struct Chosen {
  std::optional<std::string> microphone;
  std::optional<std::string> speaker;
  std::optional<std::string> camera;
};

void choose(std::optional<std::string> microphone, std::optional<std::string> speaker,
            std::optional<std::string> camera);
std::optional<std::string> microphone();
std::optional<std::string> speaker();
std::optional<std::string> camera();

// The position of the first name equal to `wanted`.
std::optional<size_t> pick(const std::vector<std::string>& names,
                           const std::optional<std::string>& wanted);
// The camera after `in_use` in the list, wrapping; none when that is the same camera.
std::optional<std::string> next_camera(const std::vector<std::string>& names,
                                       const std::string& in_use);

}  // namespace media::devices
