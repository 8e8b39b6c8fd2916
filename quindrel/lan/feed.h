// An unbounded channel from the LAN link's threads to one consumer of the chat service:
// sending never waits, so a watcher never stalls on a slow reader. The receiver sees the
// channel closed once every sender copy is gone and every item taken; items sent after the
// receiver went are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quindrel::lan {

template <class T>
class FeedReceiver;

namespace detail {
template <class T>
struct FeedState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  bool senders_gone = false;
  bool receiver_gone = false;
};

// The senders' common end: the last copy going closes the channel.
template <class T>
struct FeedEnd {
  explicit FeedEnd(std::shared_ptr<FeedState<T>> s) : state(std::move(s)) {}
  ~FeedEnd() {
    {
      std::lock_guard lock(state->mu);
      state->senders_gone = true;
    }
    state->cv.notify_all();
  }
  FeedEnd(const FeedEnd&) = delete;
  FeedEnd& operator=(const FeedEnd&) = delete;
  std::shared_ptr<FeedState<T>> state;
};
}  // namespace detail

// Thread model: any thread; copies share one sending end.
template <class T>
class FeedSender {
 public:
  FeedSender() = default;
  // False (and the item dropped) when the receiver is gone.
  bool send(T item) const {
    if (!end_) return false;
    auto& s = *end_->state;
    {
      std::lock_guard lock(s.mu);
      if (s.receiver_gone) return false;
      s.items.push_back(std::move(item));
    }
    s.cv.notify_all();
    return true;
  }

 private:
  template <class U>
  friend std::pair<FeedSender<U>, FeedReceiver<U>> feed();
  explicit FeedSender(std::shared_ptr<detail::FeedEnd<T>> end) : end_(std::move(end)) {}
  std::shared_ptr<detail::FeedEnd<T>> end_;
};

// Thread model: one consumer.
template <class T>
class FeedReceiver {
 public:
  FeedReceiver() = default;
  FeedReceiver(FeedReceiver&&) noexcept = default;
  FeedReceiver& operator=(FeedReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~FeedReceiver() { close(); }

  std::optional<T> try_receive() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->mu);
    return take();
  }
  // Blocks the calling thread up to `limit`; nothing when the time ran out or the channel
  // is closed.
  std::optional<T> receive_for(std::chrono::milliseconds limit) {
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, limit, [&] { return !s_->items.empty() || s_->senders_gone; });
    return take();
  }
  // Every sender is gone and every item taken.
  bool closed() {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->senders_gone && s_->items.empty();
  }

 private:
  template <class U>
  friend std::pair<FeedSender<U>, FeedReceiver<U>> feed();
  explicit FeedReceiver(std::shared_ptr<detail::FeedState<T>> s) : s_(std::move(s)) {}
  std::optional<T> take() {
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    return item;
  }
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_gone = true;
      s_->items.clear();
    }
    s_.reset();
  }
  std::shared_ptr<detail::FeedState<T>> s_;
};

template <class T>
std::pair<FeedSender<T>, FeedReceiver<T>> feed() {
  auto s = std::make_shared<detail::FeedState<T>>();
  return {FeedSender<T>(std::make_shared<detail::FeedEnd<T>>(s)), FeedReceiver<T>(s)};
}

}  // namespace quindrel::lan
