// Reading a command call from the page: the named JSON arguments by kind, the headers,
// the failure shapes the page tells apart. No runtime here: the fuzz targets build it alone.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quindrel_desktop::commands {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;
// Success is the result's JSON (null for nothing); failure is the JSON the page's call is
// rejected with.
using Outcome = std::expected<Json, Json>;

// ---- answers already written ----

// JSON text the core already wrote, answered as it stands and parsed nowhere on the way: a
// binary value of its own subtype (a plain binary value is answered as bytes).
inline constexpr std::uint64_t kWrittenSubtype = 0x4A53;
Json written(std::string_view json_text);
bool is_written(const Json& v);
// The text the page receives for a success: written text as it stands, any other value dumped.
std::string answer_text(const Json& v);

// ---- failure shapes ----

// A tagged failure of a feature: {"kind"} or {"kind", "detail"}; detail is any JSON value.
Json failure(std::string_view kind);
Json failure(std::string_view kind, Json detail);
// A plain failure text (also LocationFailure's bare word): a JSON string.
inline Json text(std::string_view t) { return Json(std::string(t)); }
// The framework's own rejections: strings naming the command and, for an argument, its member.
Json unknown_command(std::string_view name);
Json bad_argument(std::string_view name, std::string_view member, std::string_view why);
Json state_missing(std::string_view name, std::string_view state);
Json rejected(std::string_view name, std::string_view why);

// ---- text helpers ----

// Bytes read as UTF-8, every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// "%" and two hex digits give one byte; any other byte ("+", a "%" without two hex digits
// after it) stays; the bytes are then read as UTF-8 with ill-formed sequences replaced.
std::string percent_decode(std::string_view text);
// Whether a header value may be read as text: every byte visible ASCII or a tab.
bool is_header_text(std::string_view value);

// Request headers, looked up by name without regard to case. The first of repeated names wins.
class Headers {
 public:
  void add(std::string name, std::string value);
  const std::string* find(std::string_view name) const;
  // The value when present and a valid header text (is_header_text); otherwise nothing.
  std::optional<std::string> text(std::string_view name) const;
  size_t size() const { return items_.size(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// A byte channel the page made and passed as an argument. Thread model: any thread.
class ByteChannel {
 public:
  virtual ~ByteChannel() = default;
  // False once the page that made the channel is gone (reload, window destroyed).
  virtual bool send(Bytes message) = 0;
  virtual uint64_t id() const = 0;
};
// Finds a channel of the calling page by the id the page passed; null when it is not there.
using ChannelLookup = std::function<std::shared_ptr<ByteChannel>(uint64_t id)>;
// The JSON member a channel argument carries its id in: {"__channel": 7}.
inline constexpr std::string_view kChannelMember = "__channel";

// ---- arguments ----

enum class Kind {
  Text,      // a JSON string
  Boolean,   // true or false
  F64,       // any JSON number, as a 64-bit float
  F32,       // a JSON number within the 32-bit float range
  I64,       // a whole JSON number within signed 64 bits
  I32,       // a whole JSON number within signed 32 bits
  Object,    // a JSON object (a record the handler reads itself)
  TextList,  // a list of strings
  Any,       // any JSON value, null included
  Channel,   // a byte channel of the calling page
};
struct ArgSpec {
  std::string_view member;
  Kind kind;
  bool optional = false;  // missing or null gives no value
};

// The arguments of one call, read and checked against the command's specs. Asking for a
// member that the specs do not name, or for the wrong kind, is a bug and throws.
class Args {
 public:
  using Value = std::variant<std::monostate, std::string, bool, double, float, int64_t, int32_t,
                             Json, std::vector<std::string>, std::shared_ptr<ByteChannel>>;

  const std::string& text(std::string_view m) const { return get<std::string>(m); }
  bool boolean(std::string_view m) const { return get<bool>(m); }
  double f64(std::string_view m) const { return get<double>(m); }
  float f32(std::string_view m) const { return get<float>(m); }
  int64_t i64(std::string_view m) const { return get<int64_t>(m); }
  int32_t i32(std::string_view m) const { return get<int32_t>(m); }
  const Json& json(std::string_view m) const { return get<Json>(m); }
  const std::vector<std::string>& texts(std::string_view m) const {
    return get<std::vector<std::string>>(m);
  }
  const std::shared_ptr<ByteChannel>& channel(std::string_view m) const {
    return get<std::shared_ptr<ByteChannel>>(m);
  }
  // Whether an optional member has a value.
  bool has(std::string_view m) const;
  template <class T>
  std::optional<T> maybe(std::string_view m) const {
    if (!has(m)) return std::nullopt;
    return get<T>(m);
  }

  void set(std::string_view m, Value v) { values_[std::string(m)] = std::move(v); }

 private:
  const Value& find(std::string_view m) const;
  template <class T>
  const T& get(std::string_view m) const {
    const Value& v = find(m);
    if (const T* p = std::get_if<T>(&v)) return *p;
    throw std::logic_error("argument " + std::string(m) + " read as another kind");
  }
  std::map<std::string, Value, std::less<>> values_;
};

// What the page sent as the body: a JSON value (the argument object) or raw bytes.
using Body = std::variant<Json, Bytes>;

// Reads the members `specs` name from a JSON body, in order; the first that is missing or
// of the wrong kind ends the read with the framework's rejection. A byte body or null
// counts as an empty object; members no spec names are ignored.
std::expected<Args, Json> read_args(std::string_view command, std::span<const ArgSpec> specs,
                                    const Body& body, const ChannelLookup& channels);

}  // namespace quindrel_desktop::commands
