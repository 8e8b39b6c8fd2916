/*
 * Turns chat items into single-line text frames and back, and holds the helpers for their values.
 * A frame is the prefix followed by ";key=value" segments, where "k" names the kind and "b", if
 * present, runs to the end of the text. Encoding visits the item's variant and writes its fields;
 * decoding splits the text into views, looks up the kind and lets read_kind check each field it
 * uses before it builds an item. A missing or malformed required field refuses the whole frame
 * with an empty optional. The writing and reading branches of a kind must change together.
 */
#include "quindrel/chat/envelope/envelope.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "nq/text.h"
#include "quindrel/chat/text/base64.h"
#include "quindrel/chat/text/random.h"
#include "quindrel/chat/text/text.h"

namespace quindrel::chat::envelope {
namespace {

namespace tx = quindrel::chat::text;

// The position of a word is its meaning: kind() indexes this table with the variant's index, and
// decode() passes the position to the switch in read_kind. "ttl" at 15, for example, is read by
// case 15, which builds a TimerSet. Words, variant alternatives and case numbers must keep the
// same order; the assertion below compares only the counts.
constexpr std::string_view kWords[] = {"txt",   "dlv",   "read",     "iack", "del",    "img",
                                       "fmeta", "imeta", "frestart", "file", "fretry", "dpo",
                                       "dpa",   "dpx",   "loc",      "ttl",  "fneed",  "fstop"};
static_assert(std::size(kWords) == std::variant_size_v<ChatEnvelope::Item>);

constexpr int64_t kMaxTimerSeconds = 31'536'000;
constexpr size_t kMaxIds = 256;
constexpr size_t kMaxFrameBytes = 928;
constexpr size_t kMaxRetry = 120;
// Both pairs of limits come to 640 bytes a frame: 25,600,000 / 40,000 for files and 1,280,000 /
// 2,000 for images. A sender that puts less into its frames cannot fit the largest allowed size
// into the allowed number of frames.
constexpr uint32_t kMaxFrames = 40'000;
constexpr uint32_t kMaxImageFrames = 2'000;
constexpr int64_t kMaxImageSize = 1'280'000;
constexpr int64_t kMaxFileSize = 25'600'000;
constexpr size_t kMaxNameUnits = 200;
constexpr size_t kMaxCandidates = 12;
constexpr size_t kMaxNeedRanges = 64;

// ---- writing ----

struct Writer {
  std::string out;
  explicit Writer(std::string_view kind) {
    out.reserve(64);
    out += kPrefix;
    field("k", kind);
  }
  // Nothing is escaped here. A value that could hold ";" must be passed as base64 or be the final
  // "b" field, or the reader would split it.
  void field(std::string_view key, std::string_view value) {
    out.push_back(';');
    out += key;
    out.push_back('=');
    out += value;
  }
  void num(std::string_view key, int64_t v) { field(key, std::to_string(v)); }
  // A flag that is off is left out, and the reader takes a missing flag as off.
  void flag(std::string_view key, bool on) {
    if (on) field(key, "1");
  }
  void list(std::string_view key, const std::vector<std::string>& items) {
    std::string v;
    for (const std::string& s : items) {
      if (!v.empty()) v.push_back(',');
      v += s;
    }
    field(key, v);
  }
  // For text that already carries its own leading ";", as key_field, stamp_fields and ice return
  // it.
  void raw(std::string_view s) { out += s; }
};

// ---- reading ----

using Value = std::optional<std::string_view>;

// The keys and values are views into the scanned text, so that text must outlive this object and
// whatever get() returned.
class Fields {
 public:
  // False when a segment has no "=".
  bool scan(std::string_view text) {
    // Steps over the prefix and the ";" behind it without looking at them; decode() has checked
    // both with is_frame.
    size_t at = kPrefix.size() + 1;
    while (true) {
      // The first "=" ends the key, so the "=" padding of a base64 value stays in the value. A
      // text that ends in ";" fails here, as no "=" follows.
      const size_t eq = text.find('=', at);
      if (eq == std::string_view::npos) return false;
      const std::string_view key = text.substr(at, eq - at);
      // The body takes everything that is left, including ";" and "=", so message text needs no
      // escaping. Fields written after it would become part of it.
      if (key == "b") {
        put(key, text.substr(eq + 1));
        return true;
      }
      const size_t semi = text.find(';', eq + 1);
      put(key, text.substr(eq + 1, semi == std::string_view::npos ? std::string_view::npos
                                                                  : semi - eq - 1));
      if (semi == std::string_view::npos) return true;
      at = semi + 1;
    }
  }
  Value get(std::string_view key) const {
    for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it) {
      if (it->first == key) return it->second;  // the last occurrence wins
    }
    return std::nullopt;
  }

