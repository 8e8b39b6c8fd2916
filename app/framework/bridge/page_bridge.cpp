// WebKit's web process loads this: it gives our own page the object through which the
// program pushes channel batches, and hands each whole batch to the page's script.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string_view>

#include "app/protocol/page_protocol.h"
#include "app/protocol/push.h"

namespace {

namespace protocol = quindrel_desktop::protocol;
namespace push = quindrel_desktop::protocol::push;

bool own_page(const char* uri) { return uri && protocol::on_page_origin(uri); }

constexpr char kHeld[] = "nq-page-held";
bool g_software_gl = false;

// A lent buffer bigger than this is kept only while batches fill a quarter of it.
constexpr gsize kKeptAnyway = gsize(8) << 20;

// What a page of ours holds: the main frame's context, kept as its window object was made,
// and the buffer batches are lent in. Held by the page, not the context: a value refers to
// its context.
struct Held {
  explicit Held(JSCContext* c) : ctx(c) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  JSCContext* ctx;
  JSCValue* lent = nullptr;
  ~Held() {
    if (lent) g_object_unref(lent);
    if (ctx) g_object_unref(ctx);
  }
};

// The batch as a view of one array buffer, filled again for each batch: the page's array
// must live in the script engine's own memory, which outside memory may not be, and a fresh
// array a frame costs a zeroed allocation and its page faults. The page reads a batch during
// the call only.
JSCValue* lend(Held& held, const void* data, gsize size) {
  if (size == 0) return jsc_value_new_typed_array(held.ctx, JSC_TYPED_ARRAY_UINT8, 0);
  gsize room = 0;
  void* to = held.lent ? jsc_value_array_buffer_get_data(held.lent, &room) : nullptr;
  if (!to || room < size || (room > kKeptAnyway && room / 4 > size)) {
    g_clear_object(&held.lent);
    JSCValue* fresh = jsc_value_new_typed_array(held.ctx, JSC_TYPED_ARRAY_UINT8, size);
    if (!fresh) return nullptr;
    held.lent = jsc_value_typed_array_get_buffer(fresh);
    g_object_unref(fresh);
    to = held.lent ? jsc_value_array_buffer_get_data(held.lent, &room) : nullptr;
    if (!to || room < size) return nullptr;
  }
  std::memcpy(to, data, size);
  return jsc_value_new_typed_array_with_buffer(held.lent, JSC_TYPED_ARRAY_UINT8, 0, gssize(size));
}

// Calls the page's deliver; false when the page has none or it threw.
bool hand_over(WebKitWebPage* page, GVariant* params) {
  auto* held = static_cast<Held*>(g_object_get_data(G_OBJECT(page), kHeld));
  if (!held || !own_page(webkit_web_page_get_uri(page))) return false;
  JSCContext* ctx = held->ctx;
  JSCValue* object = jsc_context_get_value(ctx, push::kPageObject);
  JSCValue* deliver = jsc_value_is_object(object)
                          ? jsc_value_object_get_property(object, push::kDeliver)
                          : nullptr;
  bool taken = false;
  if (deliver && jsc_value_is_function(deliver)) {
    guint64 id = 0, dropped = 0;
    GVariant* bytes = nullptr;
    g_variant_get(params, "(tt@ay)", &id, &dropped, &bytes);
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(bytes, &size, 1);
    JSCValue* buffer = lend(*held, data, size);
    g_variant_unref(bytes);
    JSCValue* r = buffer ? jsc_value_function_call(deliver, G_TYPE_DOUBLE, static_cast<double>(id),
                                                   G_TYPE_DOUBLE, static_cast<double>(dropped),
                                                   JSC_TYPE_VALUE, buffer, G_TYPE_NONE)
                         : nullptr;
    taken = r && !jsc_context_get_exception(ctx);
    jsc_context_clear_exception(ctx);
    if (r) g_object_unref(r);
    if (buffer) g_object_unref(buffer);
  }
  if (deliver) g_object_unref(deliver);
  g_object_unref(object);
  return taken;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::string_view(webkit_user_message_get_name(message)) != push::kMessage) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  const bool taken = params && g_variant_is_of_type(params, G_VARIANT_TYPE(push::kMessageType)) &&
                     hand_over(page, params);
  webkit_user_message_send_reply(
      message, webkit_user_message_new(push::kMessage, g_variant_new_boolean(taken)));
  return TRUE;
}

// Each new document of our own page gets the object before its scripts run.
void on_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  if (!own_page(webkit_web_page_get_uri(page))) {
    g_object_set_data(G_OBJECT(page), kHeld, nullptr);
    return;
  }
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* object = jsc_value_new_object(ctx, nullptr, nullptr);
  JSCValue* software = jsc_value_new_boolean(ctx, g_software_gl);
  jsc_value_object_set_property(object, push::kSoftwareGl, software);
  g_object_unref(software);
  jsc_context_set_value(ctx, push::kPageObject, object);
  g_object_unref(object);
  g_object_set_data_full(G_OBJECT(page), kHeld, new Held(ctx),
                         [](gpointer p) { delete static_cast<Held*>(p); });
}

void on_page(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
  gboolean software = FALSE;
  auto* start = const_cast<GVariant*>(data);
  if (start && g_variant_is_of_type(start, G_VARIANT_TYPE_VARDICT) &&
      g_variant_lookup(start, push::kStartSoftwareGl, "b", &software))
    g_software_gl = software;
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_cleared), nullptr);
}
