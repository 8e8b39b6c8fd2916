/*
 * Turns a running program's state into one plain text that a user can copy. gather collects the
 * facts from the settings, the call log and the crash log into a Facts value; report formats it
 * and passes the finished text through redact as its last step. The diagnostics_report command
 * joins the two on the runtime's blocking pool, since gather reads files. New text belongs in
 * report ahead of that last step, or it would leave unredacted.
 */
#include "app/diagnostics/diagnostics.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "app/crash/crash.h"

namespace quindrel_desktop::diagnostics {

namespace command = quindrel_desktop::commands;

std::string call_line(const quindrel::conversations::CallEntry& e) {
  // Division drops the milliseconds, so 1999 gives 1. The entry's key and display stay out of the
  // line.
  return std::to_string(e.at_ms / 1000) + " " +
         std::string(quindrel::chat::store::word(e.direction)) + " " +
         std::to_string(e.duration_sec) + "s";
}

std::string report(const Facts& f) {
  std::string t;
  auto line = [&t](std::string_view a, std::string_view b = {}) {
    t += a;
    t += b;
    t += '\n';
  };
  line("Quindrel diagnostics");
  line("------------------");
  line("App:      ", f.app);
  line("OS:       ", f.os);
  line("");
  line("Settings that change how calls go:");
  line("  start at login: ", f.start_at_login ? "on (calls arrive with no window)" : "OFF");
  line("  always relay: ", f.always_relay ? "on" : "off");
  line("  proxy: ", f.proxy);
  for (const Device& d : f.devices)
    line("  " + std::string(d.label) + ": ", d.name ? std::string_view(*d.name) : "default");
  line("");
  if (!f.recent_calls.empty()) {
    line("Recent calls:");
    // gather keeps the whole log; the cut happens here, so of 12 calls the first ten, the newest,
    // are printed.
    const size_t n = std::min(f.recent_calls.size(), kCallsShown);
    for (size_t i = 0; i < n; ++i) line("  ", f.recent_calls[i]);
    line("");
  }
  line("Last crash: ", f.last_crash ? std::string_view(*f.last_crash) : "none recorded");
  return redact(t);
}

Facts gather(quindrel_desktop::handle::Handle& app, const Sources& sources, std::string version) {
  const auto s = app.settings().current();
  Facts f;
  if (sources.call_log) {
    try {
      if (auto log = sources.call_log())
        for (const auto& e : *log) f.recent_calls.push_back(call_line(e));
    } catch (const std::exception&) {
      // A throw part-way through would leave some lines behind; an empty list makes report leave
      // the section out.
      f.recent_calls.clear();
    }
  }
  f.app = std::move(version);
  f.os = std::string(kOs);
  f.start_at_login = s.start_at_login;
  f.always_relay = s.always_relay;
  f.proxy = s.proxy.settings() ? "set" : "none";
  f.devices = {Device{"microphone", s.microphone}, Device{"speaker", s.speaker},
               Device{"camera", s.camera}};
  const auto dir = app.data_dir();
  if (!dir.empty()) {
    if (auto last = crash::last(dir)) {
      std::string c = std::move(*last);
      if (c.size() > kCrashMax) {
        // c is longer than kCrashMax, so c[cut] exists. A UTF-8 continuation byte there means the
        // cut splits a character: with a two-byte character at 4095 and 4096, cut moves to 4095
        // and the whole character goes.
        size_t cut = kCrashMax;
        // Never half a character.
        while (cut > 0 && (static_cast<unsigned char>(c[cut]) & 0xC0) == 0x80) --cut;
        c.resize(cut);
      }
      f.last_crash = std::move(c);
    }
  }
  return f;
}

namespace {
// A coroutine of its own, so that everything it uses lives in its frame.
asio::awaitable<command::Outcome> diagnostics_report(quindrel_desktop::handle::Handle& app,
                                                     std::shared_ptr<Sources> sources,
                                                     std::string version) {
  // The blocking work borrows from this frame: sources and version are the coroutine's own copies
  // and stay alive while it is suspended in co_await.
  const Sources* sv = sources.get();
  const std::string* v = &version;
  auto* h = &app;
  std::string text =
      co_await app.runtime().blocking([h, sv, v] { return report(gather(*h, *sv, *v)); });
  co_return command::Json(std::move(text));
}
}  // namespace

void register_commands(quindrel_desktop::commands::Dispatcher& d, std::shared_ptr<Sources> sources,
                       std::string version) {
  d.add({.name = "diagnostics_report",
         .entry = command::AsyncEntry([sources, version](std::shared_ptr<const command::Request>,
                                                         quindrel_desktop::handle::Handle& app) {
           return diagnostics_report(app, sources, version);
         })});
}

}  // namespace quindrel_desktop::diagnostics
