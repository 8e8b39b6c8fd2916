/*
 * Converts between the text of the stored file and a Stored value. Reading checks size and nesting
 * before it parses, then takes each member by itself and leaves the default where one does not
 * fit, so bad input gives no error. Writing always emits both members, with null for a missing
 * envelope.
 */
#include "quindrel/endpoints/stored.h"

#include <nlohmann/json.hpp>

#include "util/json_depth.h"

namespace quindrel::endpoints {

Stored read_stored(std::string_view text) {
  Stored out;
  if (text.size() > kMaxFileBytes || !nq::util::json_depth_within(text, fleet::kMaxJsonDepth))
    return out;
  // With exceptions off, invalid JSON gives a discarded value, which is not an object and so
  // returns empty below.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return out;
  if (auto e = doc.find("envelope"); e != doc.end() && e->is_string())
    out.envelope = e->get<std::string>();
  if (auto f = doc.find("fetchedAt"); f != doc.end()) {
    // Fractions, strings and integers beyond 64 bits match neither branch, so the time stays 0.
    if (f->is_number_unsigned())
      out.fetched_at = f->get<uint64_t>();
    else if (f->is_number_integer() && f->get<int64_t>() >= 0)
      out.fetched_at = static_cast<uint64_t>(f->get<int64_t>());
  }
  return out;
}

std::string write_stored(const Stored& stored) {
  nlohmann::ordered_json doc;
  doc["envelope"] = stored.envelope ? nlohmann::ordered_json(*stored.envelope) : nullptr;
  doc["fetchedAt"] = stored.fetched_at;
  // Replacement keeps a write from throwing on bytes that are not UTF-8.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quindrel::endpoints
