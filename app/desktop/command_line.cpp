/*
 * Turns the argument list into a Parsed value with GLib's option parser. Help, version and a
 * refused option are answered here and set an exit status, which the caller has to look at before
 * the other fields. GLib works on a heap copy of the arguments, and its results are copied into
 * C++ strings before the GLib memory is freed.
 */
#include "app/desktop/command_line.h"

#include <glib.h>

#include <string_view>

#include "app/desktop/config.h"

namespace quindrel_desktop::command_line {

Parsed read(int argc, char** argv, std::FILE* out, std::FILE* err) {
  Parsed p;
  gboolean hidden = FALSE, quit = FALSE, version = FALSE, help = FALSE;
  // Stays null when no plain argument is given; the loop and g_strfreev() below both accept that.
  gchar** rest = nullptr;
  // GLib's own --help would end the process from inside the parse: ours answers here.
  const GOptionEntry entries[] = {
      {"hidden", 0, 0, G_OPTION_ARG_NONE, &hidden,
       "Start in the tray without opening the window", nullptr},
      {"quit", 0, 0, G_OPTION_ARG_NONE, &quit, "Ask the running Quindrel to quit", nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Show the version and end", nullptr},
      {"help", 'h', 0, G_OPTION_ARG_NONE, &help, "Show the options and end", nullptr},
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_STRING_ARRAY, &rest, nullptr, nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  GOptionContext* ctx = g_option_context_new("[LINK]");
  // Also makes "--help-all" an unknown option.
  g_option_context_set_help_enabled(ctx, FALSE);
  g_option_context_set_summary(ctx, "Private messages and calls with the people you know.");
  g_option_context_set_description(
      ctx, "LINK is a link of the form nq://… (a contact's own link) to open in Quindrel.\n"
           "A start while Quindrel runs hands its LINK to the running one and ends.");
  g_option_context_add_main_entries(ctx, entries, nullptr);

  // The parse removes what it took: it works on a copy.
  const std::string program =
      argc > 0 && argv[0] ? std::string(argv[0]) : std::string(config::kExecutable);
  // Zeroed slots end the list with a null. Even with argc 0 there is room for the program name and
  // that null.
  gchar** copy = g_new0(gchar*, argc + 2);
  int n = 0;
  copy[n++] = g_strdup(program.c_str());
  for (int i = 1; i < argc; ++i) copy[n++] = g_strdup(argv[i]);
  // The parser frees the strings it removes, so they must come from g_strdup(), and what is left
  // is freed through this pointer.
  gchar** parsed = copy;
  GError* error = nullptr;
  // The usage line names the program as it is called.
  if (!g_get_prgname()) g_set_prgname(std::string(config::kExecutable).c_str());
  const bool ok = g_option_context_parse_strv(ctx, &parsed, &error);
  if (!ok) {
    std::fprintf(err, "%s: %s\nSee \"%s --help\" for the options it takes.\n",
                 std::string(config::kExecutable).c_str(), error ? error->message : "bad option",
                 std::string(config::kExecutable).c_str());
    if (error) g_error_free(error);
    // A refusal wins over help, and help over version: "--help --version" prints the help alone.
    p.exit = kRefused;
  } else if (help) {
    gchar* text = g_option_context_get_help(ctx, TRUE, nullptr);
    std::fputs(text, out);
    g_free(text);
    p.exit = 0;
  } else if (version) {
    std::fprintf(out, "%s %s\n", std::string(config::kProductName).c_str(),
                 std::string(config::kVersion).c_str());
    p.exit = 0;
  }
  p.hidden = hidden;
  p.quit = quit;
  // Links are taken as they stand; their form is not checked here.
  for (gchar** r = rest; r && *r; ++r) p.links.emplace_back(*r);
  g_strfreev(rest);
  g_strfreev(parsed);
  g_option_context_free(ctx);
  std::fflush(out);
  std::fflush(err);
  return p;
}

}  // namespace quindrel_desktop::command_line
