// For the LAN link tests: one installation on one side of a veth pair, with its own
// identity session (contacts and block list in a temporary folder), road table, LAN link
// on the real data port and the chat hooks with their feeds. Each side is its own network
// namespace, so the fixed ports never meet another test's.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nq/contacts.h"
#include "quindrel/lan/hooks.h"
#include "quindrel/lan/lan_link.h"
#include "tests/fixtures/veth_pair.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "util/clock.h"

namespace quindrel::lan::testing {

using namespace std::chrono_literals;

using nq::testing::eventually;

inline nq::identity::Identity new_identity() {
  auto made = nq::identity::Identity::generate();
  if (!made) throw std::runtime_error("no identity");
  return std::move(*made);
}

struct Side {
  Side(nq::testing::VethPair& net, int side, const nq::util::Clock& clock,
       nq::identity::Identity identity = new_identity())
      : net(net), side(side), clock(clock) {
    fp = identity.fingerprint();
    id = std::make_shared<quindrel::session::SharedIdentity>(std::move(identity));
    session = std::make_shared<quindrel::session::Session>(
        id, fp, nq::contacts::Contacts::open((dir / "contacts.nq").string()).value(),
        quindrel::block_list::BlockList::open(dir / "blocked.nq"));
    roads = Roads::make(clock);
    auto [text_tx, text_rx] = feed<LinkTexts>();
    auto [link_tx, link_rx] = feed<Fingerprint>();
    texts_rx = std::move(text_rx);
    linked_rx = std::move(link_rx);
    lan = LanLink::on_port(id, roads, chat_hooks(session, text_tx, link_tx), kDataPort, clock);
    roads->set_opener(road_opener(lan, roads));
  }
  ~Side() {
    lan->close_all();
    eventually([&] { return lan->link_count() == 0; });
  }

  template <class Fn>
  decltype(auto) in(Fn&& fn) {
    return net.in(side, std::forward<Fn>(fn));
  }
  // As the nearby presence lists this side: beacon address, call port, data port.
  nq::discovery::Peer as_peer() const {
    return {std::string(nq::testing::VethPair::address(side)) + ":7788", fp, 0, 7000, kDataPort};
  }
  void listen() {
    in([&] { lan->arm(); });
    if (!eventually([&] { return lan->listening(); })) throw std::runtime_error("not listening");
  }
  CallPtr open(const Fingerprint& peer, bool skip = false) {
    return in([&] { return lan->open(peer, skip); });
  }
  // The road table's way to the peer, dialing through the opener when nothing reaches it.
  Roads::Way to_or_open(const Fingerprint& peer) {
    return in([&] { return roads->to_or_open(peer.hex()); });
  }

  // Everything the feeds carried so far.
  std::vector<LinkTexts> reads() {
    while (auto item = texts_rx.try_receive()) read.push_back(std::move(*item));
    return read;
  }
  std::vector<Fingerprint> linked() {
    while (auto item = linked_rx.try_receive()) linked_peers.push_back(*item);
    return linked_peers;
  }
  bool got(const std::string& text) {
    for (const auto& r : reads())
      for (const auto& t : r.texts)
        if (t == text) return true;
    return false;
  }
  bool arrives(const std::string& text) {
    return eventually([&] { return got(text); });
  }
  // Waits until the watcher of the link to `peer` finished a pass at the clock's present
  // time, so what it decides next follows the clock alone.
  bool watched_now(const Fingerprint& peer) {
    return eventually([&] {
      const auto at = lan->watched_at(peer);
      return at && *at >= static_cast<uint64_t>(clock.wall_ms());
    });
  }

  nq::testing::VethPair& net;
  int side;
  const nq::util::Clock& clock;
  nq::testing::TempDir dir;
  Fingerprint fp;
  std::shared_ptr<quindrel::session::SharedIdentity> id;
  std::shared_ptr<quindrel::session::Session> session;
  std::shared_ptr<Roads> roads;
  std::shared_ptr<LanLink> lan;
  FeedReceiver<LinkTexts> texts_rx;
  FeedReceiver<Fingerprint> linked_rx;
  std::vector<LinkTexts> read;
  std::vector<Fingerprint> linked_peers;
};

}  // namespace quindrel::lan::testing
