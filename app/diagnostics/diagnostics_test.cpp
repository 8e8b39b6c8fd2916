// The report as golden texts, the redaction rules as one table, and the facts gathered from a
// running program's settings, call log and crash log.
#include "app/diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "app/crash/crash.h"
#include "app/handle/recording_handle.h"
#include "quindrel/runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace quindrel_desktop::diagnostics {
namespace {

namespace fs = std::filesystem;
using nq::testing::TempDir;
using quindrel::conversations::CallEntry;
using Dir = quindrel::chat::store::Direction;

// The opening shared by the golden texts; it must match report byte for byte, padding after App:
// and OS: included.
const std::string kHead =
    "Quindrel diagnostics\n"
    "------------------\n"
    "App:      0.1.0\n"
    "OS:       linux x86_64\n"
    "\n"
    "Settings that change how calls go:\n";

// os is a fixed string and not kOs, so the golden texts do not depend on the architecture of the
// build.
Facts base() {
  Facts f;
  f.app = "0.1.0";
  f.os = "linux x86_64";
  return f;
}

// Compares whole reports, so a change of order, spacing or wording shows up here: once with the
// defaults and once with nearly all fields filled. call_line is then checked on its own.
TEST(DiagnosticsReport, GoldenTexts) {
  Facts none = base();
  EXPECT_EQ(report(none), kHead +
                              "  start at login: OFF\n"
                              "  always relay: off\n"
                              "  proxy: none\n"
                              "  microphone: default\n"
                              "  speaker: default\n"
                              "  camera: default\n"
                              "\n"
                              "Last crash: none recorded\n");

  Facts full = base();
  full.start_at_login = true;
  full.always_relay = true;
  full.proxy = "set";
  // devices[1] keeps no name, so set and unset devices appear in one text.
  full.devices[0].name = "USB Mic (2)";
  full.devices[2].name = "Cam";
  // Twelve calls against a limit of ten: the expected text stops at 3, and calls 2 and 1 are cut.
  for (int i = 12; i >= 1; --i) full.recent_calls.push_back(std::to_string(i) + " DIALED 5s");
  full.last_crash = "2026-12-15T20:21:21Z boom";
  std::string calls;
  for (int i = 12; i >= 3; --i) calls += "  " + std::to_string(i) + " DIALED 5s\n";
  EXPECT_EQ(report(full), kHead +
                              "  start at login: on (calls arrive with no window)\n"
                              "  always relay: on\n"
                              "  proxy: set\n"
                              "  microphone: USB Mic (2)\n"
                              "  speaker: default\n"
                              "  camera: Cam\n"
                              "\n"
                              "Recent calls:\n" +
                              calls +
                              "\n"
                              "Last crash: 2026-12-15T20:21:21Z boom\n");

  // 1999 ms must come out as 1, not 2, and neither key nor display may appear.
  CallEntry missed;
  missed.direction = Dir::MISSED;
  missed.at_ms = 1999;
  missed.duration_sec = 0;
  missed.key = "k";
  missed.display = "ABCD-EFGH-JKMN-PQRS";
  EXPECT_EQ(call_line(missed), "1 MISSED 0s");
}

// One crash line holds several kinds of word, and each must be redacted where it stands. The
// quoted pair survives because redaction works between blanks: each half has four code characters,
// under the sixteen needed. [::1] survives because an IPv6 address needs three colons.
TEST(DiagnosticsReport, CrashLineIsRedacted) {
  Facts f = base();
  f.last_crash =
      "2026-12-15T20:21:21Z peer nq://ABCDEFGHJKMNPQRSTVWXYZ0123456789ABCDEFGHJKMNPQRSTVWX "
      "(ABCD-EFGH-JKMN-PQRS-TVWX) \"ABCD EFGH\" ABCDEFGHJKMNPQRS at 10.0.0.7:3478, [::1]";
  const std::string r = report(f);
  EXPECT_NE(r.find("Last crash: 2026-12-15T20:21:21Z peer [address] ([address]) \"ABCD EFGH\" "
                   "[address] at [ip], [::1]\n"),
            std::string::npos)
      << r;
}

// Each row is one word and what redact_word makes of it; several come in pairs on either side of a
// bound, such as 16 digits against 15, or 64 hexadecimal characters against 63.
TEST(DiagnosticsRedact, Words) {
  // Lower-case letters are outside the code alphabet, so this word can match only the hexadecimal
  // rule.
  const std::string hex64(64, 'a');
  const std::string hex64_mixed = "0123456789abcdefABCDEF" + std::string(42, 'f');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"nq://ABCDEFGHJKMNPQRSTVWXYZ0123456789ABCDEFGHJKMNPQRSTVWX", "[address]"},
      {"ABCD-EFGH-JKMN-PQRS,", "[address],"},
      {"\"(ABCDEFGHJKMNPQRS);\"", "\"([address]);\""},
      {"1234567890123456", "[address]"},  // 16 digits
      {"123456789012345", "123456789012345"},
      {"ABCDEFGHIJKMNPQR", "ABCDEFGHIJKMNPQR"},  // I is not of the alphabet
      {"nq://", "nq://"},
      {"192.168.1.20", "[ip]"},
      {"192.168.1.20:8443", "[ip]"},
      {"[192.168.1.20]", "[[ip]]"},
      {"192.168.1.20,", "[ip],"},
      {"999.999.999.999", "[ip]"},
      {"0.1.0", "0.1.0"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"1.2.3.4:", "[ip]"},
      {"1.2.3.4:x", "1.2.3.4:x"},
      {"::1", "::1"},
      {"fe80::1:2", "[ip]"},
      {"2026-12-15T20:21:21Z", "2026-12-15T20:21:21Z"},
      {"a.b:c", "a.b:c"},
      // A fingerprint in hexadecimal and the address forms with brackets, a port, a mapped
      // IPv4 part or a zone are as telling as the plain ones.
      {hex64, "[address]"},
      {hex64_mixed + ",", "[address],"},
      {std::string(63, 'a'), std::string(63, 'a')},
      {"[2001:db8::1]:443", "[ip]"},
      {"([2001:db8::1]:443),", "([ip]),"},
      {"::ffff:192.0.2.1", "[ip]"},
      {"fe80::1:2:3%eth0", "[ip]"},
      {"[fe80::1:2:3%eth0]:80;", "[ip];"},
      {"[2001:db8::1]:x", "[2001:db8::1]:x"},
      {"2001:db8::1]:443", "2001:db8::1]:443"},
      {"fe80::1%eth0", "fe80::1%eth0"},  // two colons, as the plain rule
      {"", ""},
      {"()", "()"},
      {"[ip]", "[ip]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_word(c.in), c.out) << c.in;
}

// What redact does around the words: line feeds and blanks are kept one for one, while carriage
// returns at a line's end go.
TEST(DiagnosticsRedact, Lines) {
  EXPECT_EQ(redact("a  1.2.3.4\r\nb\n"), "a  [ip]\nb\n");
  EXPECT_EQ(redact("x\r"), "x");
  EXPECT_EQ(redact(""), "");
  EXPECT_EQ(redact("\n\n"), "\n\n");
  // Split at blanks this is three words, two of them empty, so both outer blanks are written back.
  EXPECT_EQ(redact(" 1.2.3.4 "), " [ip] ");
  EXPECT_EQ(redact("1.2.3.4\t5"), "1.2.3.4\t5");  // a tab is no separator
}

// The facts of a run: the settings snapshot, the engine's call log only when it gives one,
// and the crash log's last entry cut to its bound.
TEST(DiagnosticsGather, FromTheRunningProgram) {
  quindrel::runtime::Runtime rt;
  TempDir dir;
  quindrel_desktop::handle::RecordingHandle app(rt, dir.path());
  auto s = app.settings().current();
  s.start_at_login = false;
  s.speaker = "Speakers";
  s.proxy.kind = quindrel::settings::ProxyKind::Socks5;
  s.proxy.host = "proxy.example";
  s.proxy.port = 1080;
  ASSERT_TRUE(app.settings().update(s));

  // call_log is an empty function here, which gather must test before calling.
  Sources none;  // no engine
  Facts f = gather(app, none, "0.1.0");
  EXPECT_EQ(f.os, std::string(kOs));
  EXPECT_FALSE(f.start_at_login);
  // Only the fact that a proxy is set comes out; its host and port stay in the settings.
  EXPECT_EQ(f.proxy, "set");
  EXPECT_EQ(f.devices[1].name, "Speakers");
  EXPECT_TRUE(f.recent_calls.empty());
  EXPECT_FALSE(f.last_crash);

  Sources failing;
  // A source that has nothing to give must read the same as no source.
  failing.call_log = []() -> std::optional<std::vector<CallEntry>> { return std::nullopt; };
  EXPECT_TRUE(gather(app, failing, "0.1.0").recent_calls.empty());

  Sources log;
  log.call_log = [] {
    std::vector<CallEntry> v(12);
    // Entry 0 is the newest: at_ms runs from 12000 down to 1000 while the duration runs from 0 up
    // to 11.
    for (int i = 0; i < 12; ++i) v[i].at_ms = (12 - i) * 1000, v[i].duration_sec = i;
    return std::optional(v);
  };
  fs::create_directories(dir.path() / crash::kFolder);
  {
    std::ofstream out(dir.path() / crash::kFolder / crash::kFile, std::ios::binary);
    // Two entries, to show that the later one is taken. Its 5000 letters exceed kCrashMax, and as
    // each is one byte the cut lands on exactly 4096.
    out << crash::entry(std::chrono::system_clock::time_point{}, "old\n")
        << crash::entry(std::chrono::system_clock::time_point{}, std::string(5000, 'x'));
  }
  f = gather(app, log, "0.1.0");
  // All twelve, because gather does not shorten the list; report does.
  ASSERT_EQ(f.recent_calls.size(), 12u);
  EXPECT_EQ(f.recent_calls[0], "12 MISSED 0s");
  ASSERT_TRUE(f.last_crash);
  EXPECT_EQ(f.last_crash->size(), kCrashMax);
  // The epoch's stamp is 20 characters and a blank: the cut took the end of the entry and kept its
  // start.
  EXPECT_EQ(f.last_crash->substr(0, 21), "1970-01-01T00:00:00Z ");
}

}  // namespace
}  // namespace quindrel_desktop::diagnostics
