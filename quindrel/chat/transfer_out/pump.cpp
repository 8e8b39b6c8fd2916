/*
 * Runs one leg as a loop of passes on the calling thread. A pass refills the tokens, sends, takes
 * acknowledgements off the front of the queue, looks for a stall or a lost frame, updates the
 * pace, reports and sleeps. Sends come before acknowledgements, so room freed in one pass is used
 * in the next.
 */
#include "quindrel/chat/transfer_out/pump.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace quindrel::chat::transfer_out {

PumpResult pump(Session& session, const FrameLines& lines, uint32_t start,
                const PumpSettings& settings, quindrel::runtime::Timers& timers,
                std::stop_token stop) {
  using namespace std::chrono;
  using quindrel::runtime::TimePoint;
  const auto& clock = timers.clock();
  const size_t total = lines.size();
  const TimePoint begun = clock.now();

  size_t next = start;
  std::deque<std::pair<uint64_t, TimePoint>> in_flight;  // oldest first
  double tokens = 1.0;
  TimePoint previous = begun, stall_since = begun, last_pace = begun;
  bool acknowledged_any = false;
  std::vector<uint64_t> samples;
  int kind = settings.pace_kind ? settings.pace_kind() : kFixed;
  Pace pace = Pace::initial(kind);
  PumpResult result;
  std::optional<uint32_t> reported;

  const auto report = [&] {
    // An empty optional differs from 0, so the first report tells 0 and later ones only changes.
    if (reported == result.acknowledged) return;
    reported = result.acknowledged;
    if (settings.progress) settings.progress(result.acknowledged);
  };
  const auto in_queue = [&](uint64_t id) {
    return std::any_of(in_flight.begin(), in_flight.end(),
                       [id](const auto& e) { return e.first == id; });
  };

  for (;;) {
    if (next >= total && in_flight.empty()) {
      report();
      result.finished = true;
      return result;
    }
    if (!session.live()) return result;
    if (stop.stop_requested() || (settings.stopped && settings.stopped())) return result;

    const TimePoint now = clock.now();
    // The floor of 1 is for small windows: 4 / 5.0 is 0.8, and tokens capped there would never
    // reach the 1.0 a send costs. A window of 100 allows 20.
    const double burst = std::max(pace.window / 5.0, 1.0);
    tokens = std::min(tokens + duration<double>(now - previous).count() * pace.window, burst);
    previous = now;

    while (next < total && in_flight.size() < settings.in_flight_cap && tokens >= 1.0) {
      const auto id = session.send(lines[next]);
      if (!id) return result;
      // With nothing in flight there is nothing to wait for, so idle time must not count as a
      // stall.
      if (in_flight.empty()) stall_since = now;
      in_flight.emplace_back(*id, now);
      tokens -= 1.0;
      ++next;
    }

    bool moved = false;
    while (!in_flight.empty() && session.delivered(in_flight.front().first)) {
      samples.push_back(
          static_cast<uint64_t>(duration_cast<milliseconds>(now - in_flight.front().second).count()));
      in_flight.pop_front();
      ++result.acknowledged;
      acknowledged_any = moved = true;
    }
    if (moved) stall_since = now;

    // The cast drops fractions, so 5.9 s passes and 6.0 s ends the run.
    if (settings.stall_rule && !in_flight.empty() && acknowledged_any &&
        duration_cast<seconds>(now - stall_since) > seconds(5))
      return result;

    // Comes after the acknowledged frames are popped, so a late failure of one of those is passed
    // over, like that of any other text.
    bool lost = false;
    while (const auto failed = session.next_failed()) lost = lost || in_queue(*failed);
    if (lost) return result;

    if (now - last_pace >= seconds(1)) {
      const int asked = settings.pace_kind ? settings.pace_kind() : kFixed;
      if (asked == kind) {
        pace = Pace::after_sample(pace, kind, samples, false);
      } else {
        kind = asked;
        pace = Pace::initial(kind);
      }
      samples.clear();
      last_pace = now;
    }

    report();
    if (!timers.sleep_blocking(settings.pass_interval, stop)) return result;
  }
}

}  // namespace quindrel::chat::transfer_out
