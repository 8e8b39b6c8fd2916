#include "quindrel/chat/history/line_changes.h"

#include <cmath>
#include <limits>

namespace quindrel::chat::history {

using line::Kind;
using line::Status;

bool status_allowed(Status current, Status next) {
  if (current == next) return false;
  if (next == Status::FAILED) return current == Status::SENDING || current == Status::SENT;
  return current == Status::FAILED || current < next;
}

int32_t whole_percent(float value) {
  const float scaled = value * 100.0f;
  if (std::isnan(scaled)) return 0;
  if (scaled >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  if (scaled <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(scaled);
}

void rise_progress(line::ChatLine& l, float p) {
  const float old = l.progress;
  if (!(p > old)) return;
  if (p >= 1.0f || old <= 0.0f || whole_percent(p) != whole_percent(old)) l.progress = p;
}

void carried(line::ChatLine& l, Status status, bool done) {
  if (status_allowed(l.status, status)) l.status = status;
  if (done) l.progress = 1.0f;
}

void progressed_mine(line::ChatLine& l, float p) {
  if (l.mine) rise_progress(l, p);
}

void progressed_own_transfer(line::ChatLine& l, float p) {
  if (l.mine && (l.kind == Kind::IMAGE || l.kind == Kind::FILE)) rise_progress(l, p);
}

void progressed(line::ChatLine& l, float p) { rise_progress(l, p); }

void restarted(line::ChatLine& l) {
  l.progress = 0.0f;
  l.status = Status::SENDING;
}

void finished(line::ChatLine& l, const std::optional<std::string>& path) {
  l.progress = 1.0f;
  if (path) {
    l.image = *path;
  } else {
    l.image.reset();
    l.status = Status::FAILED;
  }
}

void corrupted(line::ChatLine& l) { l.progress = 0.0f; }

void announced(line::ChatLine& l, int64_t ttl, bool forwarded,
               const std::optional<std::string>& name) {
  if (ttl > 0 && (l.ttl <= 0 || l.ttl > ttl)) l.ttl = ttl;
  if (forwarded) l.fwd = true;
  if (l.kind == Kind::FILE && name) l.text = *name;
}

}  // namespace quindrel::chat::history
