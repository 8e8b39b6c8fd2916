/*
 * Holds messages between the sending threads and the page that pulls them, dropping the oldest
 * past either bound. A send wakes the reader only when it finds the queue empty, which works
 * because take always empties it whole. bytes_ is the sum of the queued sizes, so each change to
 * queue_ must change it under the same lock.
 */
#include "app/protocol/channel.h"

namespace quindrel_desktop::protocol {

bool Channel::send(commands::Bytes message) {
  bool was_empty;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    // A message over the byte bound alone can never be held: it counts as dropped.
    if (message.size() > kMaxBytes) {
      ++dropped_;
      ++dropped_total_;
      return true;
    }
    was_empty = queue_.empty();
    bytes_ += message.size();
    queue_.push_back(std::move(message));
    // The newest message fits both bounds alone, so it always stays: with 8 waiting, a ninth
    // removes the first.
    while (queue_.size() > kMaxMessages || bytes_ > kMaxBytes) {
      bytes_ -= queue_.front().size();
      queue_.pop_front();
      ++dropped_;
      ++dropped_total_;
    }
  }
  // Called after the lock is released, so wake_ may call back into this channel without a
  // deadlock.
  if (was_empty && wake_) wake_(id_);
  return true;
}

Channel::Batch Channel::take() {
  std::lock_guard lock(mu_);
  Batch b;
  b.messages.swap(queue_);
  bytes_ = 0;
  b.dropped = dropped_;
  dropped_ = 0;
  b.closed = closed_;
  return b;
}

bool Channel::has_waiting() const {
  std::lock_guard lock(mu_);
  return !queue_.empty() || dropped_ > 0;
}

size_t Channel::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Channel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
  bytes_ = 0;
}

bool Channel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

uint64_t Channel::dropped_total() const {
  std::lock_guard lock(mu_);
  return dropped_total_;
}

}  // namespace quindrel_desktop::protocol
