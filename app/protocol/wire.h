// The protocol between the page and the program, the same under WebKitGTK and over the
// loopback transport of the browser test host:
//
//   command   POST ipc://localhost/<name, percent-encoded>   body: JSON (typed text/plain,
//             which keeps the call a simple request, or application/json) or bytes (any
//             other type), the page's headers beside it
//   answer    status 200; header x-nq-outcome "ok" or "err"; body JSON text, or raw bytes
//             (application/octet-stream) for a binary success
//   channel   POST ipc://localhost/__channel/open  ->  {"id": n}
//             POST ipc://localhost/__channel/pull/<id>  ->  waits for at least one message,
//             then a batch: per message a 32-bit little-endian length and the bytes;
//             header x-nq-dropped: messages dropped since the last pull; status 410 once
//             the channel is closed
//             POST ipc://localhost/__channel/close/<id>
//             (inside the program's window batches may be pushed instead: push.h)
//   event     the program runs  window.__nqEvent(name, payload)  in every page
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quindrel_desktop::protocol::wire {

inline constexpr std::string_view kOutcomeHeader = "x-nq-outcome";
inline constexpr std::string_view kDroppedHeader = "x-nq-dropped";
inline constexpr std::string_view kChannelOpen = "/__channel/open";
inline constexpr std::string_view kChannelPull = "/__channel/pull/";
inline constexpr std::string_view kChannelClose = "/__channel/close/";
inline constexpr std::string_view kEventReceiver = "__nqEvent";
inline constexpr int kChannelGone = 410;
// Channels are made by the page: their number is bounded like everything else it sends.
inline constexpr size_t kMaxChannelsPerPage = 64;

// The script that hands one event to a page: the name and payload as JSON literals (text
// that is not UTF-8 replaced), so nothing in them can run as script.
inline std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  using J = nlohmann::ordered_json;
  const std::string r(kEventReceiver);
  return "window." + r + "&&window." + r + "(" +
         J(std::string(event)).dump(-1, ' ', false, J::error_handler_t::replace) + "," +
         payload.dump(-1, ' ', false, J::error_handler_t::replace) + ")";
}

// One batch of channel messages.
inline void append_message(std::vector<uint8_t>& batch, std::span<const uint8_t> m) {
  const uint32_t n = static_cast<uint32_t>(m.size());
  for (int i = 0; i < 4; ++i) batch.push_back(static_cast<uint8_t>(n >> (8 * i)));
  batch.insert(batch.end(), m.begin(), m.end());
}

// The messages of a batch, or nothing when a length runs past the end. At most max_messages.
inline std::optional<std::vector<std::span<const uint8_t>>> split_batch(
    std::span<const uint8_t> batch, size_t max_messages = 1u << 20) {
  std::vector<std::span<const uint8_t>> out;
  size_t i = 0;
  while (i < batch.size()) {
    if (batch.size() - i < 4 || out.size() >= max_messages) return std::nullopt;
    const uint32_t n = uint32_t{batch[i]} | uint32_t{batch[i + 1]} << 8 |
                       uint32_t{batch[i + 2]} << 16 | uint32_t{batch[i + 3]} << 24;
    i += 4;
    if (batch.size() - i < n) return std::nullopt;
    out.push_back(batch.subspan(i, n));
    i += n;
  }
  return out;
}

// The channel id at the end of a pull or close path ("/__channel/pull/17"); nothing unless
// it is 1 to 19 decimal digits.
inline std::optional<uint64_t> channel_id(std::string_view rest) {
  if (rest.empty() || rest.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace quindrel_desktop::protocol::wire
