// A bound on JSON nesting, checked on the raw text before any parser sees it, so a
// recursive parser or destructor never runs away on "[[[[...".
#pragma once

#include <cstddef>
#include <string_view>

namespace nq::util {

// Whether arrays and objects nest at most max_depth deep; brackets inside strings do not
// count, and a stray closer never buys extra depth.
inline bool json_depth_within(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace nq::util
