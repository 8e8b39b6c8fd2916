// The desktop's chat engine: the chat history and the messenger, the conversations facade,
// the call router and service, the inbox, the LAN link and nearby presence, and the
// callbacks that turn what they do into the page's events. Building the service starts
// nothing; the first caller that needs the engine starts it, once per run, and the outcome
// (the engine, or a failure text) stays for the rest of the run.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/commands/command.h"
#include "app/commands/dispatcher.h"
#include "app/handle/handle.h"
#include "quindrel/calls/service/calls.h"
#include "quindrel/conversations/conversations.h"
#include "quindrel/credentials/store.h"
#include "quindrel/fleet/deployment.h"
#include "quindrel/inbox/inbox.h"
#include "quindrel/nearby/nearby.h"
#include "quindrel/rendezvous/rendezvous.h"
#include "util/error.h"

namespace quindrel_desktop::chats {

namespace handle = quindrel_desktop::handle;
using quindrel::conversations::ChatFailure;
using quindrel::conversations::Conversations;
using CallService = quindrel::calls::service::Calls;
using quindrel::nearby::Nearby;

template <class T>
using EngineResult = std::expected<std::shared_ptr<T>, ChatFailure>;

// Why the engine did not start; the detail is the start-failure text commands are given.
enum class StartFailure {
  // No identity existed yet and the keyring could not be reached: not kept, the next caller
  // starts again (it may be unlocked or started meanwhile).
  KeystoreUnreachable,
  Identity,  // the identity session did not open
  Database,  // the chat database did not open
};
using StartError = nq::util::Error<StartFailure>;

// The started engine. The other parts (history, messenger, endpoint list, clients,
// incoming-transfer store, router, road table, LAN link, the two channels) live inside these
// and inside the callbacks and tasks that hold them.
struct Live {
  std::shared_ptr<Conversations> conversations;
  std::shared_ptr<CallService> calls;
  std::shared_ptr<Nearby> nearby;
  // Held so that the inbox's own tasks live as long as the engine.
  std::shared_ptr<quindrel::inbox::Inbox> inbox;
  // For the shell's unread count (History::waiting) and the diagnostics.
  std::shared_ptr<quindrel::chat::messenger::Messenger> messenger;
};

// What the start is given besides the data folder; the defaults are the program's. Tests
// give the rendezvous test server, a silent audio and a private mDNS bus.
struct Seams {
  // The endpoint list's deployment values; none: the built-in ones.
  std::optional<quindrel::fleet::Deployment> deployment;
  // Extra rendezvous client options (the tests' trust anchors); the clock is the client's.
  quindrel::rendezvous::Options client_options;
  // The call audio; none: the devices (DeviceAudio), with `video` as its video starter.
  std::function<std::shared_ptr<quindrel::calls::service::Audio>()> audio;
  // The mDNS daemon's bus and the pass period of nearby presence.
  quindrel::nearby::Options nearby;
  // The credential store that keeps the file-key wrapping key; none: the Secret Service.
  std::shared_ptr<quindrel::credentials::Store> credentials;
  // The call service's timings (tests move them on a manual clock).
  quindrel::calls::service::Timings call_timings;
  // STUN servers of the direct data paths; empty: the built-in ones.
  std::vector<std::string> stun_servers;
  // Steps of the start that tests leave out: the LAN link (port 7001) and nearby presence.
  // Without them `nearby` and `started_nearby` answer null.
  bool lan = true;
};

// Thread model: any thread. The engine cell is set once by the caller holding the start
// permit; once set it is read without a lock (a flag and the value). Made with
// std::make_shared and registered as application state; the People service and the
// settings state are registered before the first start.
class Chats : public std::enable_shared_from_this<Chats> {
 public:
  explicit Chats(std::filesystem::path data_dir, Seams seams = {});
  ~Chats();

  // The started facade, starting the engine on the first call of the run; callers during
  // the start wait for it. Unavailable with the start-failure text once it failed.
  asio::awaitable<EngineResult<Conversations>> conversations(handle::Handle& app);
  // The same, then the call service or nearby presence of the engine.
  asio::awaitable<EngineResult<CallService>> calls(handle::Handle& app);
  asio::awaitable<EngineResult<Nearby>> nearby(handle::Handle& app);

  // The engine's parts once it started, else null; never start, wait or lock.
  std::shared_ptr<Conversations> started() const;
  std::shared_ptr<CallService> started_calls() const;
  std::shared_ptr<Nearby> started_nearby() const;
  std::shared_ptr<const Live> live() const;
  // The start-failure text once the start failed.
  std::optional<std::string> failure() const;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const Seams& seams() const { return seams_; }

  struct Permit;

 private:
  using Cell = std::variant<std::shared_ptr<const Live>, StartError>;
  EngineResult<Conversations> answer() const;

  const std::filesystem::path data_dir_;
  const Seams seams_;
  std::atomic<bool> set_{false};
  Cell cell_;
  std::mutex permit_mu_;  // only to make the permit on first use
  std::shared_ptr<Permit> permit_;
};

// How a command reaches the engine: the registered Chats, started on first use. The
// registration is the shell's; without it this throws std::logic_error.
asio::awaitable<EngineResult<Conversations>> engine(handle::Handle& app);
std::shared_ptr<Chats> chats_of(handle::Handle& app);

// "secure_window": switches the calling window's capture protection; null, or the
// framework's refusal as a bare JSON string.
NQ_ARGS(Protection, (bool, on));
quindrel_desktop::commands::Outcome secure_window(const Protection& a,
                                                  const quindrel_desktop::commands::Request& r,
                                                  handle::Handle& app);
// Registers "secure_window".
void register_commands(quindrel_desktop::commands::Dispatcher& d);

}  // namespace quindrel_desktop::chats
