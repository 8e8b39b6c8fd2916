// The settings commands and apply over the real store and a keyring on a private bus; the
// services apply reaches are recorded.
#include "app/settings/glue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/handle/recording_handle.h"
#include "quindrel/runtime/runtime.h"
#include "tests/fixtures/secret_service.h"
#include "tests/support/temp_dir.h"

namespace quindrel_desktop::settings {
namespace {

namespace fs = std::filesystem;
using command::Json;

// The recording handle over a real settings state.
class Handle : public handle::RecordingHandle {
 public:
  Handle(quindrel::runtime::Runtime& rt, std::shared_ptr<handle::SettingsState> s)
      : RecordingHandle(rt), state_(std::move(s)) {}
  // The commands reach the settings through this override, so they work on the real file and
  // keyring while the base class still records window calls and events.
  handle::SettingsState& settings() override { return *state_; }
  std::shared_ptr<handle::SettingsState> state_;
};

struct Recorded {
  std::vector<std::string> calls;
  // Read anew at each started(), so a test can start the engine between two applies with the same
  // Services.
  bool started = false;
  std::vector<std::string> speakers{"Speakers", "Headset"};
  bool speakers_fail = false;

  struct Engine final : EngineSettings {
    Recorded& r;
    explicit Engine(Recorded& rec) : r(rec) {}
    bool started() const override { return r.started; }
    void set_read_receipts(bool on) override { r.calls.push_back("receipts " + std::to_string(on)); }
    void set_direct_data(bool on) override { r.calls.push_back("direct " + std::to_string(on)); }
    // The two flags stand side by side: silence off and relay on reads "calls 01".
    void set_call_preferences(bool silence, bool relay) override {
      r.calls.push_back("calls " + std::to_string(silence) + std::to_string(relay));
    }
    void set_nearby_visible(bool on) override { r.calls.push_back("nearby " + std::to_string(on)); }
  };
  struct Media final : MediaSettings {
    Recorded& r;
    explicit Media(Recorded& rec) : r(rec) {}
    void set_data_saver(bool on) override { r.calls.push_back("saver " + std::to_string(on)); }
    void choose_devices(std::optional<std::string> mic, std::optional<std::string> speaker,
                        std::optional<std::string> camera) override {
      // A device not chosen shows as "-", so "devices USB mic - -" is a chosen microphone and
      // nothing else.
      r.calls.push_back("devices " + mic.value_or("-") + " " + speaker.value_or("-") + " " +
                        camera.value_or("-"));
    }
    std::vector<std::string> microphones() override { return {"Built-in mic"}; }
    std::vector<std::string> speakers() override {
      if (r.speakers_fail) throw std::runtime_error("no sound server");
      return r.speakers;
    }
    std::vector<std::string> cameras() override { return {}; }  // no camera here
  };

  Services services() {
    return Services(std::make_shared<Engine>(*this), std::make_shared<Media>(*this),
                    [this](bool on) -> autostart::Result<void> {
                      // Recorded before the refusal, so the tests see that apply asked and that it
                      // went on afterwards.
                      calls.push_back("autostart " + std::to_string(on));
                      return nq::util::fail(autostart::Failure::Io, "refused");  // dropped by apply
                    });
  }
};

SettingsChange set_request(Json next) { return SettingsChange{.next = std::move(next)}; }

class Glue : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test's body, which would otherwise use a null handle_.
    if (!keyring_.reachable()) GTEST_SKIP() << "one keyring per process";
    handle_ = std::make_unique<Handle>(rt_, open_state(dir_.path()));
  }
  nq::testing::SecretServiceFixture& keyring_ = keyring();
  static nq::testing::SecretServiceFixture& keyring() {
    // Made at first use and kept until the process ends, so the tests share one keyring while the
    // folder, runtime and records are new for each.
    static nq::testing::SecretServiceFixture k;
    return k;
  }
  quindrel::runtime::Runtime rt_;
  nq::testing::TempDir dir_;
  // Declared after the runtime and the folder it is made from, so it is destroyed before them.
  std::unique_ptr<Handle> handle_;
  Recorded rec_;
};

