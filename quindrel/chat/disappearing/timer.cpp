/*
 * Builds the list of timer values to offer, adding the current one if it is not a standard choice.
 */
#include "quindrel/chat/disappearing/timer.h"

#include <algorithm>

namespace quindrel::chat::disappearing {

std::vector<int64_t> choices_with(int64_t current_seconds) {
  std::vector<int64_t> values = {0, 30, 300, 3600, 28800, 86400, 604800, 2419200};
  const bool offered = std::find(values.begin(), values.end(), current_seconds) != values.end();
  if (offered || current_seconds <= 0 || current_seconds > kLongestChoice) return values;
  // Keeps the list ascending: 45 goes in before 300.
  values.insert(std::upper_bound(values.begin(), values.end(), current_seconds), current_seconds);
  return values;
}

}  // namespace quindrel::chat::disappearing
