// The audio devices by name, for the settings screen and for opening the chosen ones.
//
// Thread model: any thread; no lock is taken.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media/audio/host.h"

namespace media::audio {

// Names of the input (output) devices in the host's order; a device whose name cannot be
// read is left out, and a name equal to the one just before it too.
std::vector<std::string> microphones();
std::vector<std::string> speakers();

// The first device passing `filter` whose name equals `wanted`.
host::DevicePtr named(host::Host& host, const std::function<bool(const host::Device&)>& filter,
                      const std::optional<std::string>& wanted);

}  // namespace media::audio
