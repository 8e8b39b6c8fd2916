// The page scheme: the embedded page's files with their policy.
#include "app/framework/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/framework/reply.h"
#include "app/protocol/page_protocol.h"

namespace quindrel_desktop::framework {

// ---- the page scheme ----

void App::serve_page(WebKitURISchemeRequest* req) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  if (options_.stamp) options_.stamp(std::string("asked ") + (path ? path : ""));
  // Stays empty when no assets are set or serve_page finds nothing; both end in the same not-found
  // error.
  std::optional<protocol::PageResponse> r;
  // A null path is looked up as an empty one.
  if (options_.assets) r = protocol::serve_page(*options_.assets, path ? path : "");
  if (!r) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, e);
    // WebKit does not take the error over, so it is freed here.
    g_error_free(e);
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  // An empty policy sends no header at all.
  if (!r->policy.empty()) headers.emplace_back("Content-Security-Policy", r->policy);
  respond(req, 200, r->mime, std::move(r->body), headers);
}
}  // namespace quindrel_desktop::framework
