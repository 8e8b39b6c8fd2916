// An upload as the page sends it: the conversation and the file's name in headers, the bytes
// as the body.
#include "app/chats/commands.h"

namespace quindrel_desktop::chats {

using FK = ChatFailure::Kind;

std::expected<Upload, ChatFailure> upload(const quindrel_desktop::commands::RawRequest& raw) {
  namespace command = quindrel_desktop::commands;
  Upload u;
  const auto key = raw.headers ? raw.headers->text("x-key") : std::nullopt;
  if (!key) return std::unexpected(ChatFailure{FK::NoSuchPerson, {}});
  u.key = *key;
  // A name that is not header text (raw UTF-8) counts as no name.
  if (const auto name = raw.headers->text("x-name")) u.name = command::percent_decode(*name);
  if (!raw.bytes) return std::unexpected(ChatFailure{FK::Empty, {}});
  u.bytes = *raw.bytes;
  return u;
}

}  // namespace quindrel_desktop::chats
