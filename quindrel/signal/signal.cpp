/*
 * Turns a SignalMessage into text and back. encode writes the fields in one fixed order; decode
 * fills a message line by line, then checks that the fields its type needs are there, and gives
 * nothing if one is missing. mac_text builds on encode, so changing a field name or the order of
 * lines also changes the text a MAC is computed over.
 */
#include "quindrel/signal/signal.h"

#include <algorithm>

#include "nq/text.h"
#include "quindrel/chat/text/base64.h"
#include "quindrel/chat/text/text.h"

namespace quindrel::signal {
namespace {

namespace tx = quindrel::chat::text;

// The order must match SignalType: wire uses the enum value as an index and from_wire turns the
// index back into the enum, so "candidate" at index 2 is SignalType::Candidate.
constexpr std::string_view kWords[] = {"offer",  "answer",  "candidate", "ringing", "accept",
                                       "cancel", "decline", "busy",      "chat"};

void line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out.push_back('=');
  out += value;
  out.push_back('\n');
}

bool filled(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

std::string_view wire(SignalType type) { return kWords[static_cast<size_t>(type)]; }

std::optional<SignalType> from_wire(std::string_view word) {
  const auto* it = std::find(std::begin(kWords), std::end(kWords), word);
  if (it == std::end(kWords)) return std::nullopt;
  return static_cast<SignalType>(it - std::begin(kWords));
}

bool looks_like_call_id(std::string_view text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string SignalMessage::encode() const {
  std::string out;
  line(out, "v", "1");
  line(out, "type", wire(type));
  line(out, "from", from);
  const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
      {"key", &key}, {"ufrag", &ufrag}, {"pwd", &pwd}, {"sig", &sig},     {"mk", &mk},
      {"mac", &mac}, {"ak", &ak},       {"dh", &dh},   {"dhsig", &dhsig},
  };
  for (const auto& [name, value] : fields) {
    // A value that is set but empty still gives a line, such as "key=".
    if (*value) line(out, name, **value);
  }
  for (const std::string& c : candidates) line(out, "cand", c);
  if (call) line(out, "call", *call);
  if (resume) line(out, "resume", *resume);
  // Base64 keeps a line feed in the body from ending the line early.
  if (body) line(out, "body", tx::base64(*body));
  return out;
}

// Encodes again from the decoded fields, so blank lines and unknown names in the received text
// make no difference to the result.
std::string mac_text(const SignalMessage& message) {
  if (message.type == SignalType::Chat) return message.body.value_or(std::string());
  SignalMessage bare = message;
  bare.sig.reset(), bare.mk.reset(), bare.mac.reset();
  bare.ak.reset(), bare.dh.reset(), bare.dhsig.reset();
  return bare.encode();
}

std::optional<SignalMessage> SignalMessage::decode(std::string_view text) {
  if (text.empty() || tx::utf16_len(text) > kMaxTextUnits) return std::nullopt;
  SignalMessage m(SignalType::Offer, {});
  std::optional<std::string> version, from;
  bool typed = false;
  size_t at = 0;
  while (at < text.size()) {
    const size_t lf = text.find('\n', at);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    const std::string_view l = text.substr(at, end - at);
    // May be one past size() when there is no final line feed; the loop condition then stops
    // before substr would throw.
    at = end + 1;
    if (l.empty()) continue;
    // Only the first "=" splits, so "body=aGk=" gives the value "aGk=" with its padding.
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    const std::string_view name = l.substr(0, eq), value = l.substr(eq + 1);
    if (tx::utf16_len(value) > (name == "body" ? kMaxBodyUnits : kMaxValueUnits)) {
      return std::nullopt;
    }
    // Stays null for names handled in their own branch and for unknown names, which are skipped. A
    // repeated name replaces the earlier value, except "cand", which adds one.
    std::optional<std::string>* slot = nullptr;
    if (name == "v") {
      slot = &version;
    } else if (name == "type") {
      const auto t = from_wire(value);
      // The last type line counts: an unknown word after "type=offer" makes the whole message
      // fail.
      typed = t.has_value();
      if (t) m.type = *t;
    } else if (name == "from") {
      slot = &from;
    } else if (name == "key") {
      slot = &m.key;
    } else if (name == "ufrag") {
      slot = &m.ufrag;
    } else if (name == "pwd") {
      slot = &m.pwd;
    } else if (name == "sig") {
      slot = &m.sig;
    } else if (name == "mk") {
      slot = &m.mk;
    } else if (name == "mac") {
      slot = &m.mac;
    } else if (name == "ak") {
      slot = &m.ak;
    } else if (name == "dh") {
      slot = &m.dh;
    } else if (name == "dhsig") {
      slot = &m.dhsig;
    } else if (name == "cand") {
      if (m.candidates.size() == kMaxCandidates) return std::nullopt;
      m.candidates.emplace_back(value);
    } else if (name == "call" || name == "resume") {
      auto& id = name == "call" ? m.call : m.resume;
      // A malformed id is dropped and the message goes on without it.
      id = looks_like_call_id(value) ? std::optional<std::string>(value) : std::nullopt;
    } else if (name == "body") {
      const auto bytes = tx::unbase64(value);
      if (!bytes) return std::nullopt;
      m.body =
          nq::text::from_utf8_lossy(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    }
    if (slot) *slot = std::string(value);
  }
  // A missing version also compares unequal to "1" and is refused.
  if (version != "1" || !typed || !filled(from)) return std::nullopt;
  m.from = std::move(*from);
  switch (m.type) {
    case SignalType::Offer:
    case SignalType::Answer:
      if (!filled(m.key) || !filled(m.ufrag) || !filled(m.pwd)) return std::nullopt;
      break;
    case SignalType::Candidate:
      if (m.candidates.empty()) return std::nullopt;
      break;
    case SignalType::Chat:
      if (!filled(m.body) || !filled(m.key) || !filled(m.mk) || !filled(m.mac)) {
        return std::nullopt;
      }
      // Without sig, a chat item needs ak, dh and dhsig together; ak and dh alone are refused.
      // Only their presence is checked here, not their values.
      if (!filled(m.sig) && !(filled(m.ak) && filled(m.dh) && filled(m.dhsig))) {
        return std::nullopt;
      }
      break;
    default:
      break;
  }
  return m;
}

}  // namespace quindrel::signal
