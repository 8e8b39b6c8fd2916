/*
 * Builds the answers for the scheme handlers. respond turns owned bytes into a finished WebKit
 * response, and command outcomes reach it through answer, which picks the form of the body and
 * marks the outcome in a header. refuse is answer with an error, and pack lays a batch out as
 * bytes for a pull or a push. None of these releases the request: a caller that holds a reference
 * drops it itself.
 */
#include "app/framework/reply.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "app/protocol/page_protocol.h"
#include "app/protocol/wire.h"

namespace quindrel_desktop::framework {

namespace wire = protocol::wire;

void respond(WebKitURISchemeRequest* req, int status, const std::string& mime,
             std::vector<uint8_t> body,
             const std::vector<std::pair<std::string, std::string>>& headers) {
  auto* owned = new std::vector<uint8_t>(std::move(body));
  // The bytes are not copied: the vector is freed when the last reference to them goes.
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, owned);
  const gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(r, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(h, "Content-Type", mime.c_str());
  for (const auto& [n, v] : headers) soup_message_headers_append(h, n.c_str(), v.c_str());
  // The response takes the headers over, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(r, h);
  webkit_uri_scheme_request_finish_with_response(req, r);
  g_object_unref(r);
  g_object_unref(stream);
}

std::vector<std::pair<std::string, std::string>> cors_headers() {
  return {{"Access-Control-Allow-Origin", std::string(protocol::kPageOrigin)},
          {"Access-Control-Expose-Headers",
           std::string(wire::kOutcomeHeader) + ", " + std::string(wire::kDroppedHeader)},
          {"Cache-Control", "no-store"}};
}

void answer(WebKitURISchemeRequest* req, const commands::Outcome& out) {
  auto headers = cors_headers();
  // The status is 200 for failures too, so this header is what tells the two apart.
  headers.emplace_back(std::string(wire::kOutcomeHeader), out ? "ok" : "err");
  const commands::Json& v = out ? *out : out.error();
  // Tested before the plain binary case, because JSON already written is held as binary as well.
  if (out && commands::is_written(v)) {
    const auto& b = v.get_binary();
    respond(req, 200, "application/json", std::vector<uint8_t>(b.begin(), b.end()), headers);
    return;
  }
  if (out && v.is_binary()) {
    respond(req, 200, "application/octet-stream", v.get_binary(), headers);
    return;
  }
  std::string text;
  try {
    // Invalid UTF-8 is replaced rather than thrown on.
    text = v.dump(-1, ' ', false, commands::Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    // The last header is the outcome added above.
    headers.back().second = "err";
    text = commands::Json(std::string(e.what())).dump();
  }
  respond(req, 200, "application/json", std::vector<uint8_t>(text.begin(), text.end()), headers);
}

void refuse(WebKitURISchemeRequest* req, const commands::Json& why) {
  answer(req, std::unexpected(why));
}

std::vector<uint8_t> pack(const protocol::Channel::Batch& b) {
  std::vector<uint8_t> out;
  size_t total = 0;
  // Each message takes 4 bytes beyond its own size, so 8 messages of 16 bytes reserve 160.
  for (const auto& m : b.messages) total += 4 + m.size();
  out.reserve(total);
  for (const auto& m : b.messages) wire::append_message(out, m);
  return out;
}
}  // namespace quindrel_desktop::framework
