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

Json written(std::string_view t) {
  return Json::binary(Bytes(t.begin(), t.end()), kWrittenSubtype);
}

bool is_written(const Json& v) {
  return v.is_binary() && v.get_binary().has_subtype() &&
         v.get_binary().subtype() == kWrittenSubtype;
}

std::string answer_text(const Json& v) {
  if (is_written(v)) return std::string(v.get_binary().begin(), v.get_binary().end());
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json unknown_command(std::string_view name) {
  return text("command \"" + std::string(name) + "\" not found");
}

Json bad_argument(std::string_view name, std::string_view member, std::string_view why) {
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
    if (t[i] == '%' && i + 2 < t.size()) {
      const int a = hex_value(t[i + 1]), b = hex_value(t[i + 2]);
      if (a >= 0 && b >= 0) {
        bytes.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    bytes.push_back(t[i]);
  }
  return utf8_lossy(bytes);
}

bool is_header_text(std::string_view v) {
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

static bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void Headers::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& [n, v] : items_)
    if (same_name(n, name)) return &v;
  return nullptr;
}

std::optional<std::string> Headers::text(std::string_view name) const {
  const std::string* v = find(name);
  if (!v || !is_header_text(*v)) return std::nullopt;
  return *v;
}

const Args::Value& Args::find(std::string_view m) const {
  auto it = values_.find(m);
  if (it == values_.end()) throw std::logic_error("argument " + std::string(m) + " not declared");
  return it->second;
}

bool Args::has(std::string_view m) const {
  return !std::holds_alternative<std::monostate>(find(m));
}

namespace {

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

template <class T>
std::optional<T> whole(const Json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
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

// The value of one member, or why it cannot be read.
std::expected<Args::Value, std::string> read_one(const ArgSpec& spec, const Json& v,
                                                 const ChannelLookup& channels) {
  auto wrong = [&] { return std::unexpected(std::string("is not ") + kind_text(spec.kind)); };
  switch (spec.kind) {
    case Kind::Text:
      if (!v.is_string()) return wrong();
      return v.get<std::string>();
    case Kind::Boolean:
      if (!v.is_boolean()) return wrong();
      return v.get<bool>();
    case Kind::F64:
      if (!v.is_number()) return wrong();
      return v.get<double>();
    case Kind::F32: {
      if (!v.is_number()) return wrong();
      const double d = v.get<double>();
      if (!(std::fabs(d) <= std::numeric_limits<float>::max())) return wrong();
      return static_cast<float>(d);
    }
    case Kind::I64:
      if (auto w = whole<int64_t>(v)) return *w;
      return wrong();
    case Kind::I32:
      if (auto w = whole<int32_t>(v)) return *w;
      return wrong();
    case Kind::Object:
      if (!v.is_object()) return wrong();
      return v;
    case Kind::TextList: {
      if (!v.is_array()) return wrong();
      std::vector<std::string> out;
      for (const auto& e : v) {
        if (!e.is_string()) return wrong();
        out.push_back(e.get<std::string>());
      }
      return out;
    }
    case Kind::Any:
      return v;
    case Kind::Channel: {
      if (!v.is_object()) return wrong();
      auto it = v.find(kChannelMember);
      if (it == v.end()) return wrong();
      auto id = whole<int64_t>(*it);
      if (!id || *id < 0) return wrong();
      std::shared_ptr<ByteChannel> ch = channels ? channels(static_cast<uint64_t>(*id)) : nullptr;
      if (!ch) return std::unexpected(std::string("is not a channel of this page"));
      return ch;
    }
  }
  return wrong();
}

}  // namespace

std::expected<Args, Json> read_args(std::string_view command, std::span<const ArgSpec> specs,
                                    const Body& body, const ChannelLookup& channels) {
  static const Json kEmpty = Json::object();
  const Json* obj = &kEmpty;
  if (const Json* j = std::get_if<Json>(&body); j && !j->is_null()) {
    if (!j->is_object())
      return std::unexpected(rejected(command, "the arguments are not an object"));
    obj = j;
  }
  Args args;
  for (const ArgSpec& spec : specs) {
    auto it = obj->find(spec.member);
    const bool absent = it == obj->end() || (spec.kind != Kind::Any && it->is_null());
    if (absent || (spec.optional && it->is_null())) {
      if (!spec.optional) return std::unexpected(bad_argument(command, spec.member, "is missing"));
      args.set(spec.member, std::monostate{});
      continue;
    }
    auto v = read_one(spec, *it, channels);
    if (!v) return std::unexpected(bad_argument(command, spec.member, v.error()));
    args.set(spec.member, std::move(*v));
  }
  return args;
}

}  // namespace quindrel_desktop::commands
