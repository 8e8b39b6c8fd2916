// Work that GTK wants on the main thread, asked for from a blocking job that waits for it.
// The main thread itself never waits.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace quindrel_desktop::lock {

// Hands a function to the main loop; may drop it unrun once the loop is gone.
using Post = std::function<void(std::function<void()>)>;

// Runs f on the main loop and waits for its value; nothing when the loop dropped it. Call
// from a blocking job only, never from the main thread.
template <class T>
std::optional<T> on_main(const Post& post, std::function<T()> f) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  post([done, f = std::move(f)] { done->set_value(f()); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // dropped with the loop: the promise broke
  }
}

}  // namespace quindrel_desktop::lock
