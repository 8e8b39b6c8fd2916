/*
 * Checks the settings record, its JSON writers and its two readers against fixed texts. The first
 * cases pin the written form and send a record with unusual values through a writer and back. The
 * later ones are tables: a row holds an input and a check on the result, where an empty check
 * means the input must be refused. The strict and the tolerant tables share several bad values on
 * purpose of contrast, since the same text is rejected by one reader and costs a single member in
 * the other.
 */
#include "quindrel/settings/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "quindrel/settings/json.h"

using namespace quindrel::settings;

namespace {

// Binary mode keeps line ends as stored, which a byte-for-byte comparison needs.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Json::parse throws on malformed text here, so the inputs must be valid JSON; a nullopt then
// comes from the strict reader and not from the parser.
std::optional<Settings> strict(const std::string& text) { return read_strict(Json::parse(text)); }

}  // namespace

TEST(Settings, DefaultsAreWrittenByteForByte) {
  const std::string golden = slurp(NQ_SOURCE_DIR "/quindrel/settings/testdata/defaults.json");
  // A missing file reads as empty; stopping here tells that apart from a difference in content.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(write_pretty(Settings{}), golden);
  // Pins names, order, null for absent texts and the lack of spaces. A new setting changes this
  // literal and the file above together.
  EXPECT_EQ(write_compact(Settings{}),
            R"({"callQuality":"auto_hd","skin":"quindrel","night":"system","endTone":true,)"
            R"("ringtone":"classic","ringtoneFile":null,"ringVolume":80,"ringLouder":false,)"
            R"("ringback":true,"ringOutput":null,"microphone":null,"speaker":null,"camera":null,)"
            R"("messagePreview":false,"unreadBadge":true,"visibleOnWifi":true,)"
            R"("showCarrier":false,"readReceipts":true,"silenceUnknown":false,)"
            R"("alwaysRelay":false,"screenSecurity":false,"appLock":false,)"
            R"("appLockTimeout":"1m","proxy":{"kind":"none","host":"","port":0,"username":"",)"
            R"("password":""},"language":null,"startAtLogin":true})");
}

TEST(Settings, EveryValueSurvivesBothWriters) {
  Settings s;
  s.call_quality = CallQuality::DataSaver;
  s.skin = Skin::Leaf;
  s.night = Night::Night;
  s.end_tone = false;
  s.ringtone = "custom";
  s.ringtone_file = "";  // present though empty
  // Above 100 on purpose of the round trip: the stored number must come back uncapped.
  s.stored_ring_volume = 255;
  // Mixes what a writer must escape (quote, backslash, control characters) with a non-ASCII
  // character that it must leave as it is.
  s.ring_output = "Speakers \"USB\"\\ \xE2\x80\x94 \x01\n";
  s.language = "de";
  s.app_lock_timeout = LockTimeout::OneHour;
  // The spaces around the host and after the user name must survive, because the record keeps them
  // as typed. When editing, mind that a hex escape swallows following hex digits; here the letter
  // s ends it.
  s.proxy = {ProxyKind::Http, " proxy.lan ", 8080, "me ", "p\xC3\xA4ss"};
  s.start_at_login = false;

  // Pairs the compact text with the strict reader and the pretty text with the tolerant one.
  EXPECT_EQ(read_strict(Json::parse(write_compact(s))), s);
  EXPECT_EQ(parse(write_pretty(s)), s);
  EXPECT_NE(write_pretty(s).find(R"("ringtoneFile": "",)"), std::string::npos);
  EXPECT_NE(write_compact(s).find(R"(\"USB\"\\ )"), std::string::npos);
  EXPECT_NE(write_compact(s).find(R"(\u0001\n)"), std::string::npos);

  for (auto [v, t] : {std::pair{LockTimeout::OneMinute, "1m"},
                      {LockTimeout::FiveMinutes, "5m"},
                      {LockTimeout::FifteenMinutes, "15m"},
                      {LockTimeout::ThirtyMinutes, "30m"},
                      {LockTimeout::OneHour, "1h"}})
    EXPECT_EQ(text_of(v), t);
  EXPECT_EQ(text_of(ProxyKind::Socks5), "socks5");
  EXPECT_EQ(text_of(Night::Day), "day");
  EXPECT_EQ(text_of(Skin::Sky), "sky");
}

