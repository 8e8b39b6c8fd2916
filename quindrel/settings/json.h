// The settings record as JSON: two writers (compact for the page, pretty for the file), the
// strict reader of one whole record, and the tolerant reader of a settings file.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "quindrel/settings/settings.h"

namespace quindrel::settings {

using Json = nlohmann::ordered_json;

// Every member, always, in declaration order; absent optional texts as null.
Json to_json(const Settings& s);
std::string write_compact(const Settings& s);
// Two-space indentation, no byte-order mark, no line break at the end.
std::string write_pretty(const Settings& s);

// One whole record from a JSON object: members matched by exact name, unknown names
// ignored, missing members defaulted; one member of the wrong type or value rejects all.
std::optional<Settings> read_strict(const Json& value);
std::optional<Proxy> read_strict_proxy(const Json& value);

// A settings file's content, read tolerantly: the text must be one JSON object (UTF-8, no
// byte-order mark, nesting at most 127 deep, only white space after it), else nullopt;
// then each member is judged alone, and a bad value keeps only that member's default.
std::optional<Settings> parse(std::string_view content);

// The texts of the enumerations, as written and read.
std::string_view text_of(CallQuality v);
std::string_view text_of(Skin v);
std::string_view text_of(Night v);
std::string_view text_of(LockTimeout v);
std::string_view text_of(ProxyKind v);

}  // namespace quindrel::settings
