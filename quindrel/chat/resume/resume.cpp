/*
 * Chooses which unsent lines to send again, and when, and turns lines into envelopes. pick filters
 * the lines, asks ResumeClock whether each is due, records the attempt in the same pass and groups
 * the lines by thread; batches sorts lines and cuts them into limited runs. RepeatClock is
 * separate: it works from a line's age, not from its last attempt. Both clocks are given the time
 * by the caller and remember their state per line id.
 */
#include "quindrel/chat/resume/resume.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quindrel::chat::resume {
namespace {
constexpr std::array<int64_t, 7> kBackoff{30'000,  60'000,    120'000,  300'000,
                                          600'000, 1'800'000, 3'600'000};

}  // namespace

int64_t backoff_ms(size_t index) { return kBackoff[std::min(index, kBackoff.size() - 1)]; }

bool ResumeClock::due(std::string_view id, int64_t now_ms) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return true;
  const uint64_t a = it->second.attempts;
  // The first attempt maps to index 0, so 30 seconds must pass after it, and 120 seconds after the
  // third. Large counts are capped here and again by backoff_ms, which stays at one hour.
  const size_t index = a > 0 ? static_cast<size_t>(std::min<uint64_t>(a - 1, 64)) : 0;
  return now_ms - it->second.last_ms >= backoff_ms(index);
}

bool ResumeClock::event_due(std::string_view id, int64_t now_ms) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return true;
  return now_ms - it->second.last_ms >= kEventGapMs;
}

void ResumeClock::attempted(const std::string& id, int64_t now_ms, bool reset) {
  auto [it, fresh] = entries_.try_emplace(id);
  // A reset starts the count at 1 again, so the next backoff wait is back to 30 seconds.
  it->second.attempts = (reset || fresh) ? 1 : it->second.attempts + 1;
  it->second.last_ms = now_ms;
}

void ResumeClock::forget(std::string_view id) {
  if (auto it = entries_.find(id); it != entries_.end()) entries_.erase(it);
}

int64_t repeat_after_ms(uint64_t k) {
  constexpr int64_t kMinute = 60'000;
  constexpr int64_t kSteps[] = {2 * kMinute, 12 * kMinute, 72 * kMinute};
  if (k < 3) return kSteps[k];
  // Saturating: a step count no clock reaches stays far off.
  const uint64_t later = std::min<uint64_t>(k - 2, uint64_t{1} << 20);
  // From k = 3 on, each step adds 360 minutes: k = 3 gives 72 + 360 = 432 minutes and k = 4 gives
  // 792.
  return kSteps[2] + static_cast<int64_t>(later) * 360 * kMinute;
}

bool RepeatClock::due(const std::string& id, int64_t at_ms, int64_t now_ms) {
  const int64_t age = now_ms - at_ms;
  if (age < repeat_after_ms(0)) return false;
  // The last step the line's age has reached.
  uint64_t step = 0;
  if (age >= repeat_after_ms(2))
    step = 2 + static_cast<uint64_t>((age - repeat_after_ms(2)) / (repeat_after_ms(3) - repeat_after_ms(2)));
  else if (age >= repeat_after_ms(1))
    step = 1;
  // Stores the step reached, so each step gives at most one repeat while the entry is kept, and
  // steps passed between calls collapse into one. A line first asked about at 100 minutes is
  // entered at step 2 and is next due at 432.
  auto [it, fresh] = done_.try_emplace(id, step);
  if (fresh) return true;
  if (step <= it->second) return false;
  it->second = step;
  return true;
}

void RepeatClock::keep_only(const std::set<std::string>& ids) {
  // A dropped id loses its recorded step and would count as fresh if asked about again.
  std::erase_if(done_, [&](const auto& e) { return !ids.contains(e.first); });
}

std::optional<std::pair<double, double>> parse_place(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto lat = envelope::java_double(envelope::trim_java(text.substr(0, comma)));
  const auto lon = envelope::java_double(envelope::trim_java(text.substr(comma + 1)));
  // NaN has to be caught here, because both range comparisons below are false for it.
  if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon)) return std::nullopt;
  if (std::abs(*lat) > 90 || std::abs(*lon) > 180) return std::nullopt;
  return std::pair{*lat, *lon};
}

std::optional<envelope::ChatEnvelope> envelope_for(const line::ChatLine& l) {
  std::optional<envelope::Stamp> stamp;
  if (l.ttl >= 1) stamp = envelope::Stamp{l.ttl, std::nullopt};
  switch (l.kind) {
    case line::Kind::TEXT:
      return envelope::ChatEnvelope(envelope::Text{l.id, stamp, l.fwd, l.text});
    case line::Kind::LOCATION: {
      const auto place = parse_place(l.text);
      if (!place) return std::nullopt;
      return envelope::ChatEnvelope(
          envelope::Location{l.id, place->first, place->second, stamp, l.fwd});
    }
    default:
      return std::nullopt;
  }
}

std::vector<std::vector<line::ChatLine>> batches(std::vector<line::ChatLine> lines) {
  // Sorting comes before cutting, so stamps also ascend from one batch to the next; lines with
  // equal stamps keep their order.
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
    return line::stamp_of(a) < line::stamp_of(b);
  });
  std::vector<std::vector<line::ChatLine>> out;
  for (size_t i = 0; i < lines.size(); i += kBatchLines) {
    const size_t end = std::min(lines.size(), i + kBatchLines);
    out.emplace_back(std::make_move_iterator(lines.begin() + static_cast<ptrdiff_t>(i)),
                     std::make_move_iterator(lines.begin() + static_cast<ptrdiff_t>(end)));
  }
  return out;
}

Groups pick(std::vector<store::ThreadLine> unsent, const std::set<std::string>& flying,
            ResumeClock& clock, const std::optional<std::string>& only_key, ResendCause cause,
            int64_t now_ms) {
  const bool backoff = backs_off(cause);
  Groups groups;
  // Key to its group's place: a linear search per line would be quadratic in the peers.
  std::map<std::string, size_t, std::less<>> at;
  for (auto& t : unsent) {
    const auto& l = t.line;
    if (flying.contains(l.id)) continue;
    if (!l.mine || (l.kind != line::Kind::TEXT && l.kind != line::Kind::LOCATION)) continue;
    if (l.status != line::Status::SENDING && l.status != line::Status::FAILED) continue;
    // The envelope is built only to see that one can be. A location that does not parse is skipped
    // before the clock records an attempt.
    if (!envelope_for(l)) continue;
    if (only_key && t.thread != *only_key) continue;
    if (!(backoff ? clock.due(l.id, now_ms) : clock.event_due(l.id, now_ms))) continue;
    // Recorded when picked, before any sending, so a second pick straight afterwards finds the
    // line not yet due. Causes without backoff also reset the count.
    clock.attempted(l.id, now_ms, !backoff);
    // The map holds an index, not a reference, since groups may reallocate as it grows. Groups
    // keep the order in which their threads first appear.
    auto [it, fresh] = at.try_emplace(t.thread, groups.size());
    if (fresh) groups.emplace_back(t.thread, std::vector<line::ChatLine>{});
    groups[it->second].second.push_back(std::move(t.line));
  }
  return groups;
}

}  // namespace quindrel::chat::resume