 private:
  void put(std::string_view k, std::string_view v) { pairs_.emplace_back(k, v); }
  std::vector<std::pair<std::string_view, std::string_view>> pairs_;
};

// One to 32 lowercase hex digits. Uppercase is refused, so an id has a single spelling and can be
// compared as text.
bool is_id(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// Takes an optional sign and decimal digits and nothing else: no blanks, and no sign standing
// alone.
std::optional<int64_t> integer(Value v) {
  if (!v) return std::nullopt;
  std::string_view s = *v;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Read the magnitude as unsigned so that the most negative value fits.
  uint64_t m = 0;
  // Digits that exceed even 64 unsigned bits come back as an error and are refused.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), m);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  // A negative number may be one larger in magnitude: 9223372036854775808 is accepted with a minus
  // and refused without it. The negation below is done in unsigned arithmetic, where it cannot
  // overflow.
  if (m > kMax + (neg ? 1 : 0)) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
}

// Both bounds are inclusive. An absent, a malformed and an out-of-range value all give the same
// empty result.
std::optional<int64_t> in_range(Value v, int64_t lo, int64_t hi) {
  const auto n = integer(v);
  if (!n || *n < lo || *n > hi) return std::nullopt;
  return n;
}

bool flag(Value v) { return v && *v == "1"; }

std::optional<std::string> required_id(const Fields& f) {
  const Value v = f.get("id");
  if (!v || !is_id(*v)) return std::nullopt;
  return std::string(*v);
}

// Entries of a list, empty ones skipped.
std::vector<std::string_view> entries(std::string_view s) {
  std::vector<std::string_view> out;
  size_t at = 0;
  // After a trailing comma `at` equals the size; that last pass adds nothing and ends the loop.
  while (at <= s.size()) {
    const size_t comma = s.find(',', at);
    const size_t end = comma == std::string_view::npos ? s.size() : comma;
    if (end > at) out.push_back(s.substr(at, end - at));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return out;
}

// One bad id, or a 257th, refuses the whole list instead of being skipped. A list with no entries,
// such as ",,", is refused as well.
std::optional<std::vector<std::string>> ids(const Fields& f) {
  const Value v = f.get("ids");
  if (!v) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view e : entries(*v)) {
    if (out.size() == kMaxIds || !is_id(e)) return std::nullopt;
    out.emplace_back(e);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Stamp of txt, loc, imeta, fmeta: absent, or a valid stamp; none when invalid.
struct StampRead {
  bool ok;
  std::optional<Stamp> stamp;
};
StampRead stamp_of(const Fields& f) {
  const Value t = f.get("t"), tv = f.get("tv");
  // A frame without either field is valid and has no stamp. "t" may come alone, but "tv" without
  // "t" is an error.
  if (!t && !tv) return {true, std::nullopt};
  if (!t) return {false, std::nullopt};
  const auto secs = in_range(t, 0, kMaxTimerSeconds);
  if (!secs) return {false, std::nullopt};
  Stamp s{*secs, std::nullopt};
  if (tv) {
    const auto ver = in_range(tv, 1, std::numeric_limits<int32_t>::max());
    if (!ver) return {false, std::nullopt};
    s.tv = static_cast<int32_t>(*ver);
  }
  return {true, s};
}

// The text length is limited before decoding, to (928 + 2) / 3 * 4 = 1,240 characters. Those can
// still decode to 930 bytes, so the decoded size is checked again.
std::optional<std::vector<uint8_t>> frame_bytes(Value v) {
  if (!v || v->size() > (kMaxFrameBytes + 2) / 3 * 4) return std::nullopt;
  auto bytes = tx::unbase64(*v);
  if (!bytes || bytes->empty() || bytes->size() > kMaxFrameBytes) return std::nullopt;
  return bytes;
}

std::optional<std::string> bounded_text(Value v) {
  // No more than three bytes of UTF-8 for each unit: a longer base64 text is refused
  // before it is decoded.
  constexpr size_t kMaxNameBase64 = (kMaxNameUnits * 3 + 2) / 3 * 4;
  // The limit is 800 characters, enough for 600 bytes. A four-byte character takes two UTF-16
  // units, so no character needs more than three bytes a unit.
  if (v && v->size() > kMaxNameBase64) return std::nullopt;
  auto s = decode_text(v);
  if (!s || tx::utf16_len(*s) > kMaxNameUnits) return std::nullopt;
  return s;
}

// Reads an image or file frame. The count "n" is read first because it bounds the index: "q" runs
// from 0 to n - 1. An empty payload is refused, so each frame that decodes carries at least one
// byte.
template <class T>
std::optional<T> frame_of(const Fields& f, uint32_t max_n) {
  T out;
  auto id = required_id(f);
  const auto n = in_range(f.get("n"), 1, max_n);
  if (!id || !n) return std::nullopt;
  const auto q = in_range(f.get("q"), 0, *n - 1);
  auto bytes = frame_bytes(f.get("b"));
  if (!q || !bytes) return std::nullopt;
  out.id = std::move(*id);
  out.q = static_cast<uint32_t>(*q);
  out.n = static_cast<uint32_t>(*n);
  out.e = flag(f.get("e"));
  out.bytes = std::move(*bytes);
  return out;
}

// Reads an offer or an answer, which share one layout. A 13th candidate or a single unreadable one
// refuses the whole item, and there must be at least one. Each candidate is bounded like a file
// name, to 200 UTF-16 units.
template <class T>
std::optional<T> data_path_of(const Fields& f) {
  T out;
  auto id = required_id(f);
  auto u = decode_text(f.get("u"));
  auto p = decode_text(f.get("p"));
  const Value c = f.get("c");
  if (!id || !u || u->empty() || !p || p->empty() || !c) return std::nullopt;
  for (std::string_view e : entries(*c)) {
    if (out.candidates.size() == kMaxCandidates) return std::nullopt;
    auto cand = bounded_text(e);
    if (!cand || cand->empty()) return std::nullopt;
    out.candidates.push_back(std::move(*cand));
  }
  if (out.candidates.empty()) return std::nullopt;
  out.id = std::move(*id);
  out.ufrag = std::move(*u);
  out.pwd = std::move(*p);
  return out;
}

template <class T>
std::optional<T> id_only(const Fields& f) {
  auto id = required_id(f);
  if (!id) return std::nullopt;
  return T{std::move(*id)};
}

// Takes the position of the kind word in kWords. Fields that a kind does not use are ignored, so
// an extra field does not make a frame invalid.
std::optional<ChatEnvelope> read_kind(size_t kind, const Fields& f) {
  switch (kind) {
    case 0: {
      auto id = required_id(f);
      const StampRead st = stamp_of(f);
      const Value b = f.get("b");
      // The body must be present but may be empty.
      if (!id || !st.ok || !b) return std::nullopt;
      return Text{std::move(*id), st.stamp, flag(f.get("fw")), std::string(*b)};
    }
    case 1:
    case 2: {
      auto list = ids(f);
      if (!list) return std::nullopt;
      if (kind == 1) return Delivered{std::move(*list)};
      return Read{std::move(*list)};
    }
    case 3: {
      auto id = required_id(f);
      const auto n = in_range(f.get("n"), 1, kMaxFrames);
      if (!id || !n) return std::nullopt;
      // Here "q" may equal "n", unlike in the frames themselves, where the highest index is n - 1.
      const auto q = in_range(f.get("q"), 0, *n);
      if (!q) return std::nullopt;
      return FrameAck{std::move(*id), static_cast<uint32_t>(*q), static_cast<uint32_t>(*n),
                      flag(f.get("rs"))};
    }
    case 4:
      return id_only<Delete>(f);
    case 5:
      return frame_of<ImageFrame>(f, kMaxImageFrames);
    case 6: {
      FileMeta m;
      auto id = required_id(f);
      const auto size = in_range(f.get("n"), 0, kMaxFileSize);
      auto name = bounded_text(f.get("fn"));
      auto mime = bounded_text(f.get("ft"));
      const StampRead st = stamp_of(f);
      const auto key = file_key(f.get("fk"));
      if (!id || !size || !name || !mime || !st.ok || !key) return std::nullopt;
      m.id = std::move(*id);
      m.size = *size;
      m.name = std::move(*name);
      m.mime = std::move(*mime);
      // For a file the digest is optional, and a malformed one reads as absent; an image without a
      // valid digest is refused.
      m.digest = decode_digest(f.get("h"));
      m.stamp = st.stamp;
      m.rs = flag(f.get("rs"));
      m.rp = flag(f.get("rp"));
      m.fw = flag(f.get("fw"));
      m.file_key = *key;
      return m;
    }
    case 7: {
      ImageMeta m;
      auto id = required_id(f);
      const auto size = in_range(f.get("n"), 0, kMaxImageSize);
      const auto digest = decode_digest(f.get("h"));
      const StampRead st = stamp_of(f);
      const auto key = file_key(f.get("fk"));
      if (!id || !size || !digest || !st.ok || !key) return std::nullopt;
      m.id = std::move(*id);
      m.size = *size;
      m.digest = *digest;
      m.stamp = st.stamp;
      m.rs = flag(f.get("rs"));
      m.rp = flag(f.get("rp"));
      m.fw = flag(f.get("fw"));
      m.file_key = *key;
      return m;
    }
    case 8:
      return id_only<Restart>(f);
    case 9:
      return frame_of<FileFrame>(f, kMaxFrames);
    case 10: {
      Retry r;
      auto id = required_id(f);
      const Value q = f.get("q");
      if (!id || !q) return std::nullopt;
      // Order and duplicates are kept as received, and a duplicate counts towards the limit of
      // 120.
      for (std::string_view e : entries(*q)) {
        const auto frame = in_range(e, 0, kMaxFrames - 1);
        if (r.frames.size() == kMaxRetry || !frame) return std::nullopt;
        r.frames.push_back(static_cast<uint32_t>(*frame));
      }
      if (r.frames.empty()) return std::nullopt;
      r.id = std::move(*id);
      return r;
    }
    case 11:
      return data_path_of<DataOffer>(f);
    case 12:
      return data_path_of<DataAnswer>(f);
    case 13:
      return id_only<DataDecline>(f);
    case 14: {
      auto id = required_id(f);
      const Value at = f.get("at");
      const StampRead st = stamp_of(f);
      if (!id || !at || !st.ok) return std::nullopt;
      const auto geo = geo_parse(*at);
      if (!geo) return std::nullopt;
      return Location{std::move(*id), geo->first, geo->second, st.stamp, flag(f.get("fw"))};
    }
    case 15: {
      auto id = required_id(f);
      const StampRead st = stamp_of(f);
      // Uses the stamp reader, but where other kinds may leave the stamp out, this one needs both
      // the seconds and the version.
      if (!id || !st.ok || !st.stamp || !st.stamp->tv) return std::nullopt;
      return TimerSet{std::move(*id), st.stamp->t, *st.stamp->tv};
    }
    case 16: {
      auto id = required_id(f);
      const auto n = in_range(f.get("n"), 1, kMaxFrames);
      const Value g = f.get("g");
      if (!id || !n || !g) return std::nullopt;
      auto r = ranges::decode(*g, static_cast<uint32_t>(*n), kMaxNeedRanges);
      if (!r) return std::nullopt;
      return FrameNeed{std::move(*id), static_cast<uint32_t>(*n), std::move(*r)};
    }
    case 17:
      return id_only<Stop>(f);
  }
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, digits with an optional ".", optional exponent.
bool decimal_number(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::string_view ChatEnvelope::kind() const { return kWords[item.index()]; }

std::string ChatEnvelope::encode() const {
  Writer w(kind());
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Text>) {
          w.field("id", v.id);
          w.raw(stamp_fields(v.stamp));
          w.flag("fw", v.fw);
          // Written raw, and therefore last: the reader takes "b" up to the end of the text.
          w.field("b", v.body);
        } else if constexpr (std::is_same_v<T, Delivered> || std::is_same_v<T, Read>) {
          w.list("ids", v.ids);
        } else if constexpr (std::is_same_v<T, FrameAck>) {
          w.field("id", v.id);
          w.num("q", v.q);
          w.num("n", v.n);
          w.flag("rs", v.rs);
        } else if constexpr (std::is_same_v<T, ImageFrame> || std::is_same_v<T, FileFrame>) {
          w.field("id", v.id);
          w.num("q", v.q);
          w.num("n", v.n);
          w.flag("e", v.e);
          w.field("b", tx::base64(v.bytes));
        } else if constexpr (std::is_same_v<T, FileMeta>) {
          w.field("id", v.id);
          w.num("n", v.size);
          // Names and types are free text, so base64 keeps a ";" in them from ending the field.
          w.field("fn", tx::base64(v.name));
          w.field("ft", tx::base64(v.mime));
          if (v.digest) w.field("h", tx::base64(*v.digest));
          w.raw(stamp_fields(v.stamp));
          w.flag("rs", v.rs);
          w.flag("rp", v.rp);
          w.flag("fw", v.fw);
          w.raw(key_field(v.file_key));
        } else if constexpr (std::is_same_v<T, ImageMeta>) {
          w.field("id", v.id);
          w.num("n", v.size);
          w.field("h", tx::base64(v.digest));
          w.raw(stamp_fields(v.stamp));
          w.flag("rs", v.rs);
          w.flag("rp", v.rp);
          w.flag("fw", v.fw);
          w.raw(key_field(v.file_key));
        } else if constexpr (std::is_same_v<T, Retry>) {
          w.field("id", v.id);
          std::vector<std::string> q;
          q.reserve(v.frames.size());
          for (uint32_t f : v.frames) q.push_back(std::to_string(f));
          w.list("q", q);
        } else if constexpr (std::is_same_v<T, DataOffer> || std::is_same_v<T, DataAnswer>) {
          w.field("id", v.id);
          w.raw(ice(v.ufrag, v.pwd, v.candidates));
        } else if constexpr (std::is_same_v<T, Location>) {
          w.field("id", v.id);
          w.field("at", fixed(v.lat) + "," + fixed(v.lon));
          w.raw(stamp_fields(v.stamp));
          w.flag("fw", v.fw);
        } else if constexpr (std::is_same_v<T, TimerSet>) {
          // Both numbers are always written, because the reader refuses a timer change that lacks
          // either.
          w.field("id", v.id);
          w.num("t", v.t);
          w.num("tv", v.tv);
        } else if constexpr (std::is_same_v<T, FrameNeed>) {
          w.field("id", v.id);
          w.num("n", v.n);
          w.field("g", ranges::encode(v.g));
        } else {
          // A new alternative that has an id would compile into this branch and lose its other
          // fields, so give it a branch of its own above.
          w.field("id", v.id);  // del, frestart, dpx, fstop
        }
      },
      item);
  // A member of a local is not moved on return by itself; without the move the string would be
  // copied.
  return std::move(w.out);
}

std::optional<ChatEnvelope> ChatEnvelope::decode(std::string_view text) {
  // This has to come before the scan, which skips the prefix unchecked.
  if (!is_frame(text)) return std::nullopt;
  Fields f;
  if (!f.scan(text)) return std::nullopt;
  const Value k = f.get("k");
  if (!k) return std::nullopt;
  const auto* word = std::find(std::begin(kWords), std::end(kWords), *k);
  if (word == std::end(kWords)) return std::nullopt;
  return read_kind(static_cast<size_t>(word - std::begin(kWords)), f);
}

// The ";" must follow the prefix directly, so the bare prefix, or a longer word that begins with
// it, is no frame.
bool is_frame(std::string_view text) {
  return text.size() > kPrefix.size() && text.starts_with(kPrefix) && text[kPrefix.size()] == ';';
}

// Cuts text into views of at most kPieceBytes bytes, without splitting a character. Nothing is
// dropped, so the pieces joined in order give the text again. Short text, including an empty one,
// comes back as a single piece.
std::vector<std::string_view> text_pieces(std::string_view text) {
  if (text.size() <= kPieceBytes) return {text};
  std::vector<std::string_view> out;
  size_t s = 0;
  while (s < text.size()) {
    size_t at = s;
    size_t units = 0;                           // UTF-16 units from s up to `at`
    size_t space_end = std::string_view::npos;  // byte just after the last space
    size_t space_units = 0;                     // units from s up to that space
    while (at < text.size()) {
      const tx::Char c = tx::char_at(text, at);
      // Stops before the character that would not fit, so `at` stays on a character boundary.
      if (at + c.bytes - s > kPieceBytes) break;
      if (c.code == U' ') {
        // The space stays at the end of the left piece; its units are noted before it is counted
        // itself.
        space_end = at + 1;
        space_units = units;
      }
      units += tx::utf16_units(c.code);
      at += c.bytes;
    }
    size_t end = at;
    // Cuts after the last space only if text remains and that space lies far enough in. Otherwise
    // one early space before a very long word would leave a tiny piece, so the cut falls at the
    // byte limit instead.
    if (at < text.size() && space_end != std::string_view::npos && space_units > kPieceSpaceUnits) {
      end = space_end;
    }
    out.push_back(text.substr(s, end - s));
    s = end;
  }
  return out;
}

std::vector<ChatEnvelope> split_text(std::string_view text) {
  std::vector<ChatEnvelope> out;
  for (std::string_view piece : text_pieces(text)) {
    // Each piece becomes a message of its own, with its own id and no stamp.
    out.emplace_back(Text{new_id(), std::nullopt, false, std::string(piece)});
  }
  return out;
}

// Eight random bytes give 16 hex digits, half of the length that is_id allows.
std::string new_id() {
  std::array<uint8_t, 8> b;
  tx::secure_random(b);
  return tx::hex_string(b);
}

// Writes a number with exactly five decimals, rounding on its shortest decimal digits, with a 5
// going away from zero. For 2.345675 the digits are 2345675 and exp is 0, so keep is 6: units is
// "234567", next is 5, and the result is "2.34568".
std::string fixed(double x) {
  // Taken from the sign bit, so negative zero, and a negative value that rounds to zero, come out
  // as "-0.00000".
  std::string sign = std::signbit(x) ? "-" : "";
  const double a = std::fabs(x);
  if (!std::isfinite(a)) return sign + (std::isnan(a) ? "nan" : "inf");
  // Shortest round-trip digits in scientific form: d.ddd e±E.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  // from_chars does not accept a leading plus.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // Digits down to the fifth decimal place, in units of 0.00001.
  const long keep = static_cast<long>(exp) + 6;
  std::string units;
  uint8_t next = 0;
  if (keep > 0) {
    const size_t k = static_cast<size_t>(keep);
    units = digits.substr(0, std::min(k, digits.size()));
    // Short digit strings are filled up: 2.5 has the digits 25 and becomes "250000".
    units.append(k > digits.size() ? k - digits.size() : 0, '0');
    if (k < digits.size()) next = static_cast<uint8_t>(digits[k] - '0');
  } else if (keep == 0) {
    // The first digit stands in the sixth decimal place and only decides the rounding: 0.000007
    // becomes 0.00001. With a negative `keep` the value is too small to round up and ends as zero.
    next = static_cast<uint8_t>(digits[0] - '0');
  }
  if (units.empty()) units = "0";
  if (next >= 5) {
    // Carries through trailing nines. 9.999995 gives "999999" with a next digit of 5; all nines
    // turn to zeros, a 1 goes in front, and the result is "10.00000".
    size_t i = units.size();
    while (i > 0 && units[i - 1] == '9') units[--i] = '0';
    if (i == 0) {
      units.insert(units.begin(), '1');
    } else {
      ++units[i - 1];
    }
  }
  size_t lead = 0;  // drop leading zeros, keeping at least "0.00000"
  while (lead + 6 < units.size() && units[lead] == '0') ++lead;
  units.erase(0, lead);
  // Leaves at least one digit before the point.
  if (units.size() < 6) units.insert(0, 6 - units.size(), '0');
  return sign + units.substr(0, units.size() - 5) + "." + units.substr(units.size() - 5);
}

// Reads the decimal forms that Java's Double.parseDouble accepts, including blanks around the
// number and one type suffix, so "1.5f" is 1.5. NaN, Infinity and hexadecimal forms are refused
// for their letters.
std::optional<double> java_double(std::string_view text) {
  std::string_view s = trim_java(text);
  if (!s.empty() && std::string_view("dDfF").find(s.back()) != std::string_view::npos) {
    s.remove_suffix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter && c != 'e' && c != 'E') return std::nullopt;
  }
  if (!decimal_number(s)) return std::nullopt;
  bool neg = false;
  // from_chars refuses a leading plus, so the sign is taken off here and applied at the end. The
  // string cannot be empty, since decimal_number has found a digit in it.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars leaves `v` unchanged in this case and reports overflow and underflow alike, so the
  // two are told apart by hand.
  if (r.ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero. The magnitude is the place of the
    // first significant digit plus the exponent.
    const size_t e = s.find_first_of("eE");
    const std::string_view mant = s.substr(0, e);
    long exp = 0;
    if (e != std::string_view::npos) {
      std::string_view es = s.substr(e + 1);
      bool eneg = !es.empty() && es[0] == '-';
      if (!es.empty() && (es[0] == '+' || es[0] == '-')) es.remove_prefix(1);
      long ev = 0;
      // The cap keeps a very long exponent from overflowing the long.
      for (char c : es) ev = std::min(ev * 10 + (c - '0'), 100000L);
      exp = eneg ? -ev : ev;
    }
    const size_t dot = std::min(mant.find('.'), mant.size());
    const size_t first = mant.find_first_not_of("0.");
    // "1e400" has its first digit at place 1, and 1 + 400 is above zero, so it reads as infinity.
    // "0.001e-400" has place -2, which gives -402 and reads as zero.
    const long place =
        first == std::string_view::npos
            ? -100000L
            : (first < dot ? static_cast<long>(dot - first) : -static_cast<long>(first - dot - 1));
    v = place + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// Needs exactly one comma, with latitude before longitude. The bounds of 90 and 180 degrees are
// themselves allowed, and an overflowed number, read as infinity, is refused.
std::optional<std::pair<double, double>> geo_parse(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto lat = java_double(text.substr(0, comma));
  const auto lon = java_double(text.substr(comma + 1));
  if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon) || std::fabs(*lat) > 90 ||
      std::fabs(*lon) > 180) {
    return std::nullopt;
  }
  return std::pair{*lat, *lon};
}

std::string_view trim_java(std::string_view text) {
  // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed,
  // count as blank and be cut off the ends.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

size_t utf16_len(std::string_view text) { return tx::utf16_len(text); }

std::string_view take_utf16(std::string_view text, size_t limit) {
  return tx::take_utf16(text, limit);
}

// Reduces a name to its last path component, with either slash as separator: "a/b\c.txt" gives
// "c.txt". The second search runs on what the first one left.
std::string safe_file_name(std::string_view name) {
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t back = name.rfind('\\');
  if (back != std::string_view::npos) name.remove_prefix(back + 1);
  const std::string kept = tx::file_name_chars(name);
  // Cut to the unit limit and then to what fits beside the stored id prefix, at a
  // character boundary either way.
  std::string_view s = trim_java(kept);
  s = tx::take_bytes(tx::take_utf16(s, kSafeNameUnits), kSafeNameBytes);
  // A name with nothing but white space, or nothing but dots such as "..", is replaced. An empty
  // name leaves both flags true and is replaced too.
  bool blank = true, dots = true;
  for (size_t at = 0; at < s.size();) {
    const tx::Char c = tx::char_at(s, at);
    blank = blank && tx::is_white_space(c.code);
    dots = dots && c.code == U'.';
    at += c.bytes;
  }
  if (blank || dots) return "file";
  return std::string(s);
}

// Absent or undecodable base64 gives an empty result, while bytes that are not valid UTF-8 are
// converted with replacements instead of being refused.
std::optional<std::string> decode_text(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const auto bytes = tx::unbase64(*value);
  if (!bytes) return std::nullopt;
  return nq::text::from_utf8_lossy(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::optional<Key32> decode_digest(std::optional<std::string_view> value) {
  // 32 bytes take 44 base64 characters. Other byte counts can share that length, such as 33, so
  // the decoded size is checked too.
  if (!value || value->size() != 44) return std::nullopt;
  const auto bytes = tx::unbase64(*value);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key32 k;
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

// The outer optional tells whether the field was acceptable, the inner one whether there is a key.
// An absent field gives a filled outer and an empty inner one; a malformed key empties the outer
// one, and the callers then refuse the item.
std::optional<std::optional<Key32>> file_key(std::optional<std::string_view> value) {
  if (!value) return std::optional<Key32>();
  const auto k = decode_digest(value);
  if (!k) return std::nullopt;
  return std::optional<Key32>(*k);
}

std::string key_field(const std::optional<Key32>& key) {
  if (!key) return {};
  return ";fk=" + tx::base64(*key);
}

// The version is written only along with the seconds, which is the one combination stamp_of
// accepts for it.
std::string stamp_fields(const std::optional<Stamp>& stamp) {
  if (!stamp) return {};
  std::string s = ";t=" + std::to_string(stamp->t);
  if (stamp->tv) s += ";tv=" + std::to_string(*stamp->tv);
  return s;
}

// Each candidate is encoded by itself. Base64 text has neither "," nor ";", so the commas between
// candidates stay unambiguous whatever a candidate contains.
std::string ice(std::string_view ufrag, std::string_view pwd,
                const std::vector<std::string>& candidates) {
  std::string s = ";u=" + tx::base64(ufrag) + ";p=" + tx::base64(pwd) + ";c=";
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i) s.push_back(',');
    s += tx::base64(candidates[i]);
  }
  return s;
}

}  // namespace quindrel::chat::envelope
