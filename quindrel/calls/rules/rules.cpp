/*
 * Decides whether the network address changed during a call and whether a resume request fits the
 * stored call; missing data means no, except for an unknown end time.
 */
#include "quindrel/calls/rules/rules.h"

#include "quindrel/chat/envelope/envelope.h"

namespace quindrel::calls::rules {

bool moved(const std::optional<network::IpAddress>& last,
           const std::optional<network::IpAddress>& current, bool in_call) {
  if (!in_call || !last || !current) return false;
  return !(*last == *current);
}

namespace {
// Touches only A to Z, whatever the locale, so other bytes must match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
}  // namespace

bool resumes(std::string_view peer, const std::optional<std::string>& call_id,
             const std::optional<StoredCall>& stored, uint64_t now_ms) {
  if (!call_id || call_id->empty() || !stored) return false;
  if (stored->call_id.empty() || stored->call_id != *call_id) return false;
  if (!equal_ignoring_ascii_case(stored->peer, peer)) return false;
  if (!stored->ended_ms) return true;
  // Keeps the unsigned subtraction below from wrapping around when the stored end lies ahead of
  // now.
  if (*stored->ended_ms > now_ms) return false;
  return now_ms - *stored->ended_ms <= kResumeWindowMs;
}

std::string new_call_id() { return chat::envelope::new_id(); }

}  // namespace quindrel::calls::rules
