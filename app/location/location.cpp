/*
 * Judges a position reading and answers the page's request for the current place. The command runs
 * the platform's fix on the runtime's blocking pool and waits for it as a coroutine, then returns
 * either coordinates as JSON or one word for the failure.
 */
#include "app/location/location.h"

#include <cmath>

namespace quindrel_desktop::location {

namespace command = quindrel_desktop::commands;

Fix judge(double latitude, double longitude, double accuracy) {
  // The isfinite tests are needed because a NaN compares false with the limits and would pass.
  // Values exactly at a limit are accepted. Coordinates come before accuracy, so a reading bad in
  // both is Unavailable, not Vague.
  if (!std::isfinite(latitude) || std::fabs(latitude) > kLatitudeLimit ||
      !std::isfinite(longitude) || std::fabs(longitude) > kLongitudeLimit)
    return std::unexpected(LocationFailure::Unavailable);
  if (!std::isfinite(accuracy) || accuracy < 0 || accuracy > kAccuracyLimit)
    return std::unexpected(LocationFailure::Vague);
  return Place{latitude, longitude};
}

std::string_view word(LocationFailure f) {
  switch (f) {
    case LocationFailure::Denied:
      return "Denied";
    case LocationFailure::Vague:
      return "Vague";
    case LocationFailure::Unavailable:
      // Leaves the switch to share the final return, which also answers for a value outside the
      // enum.
      break;
  }
  return "Unavailable";
}

command::Json to_json(const Place& p) { return command::Json{{"lat", p.lat}, {"lon", p.lon}}; }

void register_commands(quindrel_desktop::commands::Dispatcher& d, std::chrono::milliseconds timeout) {
  d.add({.name = "location_here",
         .entry = command::AsyncEntry(
             [timeout](std::shared_ptr<const command::Request>,
                       quindrel_desktop::handle::Handle& app) -> asio::awaitable<command::Outcome> {
               Fix got = std::unexpected(LocationFailure::Unavailable);
               try {
                 // The job gets its own copy of the timeout, read from the registered entry's
                 // closure, so that entry must outlive the running coroutine.
                 got =
                     co_await app.runtime().blocking([timeout] { return platform::fix(timeout); });
               } catch (...) {
                 got = std::unexpected(LocationFailure::Unavailable);  // the job itself failed
               }
               if (!got) co_return std::unexpected(command::text(word(got.error())));
               co_return to_json(*got);
             })});
}

}  // namespace quindrel_desktop::location
