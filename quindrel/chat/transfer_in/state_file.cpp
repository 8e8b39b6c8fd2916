/*
 * Turns a transfer's Part record into one line of JSON and back. encode_state appends the members
 * in a fixed order to a single string, passing the file key through Protect on the way.
 * decode_state walks the text once with a Reader, looks up each member name in kMembers and hands
 * its position to read_member, which fills the matching field. The first failed read ends the
 * decode without a record, so helpers may leave the cursor or a Part half way. The order of
 * kMembers, the cases of read_member, the bits of kRequired and the writer's order must change
 * together.
 */
#include "quindrel/chat/transfer_in/state_file.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>

#include "quindrel/chat/transfer_in/limits.h"

namespace quindrel::chat::transfer_in {

namespace {

// ---- writing ----

void put_escaped(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall under the 0x20
    // test below; the cast makes it 195, so it is copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// to_chars adds no terminator, so the length comes from r.ptr. The longest 64-bit value takes 20
// characters, which fits buf. A uint8_t comes out as its decimal value, not as a character.
template <class T>
void put_number(std::string& out, T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_bytes(std::string& out, std::span<const uint8_t> bytes) {
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    put_number(out, bytes[i]);
  }
  out += ']';
}

// ---- reading: a strict cursor over the text, one typed read per member ----

class Reader {
 public:
  // Keeps only a view: the text must outlive the reader.
  explicit Reader(std::string_view s) : s_(s) {}

  void ws() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
      ++at_;
  }
  bool done() {
    ws();
    return at_ == s_.size();
  }
  // Gives '\0' at the end of the text, which none of the callers ask for, so eat and skip need no
  // end check of their own.
  char peek() {
    ws();
    return at_ < s_.size() ? s_[at_] : '\0';
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  // Does not look at what follows the word: of nullx it takes null, and the x then fails the
  // caller's next eat or the final done. A mismatch passes white space only, so another word can
  // be tried at the same place.
  bool word(std::string_view w) {
    ws();
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  bool null() { return word("null"); }

  bool boolean(bool& v) {
    if (word("true")) return v = true, true;
    if (word("false")) return v = false, true;
    return false;
  }

  // Decodes into `out`, which holds a partial text when the result is false. Raw control bytes,
  // unknown escapes and a missing closing quote are refused; bytes from 0x80 up are taken without
  // a UTF-8 check.
  bool string(std::string& out) {
    if (!eat('"')) return false;
    out.clear();
    while (at_ < s_.size()) {
      const char c = s_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= s_.size()) return false;
      switch (s_[at_++]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t low = 0;
            if (s_.substr(at_, 2) != "\\u") return false;
            at_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // A JSON number token; `integral` when it has neither fraction nor exponent.
  bool number(std::string_view& token, bool& integral) {
    ws();
    const size_t start = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    if (at_ >= s_.size() || !digit(s_[at_])) return false;
    // A leading zero stands alone: of 01 only the 0 is taken, and the 1 left over fails whatever
    // the caller expects next.
    if (s_[at_] == '0')
      ++at_;
    else
      while (at_ < s_.size() && digit(s_[at_])) ++at_;
    integral = true;
    if (at_ < s_.size() && s_[at_] == '.') {
      integral = false;
      ++at_;
      if (at_ >= s_.size() || !digit(s_[at_])) return false;
      while (at_ < s_.size() && digit(s_[at_])) ++at_;
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      integral = false;
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (at_ >= s_.size() || !digit(s_[at_])) return false;
      while (at_ < s_.size() && digit(s_[at_])) ++at_;
    }
    token = s_.substr(start, at_ - start);
    return true;
  }

  // An integer of type T: fractions, exponents and values out of range are refused.
  template <class T>
  bool integer(T& v, T most = std::numeric_limits<T>::max()) {
    std::string_view tok;
    bool integral = false;
    if (!number(tok, integral) || !integral) return false;
    // Refuses -0 as well for unsigned types, before any conversion.
    if (std::is_unsigned_v<T> && tok.front() == '-') return false;
    T got{};
    const auto r = std::from_chars(tok.data(), tok.data() + tok.size(), got);
    // from_chars reports a value that does not fit T, such as 256 for uint8_t, through ec. v is
    // set only after these checks, so a refused number leaves it as it was.
    if (r.ec != std::errc{} || r.ptr != tok.data() + tok.size() || got > most) return false;
    v = got;
    return true;
  }

  // [elem, elem, ...] with `each` reading one element.
  template <class F>
  bool array(F&& each) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    // An element must follow each comma: in [1,] the second call of `each` meets the bracket and
    // fails.
    do {
      if (!each()) return false;
    } while (eat(','));
    return eat(']');
  }

  // Passes over the value of an unknown member with the same strictness as a known one, so a bad
  // escape or number in it still makes the text unusable. The depth check bounds the recursion,
  // which the text itself would otherwise control.
  bool skip(int depth) {
    if (depth > kMostDepth) return false;
    switch (peek()) {
      case '{': {
        ++at_;
        if (eat('}')) return true;
        std::string name;
        do {
          if (!string(name) || !eat(':') || !skip(depth + 1)) return false;
        } while (eat(','));
        return eat('}');
      }
      case '[':
        return array([&] { return skip(depth + 1); });
      case '"': {
        std::string s;
        return string(s);
      }
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return null();
      default: {
        std::string_view tok;
        bool integral = false;
        return number(tok, integral);
      }
    }
  }

 private:
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  // Takes exactly four hex digits in either case and leaves v partly built on failure.
  bool hex4(uint32_t& v) {
    if (at_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[at_++];
      v <<= 4;
      if (digit(c))
        v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  // Expects a code point outside the surrogate range, which string has ruled out. 0xE9 takes the
  // two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
  static void utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view s_;
  size_t at_ = 0;
};

// A name's index here is its case in read_member, its bit in `seen` and its place in the array
// form.
constexpr std::string_view kMembers[] = {"kind",       "total",     "size",      "digest", "key",
                                         "name",       "resumable", "encrypted", "have",   "count",
                                         "touched_ms", "restarts",  "asked",     "paused"};
constexpr size_t kMemberCount = std::size(kMembers);
// Bits of total, resumable, encrypted, have, count, touched_ms and restarts. The other members may
// be left out and then keep the value a new Part has.
constexpr uint32_t kRequired =
    (1u << 1) | (1u << 6) | (1u << 7) | (1u << 8) | (1u << 9) | (1u << 10) | (1u << 11);
constexpr std::string_view kAskedMembers[] = {"through", "received_at_ask", "unanswered"};

// Matches the names exactly, so "image" is refused. Null is a valid answer and clears the kind,
// unlike an unknown name, which fails.
bool read_kind(Reader& r, std::optional<TransferKind>& out) {
  auto named = [](const std::string& s) -> std::optional<TransferKind> {
    if (s == "Image") return TransferKind::Image;
    if (s == "File") return TransferKind::File;
    return std::nullopt;
  };
  std::string s;
  if (r.null()) return out.reset(), true;
  if (r.peek() == '{') {
    // The unit variant written as an object: {"Image":null}.
    if (!r.eat('{') || !r.string(s) || !r.eat(':') || !r.null() || !r.eat('}')) return false;
  } else if (!r.string(s)) {
    return false;
  }
  out = named(s);
  return out.has_value();
}

// `out` is replaced only once the whole list has been read. An empty list gives an empty vector,
// which is not the same as null.
bool read_bytes(Reader& r, std::optional<std::vector<uint8_t>>& out) {
  if (r.null()) return out.reset(), true;
  std::vector<uint8_t> bytes;
  if (!r.array([&] {
        uint8_t b = 0;
        if (!r.integer(b)) return false;
        bytes.push_back(b);
        return true;
      }))
    return false;
  out = std::move(bytes);
  return true;
}

// Callers keep i below 3, so the default stands for position 2, unanswered.
bool read_asked_member(Reader& r, size_t i, Asked& a) {
  switch (i) {
    case 0:
      return r.integer(a.through);
    case 1:
      return r.integer(a.received_at_ask);
    default:
      return r.integer(a.unanswered);
  }
}

bool read_asked(Reader& r, std::optional<Asked>& out) {
  if (r.null()) return out.reset(), true;
  Asked a;
  if (r.peek() == '[') {
    size_t i = 0;
    // The index test refuses a fourth value before it is read; the test after the call refuses a
    // list that stops short.
    if (!r.array([&] { return i < 3 && read_asked_member(r, i++, a); }) || i != 3) return false;
    out = a;
    return true;
  }
  if (!r.eat('{')) return false;
  uint32_t seen = 0;
  if (!r.eat('}')) {
    std::string name;
    do {
      if (!r.string(name) || !r.eat(':')) return false;
      size_t i = 0;
      while (i < 3 && kAskedMembers[i] != name) ++i;
      if (i == 3) {
        if (!r.skip(2)) return false;
        // In a do-while loop this goes on to the eat(',') test, so the comma after the skipped
        // value is still consumed.
        continue;
      }
      if (seen & (1u << i)) return false;
      seen |= 1u << i;
      if (!read_asked_member(r, i, a)) return false;
    } while (r.eat(','));
    if (!r.eat('}')) return false;
  }
  // All three bits, 1 + 2 + 4: no member of this object is optional. An empty object arrives here
  // with 0 and fails.
  if (seen != 7) return false;
  out = a;
  return true;
}

// The member at table position i; `key` collects the key's array before unwrapping.
bool read_member(Reader& r, size_t i, Part& p, std::optional<std::vector<uint8_t>>& key) {
  switch (i) {
    case 0:
      return read_kind(r, p.kind);
    case 1:
      return r.integer(p.total);
    case 2: {
      if (r.null()) return p.size.reset(), true;
      uint64_t v = 0;
      if (!r.integer(v)) return false;
      p.size = v;
      return true;
    }
    case 3:
      return read_bytes(r, p.digest);
    case 4:
      // Held apart from p.key because these numbers may be the wrapped form; decode_state tells
      // which once the whole text has proved usable.
      return read_bytes(r, key);
    case 5: {
      if (r.null()) return p.name.reset(), true;
      std::string s;
      if (!r.string(s)) return false;
      p.name = std::move(s);
      return true;
    }
    case 6:
      return r.boolean(p.resumable);
    case 7:
      return r.boolean(p.encrypted);
    case 8:
      p.have.clear();
      return r.array([&] {
        bool b = false;
        // Checked per element, so an overlong list stops at the limit instead of growing until the
        // comparison with total.
        if (!r.boolean(b) || p.have.size() >= kMostFileFrames) return false;
        p.have.push_back(b ? 1 : 0);
        return true;
      });
    case 9:
      return r.integer(p.count);
    case 10:
      return r.integer(p.touched_ms);
    case 11:
      return r.integer(p.restarts);
    case 12:
      return read_asked(r, p.asked);
    default:
      return r.boolean(p.paused);
  }
}

}  // namespace

std::string encode_state(const Part& p, const quindrel::protect::Protect& protect) {
  std::string out;
  // A flag takes at most 6 bytes with its comma. This is only a first guess at the size; the
  // string still grows if the rest needs more.
  out.reserve(256 + p.have.size() * 6);
  out += "{\"kind\":";
  if (!p.kind)
    out += "null";
  else
    out += *p.kind == TransferKind::Image ? "\"Image\"" : "\"File\"";
  out += ",\"total\":";
  put_number(out, p.total);
  out += ",\"size\":";
  if (p.size)
    put_number(out, *p.size);
  else
    out += "null";
  out += ",\"digest\":";
  if (p.digest)
    put_bytes(out, *p.digest);
  else
    out += "null";
  out += ",\"key\":";
  // Never the bare key: a key that cannot be wrapped stays in memory only.
  std::optional<quindrel::protect::Wrapped> wrapped;
  // `wrapped` stays empty both without a key and when wrap gives nothing, and either way null is
  // written.
  if (p.key)
    if (auto w = protect.wrap(*p.key)) wrapped = *w;
  if (wrapped)
    put_bytes(out, *wrapped);
  else
    out += "null";
  out += ",\"name\":";
  if (p.name)
    put_escaped(out, *p.name);
  else
    out += "null";
  out += ",\"resumable\":";
  out += p.resumable ? "true" : "false";
  out += ",\"encrypted\":";
  out += p.encrypted ? "true" : "false";
  out += ",\"have\":[";
  {
    // Up to 40,000 flags, saved every 64 frames: written straight into the buffer.
    // Branch-free: both words padded to 8 bytes, the cursor moved by the word's length.
    static constexpr char kWords[2][8] = {{'f', 'a', 'l', 's', 'e', ','},
                                          {'t', 'r', 'u', 'e', ','}};
    const size_t at = out.size();
    // Room for 6 bytes a flag, plus 2 because each copy writes 8: the last one starts at most at
    // 6(n - 1) and so ends by 6n + 2.
    out.resize(at + p.have.size() * 6 + 2);
    char* w = out.data() + at;
    for (const uint8_t flag : p.have) {
      const bool on = flag != 0;
      // The padding copied behind a word is overwritten by the next word or cut off at the end.
      // For {1,0,1} the cursor moves 5, 6 and 5 bytes to 16, and dropping the last comma leaves
      // the 15 of true,false,true.
      std::memcpy(w, kWords[on], 8);
      w += 6 - on;
    }
    // With no flags there is no comma, and stepping back would cut off the opening bracket.
    if (!p.have.empty()) --w;  // the last comma
    out.resize(static_cast<size_t>(w - out.data()));
  }
  out += "],\"count\":";
  put_number(out, p.count);
  out += ",\"touched_ms\":";
  put_number(out, p.touched_ms);
  out += ",\"restarts\":";
  put_number(out, p.restarts);
  out += ",\"asked\":";
  if (p.asked) {
    out += "{\"through\":";
    put_number(out, p.asked->through);
    out += ",\"received_at_ask\":";
    put_number(out, p.asked->received_at_ask);
    out += ",\"unanswered\":";
    put_number(out, p.asked->unanswered);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"paused\":";
  out += p.paused ? "true" : "false";
  out += '}';
  return out;
}

std::optional<Part> decode_state(std::string_view text, const quindrel::protect::Protect& protect) {
  // Store::load reads one byte past this limit, so an oversized file shows up here as too long
  // rather than as a cut-off text.
  if (text.size() > kMostStateFile) return std::nullopt;
  Reader r(text);
  Part p;
  std::optional<std::vector<uint8_t>> key;
  uint32_t seen = 0;
  if (r.peek() == '[') {
    // The array form: the values in member order, "paused" may be left out.
    size_t i = 0;
    if (!r.array([&] { return i < kMemberCount && read_member(r, i++, p, key); }))
      return std::nullopt;
    // i counts the values read: 13 or 14 pass. With the order fixed, this count does the work of
    // the kRequired test in the object form.
    if (i < kMemberCount - 1) return std::nullopt;
  } else {
    if (!r.eat('{')) return std::nullopt;
    if (!r.eat('}')) {
      std::string name;
      do {
        if (!r.string(name) || !r.eat(':')) return std::nullopt;
        size_t i = 0;
        while (i < kMemberCount && kMembers[i] != name) ++i;
        if (i == kMemberCount) {
          if (!r.skip(1)) return std::nullopt;
          continue;
        }
        // Only known names are tracked, so an unknown member may appear twice while a known one
        // may not.
        if (seen & (1u << i)) return std::nullopt;
        seen |= 1u << i;
        if (!read_member(r, i, p, key)) return std::nullopt;
      } while (r.eat(','));
      if (!r.eat('}')) return std::nullopt;
    }
    if ((seen & kRequired) != kRequired) return std::nullopt;
  }
  // Anything but white space after the value makes the text unusable, even when the record before
  // it was complete.
  if (!r.done()) return std::nullopt;
  // Ours to bound: no frame index beyond the flag list may ever be written.
  if (p.total > kMostFileFrames || p.have.size() != p.total) return std::nullopt;
  // The length alone decides the form: exactly kKeyBytes numbers are taken as the key itself,
  // anything else goes to unwrap. If that gives no key of the right length, p.key stays empty and
  // the rest of the record is still returned.
  if (key) {
    if (key->size() == protect::kKeyBytes) {
      p.key = std::move(*key);
    } else if (auto bare = protect.unwrap(*key); bare && bare->size() == protect::kKeyBytes) {
      p.key = std::vector<uint8_t>(bare->data(), bare->data() + bare->size());
    }
  }
  return p;
}

}  // namespace quindrel::chat::transfer_in
