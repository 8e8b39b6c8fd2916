/*
 * Appends chat values as JSON text to a string owned by the caller, and supplies the words for
 * several enumerations. The object writers build no tree: each opens a brace, calls put_name
 * before each value and appends exactly one value after it, so member order and commas follow
 * directly from the order of the calls. Nested lines, timers and enumerations go through the same
 * `write` overloads. A failure takes another path: value() builds an ordered object, which `write`
 * then dumps.
 */
#include "quindrel/conversations/shapes/shapes.h"

#include <charconv>
#include <cmath>

#include "util/quoted.h"

namespace quindrel::conversations {
namespace {

using chat::line::ChatLine;

// A quoted, escaped JSON string. Texts come from peers: bytes that are not UTF-8 become
// U+FFFD rather than failing the whole object.
void put_string(std::string& out, std::string_view s) {
  out +=
      nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes the separator as well as the name: `"id":` when first, `,"mine":` afterwards. Exactly one
// member of an object may pass `first`. The name is not escaped, so it must be a plain literal.
void put_name(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

void put_int(std::string& out, int64_t v) { out += std::to_string(v); }
void put_uint(std::string& out, uint64_t v) { out += std::to_string(v); }
void put_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// Keeps absent and empty apart: no value gives null, an empty string gives "".
void put_optional(std::string& out, const std::optional<std::string>& s) {
  if (s)
    put_string(out, *s);
  else
    out += "null";
}

// The shortest text that reads back as the same single-precision value. JSON has no word
// for infinities and NaN: those are written as null.
void put_float(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The longest shortest-form floats, such as -1.17549435e-38, take 15 characters, so the
  // conversion cannot run out of room and its error code is not checked. No terminator is written;
  // `r.ptr` marks the end.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Quotes without escaping, so it is fit only for fixed words and not for text from a peer; that
// goes through put_string.
void put_word(std::string& out, std::string_view w) {
  out += '"';
  out += w;
  out += '"';
}

}  // namespace

// The switch has no default, so a compiler that checks switches can report an enumerator left out.
// The return after it covers a value outside the enumeration, which reads as Request.
std::string_view word(StandingView standing) {
  switch (standing) {
    case StandingView::Contact:
      return "Contact";
    case StandingView::Request:
      return "Request";
    case StandingView::Blocked:
      return "Blocked";
  }
  return "Request";
}

// These words start in lower case, unlike those for standings and failures. They go into the JSON
// unchanged, so altering one alters what the page receives.
std::string_view word(chat::resume::Shown shown) {
  using chat::resume::Shown;
  switch (shown) {
    case Shown::Moving:
      return "moving";
    case Shown::ConnectingDirect:
      return "connectingDirect";
    case Shown::Paused:
      return "paused";
    case Shown::WaitingDirect:
      return "waitingDirect";
    case Shown::DirectOff:
      return "directOff";
    case Shown::Stopped:
      return "stopped";
    case Shown::Failed:
      return "failed";
  }
  return "failed";
}

std::string_view word(ChatFailure::Kind kind) {
  using K = ChatFailure::Kind;
  switch (kind) {
    case K::Unavailable:
      return "Unavailable";
    case K::NoSuchPerson:
      return "NoSuchPerson";
    case K::NotAContact:
      return "NotAContact";
    case K::Empty:
      return "Empty";
    case K::Store:
      return "Store";
    case K::TooLarge:
      return "TooLarge";
    case K::Unreadable:
      return "Unreadable";
  }
  return "Unavailable";
}

namespace {
// Shared by debug() and value(), so both agree on which kinds show a detail. A detail set on
// another kind is left out of both.
bool carries_detail(ChatFailure::Kind kind) {
  return kind == ChatFailure::Kind::Unavailable || kind == ChatFailure::Kind::Store;
}
}  // namespace

std::string ChatFailure::debug() const {
  std::string out(word(kind));
  if (carries_detail(kind)) {
    out += '(';
    nq::util::put_quoted(out, detail);
    out += ')';
  }
  return out;
}

nlohmann::ordered_json ChatFailure::value() const {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["kind"] = std::string(word(kind));
  // The bytes are stored as they are; invalid UTF-8 is replaced only when `write` dumps the
  // object. The ordered object keeps "kind" ahead of "detail".
  if (carries_detail(kind)) v["detail"] = detail;
  return v;
}

// The member list is kept by hand: a field added to ChatLine stays out of the JSON until it is
// named here, and moving a pair of calls changes the output order.
void write(std::string& out, const ChatLine& l) {
  out += '{';
  put_name(out, "id", true);
  put_string(out, l.id);
  put_name(out, "mine");
  put_bool(out, l.mine);
  put_name(out, "text");
  put_string(out, l.text);
  put_name(out, "atMs");
  put_int(out, l.at_ms);
  put_name(out, "atUs");
  put_int(out, l.at_us);
  put_name(out, "kind");
  write(out, l.kind);
  put_name(out, "imagePath");
  put_optional(out, l.image);
  put_name(out, "status");
  write(out, l.status);
  put_name(out, "durationSec");
  put_int(out, l.duration);
  put_name(out, "progress");
  put_float(out, l.progress);
  put_name(out, "acknowledged");
  put_bool(out, l.ack);
  put_name(out, "ttlSec");
  put_int(out, l.ttl);
  put_name(out, "expireAtMs");
  put_int(out, l.expire_at);
  put_name(out, "forwarded");
  put_bool(out, l.fwd);
  out += '}';
}

void write(std::string& out, chat::line::Kind kind) { put_word(out, chat::line::word(kind)); }
void write(std::string& out, chat::line::Status status) { put_word(out, chat::line::word(status)); }
void write(std::string& out, chat::resume::Shown shown) { put_word(out, word(shown)); }
void write(std::string& out, StandingView standing) { put_word(out, word(standing)); }

void write(std::string& out, const chat::disappearing::Timer& t) {
  out += '{';
  put_name(out, "seconds", true);
  put_int(out, t.seconds);
  put_name(out, "version");
  put_int(out, t.version);
  out += '}';
}

void write(std::string& out, const Head& h) {
  out += '{';
  put_name(out, "key", true);
  put_string(out, h.key);
  put_name(out, "name");
  put_optional(out, h.name);
  put_name(out, "display");
  put_string(out, h.display);
  put_name(out, "last");
  write(out, h.last);
  put_name(out, "unread");
  put_uint(out, h.unread);
  put_name(out, "standing");
  write(out, h.standing);
  out += '}';
}

void write(std::string& out, const Change& c) {
  out += '{';
  put_name(out, "key", true);
  put_string(out, c.key);
  put_name(out, "changed");
  out += '[';
  for (size_t i = 0; i < c.changed.size(); ++i) {
    // A comma goes before each element except the first, so one element has none and an empty list
    // is written as [].
    if (i > 0) out += ',';
    write(out, c.changed[i]);
  }
  out += ']';
  put_name(out, "removed");
  out += '[';
  for (size_t i = 0; i < c.removed.size(); ++i) {
    if (i > 0) out += ',';
    put_string(out, c.removed[i]);
  }
  out += ']';
  put_name(out, "unread");
  put_uint(out, c.unread);
  put_name(out, "news");
  put_bool(out, c.news);
  put_name(out, "timer");
  if (c.timer)
    write(out, *c.timer);
  else
    out += "null";
  put_name(out, "onScreen");
  put_bool(out, c.on_screen);
  out += '}';
}

void write(std::string& out, const CallEntry& e) {
  out += '{';
  put_name(out, "id", true);
  put_string(out, e.id);
  put_name(out, "key");
  put_string(out, e.key);
  put_name(out, "name");
  put_optional(out, e.name);
  put_name(out, "display");
  put_string(out, e.display);
  put_name(out, "direction");
  put_word(out, chat::store::word(e.direction));
  put_name(out, "atMs");
  put_int(out, e.at_ms);
  put_name(out, "durationSec");
  put_int(out, e.duration_sec);
  put_name(out, "standing");
  write(out, e.standing);
  out += '}';
}

void write(std::string& out, const ChatFailure& f) {
  // Details come from the database and the engine start: bytes that are not UTF-8 are
  // replaced, so building the value cannot fail.
  out += f.value().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quindrel::conversations
