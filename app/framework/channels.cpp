// Byte channels: opened, pulled and closed by the page, closed with the page that made them.
#include "app/framework/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/framework/reply.h"
#include "app/protocol/push.h"
#include "app/protocol/wire.h"

namespace quindrel_desktop::framework {

namespace push = protocol::push;
namespace wire = protocol::wire;

// ---- channels ----

void App::handle_channel(WebKitURISchemeRequest* req, Window& w, std::string_view path) {
  // Both open paths make the same kind of channel; the path only decides whether its batches are
  // pushed to the page or wait for the page's pulls.
  if (path == wire::kChannelOpen || path == push::kChannelOpenPushed) {
    size_t mine = 0;
    // Each comparison adds 0 or 1. With a bound of 64, 63 open channels leave room for one more
    // and the 65th open is refused.
    for (const auto& [id, slot] : channels_) mine += slot.owner == &w;
    if (mine >= wire::kMaxChannelsPerPage) {
      refuse(req, commands::text("a page may keep at most " +
                                std::to_string(wire::kMaxChannelsPerPage) + " channels open"));
      return;
    }
    const uint64_t id = next_channel_++;
    // A handler can keep the channel longer than the App lives, so the callback holds the queue
    // itself; once that is closed, post runs nothing and this is not touched.
    std::shared_ptr<Queue> alive = queue_;
    auto ch = std::make_shared<protocol::Channel>(
        id, [this, alive](uint64_t cid) { Queue::post(alive, [this, cid] { deliver(cid); }); });
    channels_[id] = ChannelSlot{ch, &w, w.generation_, nullptr, path == push::kChannelOpenPushed};
    commands::Json j = {{"id", id}};
    answer(req, j);
    return;
  }
  // A path shorter than the prefix compares unequal, since substr clamps the length.
  const bool pull = path.substr(0, wire::kChannelPull.size()) == wire::kChannelPull;
  const bool close = path.substr(0, wire::kChannelClose.size()) == wire::kChannelClose;
  std::optional<uint64_t> id;
  if (pull) id = wire::channel_id(path.substr(wire::kChannelPull.size()));
  if (close) id = wire::channel_id(path.substr(wire::kChannelClose.size()));
  auto it = id ? channels_.find(*id) : channels_.end();
  // An id that does not parse, is unknown, or belongs to another window or an earlier page load
  // gets the same answer.
  if (it == channels_.end() || it->second.owner != &w || it->second.generation != w.generation_) {
    respond(req, wire::kChannelGone, "application/octet-stream", {}, cors_headers());
    return;
  }
  if (close) {
    // A handler may still hold the channel, and erasing the slot would not tell it; closing it
    // does.
    it->second.channel->close();
    if (it->second.pending) {
      respond(it->second.pending, wire::kChannelGone, "application/octet-stream", {},
              cors_headers());
      g_object_unref(it->second.pending);
    }
    channels_.erase(it);
    answer(req, commands::Json());
    return;
  }
  if (it->second.pending) {  // one pull at a time: the older one is answered empty
    respond(it->second.pending, 200, "application/octet-stream", {}, cors_headers());
    g_object_unref(it->second.pending);
  }
  // The slot keeps its own reference, because the request may stay unanswered until deliver finds
  // something to send; whoever answers it releases it.
  it->second.pending = static_cast<WebKitURISchemeRequest*>(g_object_ref(req));
  answer_pull(it->second);
}

void App::deliver(uint64_t channel_id) {
  // This runs from the queue, so the channel may have been erased since it was posted.
  auto it = channels_.find(channel_id);
  if (it == channels_.end()) return;
  if (it->second.pushed)
    push_batch(channel_id, it->second);
  else if (it->second.pending)
    answer_pull(it->second);
}
void App::answer_pull(ChannelSlot& slot) {
  // With nothing waiting on an open channel the pull stays pending. Callers make sure slot.pending
  // is set.
  if (!slot.channel->has_waiting() && !slot.channel->closed()) return;
  protocol::Channel::Batch b = slot.channel->take();
  std::vector<uint8_t> out = pack(b);
  auto h = cors_headers();
  h.emplace_back(std::string(wire::kDroppedHeader), std::to_string(b.dropped));
  // Messages still in a closing batch travel in the body together with the gone status.
  respond(slot.pending, b.closed ? wire::kChannelGone : 200, "application/octet-stream",
          std::move(out), h);
  g_object_unref(slot.pending);
  slot.pending = nullptr;
}

void App::close_channels_of(Window* w) {
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (it->second.owner == w) {
      it->second.channel->close();
      if (it->second.pending) {
        respond(it->second.pending, wire::kChannelGone, "application/octet-stream", {},
                cors_headers());
        g_object_unref(it->second.pending);
      }
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quindrel_desktop::framework
