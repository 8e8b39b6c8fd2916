// The ringtone upload over a real settings store in a temporary folder (made to fail for the
// failure cases) and the call sounds' own fixture files; the previews through the
// call-sounds thread with a recording starter on manual time.
#include "app/sounds/ringtone.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>

#include "app/handle/recording_handle.h"
#include "app/settings/glue.h"
#include "app/sounds/sounds.h"
#include "quindrel/credentials/memory_store.h"
#include "quindrel/runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace quindrel_desktop::sounds {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commands::Json;

// Each header takes the same way as in ringtone_set: percent_decode first, then music_name.
TEST(MusicName, TheUsersNameBecomesAKeptName) {
  struct Case {
    std::string header;  // as the page sends it, percent-encoded
    std::optional<std::string> kept;
  };
  // Longer than kStemChars, so 20 of the 100 characters are cut.
  const std::string hundred(100, 'x');
  // Broken escapes stay as text, and then the "%" becomes "_": "a%zz" ends as "a_zz". In "..mp3"
  // the last dot starts the extension, the stem is ".", that becomes "_", and a stem of nothing
  // but "_" gives way to "ringtone".
  const Case cases[] = {
      {"My%20Song%20(live).MP3", "My Song (live).mp3"},
      {"C%3A%5Cmusic%5Cr%C3%A9veil.ogg", "r\u00e9veil.ogg"},
      {"%2Fhome%2Fme%2Fsong.flac", "song.flac"},
      {"song.opus", std::nullopt},
      {"song", std::nullopt},
      {"song.", std::nullopt},
      {"", std::nullopt},
      {"%%%.wav", "ringtone.wav"},
      {"___.m4a", "ringtone.m4a"},
      {"%20%20.aac", "ringtone.aac"},
      {hundred + ".oga", std::string(80, 'x') + ".oga"},
      {"a%zz.mp4", "a_zz.mp4"},
      {"b%4.mp3", "b_4.mp3"},
      {"  spaced  .wav  ", "spaced.wav"},
      {"..%2F..%2Fetc.mp3", "etc.mp3"},
      {"..mp3", "ringtone.mp3"},
      {"x%3F*%3C%3E.wav", "x____.wav"},
      {"%D9%A3%E2%85%A0.flac", "\u0663\u2160.flac"},  // Arabic-Indic three, Roman one
  };
  for (const auto& c : cases)
    EXPECT_EQ(music_name(commands::percent_decode(c.header)), c.kept) << c.header;
  // Shows that the "_" in the rows with broken escapes comes from music_name, not from the
  // decoding.
  EXPECT_EQ(commands::percent_decode("100%zz"), "100%zz");
  EXPECT_EQ(commands::percent_decode("odd%4"), "odd%4");
}

// A fixture that cannot be opened gives empty bytes without an error here, so look at the path
// first when an upload of a fixture is refused.
commands::Bytes file_bytes(const std::string& fixture) {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/media/tones/testdata/" + fixture,
                   std::ios::binary);
  return commands::Bytes((std::istreambuf_iterator<char>(in)), {});
}

// A mono 16-bit WAV of `n` samples at 16 kHz.
commands::Bytes wav(uint32_t n) {
  commands::Bytes out;
  auto u32 = [&](uint32_t v) {
    // Lowest byte first, as WAV wants it: 16000 is 0x3E80 and goes out as 80 3E 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
  };
  // Copies exactly four characters, so the closing zero of the literal stays out; "fmt " needs its
  // space to fill the tag.
  auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
  // The RIFF size leaves out its own first 8 bytes: with n = 1600 the data is 3200 bytes, the size
  // field 3236 and the whole file 3244. The byte rate 32000 is 16000 samples of 2 bytes.
  tag("RIFF"), u32(36 + 2 * n), tag("WAVE"), tag("fmt "), u32(16), u16(1), u16(1), u32(16000),
      u32(32000), u16(2), u16(16), tag("data"), u32(2 * n);
  // A sawtooth of 40 samples a turn, 400 Hz at this rate, running from -10000 to 9500. The
  // subtraction wraps in unsigned arithmetic and the cast to int16_t brings the negative values
  // back.
  for (uint32_t i = 0; i < n; ++i) u16(uint16_t(int16_t((i % 40) * 500 - 10000)));
  return out;
}

