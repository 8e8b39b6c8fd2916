// "nq://" links reach the page in three ways: with the first start (kept, and taken once by
// the page with "take_opened_link"), by the link-scheme event and by a second launch (both
// emitted at once as "open-link", with the main window brought forward).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command.h"
#include "app/commands/dispatcher.h"
#include "app/framework/app.h"
#include "app/handle/handle.h"

namespace quindrel_desktop::links {

namespace handle = quindrel_desktop::handle;
namespace command = quindrel_desktop::commands;

// Of another process's command line no more is read; a link has 57 bytes.
inline constexpr std::size_t kMaxArgs = 64;
inline constexpr std::size_t kMaxArgBytes = 64 * 1024;
inline constexpr std::size_t kMaxLinkArg = 4 * 1024;
inline constexpr std::string_view kEvent = "open-link";

// The launch link, taken once. Thread model: any thread; `mu_` is held only to take or put.
class OpenedLink {
 public:
  explicit OpenedLink(std::optional<std::string> link = std::nullopt) : link_(std::move(link)) {}
  // The process's own command line (/proc/self/cmdline).
  static std::shared_ptr<OpenedLink> from_launch();
  static std::shared_ptr<OpenedLink> from_args(std::span<const std::string> args);
  // The link, leaving the slot empty.
  std::optional<std::string> take();
  // A link that arrived while no main window existed, for the page that is being made.
  void keep(std::string link);

 private:
  std::mutex mu_;
  std::optional<std::string> link_;
};

// The arguments cut to the bounds; an argument over kMaxLinkArg becomes empty (never a link).
std::vector<std::string> bounded(std::span<const std::string> args);
// The launch-link rule over bounded arguments; `args` starts with the program path.
std::optional<std::string> link_in(std::span<const std::string> args);
// What the link-scheme event carries for a second launch: the normalised URL when the
// arguments are exactly the program path and one URL of the scheme "nq", else none.
std::optional<std::string> scheme_url(std::span<const std::string> args);

// The main window as links see it. Thread model: main thread.
struct Window {
  std::function<void()> show_soon;     // posts showing (or making) the main window
  std::function<bool()> exists;        // whether the main window exists now
};
Window main_window(quindrel_desktop::framework::App& app);

// A URL of the link-scheme event: the window brought forward, then "open-link".
void opened_url(handle::Handle& app, const Window& w, std::string_view url);
// The link-scheme event's payload, a JSON list of URL texts; anything else is ignored.
void on_link(handle::Handle& app, const Window& w, const command::Json& payload);
// A second launch's arguments (program path first): the window brought forward, then the
// link, if one is there, as "open-link".
void second_launch(handle::Handle& app, const Window& w, std::span<const std::string> args);
// The running instance's side of a second launch: the link-scheme event when the arguments
// are exactly one link, then second_launch. Main thread.
void on_second_instance(handle::Handle& app, const Window& w, std::span<const std::string> args);

// "take_opened_link": the kept link as a JSON string, or null.
command::Outcome take_opened_link(const command::Request& r, handle::Handle& app);
void register_commands(quindrel_desktop::commands::Dispatcher& d);

}  // namespace quindrel_desktop::links
