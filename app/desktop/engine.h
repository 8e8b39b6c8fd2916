// The program's engine wiring: the people service and the chat engine made once with the
// program's own parts (device audio with the call's video, the Secret Service, the built-in
// servers), and what the shell, the settings, the call commands and the report read of it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/calls/audio/device_audio.h"
#include "app/calls/commands/commands.h"
#include "app/chats/chats.h"
#include "app/framework/app.h"
#include "app/people/people.h"
#include "app/settings/glue.h"

namespace quindrel_desktop::run {

struct Engine {
  std::shared_ptr<people::People> people;
  std::shared_ptr<chats::Chats> chats;
};

// Makes both and registers them as the application's state; starts nothing. The seams'
// audio is the devices' when unset; the rest as given (the program gives none).
Engine make_engine(quindrel_desktop::framework::App& app, chats::Seams seams = {});

// The call's video session, kept by the call's audio.
calls::VideoStarter video_starter();
// The call commands' engine: the first request starts the chat engine and waits for it.
std::shared_ptr<calls::Engine> call_engine(quindrel_desktop::handle::Handle& app,
                                           std::shared_ptr<chats::Chats> chats);
// What a settings change reaches in the engine (only once it started).
std::shared_ptr<settings::EngineSettings> engine_settings(std::shared_ptr<chats::Chats> chats);
// ... and in media: the call audio's quality, the devices the calls, voice notes and camera
// open, and the device lists of the sound server and the camera layer.
std::shared_ptr<settings::MediaSettings> device_media();

// What the shell and the report read, only of an engine that has started.
std::function<std::optional<std::string>(std::string_view)> name_of(std::shared_ptr<chats::Chats> chats);
std::function<std::optional<uint64_t>()> waiting(std::shared_ptr<chats::Chats> chats);
std::function<std::optional<std::vector<quindrel::conversations::CallEntry>>()> call_log(
    std::shared_ptr<chats::Chats> chats);
std::function<void()> hang_up(std::shared_ptr<chats::Chats> chats);
// Answers (true) or declines the ringing call, from a notification's button.
std::function<void(bool)> take_call(std::shared_ptr<chats::Chats> chats);
// The main window shown, hidden or gone with its page, on the main thread: the engine's
// conversation on screen follows it; one shown again is read as on opening, in the background.
std::function<void(bool shown, bool page_gone)> window_seen(quindrel_desktop::handle::Handle& app,
                                                            std::shared_ptr<chats::Chats> chats);

// The start-up task: asks once, in the background, for the call service, so that calls ring
// with no window open.
void start_engine(quindrel_desktop::handle::Handle& app, std::shared_ptr<chats::Chats> chats);

}  // namespace quindrel_desktop::run