// Records calls like its base but answers settings() with a real store in dir, so the tests can
// check what reaches the disk and can make saving fail. Credentials stay in memory.
class StoreHandle : public handle::RecordingHandle {
 public:
  StoreHandle(quindrel::runtime::Runtime& rt, const fs::path& dir)
      : RecordingHandle(rt, dir),
        state_(quindrel::settings::SettingsStore::open(dir, std::make_shared<quindrel::credentials::MemoryStore>())) {}
  handle::SettingsState& settings() override { return state_; }

 private:
  handle::SettingsState state_;
};

class Ringtone : public ::testing::Test {
 protected:
  // The order of these members counts: app_ is built from the folder and the runtime, and is
  // destroyed before them.
  nq::testing::TempDir dir_;
  quindrel::runtime::Runtime rt_{{1, 2, nullptr}};
  StoreHandle app_{rt_, dir_.path()};
  fs::path folder() const { return dir_.path() / "ringtone"; }

  // Waits for the answer, so a test sees the folder and the settings as the upload left them.
  // Without a name no header is sent at all.
  commands::Outcome upload(commands::Bytes body, std::optional<std::string> name) {
    auto r = std::make_shared<commands::Request>();
    r->name = "ringtone_set";
    r->body = std::move(body);
    if (name) r->headers.add("name", *name);
    return rt_.spawn(ringtone_set(r, app_)).wait();
  }
  // Sorted because a folder is listed in no fixed order. A missing folder gives an empty list, and
  // hidden names are included, so a trial left behind would show.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    // The prefix "emit settings-change " is 21 characters long, so what remains is the JSON that
    // was sent.
    for (const auto& c : app_.calls())
      if (c.rfind("emit settings-change ", 0) == 0) out.push_back(c.substr(21));
    return out;
  }
};

TEST_F(Ringtone, TheLastUploadIsTheOnlyFileAndTheSetting) {
  auto a = upload(file_bytes("tone.mp3"), "a.mp3");
  ASSERT_TRUE(a.has_value()) << a.error().dump();
  EXPECT_EQ(files(), (std::vector<std::string>{"a.mp3"}));
  // The second upload has another name, so "a.mp3" can only disappear through remove_others.
  auto b = upload(file_bytes("tone.flac"), "b.flac");
  ASSERT_TRUE(b.has_value()) << b.error().dump();
  EXPECT_EQ(files(), (std::vector<std::string>{"b.flac"}));
  EXPECT_EQ((*b)["ringtone"], "custom");
  EXPECT_EQ((*b)["ringtoneFile"], "b.flac");
  const auto s = app_.settings().current();
  EXPECT_EQ(s.ringtone, "custom");
  EXPECT_EQ(s.ringtone_file, "b.flac");
  EXPECT_EQ(*b, quindrel_desktop::settings::page_json(s));
  // One event for each upload, in order, with the same JSON as its answer.
  EXPECT_EQ(changes(), (std::vector<std::string>{a->dump(), b->dump()}));
  // What is kept is what rings.
  EXPECT_EQ(std::get<fs::path>(ring_of(s, dir_.path())), folder() / "b.flac");
  // The store read back from its file agrees.
  auto reopened = quindrel::settings::SettingsStore::open(dir_.path(), std::make_shared<quindrel::credentials::MemoryStore>());
  EXPECT_EQ(reopened.settings().ringtone_file, "b.flac");
}

