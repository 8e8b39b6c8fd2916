// The page's call commands: each body takes its JSON arguments and answers JSON, or a
// CallCommandFailure as {"kind", "detail"}. They reach the call service and the nearby
// peers through the engine, whose start may have failed; mute and quality need no engine.
//
// Thread model: the bodies run as runtime tasks, several at once.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/command.h"
#include "app/commands/dispatcher.h"
#include "quindrel/calls/service/calls.h"
#include "quindrel/conversations/shapes/shapes.h"
#include "quindrel/nearby/nearby.h"

namespace quindrel_desktop::calls {

using Json = nlohmann::ordered_json;
using quindrel::calls::service::DialRefused;
using quindrel::conversations::ChatFailure;

struct CallCommandFailure {
  enum class Kind : uint8_t { Unavailable, Refused };
  Kind kind = Kind::Unavailable;
  std::string text;  // Unavailable
  DialRefused refused = DialRefused::NoSuchPerson;

  static CallCommandFailure from(const ChatFailure& failure) {
    return {Kind::Unavailable, failure.debug(), {}};
  }
  static CallCommandFailure of(DialRefused r) { return {Kind::Refused, {}, r}; }
  // {"kind":"Unavailable","detail":text} or {"kind":"Refused","detail":"InACall"}.
  Json value() const;
};

// The nearby peers as the commands ask them.
class NearbyPeers {
 public:
  virtual ~NearbyPeers() = default;
  virtual std::vector<quindrel::nearby::NearbyView> list() const = 0;
  // The host of the peer whose lower-case hex key is exactly `key` (v6 in brackets).
  virtual std::optional<std::string> host_of(const std::string& key) const = 0;
};
std::shared_ptr<NearbyPeers> peers_of(std::shared_ptr<quindrel::nearby::Nearby> nearby);

// The engine as the commands reach it: the first request starts it and waits for it; its
// start failure stays for the run.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual asio::awaitable<
      std::expected<std::shared_ptr<quindrel::calls::service::Calls>, ChatFailure>>
  calls() = 0;
  virtual asio::awaitable<std::expected<std::shared_ptr<NearbyPeers>, ChatFailure>> nearby() = 0;
};

using Answer = std::expected<Json, CallCommandFailure>;

// The bodies.
asio::awaitable<Answer> call_wait(Engine& engine);
asio::awaitable<Answer> call_nearby(Engine& engine, const std::string& key);
asio::awaitable<Answer> nearby_list(Engine& engine);
Json call_mute(bool muted);
asio::awaitable<Answer> call_hangup(Engine& engine);
asio::awaitable<Answer> call_decline(Engine& engine);
asio::awaitable<Answer> call_answer(Engine& engine);
asio::awaitable<Answer> call_dial(Engine& engine, const std::string& key);
asio::awaitable<Answer> call_view(Engine& engine);
Json call_quality();
Json call_set_quality(bool hd);

// The eleven call commands' rows (all asynchronous).
quindrel_desktop::commands::Rows rows(std::shared_ptr<Engine> engine);
void register_commands(quindrel_desktop::commands::Dispatcher& d, std::shared_ptr<Engine> engine);

}  // namespace quindrel_desktop::calls
