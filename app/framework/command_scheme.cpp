// The command scheme: a call's headers and body read within their bounds, then the call
// handed to a framework command or the dispatcher and answered once.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "app/commands/incoming.h"
#include "app/framework/app.h"
#include "app/framework/reply.h"
#include "app/protocol/permissions.h"
#include "app/protocol/push.h"
#include "app/protocol/wire.h"

namespace quindrel_desktop::framework {

namespace push = protocol::push;
namespace wire = protocol::wire;

namespace {

// Upper bound of one read, 1 MiB: a body of 30,000,000 bytes takes at least 29 reads with data and
// one empty read that marks its end.
constexpr size_t kReadChunk = size_t{1} << 20;
// A prewarmed page asks a handful of commands before its window is taken.
constexpr size_t kMaxHeld = 256;

}  // namespace

// ---- the command scheme ----

struct App::Body {
  App* app;
  // Tells whether app still exists: the App must not be touched once this queue is closed.
  std::shared_ptr<Queue> alive;
  // Compared as an address with the open windows before any use, since the window may be destroyed
  // during the read.
  Window* window;
  uint64_t generation;
  WebKitURISchemeRequest* req;
  GInputStream* stream = nullptr;
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> data;
  uint64_t limit;
  ~Body() {
    if (stream) g_object_unref(stream);
    // Released without a null check, so req has to be set before a Body is dropped.
    g_object_unref(req);
  }
};

void App::serve_command(WebKitURISchemeRequest* req) {
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  if (method && std::string_view(method) == "OPTIONS") {
    auto h = cors_headers();
    h.emplace_back("Access-Control-Allow-Methods", "POST");
    SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(req);
    const char* asked =
        in ? soup_message_headers_get_one(in, "Access-Control-Request-Headers") : nullptr;
    // A longer list is left out of the answer, which still goes out as 204.
    if (asked && std::string_view(asked).size() <= 4096)
      h.emplace_back("Access-Control-Allow-Headers", asked);
    h.emplace_back("Access-Control-Max-Age", "600");
    respond(req, 204, "text/plain", {}, h);
    return;
  }
  WebKitWebView* from = webkit_uri_scheme_request_get_web_view(req);
  if (warm_ && from == warm_->view_) {
    if (const char* p = webkit_uri_scheme_request_get_path(req); options_.stamp && p && *p)
      options_.stamp("called " + commands::percent_decode(p + 1));
    // Answered once open_window takes the window; a page asks for little before its first
    // screen, and a dropped window refuses what it held.
    if (waiting_.size() < kMaxHeld)
      waiting_.push_back(static_cast<WebKitURISchemeRequest*>(g_object_ref(req)));
    else
      refuse(req, commands::text("too many commands before the window opened"));
    return;
  }
  Window* w = window_of(from);
  // Checked before the path is looked at, so channel requests are held to the same rule as
  // commands.
  if (!w || !own_origin(*w)) {
    refuse(req, commands::text("commands come only from the program's own page"));
    return;
  }
  const std::string_view path =
      webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "";
  if (path.substr(0, 11) == "/__channel/") {
    handle_channel(req, *w, path);
    return;
  }
  // Drops the leading slash, so /me becomes me. An empty path gives an empty name, where substr(1)
  // would throw.
  std::string name = commands::percent_decode(path.substr(path.empty() ? 0 : 1));
  begin_call(req, w, std::move(name));
}

// Collects the call in a Body that the read callbacks pass along, and hands it to finish_call once
// the body has ended. The limit comes from the command's name, so it is known before the read
// starts.
void App::begin_call(WebKitURISchemeRequest* req, Window* w, std::string name) {
  if (options_.stamp) options_.stamp("called " + name);
  auto body = std::make_shared<Body>();
  body->app = this;
  body->alive = queue_;
  body->window = w;
  body->generation = w->generation_;
  body->req = static_cast<WebKitURISchemeRequest*>(g_object_ref(req));
  body->name = std::move(name);
  body->limit = dispatcher_.body_limit(body->name);

  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(req);
  if (in) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, in);
    const char *n, *v;
    // One past the bound is enough to refuse.
    while (soup_message_headers_iter_next(&it, &n, &v) &&
           body->headers.size() <= commands::kMaxHeaders)
      body->headers.emplace_back(n, v);
  }
  // Refused before a byte of the body is read.
  if (auto bad = commands::check_headers(body->name, body->headers)) {
    refuse(req, *bad);
    return;
  }
  body->stream = webkit_uri_scheme_request_get_http_body(req);  // owned
  // A request without a body goes on with empty data.
  if (!body->stream) {
    finish_call(std::move(body));
    return;
  }
  // Read in chunks off the main loop's back; past the bound the rest is never read.
  struct Reader {
    static void next(std::shared_ptr<Body> b) {
      // The C callback carries a single pointer, so the shared_ptr travels in a heap box, one for
      // each read, which done empties and deletes.
      auto* hold = new std::shared_ptr<Body>(std::move(b));
      g_input_stream_read_bytes_async((*hold)->stream, kReadChunk, G_PRIORITY_DEFAULT, nullptr,
                                      &Reader::done, hold);
    }
    static void done(GObject* src, GAsyncResult* res, gpointer p) {
      // Unboxed before anything can return, so each exit below releases the Body through b.
      std::shared_ptr<Body> b = std::move(*static_cast<std::shared_ptr<Body>*>(p));
      delete static_cast<std::shared_ptr<Body>*>(p);
      GError* err = nullptr;
      GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(src), res, &err);
      {
        std::lock_guard lock(b->alive->mu);
        // The App is gone: its pointer in the Body is stale, so the request is released without an
        // answer.
        if (b->alive->closed) {
          if (chunk) g_bytes_unref(chunk);
          if (err) g_error_free(err);
          return;
        }
      }
      // No chunk means the read failed; the end of the body is a chunk of zero bytes.
      if (!chunk) {
        const std::string why = err ? err->message : "the body could not be read";
        if (err) g_error_free(err);
        refuse(b->req, commands::rejected(b->name, why));
        return;
      }
      gsize n = 0;
      const auto* d = static_cast<const uint8_t*>(g_bytes_get_data(chunk, &n));
      if (n == 0) {
        g_bytes_unref(chunk);
        b->app->finish_call(std::move(b));
        return;
      }
      // Tested before the bytes are added, so data stays within the limit. With a limit of
      // 1,048,576 a body of just that size passes and one byte more is refused.
      if (b->data.size() + n > b->limit) {
        g_bytes_unref(chunk);
        refuse(b->req, commands::rejected(b->name, "the body is over its limit of " +
                                                      std::to_string(b->limit) + " bytes"));
        return;
      }
      b->data.insert(b->data.end(), d, d + n);
      g_bytes_unref(chunk);
      // Starts the next read and returns to the main loop, so a long body does not deepen the
      // stack.
      next(std::move(b));
    }
  };
  Reader::next(std::move(body));
}

