// A live session as the chat uses it, whichever road carries it: the current call, a direct
// LAN link or a data path. Every one is a `CallRoad` over a binding call; tests script their
// own. The table itself asks only for `state`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nq/call.h"
#include "quindrel/roads/roads.h"

namespace quindrel::roads {

// Thread model: any thread may call any method at the same time (the session-text reader,
// the call service and a transfer leg share one object).
class RoadCall {
 public:
  virtual ~RoadCall() = default;
  // The call's state as a number; kActive is the live one.
  virtual int state() const = 0;
  bool live() const { return state() == kActive; }
  // Queues one text of 1 to 928 bytes for reliable delivery; its id, or none when refused.
  virtual std::optional<uint64_t> send(std::string_view text) = 0;
  bool send_text(std::string_view text) { return send(text).has_value(); }
  // Whether the peer acknowledged the text with that id.
  virtual bool delivered(uint64_t id) const = 0;
  // Takes the id of one text the session gave up on.
  virtual std::optional<uint64_t> next_failed() = 0;
  // Takes the next received text without waiting.
  virtual std::optional<std::string> next_text() = 0;
  virtual void close() = 0;
};

// The one road type: a binding call, shared by whoever holds it (the road table, the call
// service, a leg, a reader); the last holder's release hangs it up.
class CallRoad final : public RoadCall {
 public:
  explicit CallRoad(nq::call::Call&& call) : call_(std::move(call)) {}
  int state() const override { return static_cast<int>(call_.state()); }
  std::optional<uint64_t> send(std::string_view text) override {
    auto id = call_.send_text(text);
    if (!id) return std::nullopt;
    return *id;
  }
  bool delivered(uint64_t id) const override { return call_.text_delivered(id); }
  std::optional<uint64_t> next_failed() override { return call_.next_failed_text(); }
  std::optional<std::string> next_text() override { return call_.next_text(); }
  void close() override { call_.hangup(); }
  nq::call::Call& call() { return call_; }
  const nq::call::Call& call() const { return call_; }

 private:
  nq::call::Call call_;
};

// The one road table of an installation.
using Roads = BasicRoads<RoadCall>;

}  // namespace quindrel::roads
