/*
 * Gathers the rows of the four chat command groups around one shared way to the engine and hands
 * them to the dispatcher.
 */
#include "app/chats/commands.h"

#include "app/chats/chats.h"
#include "app/chats/frame.h"

namespace quindrel_desktop::chats {

namespace frame {

Json json_of(const quindrel::conversations::SendOutcome& sent) {
  std::string out = "{\"lines\":" + list_text(sent.lines) + ",\"problem\":";
  // Without a problem the member is still written, as null.
  out += sent.problem ? command::answer_text(Json(*sent.problem)) : "null";
  out += '}';
  return command::written(out);
}

}  // namespace frame

quindrel_desktop::commands::Rows chat_rows(Reach reach) {
  quindrel_desktop::commands::Rows out;
  frame::add_reading(out, reach);
  frame::add_sending(out, reach);
  frame::add_uploads(out, reach);
  frame::add_editing(out, reach);
  return out;
}

void register_chat_commands(quindrel_desktop::commands::Dispatcher& d, Reach reach) {
  d.add(chat_rows(std::move(reach)));
}

// Registering starts no engine: engine(app) is called only when a command uses this reach.
void register_chat_commands(quindrel_desktop::commands::Dispatcher& d) {
  register_chat_commands(d, [](quindrel_desktop::handle::Handle& app) { return engine(app); });
}

}  // namespace quindrel_desktop::chats
