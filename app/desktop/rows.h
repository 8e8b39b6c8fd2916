// Every page command of the program: each feature declares its rows beside its handlers, and
// here they are collected on the application's dispatcher.
#pragma once

#include <filesystem>
#include <memory>

#include "app/attachments/attachments.h"
#include "app/calls/commands/commands.h"
#include "app/diagnostics/diagnostics.h"
#include "app/framework/app.h"
#include "app/settings/glue.h"
#include "app/voice/voice.h"

namespace quindrel_desktop::run {

// What the handlers are given, made by the program's wiring. A test host that only reads the
// rows gives none: the handlers hold them unused.
struct Parts {
  std::shared_ptr<settings::Services> services;
  attachments::ChatEngine stored_files;
  std::shared_ptr<calls::Engine> calls;
  voice::SendFile send_voice;
  std::shared_ptr<diagnostics::Sources> diagnostics;
  std::filesystem::path icon;  // the notifications' picture
};

// Adds every feature's rows to `app`'s dispatcher; before the loop runs.
void add_rows(quindrel_desktop::framework::App& app, Parts parts);

}  // namespace quindrel_desktop::run
