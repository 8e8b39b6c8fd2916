// Reading a command call from the page: its arguments into the command's record, the
// headers, the failure shapes the page tells apart. No runtime here: the fuzz targets build it
// alone.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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

// A member that takes any JSON value, null included (a plain Json member takes an object).
struct AnyJson {
  Json json;
};

// What the page sent as the body: a JSON value (the argument object) or raw bytes.
using Body = std::variant<Json, Bytes>;

// A command's arguments are a plain struct, each member written once as (type, name): the
// name is the JSON member it is read from, the type gives its kind (std::optional: it may be
// missing or null), and the members are read in the order written.
//   NQ_ARGS(Place, (std::string, key), (double, lat), (double, lon));
#define NQ_ARGS(Record, ...)                                                \
  struct Record {                                                           \
    NQ_ARGS_EACH(NQ_ARGS_FIELD, Record, __VA_ARGS__)                        \
    static constexpr auto members() {                                       \
      return std::tuple{NQ_ARGS_EACH(NQ_ARGS_MEMBER, Record, __VA_ARGS__)}; \
    }                                                                       \
  }
#define NQ_ARGS_FIELD(Record, type, name) type name;
#define NQ_ARGS_MEMBER(Record, type, name) \
  ::quindrel_desktop::commands::Member{#name, &Record::name},
#define NQ_ARGS_APPLY(m, ...) m(__VA_ARGS__)
#define NQ_ARGS_OPEN(...) __VA_ARGS__
#define NQ_ARGS_1(m, R, a) NQ_ARGS_APPLY(m, R, NQ_ARGS_OPEN a)
#define NQ_ARGS_2(m, R, a, ...) NQ_ARGS_1(m, R, a) NQ_ARGS_1(m, R, __VA_ARGS__)
#define NQ_ARGS_3(m, R, a, ...) NQ_ARGS_1(m, R, a) NQ_ARGS_2(m, R, __VA_ARGS__)
#define NQ_ARGS_4(m, R, a, ...) NQ_ARGS_1(m, R, a) NQ_ARGS_3(m, R, __VA_ARGS__)
#define NQ_ARGS_5(m, R, a, ...) NQ_ARGS_1(m, R, a) NQ_ARGS_4(m, R, __VA_ARGS__)
#define NQ_ARGS_6(m, R, a, ...) NQ_ARGS_1(m, R, a) NQ_ARGS_5(m, R, __VA_ARGS__)
#define NQ_ARGS_PICK(_1, _2, _3, _4, _5, _6, which, ...) which
#define NQ_ARGS_EACH(m, R, ...)                                                                 \
  NQ_ARGS_PICK(__VA_ARGS__, NQ_ARGS_6, NQ_ARGS_5, NQ_ARGS_4, NQ_ARGS_3, NQ_ARGS_2, NQ_ARGS_1, ) \
  (m, R, __VA_ARGS__)

template <class Record, class T>
struct Member {
  using type = T;
  std::string_view name;
  T Record::*field;
};
template <class Record, class T>
Member(const char*, T Record::*) -> Member<Record, T>;

// A command that takes no arguments: a JSON body must still be an object (or null).
struct NoArgs {
  static constexpr auto members() { return std::tuple{}; }
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
constexpr Kind kind_of() {
  if constexpr (kIsOptional<T>)
    return kind_of<typename T::value_type>();
  else if constexpr (std::is_same_v<T, std::string>)
    return Kind::Text;
  else if constexpr (std::is_same_v<T, bool>)
    return Kind::Boolean;
  else if constexpr (std::is_same_v<T, double>)
    return Kind::F64;
  else if constexpr (std::is_same_v<T, float>)
    return Kind::F32;
  else if constexpr (std::is_same_v<T, int64_t>)
    return Kind::I64;
  else if constexpr (std::is_same_v<T, int32_t>)
    return Kind::I32;
  else if constexpr (std::is_same_v<T, Json>)
    return Kind::Object;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return Kind::TextList;
  else if constexpr (std::is_same_v<T, AnyJson>)
    return Kind::Any;
  else if constexpr (std::is_same_v<T, std::shared_ptr<ByteChannel>>)
    return Kind::Channel;
  else
    static_assert(sizeof(T) == 0, "no argument kind is read into this type");
}

// The names and kinds a record reads, in order: what a row says of its arguments.
template <class Record>
inline constexpr auto kMembers = std::apply(
    [](auto... m) {
      return std::array<ArgSpec, sizeof...(m)>{ArgSpec{m.name,
                                                       kind_of<typename decltype(m)::type>(),
                                                       kIsOptional<typename decltype(m)::type>}...};
    },
    Record::members());

// Reads the members of one call's body in order; the first that is missing or of the wrong
// kind ends the reading with the framework's rejection. A byte body or null counts as an
// empty object; members no record names are ignored.
class MemberReader {
 public:
  MemberReader(std::string_view command, const Body& body, const ChannelLookup& channels);

  // The member's value when it is there (for every kind but Any, not null); null for an
  // optional one that is not, or after a failure.
  const Json* find(std::string_view member, Kind kind, bool optional);
  bool take(std::string_view member, const Json& v, std::string& out);
  bool take(std::string_view member, const Json& v, bool& out);
  bool take(std::string_view member, const Json& v, double& out);
  bool take(std::string_view member, const Json& v, float& out);
  bool take(std::string_view member, const Json& v, int64_t& out);
  bool take(std::string_view member, const Json& v, int32_t& out);
  bool take(std::string_view member, const Json& v, Json& out);
  bool take(std::string_view member, const Json& v, std::vector<std::string>& out);
  bool take(std::string_view member, const Json& v, AnyJson& out);
  bool take(std::string_view member, const Json& v, std::shared_ptr<ByteChannel>& out);

  template <class T>
  bool read(std::string_view member, T& out) {
    if constexpr (kIsOptional<T>) {
      const Json* v = find(member, kind_of<T>(), true);
      return v ? take(member, *v, out.emplace()) : !failure_;
    } else {
      const Json* v = find(member, kind_of<T>(), false);
      return v && take(member, *v, out);
    }
  }
  std::optional<Json>& failure() { return failure_; }

 private:
  bool fail(std::string_view member, std::string_view why);
  bool wrong(std::string_view member, Kind kind);

  std::string_view command_;
  const Json* object_ = nullptr;
  const ChannelLookup& channels_;
  std::optional<Json> failure_;
};

template <class Record>
std::expected<Record, Json> read(std::string_view command, const Body& body,
                                 const ChannelLookup& channels) {
  MemberReader in(command, body, channels);
  Record record{};
  if (!in.failure())
    std::apply([&](const auto&... m) { (void)(in.read(m.name, record.*(m.field)) && ...); },
               Record::members());
  if (auto& f = in.failure()) return std::unexpected(std::move(*f));
  return record;
}

// The same, for a row: the record held type-erased until its handler takes it.
using ReadArgs = std::expected<std::any, Json> (*)(std::string_view command, const Body& body,
                                                   const ChannelLookup& channels);
template <class Record>
std::expected<std::any, Json> read_any(std::string_view command, const Body& body,
                                       const ChannelLookup& channels) {
  auto r = read<Record>(command, body, channels);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::any(std::move(*r));
}

}  // namespace quindrel_desktop::commands
