// A tray icon of our own: a StatusNotifierItem with a com.canonical.dbusmenu menu beside it,
// over GDBus, registered with every StatusNotifierWatcher that appears on the session bus.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quindrel_desktop::background {

// Why there is no tray.
enum class Failure {
  NotPrepared,  // the shell's tray state was not registered
  NoBus,        // no session bus
  NotExported,  // the item or its menu could not be exported on the bus
};
using Error = nq::util::Error<Failure>;
template <class T>
using Result = std::expected<T, Error>;

struct MenuEntry {
  std::string id;  // empty for a separator
  std::string label;
};

struct TrayOptions {
  std::string id = "main";
  std::string title;
  std::string tooltip;
  std::span<const uint8_t> icon_rgba;  // 32 x 32 RGBA, or empty for no icon
  std::vector<MenuEntry> menu;
  std::function<void()> on_activate;                 // a left click on the icon
  std::function<void(std::string_view id)> on_menu;  // a menu item was clicked
};

// RGBA rows to the ARGB32 words in network byte order the item's pixmaps carry.
std::vector<uint8_t> argb_network_order(std::span<const uint8_t> rgba);

// Thread model: made, used and dropped on the main thread, whose loop delivers the bus's
// calls to the handlers.
class Tray {
 public:
  // Fails only when there is no session bus or the item or its menu cannot be exported on it.
  static Result<std::unique_ptr<Tray>> create(TrayOptions options);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Retitles a menu item; false when there is none of that id.
  bool set_label(std::string_view id, std::string label);
  void set_tooltip(std::string tooltip);
  // Replaces the icon's picture (RGBA rows) and tells the host; an image whose size does not
  // match its bytes is set as no picture.
  void set_icon(uint32_t width, uint32_t height, std::vector<uint8_t> rgba);
  std::string label(std::string_view id) const;
  // Whether a StatusNotifierWatcher is on the bus, so that the icon can bring the program back.
  bool host_present() const { return host_present_; }

  struct Impl;

 private:
  Tray() = default;
  TrayOptions o_;
  // Set by set_icon; until then the options' icon.
  struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
  };
  std::optional<Picture> picture_;
  bool host_present_ = false;
  std::unique_ptr<Impl> impl_;
  friend struct Impl;
};

}  // namespace quindrel_desktop::background