TEST(Settings, RingVolumeIsCappedOnlyWhenPlayed) {
  Settings s;
  // The pairs 99, 100 and 150 cover both sides of the cap. They hold int, so a failure prints the
  // stored value as a number and not as a character.
  for (auto [stored, played] :
       {std::pair<int, int>{0, 0}, {80, 80}, {99, 99}, {100, 100}, {150, 100}, {255, 100}}) {
    s.stored_ring_volume = static_cast<uint8_t>(stored);
    EXPECT_EQ(s.ring_volume(), played) << stored;
  }
  auto r = strict(R"({"ringVolume": 150})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ring_volume(), 100);
  // Reading and writing back must keep 150; the cap belongs to playing alone.
  EXPECT_NE(write_pretty(*r).find(R"("ringVolume": 150,)"), std::string::npos);
}

TEST(Settings, ProxyIsSetOnlyWithKindHostAndPort) {
  struct Case {
    Proxy proxy;
    // What network clients should get; nullopt stands for a direct connection.
    std::optional<quindrel::rendezvous::ProxySettings> handed;
  };
  // The second host consists of U+3000, a tab and U+00A0, which all count as white space, so it is
  // as good as no host. The fourth is wrapped in U+2003 and U+2028, which must be trimmed whole.
  // Trimming stops at the host: "me " and " pw " keep their spaces. The last two rows lack a kind
  // and a port.
  const Case cases[] = {
      {{ProxyKind::Socks5, "   ", 1080, "", ""}, std::nullopt},
      {{ProxyKind::Socks5, "\xE3\x80\x80\t\xC2\xA0", 1080, "", ""}, std::nullopt},
      {{ProxyKind::Http, " proxy.lan ", 8080, "me ", " pw "},
       quindrel::rendezvous::ProxySettings{"proxy.lan", "me ", " pw ", 8080, false}},
      {{ProxyKind::Socks5, "\xE2\x80\x83socks.lan\xE2\x80\xA8", 1080, "", ""},
       quindrel::rendezvous::ProxySettings{"socks.lan", "", "", 1080, true}},
      {{ProxyKind::None, "proxy.lan", 8080, "", ""}, std::nullopt},
      {{ProxyKind::Http, "proxy.lan", 0, "u", "p"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy.host);
    // Tests both methods on the same row, so they cannot drift apart.
    EXPECT_EQ(c.proxy.is_set(), c.handed.has_value());
    EXPECT_EQ(c.proxy.settings(), c.handed);
  }
}

TEST(Settings, StrictReadingTakesTheWholeRecordOrNothing) {
  struct Case {
    const char* json;
    std::function<bool(const Settings&)> check;  // null: rejected
  };
  // Limits come in pairs, 255 with 256 and 65535 with 65536, because the range follows from the
  // field's type. 80.0 and 8e1 equal 80 but are not written as integers, so they fail. An unknown
  // name such as "theme" is skipped, and a missing proxy member keeps its default.
  const Case cases[] = {
      {R"({"ringVolume": 255})", [](auto& s) { return s.stored_ring_volume == 255; }},
      {R"({"ringVolume": 256})", nullptr},
      {R"({"ringVolume": -1})", nullptr},
      {R"({"ringVolume": 80.5})", nullptr},
      {R"({"ringVolume": 80.0})", nullptr},
      {R"({"ringVolume": 8e1})", nullptr},
      {R"({"ringVolume": "80"})", nullptr},
      {R"({"skin": "Sky"})", nullptr},
      {R"({"skin": "sky"})", [](auto& s) { return s.skin == Skin::Sky; }},
      {R"({"ringtoneFile": ""})", [](auto& s) { return s.ringtone_file == ""; }},
      {R"({"ringtoneFile": null, "language": "fr"})",
       [](auto& s) { return !s.ringtone_file && s.language == "fr"; }},
      {R"({"endTone": null})", nullptr},
      {R"({"endTone": 0})", nullptr},
      {R"({"ringtone": null})", nullptr},
      {R"({"theme": "dark", "night": "day"})", [](auto& s) { return s.night == Night::Day; }},
      {R"({"night": "day"})", [](auto& s) { return s.proxy == Proxy{}; }},
      {R"({"proxy": {"kind": "http", "host": "h", "port": 65535}})",
       [](auto& s) { return s.proxy.port == 65535 && s.proxy.kind == ProxyKind::Http; }},
      {R"({"proxy": {"kind": "http", "host": "h", "port": 65536}})", nullptr},
      {R"({"proxy": {"port": "8080"}})", nullptr},
      {R"({"proxy": {"kind": "SOCKS5"}})", nullptr},
      {R"({"proxy": null})", nullptr},
      {R"({"proxy": []})", nullptr},
      {R"([])", nullptr},
      {R"("settings")", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = strict(c.json);
    // A row without a check must be refused and a row with one accepted. The fatal form ends the
    // test at the first mismatch, so later rows do not run.
    ASSERT_EQ(r.has_value(), c.check != nullptr);
    if (r) {
      EXPECT_TRUE(c.check(*r));
    }
  }
}

TEST(Settings, TheFileReaderCostsABadValueOnlyItsMember) {
  // The outer object is one level, so 126 arrays inside it make 127, the deepest allowed; one more
  // makes 128 and is refused.
  const std::string deep_ok = R"({"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string too_deep = R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  struct Case {
    std::string text;
    std::function<bool(const Settings&)> check;  // null: the text is unusable as a whole
  };
  // Accepted, but with nothing taken over: stricter than has_value, since a wrongly accepted
  // member would show.
  auto defaults = [](const Settings& s) { return s == Settings{}; };
  // The byte FF is not UTF-8, so the parser refuses the whole text and not just "ringtone". With a
  // repeated name the last value alone is judged: 30 then true gives the default 80, not 30, while
  // true then 30 gives 30.
  const Case cases[] = {
      {"{}", defaults},
      {"{}\r\n\t ", defaults},
      {"", nullptr},
      {"[]", nullptr},
      {"null", nullptr},
      {"settings", nullptr},
      {"{} {}", nullptr},
      {"{}x", nullptr},
      {"\xEF\xBB\xBF{}", nullptr},
      {"{\"ringtone\": \"\xFF\"}", nullptr},
      {deep_ok, defaults},
      {too_deep, nullptr},
      {R"({"ringVolume": 300, "skin": "leaf"})",
       [](auto& s) { return s.stored_ring_volume == 80 && s.skin == Skin::Leaf; }},
      {R"({"night": "dark", "ringback": false})",
       [](auto& s) { return s.night == Night::System && !s.ringback; }},
      {R"({"proxy": {"kind": "socks5", "host": "h", "port": 70000}, "endTone": false})",
       [](auto& s) { return s.proxy == Proxy{} && !s.end_tone; }},
      {R"({"proxy": {"kind": "socks5", "host": "h"}})",
       [](auto& s) {
         // A missing port is no bad value: the proxy is accepted with port 0, which merely counts
         // as not set.
         return s.proxy == Proxy{ProxyKind::Socks5, "h", 0, "", ""} && !s.proxy.is_set();
       }},
      {R"({"ringVolume": 30, "ringVolume": true})",
       [](auto& s) { return s.stored_ring_volume == 80; }},
      {R"({"ringVolume": true, "ringVolume": 30})",
       [](auto& s) { return s.stored_ring_volume == 30; }},
      {R"({"theme": "dark"})", defaults},
      {R"({"endTone": null, "ringLouder": true})",
       [](auto& s) { return s.end_tone && s.ring_louder; }},
      {R"({"callQuality": "Data_Saver", "night": "DAY", "appLockTimeout": "1H",
           "skin": "LEAF", "proxy": {"kind": "Http", "host": "h", "port": 1}})",
       defaults},
      {R"({"ringtone": 5, "language": 5, "camera": "Cam"})",
       [](auto& s) { return s.ringtone == "classic" && !s.language && s.camera == "Cam"; }},
      {R"({"ringtoneFile": "", "speaker": false})",
       [](auto& s) { return s.ringtone_file == "" && !s.speaker; }},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, because the nesting rows run to more than 250.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto r = parse(c.text);
    ASSERT_EQ(r.has_value(), c.check != nullptr);
    if (r) {
      EXPECT_TRUE(c.check(*r));
    }
  }
}
