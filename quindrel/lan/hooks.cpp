/*
 * Connects the LAN link to the chat service: incoming events go into feeds, blocked peers are
 * refused through the session, and the road table gets a function that opens links on demand.
 */
#include "quindrel/lan/hooks.h"

#include <utility>

namespace quindrel::lan {

Hooks chat_hooks(std::shared_ptr<quindrel::session::Session> session, FeedSender<LinkTexts> texts,
                 FeedSender<Fingerprint> linked) {
  Hooks hooks;
  hooks.accept = [session = std::move(session)](const Fingerprint& peer) {
    return session->standing(peer.hex()) != quindrel::session::Standing::Blocked;
  };
  hooks.texts = [texts = std::move(texts)](const Fingerprint& peer,
                                           std::vector<std::string> batch) {
    (void)texts.send(LinkTexts{peer, std::move(batch)});
  };
  hooks.linked = [linked = std::move(linked)](const Fingerprint& peer) { (void)linked.send(peer); };
  hooks.listening_changed = [](bool) {};
  return hooks;
}

Roads::Opener road_opener(std::weak_ptr<LanLink> lan, std::weak_ptr<Roads> roads) {
  return
      [lan = std::move(lan), roads = std::move(roads)](const std::string& key) -> Roads::CallPtr {
        const auto peer = Fingerprint::from_hex(key);
        if (!peer) return nullptr;
        auto link = lan.lock();
        auto table = roads.lock();
        if (!link || !table) return nullptr;
        // The flag only prevents a new dial: open() looks for an active link before it tests it,
        // so an existing link is still returned during a call.
        const bool in_call = table->to(key).road == quindrel::roads::Road::Call;
        return link->open(*peer, in_call);
      };
}

}  // namespace quindrel::lan
