/*
 * Passes items through one deque that both ends share under a mutex. Sending, or closing the
 * sender, changes that state under the lock and then signals two ways: the condition variable
 * wakes a thread in receive_for, the bell a coroutine in receive. Both look at the deque again
 * after waking.
 */
#include "quindrel/inbox/channel.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace quindrel::inbox {

std::pair<Sender, Receiver> channel(const asio::any_io_executor& executor) {
  auto s = std::make_shared<detail::ChannelState>(executor);
  return {Sender(s), Receiver(s)};
}

Sender& Sender::operator=(Sender&& o) noexcept {
  if (this != &o) {
    // The old channel's receiver must learn that its sender is gone; replacing the pointer alone
    // would leave it waiting.
    close();
    s_ = std::move(o.s_);
  }
  return *this;
}

bool Sender::send(Incoming item) {
  if (!s_) return false;
  {
    std::lock_guard lock(s_->mu);
    if (s_->receiver_gone) return false;
    s_->items.push_back(std::move(item));
  }
  s_->cv.notify_all();
  s_->ring();
  return true;
}

void Sender::close() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mu);
    // Set under the lock, so a waiter cannot test the flag, miss the change and sleep through the
    // notification.
    s_->sender_gone = true;
  }
  s_->cv.notify_all();
  s_->ring();
  s_.reset();
}

Receiver& Receiver::operator=(Receiver&& o) noexcept {
  if (this != &o) {
    close();
    s_ = std::move(o.s_);
  }
  return *this;
}

std::optional<Incoming> Receiver::try_receive() {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  if (s_->items.empty()) return std::nullopt;
  Incoming item = std::move(s_->items.front());
  s_->items.pop_front();
  return item;
}

std::optional<Incoming> Receiver::receive_for(std::chrono::milliseconds limit) {
  if (!s_) return std::nullopt;
  std::unique_lock lock(s_->mu);
  s_->cv.wait_for(lock, limit, [&] { return !s_->items.empty() || s_->sender_gone; });
  if (s_->items.empty()) return std::nullopt;
  Incoming item = std::move(s_->items.front());
  s_->items.pop_front();
  return item;
}

asio::awaitable<std::optional<Incoming>> Receiver::receive() {
  if (!s_) co_return std::nullopt;
  for (;;) {
    {
      std::lock_guard lock(s_->mu);
      if (!s_->items.empty()) {
        Incoming item = std::move(s_->items.front());
        s_->items.pop_front();
        co_return item;
      }
      // Tested after the deque, so items sent before the close still come out.
      if (s_->sender_gone) co_return std::nullopt;
    }
    // A ring after the check above is kept by the bell, so no item is missed.
    co_await s_->bell.async_receive(asio::use_awaitable);
  }
}

bool Receiver::closed() {
  if (!s_) return true;
  std::lock_guard lock(s_->mu);
  return s_->sender_gone && s_->items.empty();
}

void Receiver::close() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mu);
    s_->receiver_gone = true;
    // Frees the backlog now, since a living sender still holds the shared state.
    s_->items.clear();
  }
  s_.reset();
}

}  // namespace quindrel::inbox
