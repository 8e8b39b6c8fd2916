// The chat service's side of the LAN link: the hooks it hands to `LanLink` at engine start,
// and the road table's opener that dials a link on demand.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quindrel/lan/feed.h"
#include "quindrel/lan/lan_link.h"
#include "quindrel/session/session.h"

namespace quindrel::lan {

// One read from a link: up to 16 texts of one peer, handled like texts of the current call.
struct LinkTexts {
  Fingerprint peer;
  std::vector<std::string> texts;
};

// accept: false only for a peer the user blocked; texts: one item per read on `texts`;
// linked: the peer on `linked` (its delivery receipts and unsent lines go out then);
// listening_changed: nothing.
Hooks chat_hooks(std::shared_ptr<quindrel::session::Session> session, FeedSender<LinkTexts> texts,
                 FeedSender<Fingerprint> linked);

// For `Roads::set_opener`: a link to the peer of a hex key, dialed when allowed; none for a
// key that does not parse. No dial while the current call reaches the peer. Both are held
// weakly: the table owns the opener and the LanLink owns the table.
// Blocking: up to about 4 s (the dial).
Roads::Opener road_opener(std::weak_ptr<LanLink> lan, std::weak_ptr<Roads> roads);

}  // namespace quindrel::lan
