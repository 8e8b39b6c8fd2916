// Which rendezvous servers exist and which to use now: the adopted signed list over the
// floor, servers that failed within the last minute sorted last, and when the list is due
// for a refresh. Kept in "fleet.json" in the data folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quindrel/endpoints/clock.h"
#include "quindrel/endpoints/error.h"
#include "quindrel/fleet/deployment.h"
#include "quindrel/fleet/endpoint.h"

namespace quindrel::endpoints {

using fleet::Endpoint;

// A failure sorts its server last for this long, unless a success comes first.
inline constexpr std::chrono::milliseconds kFailureWindow{60'000};
// A held list is fetched again after this much wall-clock time.
inline constexpr std::chrono::milliseconds kRefreshAge{24 * 3600 * 1000};
// Attempts while no fresh list is held are at least this far apart.
inline constexpr std::chrono::milliseconds kRetryPause{15 * 60 * 1000};

// Thread model: any thread; `mu_` guards the state and is held for each operation's own
// work only (saves included, so they never interleave). Shared by reference counting.
class Endpoints {
 public:
  // With the built-in verification key and floor.
  static std::shared_ptr<Endpoints> open(const std::filesystem::path& folder,
                                         std::shared_ptr<const Clock> clock);
  // With another key and floor. Never fails: an unreadable or unverifiable "fleet.json"
  // means no list (see opening_problem); the stored envelope is verified again here.
  static std::shared_ptr<Endpoints> open_with(const std::filesystem::path& folder,
                                              std::shared_ptr<const Clock> clock,
                                              fleet::Deployment deployment);

  // Every known server in preference order.
  std::vector<Endpoint> all() const;
  // The first of all; none only when the floor is empty and no list is held.
  std::optional<Endpoint> current() const;
  // The server with exactly that URL, else the first of all.
  std::optional<Endpoint> by_url(std::optional<std::string_view> url) const;

  void failed(std::string_view url);
  void succeeded(std::string_view url);

  // Verifies a fetched envelope and adopts it (and saves) unless its version is lower
  // than the held one; an equal version is adopted again.
  [[nodiscard]] Result<void> adopt(std::string_view envelope);
  // Records a fetch now (wall clock) and saves.
  void fetched();
  int64_t version() const;
  // True when the list should be fetched now; a yes is recorded as an attempt.
  bool refresh_due();

  // Why the stored list was not taken at opening, for diagnostics; none when it was, or
  // when there was no file.
  const std::optional<Error>& opening_problem() const { return opening_problem_; }

  Endpoints(std::filesystem::path file, std::shared_ptr<const Clock> clock,
            fleet::Deployment deployment);

 private:
  void save_locked();

  const std::filesystem::path file_;
  const std::shared_ptr<const Clock> clock_;
  const fleet::Deployment deployment_;
  std::optional<Error> opening_problem_;

  mutable std::mutex mu_;
  std::optional<nq::util::TimePoint> last_attempt_;
  std::optional<std::string> envelope_;
  std::optional<fleet::Manifest> manifest_;
  std::map<std::string, nq::util::TimePoint, std::less<>> failures_;
  int64_t version_ = 0;
  uint64_t fetched_at_ = 0;
};

}  // namespace quindrel::endpoints
