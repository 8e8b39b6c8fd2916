/*
 * Keeps the list of servers to try, built from a verified manifest and the deployment's floor, and
 * orders it by recent failures. Opening restores the stored envelope and fetch time; afterwards
 * `adopt` replaces the manifest, `fetched` stamps the time, and `refresh_due` decides when to ask
 * again. The mutex guards this changing state, and both `adopt` and `fetched` save to disk while
 * holding it. Failures live only in memory, so a restart forgets them.
 */
#include "quindrel/endpoints/endpoints.h"

#include <set>

#include "quindrel/endpoints/file_io.h"
#include "quindrel/files/atomic_write.h"
#include "quindrel/endpoints/stored.h"
#include "quindrel/fleet/fleet.h"

namespace quindrel::endpoints {

namespace {

// Wall-clock milliseconds, never before the epoch.
uint64_t wall_now(const Clock& c) {
  // A negative reading would become a huge number in the unsigned cast.
  const int64_t ms = c.wall_ms();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace

std::shared_ptr<const Clock> SystemClock::make() {
  return std::make_shared<nq::util::SteadyClock>();
}

Endpoints::Endpoints(std::filesystem::path file, std::shared_ptr<const Clock> clock,
                     fleet::Deployment deployment)
    : file_(std::move(file)), clock_(std::move(clock)), deployment_(std::move(deployment)) {}

std::shared_ptr<Endpoints> Endpoints::open(const std::filesystem::path& folder,
                                           std::shared_ptr<const Clock> clock) {
  return open_with(folder, std::move(clock), fleet::built_in());
}

std::shared_ptr<Endpoints> Endpoints::open_with(const std::filesystem::path& folder,
                                                std::shared_ptr<const Clock> clock,
                                                fleet::Deployment deployment) {
  auto e = std::make_shared<Endpoints>(folder / kFileName, std::move(clock), std::move(deployment));
  auto text = read_bounded(e->file_, kMaxFileBytes);
  if (!text) {
    // An unreadable file is recorded, not fatal: the object is still returned and can work from
    // the deployment's floor.
    e->opening_problem_ = text.error();
    return e;
  }
  if (!*text) return e;
  const Stored stored = read_stored(**text);
  e->fetched_at_ = stored.fetched_at;
  if (stored.envelope) {
    // The file's content is not taken at its word: the envelope is verified again on each opening,
    // and a failure leaves the manifest unset.
    auto m = fleet::verify(*stored.envelope, e->deployment_.verification_key);
    if (m) {
      e->version_ = m->version;
      e->manifest_ = std::move(*m);
      e->envelope_ = stored.envelope;
    } else {
      e->opening_problem_ = Error{Failure::NotVerified, m.error().detail};
    }
  }
  return e;
}

std::vector<Endpoint> Endpoints::all() const {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  std::set<std::string> failing;
  // The clock is read before the lock, so another thread may have recorded a failure later than
  // `now`; that one counts as failing too.
  for (const auto& [url, at] : failures_)
    if (now < at || now - at < kFailureWindow) failing.insert(url);
  return fleet::order(fleet::endpoints_over(manifest_, deployment_.floor), failing);
}

std::optional<Endpoint> Endpoints::current() const {
  auto list = all();
  if (list.empty()) return std::nullopt;
  return list.front();
}

// An unknown or absent URL falls back to the first endpoint in the current order; the result is
// empty only when the list is.
std::optional<Endpoint> Endpoints::by_url(std::optional<std::string_view> url) const {
  auto list = all();
  if (list.empty()) return std::nullopt;
  if (url)
    for (auto& e : list)
      if (e.url == *url) return e;
  return list.front();
}

void Endpoints::failed(std::string_view url) {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  // A repeated failure overwrites the earlier time, so the window runs from the latest one.
  failures_.insert_or_assign(std::string(url), now);
}

void Endpoints::succeeded(std::string_view url) {
  std::lock_guard lock(mu_);
  if (auto it = failures_.find(url); it != failures_.end()) failures_.erase(it);
}

Result<void> Endpoints::adopt(std::string_view envelope) {
  // Verification needs only the deployment's key, so it runs before the lock is taken.
  auto m = fleet::verify(envelope, deployment_.verification_key);
  if (!m) return std::unexpected(Error{Failure::NotVerified, m.error().detail});
  std::lock_guard lock(mu_);
  // An equal version is accepted: with 5 held, 4 is refused while 5 and 6 are stored.
  if (m->version < version_)
    return std::unexpected(Error{Failure::Older, "the server list is older than the one held"});
  version_ = m->version;
  manifest_ = std::move(*m);
  // The envelope is kept as received, not rebuilt from the manifest, because the next opening has
  // to verify it again.
  envelope_ = std::string(envelope);
  save_locked();
  return {};
}

// Separate from `adopt`, which leaves the fetch time alone.
void Endpoints::fetched() {
  std::lock_guard lock(mu_);
  fetched_at_ = wall_now(*clock_);
  save_locked();
}

int64_t Endpoints::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

// Not a plain query: answering true records an attempt and starts the retry pause, so call it only
// when a refresh will follow.
bool Endpoints::refresh_due() {
  const auto mono = clock_->now();
  const uint64_t wall = wall_now(*clock_);
  std::lock_guard lock(mu_);
  const uint64_t age = wall > fetched_at_ ? wall - fetched_at_ : 0;
  // Without a manifest version above zero the age is ignored and only the retry pause can hold a
  // refresh back.
  if (version_ > 0 && age < static_cast<uint64_t>(kRefreshAge.count())) return false;
  if (last_attempt_ && mono >= *last_attempt_ && mono - *last_attempt_ < kRetryPause) return false;
  // Happens when another thread recorded its attempt after this one read the clock: with 100 read
  // here and 105 recorded, that thread already has the refresh.
  if (last_attempt_ && mono < *last_attempt_) return false;
  last_attempt_ = mono;
  return true;
}

// The caller must hold `mu_`, since the envelope and the fetch time are read here and have to
// match.
void Endpoints::save_locked() {
  // A failed write keeps the new state in memory; the next save tries again.
  const std::string text = write_stored(Stored{envelope_, fetched_at_});
  (void)files::write_atomically(
      file_, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace quindrel::endpoints
