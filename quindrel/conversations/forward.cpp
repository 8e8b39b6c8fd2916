// Forwarding one stored line: what is sent is prepared once, then each target in turn gets a
// copy marked as forwarded.
#include <fstream>
#include <variant>

#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/conversations/conversations.h"

namespace quindrel::conversations {
namespace env = chat::envelope;
using chat::line::ChatLine;
using chat::line::Kind;
using FK = ChatFailure::Kind;

namespace {

// At most one byte more than a file may hold, so an oversized copy is refused as too large
// rather than read whole.
std::optional<std::vector<uint8_t>> read_capped(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::vector<uint8_t> out(kLargestFile + 1);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (f.bad()) return std::nullopt;
  out.resize(static_cast<size_t>(f.gcount()));
  return out;
}

struct Place {
  double lat = 0, lon = 0;
};
// What every copy is made from.
using Prepared = std::variant<std::monostate, std::vector<uint8_t>, Place>;

}  // namespace

Result<size_t> Conversations::forward_line(std::string_view from, std::string_view id,
                                           std::span<const std::string> keys) {
  // Stored conversations are keyed by lower-case hex; an upper-case key names the same one.
  const auto source = nq::identity::Fingerprint::from_hex(from);
  const std::string thread = source ? source->hex() : std::string(from);
  ChatLine line;
  {
    auto h = messenger_->history();
    auto found = h->line_in(thread, id);
    if (!found) return std::unexpected(ChatFailure::from(found.error()));
    if (!*found) return std::unexpected(ChatFailure{FK::NoSuchPerson, {}});
    line = std::move(**found);
  }
  Prepared prepared;
  if (line.kind == Kind::IMAGE || line.kind == Kind::FILE) {
    // A received file only once it is whole; our own is whole from the start.
    if (!line.image || line.image->empty() || (!line.mine && line.progress < 1.0f))
      return std::unexpected(ChatFailure{FK::Unreadable, {}});
    auto bytes = read_capped(*line.image);
    if (!bytes) return std::unexpected(ChatFailure{FK::Unreadable, {}});
    prepared = std::move(*bytes);
  } else if (line.kind == Kind::LOCATION) {
    const auto at = env::geo_parse(line.text);
    if (!at) return std::unexpected(ChatFailure{FK::Unreadable, {}});
    prepared = Place{at->first, at->second};
  }

  size_t served = 0;
  for (size_t i = 0; i < keys.size() && i < kForwardTargets; ++i) {
    const auto peer = contact(keys[i]);
    if (!peer) return std::unexpected(peer.error());
    switch (line.kind) {
      case Kind::TEXT: {
        auto sent = messenger_->send_text_as(*peer, line.text, true);
        if (!sent) return std::unexpected(failure_of(sent.error()));
        if (!*sent) return std::unexpected(ChatFailure{FK::Empty, {}});
        break;
      }
      case Kind::LOCATION: {
        const auto& at = std::get<Place>(prepared);
        auto sent = messenger_->send_location(*peer, at.lat, at.lon, true);
        if (!sent) return std::unexpected(failure_of(sent.error()));
        if (!*sent) return std::unexpected(ChatFailure{FK::Empty, {}});
        break;
      }
      case Kind::IMAGE:
      case Kind::FILE: {
        const bool file = line.kind == Kind::FILE;
        auto sent = messenger_->send_transfer(
            *peer, std::get<std::vector<uint8_t>>(prepared),
            file ? std::optional<std::string>(line.text) : std::nullopt, file, true);
        if (!sent) return std::unexpected(failure_of(sent.error()));
        break;
      }
      case Kind::CALL:
      case Kind::TIMER:
        return std::unexpected(ChatFailure{FK::Empty, {}});
    }
    ++served;
  }
  return served;
}

}  // namespace quindrel::conversations