TEST_F(Glue, ApplyBeforeAndAfterTheEngineStarted) {
  Settings s;
  s.call_quality = quindrel::settings::CallQuality::DataSaver;
  s.microphone = "USB mic";
  s.always_relay = true;
  s.visible_on_wifi = false;
  s.screen_security = true;
  const Services sv = rec_.services();
  apply(*handle_, sv, s);
  // No engine line appears, because started() is still false; the media and autostart lines do not
  // wait for it.
  EXPECT_EQ(rec_.calls,
            (std::vector<std::string>{"saver 1", "devices USB mic - -", "autostart 1"}));
  // Content protection comes after autostart in apply, so this line also shows that the refused
  // autostart stopped nothing.
  EXPECT_EQ(handle_->calls(), (std::vector<std::string>{"set_content_protected main on"}));

  rec_.calls.clear();
  rec_.started = true;
  apply(*handle_, sv, s);
  // always_relay appears twice, as "direct 0" and as the second digit of "calls 01". The receipts
  // line comes from a default, since the test never sets it.
  EXPECT_EQ(rec_.calls,
            (std::vector<std::string>{"receipts 1", "direct 0", "calls 01", "nearby 0", "saver 1",
                                      "devices USB mic - -", "autostart 1"}));
}

TEST_F(Glue, SetStoresAppliesAnnouncesAndAnswers) {
  const Services sv = rec_.services();
  // Missing members take their defaults, in the file, in apply and in the echo.
  auto out = settings_set(set_request(Json{{"appLock", true}}), *handle_, sv);
  ASSERT_TRUE(out) << out.error().dump();
  Settings expected;
  expected.app_lock = true;
  EXPECT_EQ(handle_->settings().current(), expected);
  EXPECT_EQ(*out, page_json(expected));
  // The engine is not started here, so its setters are absent; the rest are the defaults, with no
  // data saver and no device chosen.
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"saver 0", "devices - - -", "autostart 1"}));
  const auto calls = handle_->calls();
  // Stops the test before the indexing below if a call is absent. Protection ahead of the event
  // shows that the change is applied before it is announced.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "set_content_protected main off");
  EXPECT_EQ(calls[1], "emit settings-change " + page_json(expected).dump());
  // A second state on the same folder reads the file again, so this cannot pass on what the first
  // one holds in memory.
  EXPECT_EQ(open_state(dir_.path())->current(), expected) << "stored";
  EXPECT_EQ(*settings_get({}, *handle_), page_json(expected));
}

// A settings file that is there but cannot be read (a folder in its place here: root reads
// any file) is said so to the page, never given as the defaults, and never written over.
TEST_F(Glue, AnUnreadableFileIsSaidSoAndNeverReplaced) {
  fs::create_directories(dir_.path() / "settings.json" / "keep");
  // SetUp opened its state before the folder took the file's place, so the store has to be opened
  // again to meet it.
  handle_ = std::make_unique<Handle>(rt_, open_state(dir_.path()));
  auto got = settings_get({}, *handle_);
  ASSERT_FALSE(got) << "not the defaults";
  ASSERT_TRUE(got.error().is_string());
  EXPECT_NE(got.error().get<std::string>().find("cannot be read"), std::string::npos)
      << got.error().dump();
  auto out = settings_set(set_request(Json{{"appLock", true}}), *handle_, rec_.services());
  ASSERT_FALSE(out);
  // The inner folder is the witness: had anything been written over settings.json, it would be
  // gone.
  EXPECT_TRUE(fs::is_directory(dir_.path() / "settings.json" / "keep"));
}

TEST_F(Glue, AFailedWriteAnswersItsTextAndChangesNothing) {
  const Services sv = rec_.services();
  // Read while the folder is still writable, to compare with the settings after the failed save.
  const Json before = *settings_get({}, *handle_);
  // Root writes anywhere, so the file's temporary name is taken by a folder instead.
  if (::geteuid() == 0)
    fs::create_directories(dir_.path() / "settings.json.tmp" / "x");
  else
    fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto out = settings_set(set_request(Json{{"appLock", true}}), *handle_, sv);
  // The rights come back before the first ASSERT, which could otherwise leave the test with the
  // folder still read-only.
  fs::permissions(dir_.path(), fs::perms::owner_all);
  ASSERT_FALSE(out);
  ASSERT_TRUE(out.error().is_string()) << "a bare text";
  EXPECT_FALSE(out.error().get<std::string>().empty());
  EXPECT_EQ(*settings_get({}, *handle_), before);
  // settings_set returns at the failed update, ahead of apply and emit, so both records stay
  // empty.
  EXPECT_TRUE(rec_.calls.empty()) << "nothing applied";
  EXPECT_TRUE(handle_->calls().empty()) << "no event";
}

