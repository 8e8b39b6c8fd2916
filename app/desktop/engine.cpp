/*
 * Joins the chat, call, people and device modules into what the desktop program runs on.
 * make_engine() builds the people and chats objects and registers both with the app; the other
 * functions wrap the shared Chats object in small interfaces and callbacks for the rest of the
 * program. Chats may not have started when one of these is called, so they ask for the running
 * part each time and do nothing, or return an empty value, if there is none. The wrappers share
 * ownership of Chats but hold the app by reference, so the app must outlive them and the tasks
 * started here.
 */
#include "app/desktop/engine.h"

#include "app/video/session.h"
#include "media/audio/devices.h"
#include "media/devices/devices.h"
#include "media/mf/mf.h"

#ifdef QUINDREL_TEST_SERVERS
#include <stdexcept>

#include "app/chats/callbacks.h"
#include "app/test_servers/test_servers.h"
#include "media/mf/synthetic.h"
#endif

namespace quindrel_desktop::run {

namespace handle = quindrel_desktop::handle;
using quindrel::conversations::ChatFailure;

Engine make_engine(quindrel_desktop::framework::App& app, chats::Seams seams) {
  Engine e;
  e.people = std::make_shared<people::People>(app.data_dir(), app.runtime());
  // Audio set by the caller is kept. The default is a factory, so no device audio is made until it
  // is called.
  if (!seams.audio)
    seams.audio = [] {
      return std::make_shared<calls::DeviceAudio>(calls::device_sessions(), video_starter());
    };
#ifdef QUINDREL_TEST_SERVERS
  // A developer build may be pointed at test servers (a caller's own deployment goes
  // first); a file that is named but unusable stops the start rather than leave it on the
  // built-in servers.
  auto test = quindrel_desktop::test_servers::from_environment();
  if (!test) throw std::runtime_error(test.error().detail);
  // There are three outcomes: an error has thrown above, an empty value means no test servers were
  // named, and a set value is used here. When the caller brings a deployment, the test STUN
  // servers and LAN setting are left out along with the test deployment.
  if (*test && !seams.deployment) {
    seams.deployment = std::move((*test)->deployment);
    seams.stun_servers = std::move((*test)->stun);
    seams.lan = (*test)->lan;
  }
  // Independent of whose deployment is used: the test camera is installed even when the caller's
  // own goes first.
  if (*test && (*test)->test_camera) {
    media::mf::SyntheticDevice camera;
    camera.name = "Test Pattern Camera";
    camera.modes = {{media::mf::kNv12, 1280, 720, 30}};
    camera.paced = true;
    media::mf::install_backend(std::make_shared<media::mf::SyntheticBackend>(
        std::vector<media::mf::SyntheticDevice>{std::move(camera)}));
  }
#endif
  // The seams are moved away here, so every change to them has to come before this line.
  e.chats = std::make_shared<chats::Chats>(app.data_dir(), std::move(seams));
  app.manage(e.people);
  app.manage(e.chats);
  return e;
}

calls::VideoStarter video_starter() {
  // Puts the video guard behind the call module's interface; the guard lives until the last holder
  // of the returned pointer lets go.
  struct Kept final : calls::VideoGuard {
    explicit Kept(video::Guard g) : guard(std::move(g)) {}
    video::Guard guard;
  };
  return [](const calls::NativeCall& road, std::string_view route,
            bool data_saver) -> std::shared_ptr<calls::VideoGuard> {
    // A null result means no video, either for want of a call or because the session did not
    // start.
    if (!road) return nullptr;
    // The session shares the road's ownership of its call.
    std::shared_ptr<nq::call::Call> call(road, &road->call());
    auto s = video::Session::start(std::move(call), route, data_saver);
    if (!s) return nullptr;
    return std::make_shared<Kept>(video::Guard(std::move(s)));
  };
}

namespace {
class ChatsCallEngine final : public calls::Engine {
 public:
  ChatsCallEngine(handle::Handle& app, std::shared_ptr<chats::Chats> chats)
      : app_(app), chats_(std::move(chats)) {}
  asio::awaitable<std::expected<std::shared_ptr<quindrel::calls::service::Calls>, ChatFailure>>
  calls() override {
    // The local copy lives in the coroutine's frame, so Chats stays alive across the wait even if
    // this object is destroyed meanwhile. The same holds in nearby().
    auto c = chats_;
    co_return co_await c->calls(app_);
  }
  asio::awaitable<std::expected<std::shared_ptr<calls::NearbyPeers>, ChatFailure>> nearby()
      override {
    auto c = chats_;
    auto n = co_await c->nearby(app_);
    if (!n) co_return std::unexpected(n.error());
    co_return calls::peers_of(*n);
  }

 private:
  handle::Handle& app_;
  std::shared_ptr<chats::Chats> chats_;
};
}  // namespace

std::shared_ptr<calls::Engine> call_engine(handle::Handle& app, std::shared_ptr<chats::Chats> chats) {
  return std::make_shared<ChatsCallEngine>(app, std::move(chats));
}

namespace {
// Passes changed settings to the parts that are running. A value set before its part has started
// is dropped here, not stored for later, so it has to reach that part some other way.
class EngineHooks final : public settings::EngineSettings {
 public:
  explicit EngineHooks(std::shared_ptr<chats::Chats> chats) : chats_(std::move(chats)) {}
  bool started() const override { return chats_->live() != nullptr; }
  void set_read_receipts(bool on) override {
    if (auto c = chats_->started()) c->set_read_receipts(on);
  }
  void set_direct_data(bool allowed) override {
    // The live object can exist without a messenger, so both are checked; holding it in l keeps it
    // alive during the call.
    if (auto l = chats_->live(); l && l->messenger) l->messenger->set_direct_data(allowed);
  }
  void set_call_preferences(bool silence_unknown, bool always_relay) override {
    if (auto c = chats_->started_calls()) c->set_preferences(silence_unknown, always_relay);
  }
  void set_nearby_visible(bool visible) override {
    if (auto n = chats_->started_nearby()) n->set_visible(visible);
  }

