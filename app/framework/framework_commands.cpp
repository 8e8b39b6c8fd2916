/*
 * Runs a framework command in a fixed order: the permission check, the handler lookup, then the
 * handler with the calling window. A refusal, a result and a std::exception from the handler each
 * go out through the responder, once for a call.
 */
#include "app/framework/framework_commands.h"

#include "app/protocol/permissions.h"

namespace quindrel_desktop::framework {

void App::add_framework_command(std::string name, FrameworkHandler h) {
  // Adding a name again replaces its earlier handler.
  framework_[std::move(name)] = std::move(h);
}

void run_framework_command(const FrameworkCommands& handlers, const std::string& name,
                           commands::Incoming call, Window& w, bool own_origin,
                           commands::Responder& responder) {
  if (!protocol::framework_command_allowed(name, w.label(), own_origin)) {
    responder.answer(std::unexpected(commands::rejected(name, "not allowed")));
    return;
  }
  auto it = handlers.find(name);
  if (it == handlers.end()) {
    responder.answer(std::unexpected(commands::rejected(name, "no handler is registered")));
    return;
  }
  commands::Request r;
  r.name = name;
  r.window = w.label();
  // Moved out of call, which is the function's own copy.
  r.body = std::move(call.body);
  r.headers = std::move(call.headers);
  commands::Outcome out;
  try {
    out = it->second(r, w);
  } catch (const std::exception& e) {
    out = std::unexpected(commands::rejected(name, std::string("the handler failed: ") + e.what()));
  }
  responder.answer(std::move(out));
}

}  // namespace quindrel_desktop::framework
