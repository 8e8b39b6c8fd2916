/*
 * Turns a command call's JSON body and headers into typed values, and builds the JSON answers and
 * rejections the page receives. A MemberReader settles on one object to read from; find() then
 * locates each member and the take() overload chosen by the field's type checks and converts it. A
 * mismatch ends in fail(), which stores the rejection in failure_ and returns false, and that
 * stops the fold in read(). The text helpers and Headers work separately from this path.
 */
#include "app/commands/args.h"

#include <cmath>
#include <limits>

#include "util/utf8.h"

namespace quindrel_desktop::commands {

Json failure(std::string_view kind) {
  Json j = Json::object();
  j["kind"] = std::string(kind);
  return j;
}

Json failure(std::string_view kind, Json detail) {
  Json j = failure(kind);
  j["detail"] = std::move(detail);
  return j;
}

// The text is wrapped without being checked, so the caller must pass complete, valid JSON.
Json written(std::string_view t) {
  return Json::binary(Bytes(t.begin(), t.end()), kWrittenSubtype);
}

bool is_written(const Json& v) {
  // The order matters: get_binary() throws on a value that is not binary. A plain binary value has
  // no subtype and is not taken for written text.
  return v.is_binary() && v.get_binary().has_subtype() &&
         v.get_binary().subtype() == kWrittenSubtype;
}

std::string answer_text(const Json& v) {
  if (is_written(v)) return std::string(v.get_binary().begin(), v.get_binary().end());
  // Indent -1 gives a single line, and the replace handler substitutes ill-formed UTF-8 where the
  // default one would throw.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json unknown_command(std::string_view name) {
  return text("command \"" + std::string(name) + "\" not found");
}

Json bad_argument(std::string_view name, std::string_view member, std::string_view why) {
  // For example: command "copy_secret": argument "text" is missing.
  return text("command \"" + std::string(name) + "\": argument \"" + std::string(member) + "\" " +
              std::string(why));
}

Json state_missing(std::string_view name, std::string_view state) {
  return text("command \"" + std::string(name) + "\": the state " + std::string(state) +
              " is not registered");
}

Json rejected(std::string_view name, std::string_view why) {
  return text("command \"" + std::string(name) + "\": " + std::string(why));
}

std::string utf8_lossy(std::string_view s) { return nq::util::utf8::lossy(s); }

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view t) {
  std::string bytes;
  bytes.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    // Both digits must exist: in "%41" i + 2 is 2, below the size 3, and 4 * 16 + 1 gives "A";
    // "%4" stays as it is.
    if (t[i] == '%' && i + 2 < t.size()) {
      const int a = hex_value(t[i + 1]), b = hex_value(t[i + 2]);
      if (a >= 0 && b >= 0) {
        bytes.push_back(static_cast<char>(a * 16 + b));
        // With the loop's own step this passes the whole escape, so decoded bytes are not scanned
        // again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    bytes.push_back(t[i]);
  }
  // Repair waits until all bytes are joined, because a character may span several escapes, as
  // "%C3%A9" does.
  return utf8_lossy(bytes);
}

bool is_header_text(std::string_view v) {
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    // Refuses DEL (0x7F) and all bytes from 0x80 up; an empty value passes.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

static bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, whatever the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void Headers::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

// The pointer leads into items_, so a later add() may invalidate it.
const std::string* Headers::find(std::string_view name) const {
  for (const auto& [n, v] : items_)
    if (same_name(n, name)) return &v;
  return nullptr;
}

std::optional<std::string> Headers::text(std::string_view name) const {
  const std::string* v = find(name);
  // Only the first match is considered: if its value is not header text, a later header of the
  // same name is not tried.
  if (!v || !is_header_text(*v)) return std::nullopt;
  return *v;
}

namespace {

// Each phrase completes the "is not ..." that wrong() builds.
const char* kind_text(Kind k) {
  switch (k) {
    case Kind::Text:
      return "a string";
    case Kind::Boolean:
      return "a boolean";
    case Kind::F64:
      return "a number";
    case Kind::F32:
      return "a 32-bit number";
    case Kind::I64:
      return "a signed 64-bit whole number";
    case Kind::I32:
      return "a signed 32-bit whole number";
    case Kind::Object:
      return "an object";
    case Kind::TextList:
      return "a list of strings";
    case Kind::Any:
      return "a JSON value";
    case Kind::Channel:
      return "a channel";
  }
  return "a value";
}

// Accepts integers that fit T and refuses floats, even 1.0. Unsigned values are tested first
// because is_number_integer() is true for them too, and reading 18446744073709551615 as int64_t
// would give -1.
template <class T>
std::optional<T> whole(const Json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // For int32_t, 2147483647 passes and 2147483648 does not.
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const int64_t s = v.get<int64_t>();
    if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(s);
  }
  return std::nullopt;
}

// Stands in for a null or byte body, so object_ always points at an object.
const Json kEmpty = Json::object();

}  // namespace

MemberReader::MemberReader(std::string_view command, const Body& body,
                           const ChannelLookup& channels)
    : command_(command), object_(&kEmpty), channels_(channels) {
  // The reader keeps pointers and references to the command, body and channels, so they must
  // outlive it. A body that is neither null nor an object sets failure_ here, and read() then
  // reads no members.
  if (const Json* j = std::get_if<Json>(&body); j && !j->is_null()) {
    if (!j->is_object())
      failure_ = rejected(command, "the arguments are not an object");
    else
      object_ = j;
  }
}

bool MemberReader::fail(std::string_view member, std::string_view why) {
  failure_ = bad_argument(command_, member, why);
  return false;
}

bool MemberReader::wrong(std::string_view member, Kind kind) {
  return fail(member, std::string("is not ") + kind_text(kind));
}

const Json* MemberReader::find(std::string_view member, Kind kind, bool optional) {
  auto it = object_->find(member);
  // Null is a value only for a required Any member; an optional one treats it as absent.
  if (it != object_->end() && (kind == Kind::Any || !it->is_null()) && !(optional && it->is_null()))
    return &*it;
  // An absent optional member leaves failure_ unset, which is how read() tells it from an error.
  if (!optional) fail(member, "is missing");
  return nullptr;
}

bool MemberReader::take(std::string_view member, const Json& v, std::string& out) {
  if (!v.is_string()) return wrong(member, Kind::Text);
  out = v.get<std::string>();
  return true;
}

bool MemberReader::take(std::string_view member, const Json& v, bool& out) {
  if (!v.is_boolean()) return wrong(member, Kind::Boolean);
  out = v.get<bool>();
  return true;
}

bool MemberReader::take(std::string_view member, const Json& v, double& out) {
  // Whole numbers are accepted too: 3 becomes 3.0.
  if (!v.is_number()) return wrong(member, Kind::F64);
  out = v.get<double>();
  return true;
}

bool MemberReader::take(std::string_view member, const Json& v, float& out) {
  if (!v.is_number()) return wrong(member, Kind::F32);
  const double d = v.get<double>();
  // Checked as a double before narrowing, so 1e39 is refused. The negated comparison refuses NaN
  // as well.
  if (!(std::fabs(d) <= std::numeric_limits<float>::max())) return wrong(member, Kind::F32);
  out = static_cast<float>(d);
  return true;
}

bool MemberReader::take(std::string_view member, const Json& v, int64_t& out) {
  auto w = whole<int64_t>(v);
  if (!w) return wrong(member, Kind::I64);
  out = *w;
  return true;
}

bool MemberReader::take(std::string_view member, const Json& v, int32_t& out) {
  auto w = whole<int32_t>(v);
  if (!w) return wrong(member, Kind::I32);
  out = *w;
  return true;
}

bool MemberReader::take(std::string_view member, const Json& v, Json& out) {
  if (!v.is_object()) return wrong(member, Kind::Object);
  out = v;
  return true;
}

bool MemberReader::take(std::string_view member, const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return wrong(member, Kind::TextList);
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    // One element that is not a string rejects the whole list, and the message names the member,
    // not the position. An empty list is accepted.
    if (!e.is_string()) return wrong(member, Kind::TextList);
    out.push_back(e.get<std::string>());
  }
  return true;
}

// Cannot fail, since any value is allowed.
bool MemberReader::take(std::string_view, const Json& v, AnyJson& out) {
  out.json = v;
  return true;
}

bool MemberReader::take(std::string_view member, const Json& v, std::shared_ptr<ByteChannel>& out) {
  if (!v.is_object()) return wrong(member, Kind::Channel);
  auto it = v.find(kChannelMember);
  if (it == v.end()) return wrong(member, Kind::Channel);
  auto id = whole<int64_t>(*it);
  // The id is read as signed, so ids above the int64_t maximum are refused along with negative
  // ones.
  if (!id || *id < 0) return wrong(member, Kind::Channel);
  // Calling an empty std::function would throw, so a missing lookup is treated as an unknown
  // channel.
  out = channels_ ? channels_(static_cast<uint64_t>(*id)) : nullptr;
  if (!out) return fail(member, "is not a channel of this page");
  return true;
}

}  // namespace quindrel_desktop::commands
