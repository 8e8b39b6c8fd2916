#include "app/background/light.h"

#include <glib.h>
#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "app/background/background.h"

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace quindrel_desktop::background {

void release_memory() {
  malloc_trim(0);
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return;
  char line[4096];
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &from, &to, perms, &path_at) < 3) continue;
    const char* path = line + path_at;
    // Only files: anonymous memory, the stack, shared memory segments and devices stay. A
    // writable mapping holds live data, in use while the program runs.
    if (path[0] != '/' || std::strncmp(path, "/SYSV", 5) == 0 ||
        std::strncmp(path, "/dev/", 5) == 0 || std::strstr(path, "(deleted)"))
      continue;
    if (perms[1] == 'w' || to <= from) continue;
    // Pages another process maps too are left alone by the kernel.
    (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_PAGEOUT);
  }
  std::fclose(maps);
}

void lighten_soon(quindrel_desktop::framework::App& app, std::chrono::seconds after) {
  struct Later {
    std::weak_ptr<Shell> shell;  // gone with the App
    quindrel_desktop::framework::App* app;
  };
  auto* later = new Later{app.state<Shell>(), &app};
  g_timeout_add_seconds_full(
      G_PRIORITY_LOW, static_cast<guint>(after.count()),
      [](gpointer p) -> gboolean {
        auto* l = static_cast<Later*>(p);
        if (l->shell.lock() && !window_open(*l->app)) release_memory();
        return G_SOURCE_REMOVE;
      },
      later, [](gpointer p) { delete static_cast<Later*>(p); });
}

}  // namespace quindrel_desktop::background
