/*
 * Passes the application's dispatcher to each feature in turn, and the feature adds its own rows
 * to it. Features that need more get the whole application, or one member of `parts`. A new
 * command also changes the total rows_test.cpp expects: 90, the page's 86 and the framework's 4.
 */
#include "app/desktop/rows.h"

#include "app/background/background.h"
#include "app/background/notify.h"
#include "app/backup/backup.h"
#include "app/chats/chats.h"
#include "app/chats/commands.h"
#include "app/chats/retry.h"
#include "app/clipboard/clipboard.h"
#include "app/desktop/config.h"
#include "app/external/external.h"
#include "app/links/links.h"
#include "app/location/location.h"
#include "app/lock/lock.h"
#include "app/people/commands/commands.h"
#include "app/probe/probe.h"
#include "app/sounds/ringtone.h"
#include "app/video/commands.h"

namespace quindrel_desktop::run {

void add_rows(quindrel_desktop::framework::App& app, Parts parts) {
  auto& d = app.dispatcher();
  // Read by both the external and the diagnostics rows, so neither call moves from it.
  const std::string version(config::kVersion);
  // Each member of `parts` is moved out once: no later line may read one already handed over.
  settings::register_commands(d, std::move(parts.services));
  external::register_commands(d, version);
  attachments::register_commands(d, std::move(parts.stored_files));
  video::add_commands(d);
  probe::register_commands(d);
  chats::register_commands(d);
  chats::register_chat_commands(d);
  chats::register_retry(d);
  people::register_commands(d);
  backup::register_commands(d);
  calls::register_commands(d, std::move(parts.calls));
  sounds::register_commands(d);
  voice::register_commands(d, app, std::move(parts.send_voice));
  background::register_commands(app);
  background::register_notification_commands(app, std::move(parts.icon));
  lock::register_commands(app);
  clipboard::register_commands(app);
  location::register_commands(d);
  diagnostics::register_commands(d, std::move(parts.diagnostics), version);
  links::register_commands(d);
}

}  // namespace quindrel_desktop::run
