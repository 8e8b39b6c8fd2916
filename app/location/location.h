// "location_here": one position fix, judged for plausibility and precision, answered as a
// place or as one bare failure word.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "app/commands/command.h"
#include "app/commands/dispatcher.h"

namespace quindrel_desktop::location {

// The program's id as GeoClue's agent shows it to the user.
inline constexpr const char* kDesktopId = "com.quindrel.desktop";
inline constexpr std::chrono::milliseconds kFixTimeout{20'000};
inline constexpr double kLatitudeLimit = 90;
inline constexpr double kLongitudeLimit = 180;
inline constexpr double kAccuracyLimit = 200;  // metres, inclusive

struct Place {
  double lat = 0;
  double lon = 0;
};

enum class LocationFailure { Denied, Unavailable, Vague };

using Fix = std::expected<Place, LocationFailure>;

// The coordinates are checked first, then the accuracy (in metres).
Fix judge(double latitude, double longitude, double accuracy);

std::string_view word(LocationFailure f);

// {"lat", "lon"} and nothing else.
quindrel_desktop::commands::Json to_json(const Place& p);

namespace platform {
// One fix from GeoClue2 on the system bus at the exact accuracy level, judged. A refusal by
// GeoClue or its agent is Denied; no service, no fix within `timeout` or any other error is
// Unavailable. GeoClue keeps its own cache, so a fix it answers is used as it comes.
// Blocking: runs its own main context on the calling thread.
Fix fix(std::chrono::milliseconds timeout = kFixTimeout);
}  // namespace platform

// "location_here" on the runtime's blocking pool.
void register_commands(quindrel_desktop::commands::Dispatcher& d,
                       std::chrono::milliseconds timeout = kFixTimeout);

}  // namespace quindrel_desktop::location
