// The unbounded channel that carries delivered items from the inbox's tasks to their one
// consumer: sending never waits. The receiver sees the channel closed once the sending end
// is gone and every item is taken; items sent after the receiver went are dropped.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "quindrel/signal/signal.h"

namespace quindrel::inbox {

class Journal;

// Takes a delivered item off the inbox's journal once its consumer applied and stored it,
// or refused it for good. Settling twice, or a ticket without a journal, does nothing.
struct Ticket {
  std::weak_ptr<Journal> journal;
  uint64_t number = 0;
  void settle() const;
};

// One delivered item: the opened and decoded signal, the base URL of the server it came
// from, the server's id of the offer (may be empty) and its age as the server reported it.
struct Incoming {
  signal::SignalMessage message;
  std::string server;
  std::string id;
  int64_t age_ms = 0;
  Ticket ticket;
};

namespace detail {
struct ChannelState {
  explicit ChannelState(const asio::any_io_executor& ex) : bell(ex, 1) {}
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Incoming> items;
  bool sender_gone = false;
  bool receiver_gone = false;
  // Rung after every change; one pending ring is enough to wake the awaiting receiver.
  asio::experimental::concurrent_channel<void(std::error_code, int)> bell;
  void ring() { bell.try_send(std::error_code{}, 0); }
};
}  // namespace detail

// Thread model: any thread; one owner at a time.
class Sender {
 public:
  Sender() = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept;
  ~Sender() { close(); }
  // False (and the item dropped) when the receiver is gone.
  bool send(Incoming item);

 private:
  friend std::pair<Sender, class Receiver> channel(const asio::any_io_executor&);
  explicit Sender(std::shared_ptr<detail::ChannelState> s) : s_(std::move(s)) {}
  void close();
  std::shared_ptr<detail::ChannelState> s_;
};

// Thread model: one consumer.
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept;
  ~Receiver() { close(); }

  std::optional<Incoming> try_receive();
  // Blocks the calling thread up to `limit`; nothing when the time ran out or the channel
  // is closed.
  std::optional<Incoming> receive_for(std::chrono::milliseconds limit);
  // From a coroutine: the next item, or nothing once the channel is closed.
  asio::awaitable<std::optional<Incoming>> receive();
  // The sending end is gone and every item taken.
  bool closed();

 private:
  friend std::pair<Sender, Receiver> channel(const asio::any_io_executor&);
  explicit Receiver(std::shared_ptr<detail::ChannelState> s) : s_(std::move(s)) {}
  void close();
  std::shared_ptr<detail::ChannelState> s_;
};

// The executor serves the awaiting receiver's wake-ups.
std::pair<Sender, Receiver> channel(const asio::any_io_executor& executor);

}  // namespace quindrel::inbox
