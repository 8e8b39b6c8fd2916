// A byte channel the page made: the program sends from any thread, the page pulls batches.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "app/commands/args.h"

namespace quindrel_desktop::protocol {

// Thread model: any thread; `mu_` guards the queue. `wake` is called (outside the lock) when
// a message arrives at an empty queue, so the framework can answer a waiting pull.
class Channel final : public commands::ByteChannel {
 public:
  // Video wants the newest frame: past either bound the oldest waiting message goes.
  static constexpr size_t kMaxMessages = 8;
  static constexpr size_t kMaxBytes = size_t{64} << 20;

  Channel(uint64_t id, std::function<void(uint64_t)> wake) : id_(id), wake_(std::move(wake)) {}

  bool send(commands::Bytes message) override;
  uint64_t id() const override { return id_; }

  struct Batch {
    std::deque<commands::Bytes> messages;
    uint64_t dropped = 0;  // since the last take
    bool closed = false;
  };
  Batch take();
  bool has_waiting() const;
  size_t waiting() const;
  // Later sends fail; waiting messages are dropped.
  void close();
  bool closed() const;
  uint64_t dropped_total() const;

 private:
  const uint64_t id_;
  std::function<void(uint64_t)> wake_;
  mutable std::mutex mu_;
  std::deque<commands::Bytes> queue_;
  size_t bytes_ = 0;
  uint64_t dropped_ = 0, dropped_total_ = 0;
  bool closed_ = false;
};

}  // namespace quindrel_desktop::protocol