void App::finish_call(std::shared_ptr<Body> b) {
  // The window may have gone, or loaded another page, while the body was read.
  Window* w = nullptr;
  for (auto& owned : windows_)
    if (owned.get() == b->window) w = owned.get();
  if (!w || w->generation_ != b->generation) {
    refuse(b->req, commands::rejected(b->name, "the page that called is gone"));
    return;
  }
  // The name is copied, not moved, because the refusals and the responder below still use it.
  commands::RawCall raw{b->name, std::move(b->headers), std::move(b->data)};
  auto read = commands::read_call(std::move(raw), b->limit);
  if (!read) {
    refuse(b->req, read.error());
    return;
  }
  commands::Incoming call = std::move(*read);
  const uint64_t gen = w->generation_;
  // Shared because the responder's function and a posted answer both hold the request; the last
  // holder releases it.
  std::shared_ptr<WebKitURISchemeRequest> req(
      static_cast<WebKitURISchemeRequest*>(g_object_ref(b->req)), g_object_unref);
  std::shared_ptr<Queue> alive = queue_;
  auto stamp = options_.stamp;
  commands::Responder responder(b->name, [alive, req, stamp,
                                         name = b->name](commands::Outcome out) {
    auto finish = [req, out = std::move(out), stamp, name] {
      answer(req.get(), out);
      if (stamp) stamp("answered " + name);
    };
    // Off the main thread the answer is posted, so that the request is finished on the main loop.
    if (g_main_context_is_owner(g_main_context_default()))
      finish();
    else
      Queue::post(alive, std::move(finish));
  });

  call.window = w->label_;
  // Permission comes before registration: a command the window may not call is refused as not
  // allowed whether or not it has a handler.
  if (protocol::is_framework_command(b->name)) {
    if (!protocol::framework_command_allowed(b->name, w->label_, own_origin(*w))) {
      responder.answer(std::unexpected(commands::rejected(b->name, "not allowed")));
      return;
    }
    if (!dispatcher_.has(b->name)) {
      responder.answer(std::unexpected(commands::rejected(b->name, "no handler is registered")));
      return;
    }
  }
  // Channels of the calling page, copied now: arguments of async calls are read on a task.
  std::map<uint64_t, std::shared_ptr<protocol::Channel>> mine;
  // Slots of an earlier load of the same window are skipped, so an id from them resolves to null.
  for (auto& [id, slot] : channels_)
    if (slot.owner == w && slot.generation == gen) mine.emplace(id, slot.channel);
  call.channels = [mine = std::move(mine)](uint64_t id) -> std::shared_ptr<commands::ByteChannel> {
    auto it = mine.find(id);
    return it == mine.end() ? nullptr : it->second;
  };
  // Copied first, because call is moved away before the name is needed for the failure.
  const std::string name = call.name;
  if (!dispatcher_.dispatch(std::move(call), std::move(responder)))
    responder.answer(std::unexpected(commands::unknown_command(name)));
}
}  // namespace quindrel_desktop::framework