 private:
  std::shared_ptr<chats::Chats> chats_;
};

// Has no state of its own: the choices go to functions of the call and media modules, so every
// instance acts on the same settings.
class DeviceMedia final : public settings::MediaSettings {
 public:
  void set_data_saver(bool on) override { calls::set_data_saver(on); }
  void choose_devices(std::optional<std::string> microphone, std::optional<std::string> speaker,
                      std::optional<std::string> camera) override {
    media::devices::choose(std::move(microphone), std::move(speaker), std::move(camera));
  }
  std::vector<std::string> microphones() override { return media::audio::microphones(); }
  std::vector<std::string> speakers() override { return media::audio::speakers(); }
  std::vector<std::string> cameras() override { return media::mf::cameras(); }
};
}  // namespace

std::shared_ptr<settings::EngineSettings> engine_settings(std::shared_ptr<chats::Chats> chats) {
  return std::make_shared<EngineHooks>(std::move(chats));
}

std::shared_ptr<settings::MediaSettings> device_media() { return std::make_shared<DeviceMedia>(); }

std::function<std::optional<std::string>(std::string_view)> name_of(
    std::shared_ptr<chats::Chats> chats) {
  // The callback holds its own share of Chats and looks up the started part at each call, so it
  // may be made before the start.
  return [chats](std::string_view key) -> std::optional<std::string> {
    if (auto c = chats->started()) return c->shown_name(key);
    return std::nullopt;
  };
}

std::function<std::optional<uint64_t>()> waiting(std::shared_ptr<chats::Chats> chats) {
  // No value means the count is unknown, because the messenger is not running or the history could
  // not tell; zero means that nothing waits.
  return [chats]() -> std::optional<uint64_t> {
    auto l = chats->live();
    if (!l || !l->messenger) return std::nullopt;
    auto h = l->messenger->history();
    auto n = h->waiting();
    if (!n) return std::nullopt;
    return static_cast<uint64_t>(*n);
  };
}

std::function<std::optional<std::vector<quindrel::conversations::CallEntry>>()> call_log(
    std::shared_ptr<chats::Chats> chats) {
  return [chats]() -> std::optional<std::vector<quindrel::conversations::CallEntry>> {
    auto c = chats->started();
    if (!c) return std::nullopt;
    auto log = c->call_log();
    if (!log) return std::nullopt;
    // The list is moved out of the local result, which saves copying every entry.
    return std::move(*log);
  };
}

std::function<void()> hang_up(std::shared_ptr<chats::Chats> chats) {
  return [chats] {
    if (auto c = chats->started_calls()) c->hangup();
  };
}

std::function<void(bool)> take_call(std::shared_ptr<chats::Chats> chats) {
  return [chats](bool answer) {
    auto c = chats->started_calls();
    if (!c) return;
    if (answer) c->answer();
    else c->decline();
  };
}

namespace {
// Marks the chat that is on screen as read once the window is shown again. The arguments are taken
// by value so that they live in the coroutine's frame; the blocking job may then refer to them, as
// the frame stays until the job is done.
asio::awaitable<void> read_again(handle::Handle* app,
                                 std::shared_ptr<quindrel::conversations::Conversations> c,
                                 std::string key) {
  const bool read = co_await app->runtime().blocking([&c, &key] {
    // Checked inside the job, because the user may have changed to another chat before it runs;
    // then nothing is marked and no change is sent.
    if (c->on_screen() != key || !c->open(key)) return false;
    (void)c->receipts_for(key);
    return true;
  });
  // What arrived while hidden was counted unread; the page's counts drop with it.
  if (read) chats::send_change(*app, chats::read_change(key));
}
}  // namespace

std::function<void(bool, bool)> window_seen(handle::Handle& app,
                                            std::shared_ptr<chats::Chats> chats) {
  return [&app, chats](bool shown, bool page_gone) {
    auto c = chats->started();
    if (!c) return;
    // Closing comes first, so that set_window_shown() works from a state in which the lost page
    // has no chat open.
    if (page_gone) c->close();
    // A returned key names the chat to read again. That work runs as a detached task, so this
    // callback does not wait for it.
    if (auto back = c->set_window_shown(shown))
      app.runtime().spawn(read_again(&app, c, std::move(*back))).detach();
  };
}

namespace {
// The result is dropped, so a failure here is not reported to the caller of start_engine().
asio::awaitable<void> ask_for_calls(handle::Handle& app, std::shared_ptr<chats::Chats> chats) {
  (void)co_await chats->calls(app);
}
}  // namespace

// Returns at once, before the calls are ready; code that needs them has to await them itself or
// accept an empty answer.
void start_engine(handle::Handle& app, std::shared_ptr<chats::Chats> chats) {
  app.runtime().spawn(ask_for_calls(app, std::move(chats))).detach();
}

}  // namespace quindrel_desktop::run