TEST_F(Ringtone, RefusalsLeaveTheDiskAndTheSettingsAlone) {
  struct Case {
    const char* what;
    commands::Body body;
    std::optional<std::string> name;
    Json failure;
  };
  // The cases refused before the disk is touched must come first. "0.1 s" and "text" get as far as
  // keep_music, which creates the folder, and a later NotMusic or TooBig case would then fail the
  // check that no folder exists.
  const Case cases[] = {
      {"a JSON body", Json::object(), "a.mp3", Json{{"kind", "NotMusic"}}},
      {"no header", file_bytes("tone.mp3"), std::nullopt, Json{{"kind", "NotMusic"}}},
      {"a header that is not text", file_bytes("tone.mp3"), "a\x01.mp3", Json{{"kind", "NotMusic"}}},
      {"opus", file_bytes("tone.mp3"), "a.opus", Json{{"kind", "NotMusic"}}},
      {"one byte over 40 MiB", commands::Bytes(kMaxRingtone + 1, 0), "big.wav",
       Json{{"kind", "TooBig"}}},
      {"0.1 s", wav(1600), "short.wav", Json{{"kind", "TooShort"}}},
      {"text", commands::Bytes(4000, 'x'), "words.mp3", Json{{"kind", "CannotPlay"}}},
  };
  const Json before = quindrel_desktop::settings::page_json(app_.settings().current());
  for (const auto& c : cases) {
    // Built by hand because the fixture's upload takes bytes alone, and one case needs a JSON
    // body.
    auto r = std::make_shared<commands::Request>();
    r->body = c.body;
    if (c.name) r->headers.add("name", *c.name);
    auto out = rt_.spawn(ringtone_set(r, app_)).wait();
    ASSERT_FALSE(out.has_value()) << c.what;
    EXPECT_EQ(out.error(), c.failure) << c.what;
    EXPECT_EQ(files(), std::vector<std::string>{}) << c.what << ": no trial file stays";
    // The other kinds are left out here: for them the folder exists by now and only has to be
    // empty.
    if (c.failure["kind"] == "NotMusic" || c.failure["kind"] == "TooBig") {
      EXPECT_FALSE(fs::exists(folder())) << c.what << ": refused before the disk was touched";
    }
  }
  EXPECT_EQ(quindrel_desktop::settings::page_json(app_.settings().current()), before);
  EXPECT_TRUE(changes().empty());
  // Exactly 40 MiB is not too big (it is not music either).
  auto edge = upload(commands::Bytes(kMaxRingtone, 0), "edge.wav");
  // CannotPlay, not TooBig, shows that the body passed the size check and reached the decoder.
  ASSERT_FALSE(edge.has_value());
  EXPECT_EQ(edge.error(), (Json{{"kind", "CannotPlay"}}));
}

// A failing settings store keeps the ringtone in use: the new file goes again and the
// previous one stays, named by the unchanged settings.
TEST_F(Ringtone, AFailedSettingsStoreKeepsThePreviousRingtone) {
  // Puts a ringtone in place while saving still works; the rest of the test is about keeping it.
  ASSERT_TRUE(upload(file_bytes("tone.mp3"), "a.mp3").has_value());
  // Root writes anywhere, so the store's temporary name is taken by a folder instead.
  if (::geteuid() == 0)
    fs::create_directories(dir_.path() / "settings.json.tmp" / "x");
  else
    fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  // The ringtone folder exists already and has its own permissions, so "b.flac" still gets into
  // place. It is the later save of the settings, in the folder above, that fails.
  auto b = upload(file_bytes("tone.flac"), "b.flac");
  // Undone before the first check, so that a failed assertion does not leave a folder the clean-up
  // cannot empty.
  fs::permissions(dir_.path(), fs::perms::owner_all);
  fs::remove_all(dir_.path() / "settings.json.tmp");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error()["kind"], "Unavailable");
  EXPECT_FALSE(b.error()["detail"].get<std::string>().empty());
  // "b.flac" went again because the settings named "a.mp3" before the failed change.
  EXPECT_EQ(files(), (std::vector<std::string>{"a.mp3"}));
  EXPECT_EQ(app_.settings().current().ringtone_file, "a.mp3");
  // The one event belongs to the first upload.
  EXPECT_EQ(changes().size(), 1u);

  // A new song under the name in use has replaced the old file: it stays, as the settings
  // still name it.
  const auto wav_bytes = file_bytes("tone.wav");
  if (::geteuid() == 0)
    fs::create_directories(dir_.path() / "settings.json.tmp" / "x");
  else
    fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  // WAV data under an ".mp3" name: music_name looks at the name alone, and the decoding does not
  // refuse it.
  auto same = upload(wav_bytes, "a.mp3");
  fs::permissions(dir_.path(), fs::perms::owner_all);
  fs::remove_all(dir_.path() / "settings.json.tmp");
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(files(), (std::vector<std::string>{"a.mp3"}));
  // The size is that of the WAV data, so the name now holds the new song even though the upload
  // was answered with a failure.
  EXPECT_EQ(fs::file_size(folder() / "a.mp3"), wav_bytes.size());
  EXPECT_EQ(app_.settings().current().ringtone_file, "a.mp3");
}

