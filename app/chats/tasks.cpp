#include "app/chats/tasks.h"

namespace quindrel_desktop::chats {

void spawn_tasks(quindrel::app::handle::Handle&, const TaskParts&, TaskFeeds) {}

}  // namespace quindrel_desktop::chats
