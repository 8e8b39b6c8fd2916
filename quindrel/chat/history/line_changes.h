// The rules by which a stored line may change, and the adjustments that the carrier and the
// incoming-line code pass to `History::change`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quindrel/chat/line/chat_line.h"

namespace quindrel::chat::history {

// Statuses only rise (SENDING < SENT < DELIVERED < READ); FAILED replaces only an undelivered
// status, and any status replaces FAILED. A status equal to the current one is not a change.
bool status_allowed(line::Status current, line::Status next);

// value × 100 in single precision, truncated toward zero; NaN is 0, values beyond the
// 32-bit range saturate.
int32_t whole_percent(float value);

// Progress never falls; between the first and the last step it is written about once per
// whole percent.
void rise_progress(line::ChatLine& line, float p);

// The carrier: a status by the status rule (own or not), then progress 1.0 when done.
void carried(line::ChatLine& line, line::Status status, bool done);
// Own lines only: progress by the rise rule.
void progressed_mine(line::ChatLine& line, float p);
// Own photos and files only: progress by the rise rule.
void progressed_own_transfer(line::ChatLine& line, float p);
// Any line: progress by the rise rule.
void progressed(line::ChatLine& line, float p);
// The peer asked to send an own transfer again from the start.
void restarted(line::ChatLine& line);
// An attachment ended: with a path it is stored (status kept); without, it failed.
void finished(line::ChatLine& line, const std::optional<std::string>& path);
// A received attachment failed its check and starts over; the status stays.
void corrupted(line::ChatLine& line);
// A repeated announcement: a shorter positive time to live, the forwarded flag (never
// cleared), and on a file line its name.
void announced(line::ChatLine& line, int64_t ttl, bool forwarded,
               const std::optional<std::string>& name);

}  // namespace quindrel::chat::history
