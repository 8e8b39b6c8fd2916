/*
 * Turns the bodies of rendezvous answers into typed values. read_json bounds and parses a body
 * into a tree, from which read_directory, read_envelopes and read_ice pick their members;
 * read_offers instead collects offers in a single streaming pass. Members that are absent or of
 * the wrong type mostly become empty or default values, while a body that cannot be used as a
 * whole gives an Unreadable error. The two offer readers have to agree on ages, skipped elements
 * and repeated keys, so a change to one belongs in the other too.
 */
#include "quindrel/rendezvous/answers.h"

#include "quindrel/rendezvous/labels.h"
#include "util/json_depth.h"

namespace quindrel::rendezvous {
namespace {

using nlohmann::json;

constexpr size_t kMaxDepth = 32;

// A missing member, a member of another type and a non-object all give "", so callers cannot tell
// these from an empty string.
std::string str(const json& o, const char* name) {
  if (!o.is_object()) return {};
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<Card> card(const json& o, const char* key, const char* sig) {
  Card c{str(o, key), str(o, sig)};
  if (c.key.empty() || c.signature.empty()) return std::nullopt;
  return c;
}

}  // namespace

std::string Error::display() const {
  switch (kind) {
    case Failure::Status:
      return "rendezvous returned " + std::to_string(status);
    case Failure::Unreachable:
      return "rendezvous unreachable: " + detail;
    case Failure::Unreadable:
      return "rendezvous answer unreadable: " + detail;
    case Failure::Sign:
      return "the identity could not sign";
  }
  // Reached only by a kind outside the enum, as the switch returns for each named one.
  return detail;
}

std::unexpected<Error> fail(Failure kind, std::string detail) {
  return std::unexpected(Error{kind, std::move(detail)});
}
std::unexpected<Error> status_error(uint16_t status) {
  return std::unexpected(Error{Failure::Status, {}, status});
}

Result<json> read_json(std::string_view body) {
  if (body.size() > kMaxAnswerBytes)
    return fail(Failure::Unreadable,
                "answer larger than " + std::to_string(kMaxAnswerBytes) + " bytes");
  // This set is wider than JSON's own white space: the parser would reject a body of form feeds,
  // which here counts as {}.
  if (body.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return json::object();
  // Depth is measured on the raw text, so a body of 100000 open brackets is refused before a tree
  // is built.
  if (!nq::util::json_depth_within(body, kMaxDepth))
    return fail(Failure::Unreadable, "answer nested too deeply");
  try {
    // The parser throws on invalid UTF-8, so the bytes are replaced first; one bad byte in a name
    // does not lose the answer.
    return json::parse(replace_invalid_utf8(body));
  } catch (const json::exception& e) {
    return fail(Failure::Unreadable, e.what());
  }
}

Result<Directory> read_directory(const json& a) {
  Directory d;
  d.identity_key = str(a, "identity_key");
  // str gives "" for a non-object as well, so an answer of [] ends here too.
  if (d.identity_key.empty()) return fail(Failure::Unreadable, "no identity_key");
  d.platform = str(a, "platform");
  auto r = a.find("reachable");
  // Only a JSON true counts; 1 and "true" leave the peer unreachable.
  d.reachable = r != a.end() && r->is_boolean() && r->get<bool>();
  d.dh = card(a, "dh_key", "dh_signature");
  d.pq = card(a, "pq_key", "pq_signature");
  return d;
}

std::vector<Envelope> read_envelopes(const json& a, const std::string& server) {
  std::vector<Envelope> out;
  if (!a.is_object()) return out;
  auto offers = a.find("offers");
  if (offers == a.end() || !offers->is_array()) return out;
  for (const auto& o : *offers) {
    Envelope e;
    e.payload = str(o, "payload");
    // This also drops elements that are not objects, since str gives "" for them.
    if (e.payload.empty()) continue;
    e.from = str(o, "from");
    e.id = str(o, "id");
    e.server = server;
    auto age = o.find("age_seconds");
    if (age != o.end() && age->is_number_integer()) {
      // Negative ages count as 0; huge ones are capped rather than overflowing.
      if (age->is_number_unsigned()) {
        // The parser stores non-negative integers as unsigned. 18446744073709551615 would turn
        // into -1 as int64_t, so it is compared first and capped to 9223372036854775000 ms.
        const uint64_t s = age->get<uint64_t>();
        e.age_ms = s > uint64_t(INT64_MAX / 1000) ? INT64_MAX / 1000 * 1000 : int64_t(s) * 1000;
      } else {
        const int64_t s = age->get<int64_t>();
        e.age_ms = s < 0 ? 0 : (s > INT64_MAX / 1000 ? INT64_MAX / 1000 * 1000 : s * 1000);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

int64_t age_ms_of(int64_t s) {
  // Negative ages count as 0; huge ones are capped rather than overflowing.
  return s < 0 ? 0 : (s > INT64_MAX / 1000 ? INT64_MAX / 1000 * 1000 : s * 1000);
}
int64_t age_ms_of(uint64_t s) {
  return s > uint64_t(INT64_MAX / 1000) ? INT64_MAX / 1000 * 1000 : int64_t(s) * 1000;
}

// Picks the offers out of {"offers":[{...}, ...]} as the tree reader would, keeping nothing
// else: depth 1 is the answer, 2 the array, 3 an offer.
class OffersReader : public nlohmann::json_sax<json> {
 public:
  // Only a reference to server is kept, so the string must outlive the reader.
  explicit OffersReader(const std::string& server) : server_(server) {}
  std::vector<Envelope> out;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t v) override { return age(age_ms_of(int64_t(v))); }
  bool number_unsigned(number_unsigned_t v) override { return age(age_ms_of(uint64_t(v))); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& v) override {
    if (field()) {
      // An oversized payload is stored as empty, which makes end_object drop the whole offer.
      if (key_ == "payload") payload_ = v.size() <= kMaxOfferBytes ? std::move(v) : std::string();
      if (key_ == "from") current_.from = std::move(v);
      if (key_ == "id") current_.id = std::move(v);
    }
    return value();
  }
  bool start_object(std::size_t) override {
    ++depth_;
    // In {"offers":[{ the three openings bring depth_ to 3. An object nested inside an offer opens
    // at 4, so it neither resets the offer nor adds fields to it.
    if (depth_ == 3 && in_offers_) {
      current_ = Envelope{};
      payload_.clear();
    }
    return true;
  }
  bool key(string_t& k) override {
    // A repeated key replaces what the earlier one gave, as in the tree.
    if (depth_ == 1) {
      offers_key_ = k == "offers";
      // With "offers" given twice, only the last counts: an array followed by null leaves no
      // offers.
      if (offers_key_) out.clear();
    } else if (depth_ == 3 && in_offers_) {
      key_ = std::move(k);
      // Clearing at the key rather than at the value matters when the new value has another type:
      // "payload":"a","payload":5 must leave nothing, and no string callback comes for the 5.
      if (key_ == "payload") payload_.clear();
      if (key_ == "from") current_.from.clear();
      if (key_ == "id") current_.id.clear();
      if (key_ == "age_seconds") current_.age_ms = 0;
    }
    return true;
  }
  bool end_object() override {
    // Offers past kMaxOffers are still parsed though not kept, so a syntax error after them fails
    // the whole answer.
    if (depth_ == 3 && in_offers_ && !payload_.empty() && out.size() < kMaxOffers) {
      current_.payload = std::move(payload_);
      current_.server = server_;
      out.push_back(std::move(current_));
    }
    --depth_;
    // Called after the decrement, so that the closed object counts as a value of its parent:
    // closing one nested in an offer clears that offer's key_.
    return value();
  }
  bool start_array(std::size_t) override {
    ++depth_;
    // Only an array that is the direct value of a top-level "offers" counts; an "offers" inside
    // another object sits deeper.
    if (depth_ == 2 && offers_key_) in_offers_ = true;
    return true;
  }
  bool end_array() override {
    if (depth_ == 2) in_offers_ = false;
    --depth_;
    return value();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The text is copied because the exception does not outlive the call; returning false makes
    // sax_parse fail.
    error_ = e.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  bool field() const { return depth_ == 3 && in_offers_; }
  bool age(int64_t ms) {
    if (field() && key_ == "age_seconds") current_.age_ms = ms;
    return value();
  }
  // A value ended at the current depth: a key at depth 1 applies to one value only.
  bool value() {
    // In {"offers":5,"x":[...]} the 5 uses up the flag, and the key "x" sets it anew to false.
    if (depth_ == 1) offers_key_ = false;
    if (depth_ == 3) key_.clear();
    return true;
  }

  const std::string& server_;
  Envelope current_;
  std::string payload_;
  std::string key_;
  std::string error_;
  int depth_ = 0;
  bool in_offers_ = false, offers_key_ = false;
};

}  // namespace

Result<std::vector<Envelope>> read_offers(std::string_view body, const std::string& server) {
  if (body.size() > kMaxOffersAnswerBytes)
    return fail(Failure::Unreadable,
                "answer larger than " + std::to_string(kMaxOffersAnswerBytes) + " bytes");
  if (body.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos)
    return std::vector<Envelope>{};
  if (!nq::util::json_depth_within(body, kMaxDepth))
    return fail(Failure::Unreadable, "answer nested too deeply");
  OffersReader reader(server);
  const std::string fixed = replace_invalid_utf8(body);
  if (!json::sax_parse(fixed, &reader)) return fail(Failure::Unreadable, reader.error());
  // A member of a local is not moved implicitly, so without std::move the whole vector would be
  // copied.
  return std::move(reader.out);
}

IceServers read_ice(const json& a) {
  IceServers ice;
  if (!a.is_object()) return ice;
  auto list = a.find("ice_servers");
  if (list != a.end() && list->is_array()) {
    for (const auto& el : *list) {
      if (!el.is_object()) continue;
      // A single string under "urls" is not accepted: {"urls":"stun:x"} is skipped, as is an entry
      // whose URLs are all empty or not strings.
      auto urls = el.find("urls");
      if (urls == el.end() || !urls->is_array()) continue;
      IceEntry e;
      for (const auto& u : *urls)
        if (u.is_string() && !u.get_ref<const std::string&>().empty())
          e.urls.push_back(u.get<std::string>());
      if (e.urls.empty()) continue;
      e.username = str(el, "username");
      e.credential = str(el, "credential");
      ice.entries.push_back(std::move(e));
    }
  }
  // Unlike "urls", this list keeps empty strings and drops only elements of other types.
  auto servers = a.find("servers");
  if (servers != a.end() && servers->is_array())
    for (const auto& s : *servers)
      if (s.is_string()) ice.servers.push_back(s.get<std::string>());
  ice.username = str(a, "username");
  ice.credential = str(a, "credential");
  ice.realm = str(a, "realm");
  return ice;
}

}  // namespace quindrel::rendezvous
