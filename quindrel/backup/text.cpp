/*
 * Turns a Data value into line-based backup text and back. encode writes a header and then
 * messages, calls, unread counts, contacts and timers, one line each, through Writer. decode
 * gathers the non-blank lines, checks the first as the header, splits each later one into a Record
 * and hands its fields to the reader for its word, which either adds an entry to the shared Data
 * or leaves it as it was. The field maps hold views into the caller's text, so that text must
 * outlive them; the entries copy what they keep.
 */
#include "quindrel/backup/text.h"

#include <charconv>
#include <limits>
#include <map>
#include <type_traits>
#include <vector>

#include "quindrel/backup/archive.h"
#include "quindrel/backup/labels.h"
#include "quindrel/chat/store/connection.h"
#include "quindrel/chat/text/base64.h"
#include "quindrel/chat/text/text.h"
#include "util/utf8.h"

namespace quindrel::backup {
namespace {

using chat::line::ChatLine;
using Fields = std::map<std::string_view, std::string_view>;

// Builds one record in memory and appends it to the text only at end(). Values go out without
// escaping, so a value with a space or line feed would split the record on reading; this is why
// texts and names pass through b64 first.
class Writer {
 public:
  explicit Writer(std::string_view word) { out_ += word; }
  Writer& field(std::string_view key, std::string_view value) {
    out_ += ' ';
    out_ += key;
    out_ += '=';
    out_ += value;
    return *this;
  }
  template <class T>
  requires std::is_integral_v<T> Writer& field(std::string_view key, T value) {
    // The temporary string lives until the call returns, and the other overload has copied it by
    // then.
    return field(key, std::string_view(std::to_string(value)));
  }
  Writer& flag(std::string_view key, bool value) { return field(key, value ? "1" : "0"); }
  void end(std::string& text) {
    text += out_;
    text += '\n';
  }

