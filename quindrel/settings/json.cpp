/*
 * Maps the settings record to JSON and back through tables that pair a member name with a reader
 * and a writer. The type of a field picks the overloads of read and value, so a table entry needs
 * just the field and its name. Writing walks a table in order. Reading looks up the table's names
 * in the object, and the callers differ in what a bad value costs: the strict readers reject the
 * record, while parse keeps the default of that member.
 */
#include "quindrel/settings/json.h"

#include <array>
#include <limits>

#include "util/json_depth.h"

namespace quindrel::settings {

namespace {

// Left undefined on purpose of the compiler: an enumeration without a table here does not build.
// Texts stand in enumerator order, because the index is the value; LockTimeout::FifteenMinutes is
// 2 and so "15m".
template <class E>
struct Texts;
template <>
struct Texts<CallQuality> {
  static constexpr std::array<std::string_view, 2> v{"auto_hd", "data_saver"};
};
template <>
struct Texts<Skin> {
  static constexpr std::array<std::string_view, 3> v{"quindrel", "sky", "leaf"};
};
template <>
struct Texts<Night> {
  static constexpr std::array<std::string_view, 3> v{"system", "day", "night"};
};
template <>
struct Texts<LockTimeout> {
  static constexpr std::array<std::string_view, 5> v{"1m", "5m", "15m", "30m", "1h"};
};
template <>
struct Texts<ProxyKind> {
  static constexpr std::array<std::string_view, 3> v{"none", "socks5", "http"};
};

template <class E>
std::string_view text(E e) {
  // A value outside the table makes at() throw std::out_of_range instead of reading past the
  // array.
  return Texts<E>::v.at(static_cast<size_t>(e));
}

// Each reader sets `out` only when the whole value is good.
bool read(const Json& j, bool& out) {
  if (!j.is_boolean()) return false;
  out = j.get<bool>();
  return true;
}
bool read(const Json& j, std::string& out) {
  if (!j.is_string()) return false;
  out = j.get<std::string>();
  return true;
}
bool read(const Json& j, std::optional<std::string>& out) {
  // Null clears an optional text, whereas the plain string reader above refuses it.
  if (j.is_null()) {
    out.reset();
    return true;
  }
  if (!j.is_string()) return false;
  out = j.get<std::string>();
  return true;
}
// An integer written without fraction or exponent ("-0" is 0).
template <class U>
requires std::is_unsigned_v<U>
bool read(const Json& j, U& out) {
  // The parser stores 80 as unsigned, 80.0 and 8e1 as floating point, and a number with a minus
  // sign as signed, of which just zero is taken.
  uint64_t v;
  if (j.is_number_unsigned()) {
    v = j.get<uint64_t>();
  } else if (j.is_number_integer() && j.get<int64_t>() == 0) {
    v = 0;
  } else {
    return false;
  }
  // Must come before the cast, which would wrap: 256 would become 0 in a uint8_t.
  if (v > std::numeric_limits<U>::max()) return false;
  out = static_cast<U>(v);
  return true;
}
// Matches the text exactly, case included, and turns its index into the enumerator: "sky" is at
// index 1, so Skin::Sky. Unknown text leaves the output alone.
template <class E>
requires std::is_enum_v<E>
bool read(const Json& j, E& out) {
  if (!j.is_string()) return false;
  const auto& s = j.get_ref<const std::string&>();
  for (size_t i = 0; i < Texts<E>::v.size(); ++i) {
    if (s == Texts<E>::v[i]) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}
// The nested record is judged as a whole. A port of 70000 loses the kind and host beside it too,
// even when the caller is the tolerant reader.
bool read(const Json& j, Proxy& out) {
  auto p = read_strict_proxy(j);
  if (!p) return false;
  out = std::move(*p);
  return true;
}

Json value(bool v) { return v; }
Json value(const std::string& v) { return v; }
Json value(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
// The trait counts bool as unsigned, so this template would fit it as well. The plain bool
// overload wins as a non-template and keeps flags written as true and false.
template <class U>
requires std::is_unsigned_v<U> Json value(U v) { return static_cast<uint64_t>(v); }
template <class E>
requires std::is_enum_v<E> Json value(E e) { return std::string(text(e)); }
// Declared ahead because the lambdas in field call it, while its body needs kProxy, which is
// itself built with field.
Json value(const Proxy& p);

template <class Record>
struct Member {
  const char* name;
  bool (*read)(const Json&, Record&);
  Json (*write)(const Record&);
};

// The field is a template argument and not a capture, so both lambdas convert to the plain
// function pointers that Member holds.
template <auto Field, class Record>
constexpr Member<Record> field(const char* name) {
  return {name, [](const Json& j, Record& r) { return read(j, r.*Field); },
          [](const Record& r) { return value(r.*Field); }};
}

using S = Settings;
// The order here is the order in the written text. A new setting needs an entry and a larger
// count: with too few entries for the count, the rest would hold null pointers that the loops
// below would call.
const std::array<Member<Settings>, 26> kSettings{
    field<&S::call_quality, S>("callQuality"),
    field<&S::skin, S>("skin"),
    field<&S::night, S>("night"),
    field<&S::end_tone, S>("endTone"),
    field<&S::ringtone, S>("ringtone"),
    field<&S::ringtone_file, S>("ringtoneFile"),
    field<&S::stored_ring_volume, S>("ringVolume"),
    field<&S::ring_louder, S>("ringLouder"),
    field<&S::ringback, S>("ringback"),
    field<&S::ring_output, S>("ringOutput"),
    field<&S::microphone, S>("microphone"),
    field<&S::speaker, S>("speaker"),
    field<&S::camera, S>("camera"),
    field<&S::message_preview, S>("messagePreview"),
    field<&S::unread_badge, S>("unreadBadge"),
    field<&S::visible_on_wifi, S>("visibleOnWifi"),
    field<&S::show_carrier, S>("showCarrier"),
    field<&S::read_receipts, S>("readReceipts"),
    field<&S::silence_unknown, S>("silenceUnknown"),
    field<&S::always_relay, S>("alwaysRelay"),
    field<&S::screen_security, S>("screenSecurity"),
    field<&S::app_lock, S>("appLock"),
    field<&S::app_lock_timeout, S>("appLockTimeout"),
    field<&S::proxy, S>("proxy"),
    field<&S::language, S>("language"),
    field<&S::start_at_login, S>("startAtLogin"),
};

const std::array<Member<Proxy>, 5> kProxy{
    field<&Proxy::kind, Proxy>("kind"),         field<&Proxy::host, Proxy>("host"),
    field<&Proxy::port, Proxy>("port"),         field<&Proxy::username, Proxy>("username"),
    field<&Proxy::password, Proxy>("password"),
};

template <class Record, size_t N>
Json write_record(const std::array<Member<Record>, N>& members, const Record& r) {
  Json j = Json::object();
  // The ordered JSON type appends new names, so the table order survives into the output.
  for (const auto& m : members) j[m.name] = m.write(r);
  return j;
}

template <class Record, size_t N>
std::optional<Record> read_record(const std::array<Member<Record>, N>& members, const Json& j) {
  if (!j.is_object()) return std::nullopt;
  // Starts from the defaults, which is what a missing member keeps. A failure returns before the
  // half-filled record can get out.
  Record r;
  for (const auto& m : members) {
    auto it = j.find(m.name);
    if (it != j.end() && !m.read(*it, r)) return std::nullopt;
  }
  return r;
}

Json value(const Proxy& p) { return write_record(kProxy, p); }

// Deeper nesting than this is refused before the text is parsed.
constexpr size_t kMaxDepth = 127;

}  // namespace

std::string_view text_of(CallQuality v) { return text(v); }
std::string_view text_of(Skin v) { return text(v); }
std::string_view text_of(Night v) { return text(v); }
std::string_view text_of(LockTimeout v) { return text(v); }
std::string_view text_of(ProxyKind v) { return text(v); }

Json to_json(const Settings& s) { return write_record(kSettings, s); }

std::string write_compact(const Settings& s) {
  // Text that is not valid UTF-8 is written with replacement characters; the library's default
  // handler would throw instead. Other non-ASCII text stays unescaped.
  return to_json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string write_pretty(const Settings& s) {
  return to_json(s).dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<Settings> read_strict(const Json& j) { return read_record(kSettings, j); }
std::optional<Proxy> read_strict_proxy(const Json& j) { return read_record(kProxy, j); }

std::optional<Settings> parse(std::string_view content) {
  // The JSON library would skip a byte-order mark; a settings file must not have one.
  if (content.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!nq::util::json_depth_within(content, kMaxDepth)) return std::nullopt;
  // Duplicate names keep their last value.
  Json j = Json::parse(content, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, broken text comes back as a discarded value. An array or null parses well
  // but is no settings record.
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // The members have no rules among each other, so judging each alone against the defaults
  // gives the same record as trying them one by one on the accepted whole.
  Settings accepted;
  for (const auto& m : kSettings) {
    auto it = j.find(m.name);
    // The result is ignored because a failed reader leaves its field untouched: {"ringVolume":
    // 300, "skin": "leaf"} gives volume 80 and Skin::Leaf.
    if (it != j.end()) m.read(*it, accepted);
  }
  return accepted;
}

}  // namespace quindrel::settings
