// Channels pushed to the page through the web process's bridge, one batch in flight at a time.
#include "app/framework/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/framework/reply.h"
#include "app/protocol/push.h"

namespace quindrel_desktop::framework {

namespace push = protocol::push;

void App::push_batch(uint64_t id, ChannelSlot& slot) {
  // Messages that arrive while a batch is in flight stay in the channel; pushed calls back here to
  // take them.
  if (slot.in_flight || !slot.channel->has_waiting()) return;
  protocol::Channel::Batch b = slot.channel->take();
  if (b.closed) return;
  auto* out = new std::vector<uint8_t>(pack(b));
  // The variant reads the vector in place, so the vector is deleted by the variant's own callback
  // and not here.
  GVariant* bytes = g_variant_new_from_data(
      G_VARIANT_TYPE_BYTESTRING, out->data(), out->size(), TRUE,
      [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, out);
  GVariant* params = g_variant_new("(tt@ay)", static_cast<guint64>(id),
                                   static_cast<guint64>(b.dropped + slot.lost), bytes);
  slot.lost = 0;
  slot.in_flight = true;
  // What the reply needs, held apart from the App and the slot, since both may be gone when it
  // comes.
  struct Sent {
    std::shared_ptr<Queue> alive;
    App* app;
    uint64_t id, messages;
  };
  webkit_web_view_send_message_to_page(
      slot.owner->view_, webkit_user_message_new(push::kMessage, params), nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
        GError* err = nullptr;
        WebKitUserMessage* reply =
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(src), res, &err);
        bool taken = false;
        if (reply) {
          GVariant* v = webkit_user_message_get_parameters(reply);
          // No reply, an error or a parameter that is not a boolean counts as not taken.
          taken = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
          g_object_unref(reply);
        }
        if (err) g_error_free(err);
        {
          std::lock_guard lock(sent->alive->mu);
          if (sent->alive->closed) return;  // the App is gone
        }
        sent->app->pushed(sent->id, taken, sent->messages);
      },
      new Sent{queue_, this, id, b.messages.size()});
}

void App::pushed(uint64_t id, bool taken, uint64_t messages) {
  // The channel may have been closed while the batch was out.
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  it->second.in_flight = false;
  // The batch is not sent again: its messages join the dropped count of the next one. If 8 were
  // not taken and the next batch itself dropped 2, the page is told 10.
  if (!taken) it->second.lost += messages;
  push_batch(id, it->second);
}
}  // namespace quindrel_desktop::framework