 private:
  std::string out_;
};

std::string b64(std::string_view s) { return chat::text::base64(s); }

// Unicode white space at both ends removed.
std::string_view trim(std::string_view s) {
  size_t at = 0;
  while (at < s.size()) {
    const auto c = chat::text::char_at(s, at);
    if (!chat::text::is_white_space(c.code)) break;
    at += c.bytes;
  }
  // Positions below count from the new start, so end is a length within the shortened view.
  s.remove_prefix(at);
  // Walk forward to find where the trailing white space begins.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = chat::text::char_at(s, i);
    i += c.bytes;
    // end moves only past characters that are not white space, so inner spaces stay: "a b  " moves
    // it to 1, then 3, and yields "a b".
    if (!chat::text::is_white_space(c.code)) end = i;
  }
  return s.substr(0, end);
}

// The first word of a trimmed line and its fields; words without "=" or beginning with it
// are ignored, and a key given twice keeps its later value.
struct Record {
  std::string_view word;
  Fields fields;
};

Record split(std::string_view line) {
  Record r;
  line = trim(line);
  bool first = true;
  while (true) {
    // Every space ends a word, so two in a row give an empty word between them, which has no "="
    // and is dropped.
    const size_t space = line.find(' ');
    const std::string_view w = line.substr(0, space);
    if (first) {
      r.word = w;
      first = false;
    } else {
      // The cut is at the first "=", so base64 padding stays in the value: "text=aGk=" gives the
      // key "text" and the value "aGk=".
      const size_t eq = w.find('=');
      if (eq != std::string_view::npos && eq > 0) r.fields[w.substr(0, eq)] = w.substr(eq + 1);
    }
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return r;
}

std::optional<std::string_view> get(const Fields& f, std::string_view key) {
  const auto it = f.find(key);
  if (it == f.end()) return std::nullopt;
  return it->second;
}

// Decimal digits with an optional sign ("-" only for signed types); the whole value.
template <class T>
std::optional<T> integer(std::optional<std::string_view> value) {
  // Takes the result of get() as it is, so a missing key and a malformed number both end as none.
  if (!value) return std::nullopt;
  std::string_view v = *value;
  // std::from_chars does not accept a leading "+", so it is removed here; the flag is kept to
  // refuse "+-1".
  const bool plus = !v.empty() && v.front() == '+';
  if (plus) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  if (v.front() == '-') {
    if (plus || !std::is_signed_v<T> || v.size() == 1) return std::nullopt;
  } else if (v.front() < '0' || v.front() > '9') {
    return std::nullopt;
  }
  T out{};
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // from_chars stops at the first character that is not a digit, so "1e3" ends early and fails the
  // end check; a number too large for T fails through ec.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

// None unless mine, id, text, at, atus, kind and status are all present and readable. dur, ack and
// fwd fall back to defaults instead, so a bad value there does not cost the message.
std::optional<ChatLine> message_line(const Fields& f) {
  const auto mine = get(f, "mine");
  if (!mine || (*mine != "0" && *mine != "1")) return std::nullopt;
  const auto id = get(f, "id");
  if (!id) return std::nullopt;
  const auto text = get(f, "text");
  std::optional<std::string> body = text ? unb64(*text) : std::nullopt;
  if (!body) return std::nullopt;
  const auto at = integer<int64_t>(get(f, "at"));
  if (!at) return std::nullopt;
  ChatLine line(std::string(*id), *mine == "1", std::move(*body), *at);
  const auto atus = integer<int64_t>(get(f, "atus"));
  const auto kind = get(f, "kind");
  const auto status = get(f, "status");
  const auto k = kind ? chat::line::parse_kind(*kind) : std::nullopt;
  const auto s = status ? chat::line::parse_status(*status) : std::nullopt;
  if (!atus || !k || !s) return std::nullopt;
  line.at_us = *atus;
  line.kind = *k;
  line.status = *s;
  line.duration = integer<int64_t>(get(f, "dur")).value_or(0);
  // The two flags have opposite defaults: only an exact "0" clears ack, and only an exact "1" sets
  // fwd. A missing key compares unequal to both, giving ack true and fwd false.
  line.ack = get(f, "ack") != std::optional<std::string_view>("0");
  line.fwd = get(f, "fwd") == std::optional<std::string_view>("1");
  return line;
}

void read_message(const Fields& f, Data& data) {
  auto line = message_line(f);
  const auto thread = get(f, "thread");
  if (!line || !thread) return;
  Message m{std::string(*thread), std::move(*line), std::nullopt};
  // An image id that fails the check is left out, but the message itself is kept.
  if (const auto img = get(f, "img"); img && safe_image_id(*img)) m.img = std::string(*img);
  data.messages.push_back(std::move(m));
}

void read_call(const Fields& f, Data& data) {
  const auto id = get(f, "id");
  const auto peer = get(f, "peer");
  const auto dir = get(f, "dir");
  const auto d = dir ? chat::store::parse_direction(*dir) : std::nullopt;
  const auto atus = integer<int64_t>(get(f, "atus"));
  // An unreadable duration becomes 0, while an unreadable stamp drops the call.
  if (!id || !peer || !d || !atus) return;
  data.calls.push_back({std::string(*id), std::string(*peer), *d, *atus,
                        integer<int64_t>(get(f, "dur")).value_or(0)});
}

void read_timer(const Fields& f, Data& data) {
  const auto s = integer<int64_t>(get(f, "s"));
  const auto v = integer<int32_t>(get(f, "v"));
  // Both ends of the range are accepted: s=31536000 is kept and s=31536001 skipped. A version must
  // be at least 1 and fit in 32 bits.
  if (!s || !v || *s < 0 || *s > kMaxTimerSeconds || *v < 1) return;
  const auto thread = get(f, "thread");
  if (!thread) return;
  // A later valid line for the same thread replaces the earlier one; a skipped line leaves the
  // earlier one standing.
  data.timers[std::string(*thread)] = {*s, *v};
}

void read_unread(const Fields& f, Data& data) {
  const auto count = integer<uint64_t>(get(f, "count"));
  // A zero is skipped, not stored, so "count=3" followed by "count=0" for one thread leaves 3.
  if (!count || *count == 0) return;
  const auto thread = get(f, "thread");
  if (!thread) return;
  data.unread[std::string(*thread)] = *count;
}

void read_contact(const Fields& f, Data& data) {
  const auto fp = get(f, "fp");
  const auto name = get(f, "name");
  auto n = name ? unb64(*name) : std::nullopt;
  if (!fp || !n) return;
  data.contacts.push_back({std::string(*fp), std::move(*n), get(f, "verified") == "1"});
}

}  // namespace

// Does not apply the reader's limits: an unread count of 0 or a timer with version 0 is written
// here and then skipped by decode.
std::string encode(const Data& data) {
  std::string text;
  Writer(kTextHeader).field("v", "1").end(text);
  for (const auto& m : data.messages) {
    const auto& l = m.line;
    Writer w("msg");
    w.field("thread", m.thread)
        .field("id", l.id)
        .flag("mine", l.mine)
        .field("at", l.at_ms)
        .field("atus", chat::line::stamp_of(l))
        .field("kind", chat::line::word(l.kind))
        .field("status", chat::line::word(l.status))
        .field("dur", l.duration)
        .flag("ack", l.ack)
        .field("text", b64(l.text));
    if (m.img) w.field("img", *m.img);
    // Written only when set, since message_line reads a missing fwd as false.
    if (l.fwd) w.field("fwd", "1");
    w.end(text);
  }
  for (const auto& c : data.calls)
    Writer("call")
        .field("id", c.id)
        .field("peer", c.peer)
        .field("dir", chat::store::word(c.direction))
        .field("atus", c.at_us)
        .field("dur", c.duration)
        .end(text);
  for (const auto& [thread, count] : data.unread)
    Writer("unread").field("thread", thread).field("count", count).end(text);
  for (const auto& c : data.contacts)
    Writer("contact")
        .field("fp", c.fp)
        .field("name", b64(c.name))
        .flag("verified", c.verified)
        .end(text);
  for (const auto& [thread, t] : data.timers)
    Writer("timer").field("thread", thread).field("s", t.seconds).field("v", t.version).end(text);
  return text;
}

std::optional<Data> decode(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are dropped before the header is looked for, so the header may follow some.
    if (!trim(line).empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (lines.empty()) return std::nullopt;
  const Record header = split(lines.front());
  // Two header words are accepted on reading; encode writes only kTextHeader.
  if (header.word != kTextHeader && header.word != kOldTextHeader) return std::nullopt;
  // The version is compared as text, so "01" is refused, as is a header without v.
  if (get(header.fields, "v") != "1") return std::nullopt;

  Data data;
  for (size_t i = 1; i < lines.size(); ++i) {
    const Record r = split(lines[i]);
    if (r.fields.empty()) continue;
    if (r.word == "msg")
      read_message(r.fields, data);
    else if (r.word == "call")
      read_call(r.fields, data);
    else if (r.word == "timer")
      read_timer(r.fields, data);
    else if (r.word == "unread")
      read_unread(r.fields, data);
    else if (r.word == "contact")
      read_contact(r.fields, data);
  }
  return data;
}

std::optional<std::string> unb64(std::string_view text) {
  auto bytes = chat::text::unbase64(text);
  if (!bytes) return std::nullopt;
  std::string s(bytes->begin(), bytes->end());
  // Decoded bytes can be any binary data, so they are checked before they pass as text. Empty
  // input is not a failure: it gives an empty string.
  if (!nq::util::utf8::valid(s)) return std::nullopt;
  return s;
}

}  // namespace quindrel::backup