TEST_F(Glue, TheSavedProxyPasswordNeverReachesThePage) {
  const Services sv = rec_.services();
  Settings s;
  s.proxy = {quindrel::settings::ProxyKind::Socks5, "proxy.example", 1080, "me", "hunter2"};
  // Stored directly and not through settings_set, so the test starts from a real password that the
  // page never typed.
  ASSERT_TRUE(handle_->settings().update(s));
  const Json got = *settings_get({}, *handle_);
  EXPECT_EQ(got["proxy"]["password"], std::string(kSavedPassword));
  // Searches the whole text, so the password would be found under any member, not just under
  // "proxy".
  EXPECT_EQ(got.dump().find("hunter2"), std::string::npos);

  // The page sends back what it was given: the password stays, also in the keyring.
  Json next = got;
  // Changing another member makes this an ordinary save in which the password is still
  // kSavedPassword.
  next["silenceUnknown"] = true;
  auto out = settings_set(set_request(next), *handle_, sv);
  ASSERT_TRUE(out) << out.error().dump();
  // read_next has put the real password back before the store saw the settings.
  EXPECT_EQ(handle_->settings().current().proxy.password, "hunter2");
  // The recorded calls include the text of the settings-change event, so this loop covers the
  // event and the next line the answer.
  for (const auto& c : handle_->calls()) EXPECT_EQ(c.find("hunter2"), std::string::npos) << c;
  EXPECT_EQ(out->dump().find("hunter2"), std::string::npos);
  // Opened anew, so the password has to come from what was saved and not from the first state's
  // memory.
  EXPECT_EQ(open_state(dir_.path())->current().proxy.password, "hunter2");

  // A new password is taken as typed; "" clears the saved one.
  next["proxy"]["password"] = "swordfish";
  ASSERT_TRUE(settings_set(set_request(next), *handle_, sv));
  EXPECT_EQ(open_state(dir_.path())->current().proxy.password, "swordfish");
  next["proxy"]["password"] = "";
  out = settings_set(set_request(next), *handle_, sv);
  ASSERT_TRUE(out);
  // A cleared password is answered as "" and not as kSavedPassword, so the page can see that none
  // is left.
  EXPECT_EQ((*out)["proxy"]["password"], "");
  EXPECT_EQ(open_state(dir_.path())->current().proxy.password, "");
}

TEST_F(Glue, DevicesListAnswersThreeLists) {
  auto sv = std::make_shared<Services>(rec_.services());
  // Starts a new coroutine on the runtime at each call and blocks this thread until it ends, so
  // the second run sees speakers_fail as set by then.
  auto run = [&] {
    return rt_.spawn(devices_list(std::make_shared<command::Request>(), *handle_, sv)).wait();
  };
  auto out = run();
  ASSERT_TRUE(out);
  // Compared as text, so the order of the three members counts as well. The empty cameras list is
  // a normal answer here, not a failure.
  EXPECT_EQ(out->dump(),
            R"({"microphones":["Built-in mic"],"speakers":["Speakers","Headset"],"cameras":[]})");
  // A failed device query gives an empty list of its own.
  rec_.speakers_fail = true;
  out = run();
  EXPECT_EQ(out->dump(), R"({"microphones":["Built-in mic"],"speakers":[],"cameras":[]})");
}

TEST(Services, EveryServiceIsNeeded) {
  Recorded rec;
  // A complete set supplies the valid parts, so each line below lacks exactly one. Where autostart
  // is left out, the default entry is merely wrapped and never called.
  const Services whole = rec.services();
  EXPECT_THROW(Services(nullptr, whole.media), std::invalid_argument);
  EXPECT_THROW(Services(whole.engine, nullptr), std::invalid_argument);
  // Were an empty function let through, calling it would throw inside apply, whose guard would
  // swallow that, and the setting would silently reach nothing.
  EXPECT_THROW(Services(whole.engine, whole.media, Autostart{}), std::invalid_argument);
}

}  // namespace
}  // namespace quindrel_desktop::settings
