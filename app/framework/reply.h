// How the framework's scheme handlers answer WebKit: a response from owned bytes, the
// headers every answer of the command scheme carries, a command's outcome, and a channel's
// batch as the page reads it. Internal to app/framework.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/commands/args.h"
#include "app/protocol/channel.h"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace quindrel_desktop::framework {

// A response from owned bytes; WebKit takes the stream.
void respond(WebKitURISchemeRequest* req, int status, const std::string& mime,
             std::vector<uint8_t> body,
             const std::vector<std::pair<std::string, std::string>>& headers);
std::vector<std::pair<std::string, std::string>> cors_headers();
void answer(WebKitURISchemeRequest* req, const commands::Outcome& out);
void refuse(WebKitURISchemeRequest* req, const commands::Json& why);
// A batch as the page reads it, pulled or pushed.
std::vector<uint8_t> pack(const protocol::Channel::Batch& b);
}  // namespace quindrel_desktop::framework