// The upload's trial file is a pipe here, so the test holds the upload while the song is
// written and changes a setting then: it is kept beside the new ringtone.
TEST_F(Ringtone, ASettingChangedDuringTheUploadStays) {
  // Two seconds of sound, 64044 bytes with the header.
  const auto song = wav(32'000);
  fs::create_directories(folder());
  // Must match the name keep_music builds from its prefix and "held.wav", or the upload would
  // write an ordinary file and the opens below would wait for ever.
  const fs::path trial = folder() / ".trial-held.wav";
  // Made before the upload starts, so that write_file finds the pipe there and opens it instead of
  // creating a file.
  ASSERT_EQ(::mkfifo(trial.c_str(), 0600), 0);
  auto r = std::make_shared<commands::Request>();
  r->body = song;
  r->headers.add("name", "held.wav");
  auto task = rt_.spawn(ringtone_set(r, app_));
  // The upload writes the song into the pipe: read it all, with the upload held meanwhile.
  const int in = ::open(trial.c_str(), O_RDONLY);
  // Opening a pipe to read waits for a writer, so by now the upload is inside write_file.
  ASSERT_GE(in, 0);
  quindrel::settings::Settings changed = app_.settings().current();
  // A setting the upload does not touch. The upload cannot get past the decoding until the pipe is
  // fed again below, so this change surely comes before its own.
  changed.message_preview = !changed.message_preview;
  ASSERT_TRUE(app_.settings().update(changed));
  // One byte more than the song, so the last read still has room and a result of 0 means the end
  // of the data, not a full buffer.
  std::vector<uint8_t> got(song.size() + 1);
  size_t n = 0;
  for (ssize_t k; (k = ::read(in, got.data() + n, got.size() - n)) > 0;) n += size_t(k);
  ::close(in);
  ASSERT_EQ(n, song.size());
  // Then the upload reads it back to check it plays.
  const int out = ::open(trial.c_str(), O_WRONLY);
  // This open waited in turn for the decoder to open the pipe for reading.
  ASSERT_GE(out, 0);
  ASSERT_EQ(::write(out, song.data(), song.size()), ssize_t(song.size()));
  ::close(out);
  // The close above gave the decoder its end of data; the upload can now finish.
  auto done = task.wait();
  ASSERT_TRUE(done.has_value()) << done.error().dump();
  EXPECT_EQ(app_.settings().current().message_preview, changed.message_preview);
  EXPECT_EQ(app_.settings().current().ringtone_file, "held.wav");
  // The answer is built from the settings as stored, so it shows the change made meanwhile too.
  EXPECT_EQ((*done)["messagePreview"], changed.message_preview);
}

// Without the shared lock, one upload's clean-up could delete the other's song just before the
// settings name it.
TEST_F(Ringtone, TwoUploadsAtOnceEndWithTheFileTheSettingsName) {
  auto r1 = std::make_shared<commands::Request>(), r2 = std::make_shared<commands::Request>();
  r1->body = file_bytes("tone.mp3");
  r1->headers.add("name", "one.mp3");
  r2->body = file_bytes("tone.flac");
  r2->headers.add("name", "two.flac");
  auto t1 = rt_.spawn(ringtone_set(r1, app_));
  auto t2 = rt_.spawn(ringtone_set(r2, app_));
  ASSERT_TRUE(t1.wait().has_value());
  ASSERT_TRUE(t2.wait().has_value());
  // Either upload may come last, so the test asks for agreement between folder and settings, not
  // for a certain name.
  const auto kept = app_.settings().current().ringtone_file;
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(files(), std::vector<std::string>{*kept});
}

// ---- previews ----

// Every start and stop of the call-sounds thread, in order.
class PreviewLog {
 public:
  // Makes no sound: a start is logged, and the Sounding handed back logs the stop when it is
  // destroyed. That is how the tests see play_loop let go of a sound.
  Starter starter() {
    return [this](Request r) -> media::audio::Result<std::unique_ptr<Playing>> {
      add("start " + std::string(name_of(r.sound)));
      return std::make_unique<Sounding>(this, r.sound);
    };
  }
  // Returns once n events are there or the limit has passed, with whatever was logged. Asking for
  // one more than expected, with a short limit, checks that nothing else happened. The wait runs
  // on real time, not on the manual timers.
  std::vector<std::string> events(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  struct Sounding final : Playing {
    Sounding(PreviewLog* log, Sound s) : log(log), s(s) {}
    ~Sounding() override { log->add("stop " + std::string(name_of(s))); }
    PreviewLog* log;
    Sound s;
  };
  void add(std::string e) {
    {
      std::lock_guard l(mu_);
      events_.push_back(std::move(e));
    }
    // After the lock is released, so a woken waiter can take it at once.
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

struct PreviewRig {
  nq::testing::TempDir dir;
  // Handed to the runtime, whose timers play_loop uses, so a preview ages only when a test calls
  // advance.
  std::shared_ptr<quindrel::runtime::ManualTimers> timers = std::make_shared<quindrel::runtime::ManualTimers>();
  quindrel::runtime::Runtime rt{{1, 1, timers}};
  handle::RecordingHandle app{rt, dir.path()};
  PreviewLog log;
  std::shared_ptr<CallSounds> sounds;
  PreviewRig() {
    sounds = CallSounds::start(app, log.starter()).value();
    // sound_preview looks the object up through app.state, so without this each preview would be
    // refused.
    app.manage(sounds);
  }
  commands::Outcome preview(std::string which) {
    return sound_preview(Preview{.which = std::move(which)}, app);
  }
};

TEST(SoundPreview, PlaysForTwelveSecondsOrUntilStopped) {
  PreviewRig rig;
  ASSERT_EQ(rig.preview("ring"), commands::Outcome(Json(nullptr)));
  EXPECT_EQ(rig.log.events(1), (std::vector<std::string>{"start Ring"}));
  // The start is logged before play_loop sets its deadline. Waiting until the thread sleeps makes
  // sure the deadline is counted from the time before the advance.
  ASSERT_TRUE(rig.timers->wait_for_sleepers(1));
  rig.timers->advance(11s);
  EXPECT_EQ(rig.log.events(2, 200ms).size(), 1u) << "stopped before 12 s";
  // Brings the clock to 12 s, exactly the deadline, which already counts as reached.
  rig.timers->advance(1s);
  EXPECT_EQ(rig.log.events(2), (std::vector<std::string>{"start Ring", "stop Ring"}));

  ASSERT_TRUE(rig.preview("busy").has_value());
  EXPECT_EQ(rig.log.events(3).back(), "start Busy");
  // An empty request will do, as the command reads nothing from it.
  ASSERT_EQ(sound_preview_stop({}, rig.app), commands::Outcome(Json(nullptr)));
  EXPECT_EQ(rig.log.events(4).back(), "stop Busy");
}

TEST(SoundPreview, RefusedWithNullForOtherNamesAndDuringACall) {
  PreviewRig rig;
  // "Ring" differs from a known name by its capital alone.
  for (const char* which : {"chime", "classic", "Ring", ""}) {
    const auto out = rig.preview(which);
    ASSERT_FALSE(out.has_value()) << which;
    EXPECT_TRUE(out.error().is_null()) << which;
  }
  quindrel::settings::Settings s;
  // Keeps the call from bringing a sound of its own, so an entry in the log could only come from
  // the preview.
  s.ringback = false;
  rig.sounds->on_view(quindrel::calls::service::CallView::Active{std::string(64, 'c'), "w", "r", 1, false, ""},
                      s);
  const auto out = rig.preview("ring");
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is_null());
  // A preview let through by mistake would start on the other thread a little later, hence the
  // short wait.
  EXPECT_TRUE(rig.log.events(1, 200ms).empty()) << "nothing played";
}

}  // namespace
}  // namespace quindrel_desktop::sounds
