// Test-only transports for the call engine: a connected pair of in-memory ends, reliable
// or not, with set rates of loss, duplication and reordering, hooks to watch and steer
// each end, and an optional virtual clock so that waits cost no real time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "native/net/transport.h"
#include "tests/support/fake_clock.h"

namespace nq::call::testing {

using Packet = std::vector<uint8_t>;

struct LinkFaults {
  double loss = 0;
  double duplicate = 0;
  double reorder = 0;  // the packet is held back behind the next one
  uint32_t seed = 1;
};

class MemoryEnd;

// Both directions of one link; shared by its two ends.
class MemoryLink {
 public:
  // With a clock, a receive that finds nothing advances it by the time-out and returns at
  // once (one thread drives both ends); without, it waits in real time.
  static std::pair<std::unique_ptr<MemoryEnd>, std::unique_ptr<MemoryEnd>> make(
      bool reliable, LinkFaults faults = {}, nq::testing::FakeClock* clock = nullptr);

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Packet> inbox[2];
  std::optional<Packet> held[2];
  bool closed = false;
  bool reliable = true;
  LinkFaults faults;
  std::mt19937 rng;
  nq::testing::FakeClock* clock = nullptr;

  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p; }
};

class MemoryEnd final : public net::Transport {
 public:
  MemoryEnd(std::shared_ptr<MemoryLink> link, int side) : link_(std::move(link)), side_(side) {}
  ~MemoryEnd() override { hang_up(); }

  // Called before each send; false drops the packet (the send still succeeds).
  std::function<bool(const Packet&)> on_send;
  // Called at the start of each receive; true makes it a time-out without reading.
  std::function<bool()> before_recv;

  bool send(const uint8_t* data, size_t length) override {
    if (length < 1 || length > net::kMaxPacket) return false;
    Packet p(data, data + length);
    {
      std::lock_guard lock(link_->mu);
      if (link_->closed) return false;
      sent_.push_back(p);
    }
    if (on_send && !on_send(p)) return true;
    deliver(1 - side_, std::move(p), !link_->reliable);
    return true;
  }

  int recv(uint8_t* buf, size_t capacity, int timeout_ms) override {
    if (before_recv && before_recv()) return idle(timeout_ms);
    std::unique_lock lock(link_->mu);
    auto& box = link_->inbox[side_];
    auto& held = link_->held[side_];
    auto ready = [&] { return link_->closed || !box.empty() || held.has_value(); };
    if (!ready()) {
      if (link_->clock) {
        lock.unlock();
        return idle(timeout_ms);
      }
      link_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms), ready);
    }
    if (box.empty() && held) {
      box.push_back(std::move(*held));
      held.reset();
    }
    if (box.empty()) return link_->closed ? -1 : 0;
    Packet p = std::move(box.front());
    box.pop_front();
    if (p.size() > capacity) return -1;
    std::copy(p.begin(), p.end(), buf);
    return static_cast<int>(p.size());
  }

  bool reliable() const override { return link_->reliable; }
  std::string_view name() const override { return link_->reliable ? "memory" : "memory/lossy"; }

  // A datagram from anyone, straight into this end's inbox (no faults).
  void inject(Packet p) { deliver(side_, std::move(p), false); }
  // Closes both directions: every later operation fails.
  void hang_up() {
    std::lock_guard lock(link_->mu);
    link_->closed = true;
    link_->cv.notify_all();
  }
  std::vector<Packet> sent() const {
    std::lock_guard lock(link_->mu);
    return sent_;
  }

 private:
  int idle(int timeout_ms) {
    if (link_->clock)
      link_->clock->advance(std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms));
    return 0;
  }

  void deliver(int to, Packet p, bool faulty) {
    std::lock_guard lock(link_->mu);
    auto& box = link_->inbox[to];
    auto& held = link_->held[to];
    if (faulty && link_->chance(link_->faults.loss)) return;
    const bool twice = faulty && link_->chance(link_->faults.duplicate);
    if (faulty && !held && link_->chance(link_->faults.reorder)) {
      held = p;
      if (twice) box.push_back(std::move(p));
    } else {
      box.push_back(p);
      if (twice) box.push_back(p);
      if (held) {
        box.push_back(std::move(*held));
        held.reset();
      }
    }
    link_->cv.notify_all();
  }

  std::shared_ptr<MemoryLink> link_;
  int side_;
  std::vector<Packet> sent_;
};

inline std::pair<std::unique_ptr<MemoryEnd>, std::unique_ptr<MemoryEnd>> MemoryLink::make(
    bool reliable, LinkFaults faults, nq::testing::FakeClock* clock) {
  auto link = std::make_shared<MemoryLink>();
  link->reliable = reliable;
  link->faults = faults;
  link->rng.seed(faults.seed);
  link->clock = clock;
  return {std::make_unique<MemoryEnd>(link, 0), std::make_unique<MemoryEnd>(link, 1)};
}

}  // namespace nq::call::testing
