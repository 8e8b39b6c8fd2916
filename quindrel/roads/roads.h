// The road table: which live, end-to-end encrypted call object reaches a peer right now
// (the current call, a direct link, or nothing: the relay), an opener asked for a link on
// demand, and when a message last went to each peer over a live road.
//
// The table is generic over the call type: anything with `int state() const` where 3 is
// active. Peer keys are the conversation keys (64 lower-case hex digits), compared byte for
// byte; call identity is pointer identity of the shared object.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/clock.h"

namespace quindrel::roads {

enum class Road { Call = 0, Link = 1, Relay = 2 };

inline constexpr int kActive = 3;

// Thread model: any thread. Four mutexes (current call, links, sent times, opener), each
// held only for its own map operation; never two at once, never while calling out. The
// opener runs with none held, so it may dial for seconds and re-enter the table.
template <class CallT>
class BasicRoads : public std::enable_shared_from_this<BasicRoads<CallT>> {
 public:
  using CallPtr = std::shared_ptr<CallT>;
  using Opener = std::function<CallPtr(const std::string& peer)>;
  struct Way {
    Road road = Road::Relay;
    CallPtr call;  // present exactly for Road::Call and Road::Link
  };

  // The clock gives note_sent its wall-clock milliseconds; it must outlive the table.
  static std::shared_ptr<BasicRoads> make(const nq::util::Clock& clock = nq::util::steady_clock()) {
    return std::shared_ptr<BasicRoads>(new BasicRoads(clock));
  }

  void set_call(std::string peer, CallPtr call) {
    std::optional<std::pair<std::string, CallPtr>> old;
    {
      std::lock_guard lock(current_mu_);
      old = std::exchange(current_, std::make_pair(std::move(peer), std::move(call)));
    }
  }
  // Forgets the current call only when it is this very object: a late clean-up of an old
  // call never removes a newer one.
  void clear_call(const CallPtr& call) {
    std::optional<std::pair<std::string, CallPtr>> old;
    std::lock_guard lock(current_mu_);
    if (current_ && current_->second == call) old = std::exchange(current_, std::nullopt);
  }
  void set_link(const std::string& peer, CallPtr call) {
    CallPtr old;
    std::lock_guard lock(links_mu_);
    auto& slot = links_[peer];
    old = std::exchange(slot, std::move(call));
  }
  void clear_link(const std::string& peer, const CallPtr& call) {
    CallPtr old;
    std::lock_guard lock(links_mu_);
    auto it = links_.find(peer);
    if (it != links_.end() && it->second == call) {
      old = std::move(it->second);
      links_.erase(it);
    }
  }

  Way to(const std::string& peer) const {
    {
      std::lock_guard lock(current_mu_);
      if (current_ && current_->first == peer && current_->second &&
          current_->second->state() == kActive)
        return {Road::Call, current_->second};
    }
    std::lock_guard lock(links_mu_);
    auto it = links_.find(peer);
    // An inactive link stays until its owner clears it.
    if (it != links_.end() && it->second && it->second->state() == kActive)
      return {Road::Link, it->second};
    return {};
  }

  // `to`, and when nothing reaches the peer, the opener (called with no lock held).
  Way to_or_open(const std::string& peer) const {
    Way way = to(peer);
    if (way.road != Road::Relay) return way;
    std::shared_ptr<const Opener> opener;
    {
      std::lock_guard lock(opener_mu_);
      opener = opener_;
    }
    if (!opener || !*opener) return {};
    CallPtr call = (*opener)(peer);
    if (!call) return {};
    return {Road::Link, std::move(call)};
  }

  bool in_call() const {
    std::lock_guard lock(current_mu_);
    return current_ && current_->second && current_->second->state() == kActive;
  }
  // The current pair whatever its state; links are not listed.
  std::vector<std::pair<std::string, CallPtr>> sessions() const {
    std::lock_guard lock(current_mu_);
    if (!current_) return {};
    return {*current_};
  }

  void set_opener(Opener opener) {
    auto next = std::make_shared<const Opener>(std::move(opener));
    std::lock_guard lock(opener_mu_);
    opener_ = std::move(next);
  }

  void note_sent(const std::string& peer) {
    const int64_t ms = clock_->wall_ms();
    const uint64_t at = ms < 0 ? 0 : static_cast<uint64_t>(ms);
    std::lock_guard lock(sent_mu_);
    sent_at_[peer] = at;
  }
  std::optional<uint64_t> last_sent(const std::string& peer) const {
    std::lock_guard lock(sent_mu_);
    auto it = sent_at_.find(peer);
    if (it == sent_at_.end()) return std::nullopt;
    return it->second;
  }

 private:
  explicit BasicRoads(const nq::util::Clock& clock) : clock_(&clock) {}

  const nq::util::Clock* clock_;
  mutable std::mutex current_mu_;
  std::optional<std::pair<std::string, CallPtr>> current_;
  mutable std::mutex links_mu_;
  std::map<std::string, CallPtr> links_;
  mutable std::mutex sent_mu_;
  std::map<std::string, uint64_t> sent_at_;
  mutable std::mutex opener_mu_;
  std::shared_ptr<const Opener> opener_;
};

}  // namespace quindrel::roads
