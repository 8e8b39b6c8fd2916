// The recorder over the device layer's fake host (scripted microphones, a manual clock and a
// recording sender), and one note of real speech through a private PulseAudio server's pipe
// source, with ffprobe as the oracle for the file.
#include "app/voice/voice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <thread>

#include "app/handle/recording_handle.h"
#include "app/people/people.h"
#include "quindrel/chat/history/history.h"
#include "quindrel/chat/messenger/carrier/carrier.h"
#include "quindrel/chat/transfer_in/store/store.h"
#include "quindrel/conversations/test_installation.h"
#include "quindrel/chat/store/chat_store.h"
#include "quindrel/credentials/memory_store.h"
#include "quindrel/keystore/keystore.h"
#include "tests/fixtures/rendezvous_server.h"
#include "media/audio/fake_host.h"
#include "media/devices/devices.h"
#include "media/voice_note/voice_note.h"
#include "quindrel/runtime/runtime.h"
#include "quindrel/runtime/timers.h"
#include "tests/fixtures/pulse_server.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quindrel_desktop::voice {
namespace {

namespace fs = std::filesystem;
namespace host = media::audio::host;
namespace runtime = quindrel::runtime;
using namespace std::chrono_literals;
using command::Json;
using host::FakeDeviceSpec;

// Drives a voice message from start to stop, through encoding and into a sender, and checks the
// answer, the bytes sent and the files left behind at each turn. The fixture tests join a fake
// microphone that runs in real time with a clock moved by hand, so a note's held length and its
// captured sound are set separately. Smaller tests take the helpers alone: names, sample cap,
// encoding and reading back. The last two feed recorded speech into a pipe microphone and judge
// the resulting file with ffprobe. The chosen host, the chosen devices and XDG_RUNTIME_DIR are
// process-wide, so a test that changes them has to put them back.
constexpr const char* kName = "voice-20250131-142305.m4a";
const std::string kPeer(64, 'a');

// Collects the names that begin with the temporary-file prefix. A folder that cannot be opened
// gives an empty list rather than an exception, because the iterator is built with an error code.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind("quindrel-voice-", 0) == 0)
      out.push_back(e.path().filename().string());
  return out;
}

// What the sender was given, and what it answers.
struct Sent {
  std::vector<std::string> calls;
  std::vector<uint8_t> bytes;
  std::optional<ChatFailure> fail;
  // The coroutine writes through `this`, so the Sent must outlive any send still running. Its
  // parameters are taken by value so that they live in the coroutine's own frame.
  SendFile sender() {
    return [this](std::string key, std::string name,
                  std::vector<uint8_t> b) -> asio::awaitable<std::expected<ChatLine, ChatFailure>> {
      // Noted before the failure is looked at, so a send that is told to fail still counts as a
      // call.
      calls.push_back(key + " " + name);
      bytes = std::move(b);
      if (fail) co_return std::unexpected(*fail);
      ChatLine line("line-1", true, name, 1'700'000'000'000);
      line.kind = quindrel::chat::line::Kind::FILE;
      co_return line;
    };
  }
};

class Voice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The encoder passes over a runtime folder that others may enter. With owner-only rights it
    // uses this one, and the leftovers checks look in the right place.
    fs::permissions(run_.path(), fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", run_.str().c_str(), 1);
  }
  void TearDown() override {
    release_ = true;
    // The host is process-wide; the fake must not stay for tests that talk to a real sound server.
    host::use_host(nullptr);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  // A microphone of gentle noise and a speaker; `blocks` counts microphone blocks.
  void devices(bool silent = false) {
    FakeDeviceSpec mic;
    mic.name = "Mic";
    mic.input = true;
    mic.block_frames = 480;
    if (silent) mic.period = std::chrono::hours(1);  // one 10 ms block, less than a frame
    mic.microphone = [this](std::span<float> b) {
      // The same pattern of values from 0 to 0.0995 in each block: sample 1 is 7919 % 200 = 119,
      // so 0.1 * 119 / 200 = 0.0595. It is quiet but not silence, and needs no random source.
      for (size_t i = 0; i < b.size(); ++i) b[i] = 0.1f * float((i * 7919) % 200) / 200.0f;
      ++blocks_;
    };
    FakeDeviceSpec spk;
    spk.name = "Spk";
    spk.output = true;
    spk.block_frames = 480;
    host::use_host(std::make_shared<host::FakeHost>(std::vector{mic, spk}, 0, 1));
  }
  // Gives up silently after five seconds, so a stuck microphone shows in the caller's later checks
  // and not here. The count runs on over a whole test: for a later recording pass `blocks_ + n`,
  // not `n`.
  void wait_blocks(int n) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (blocks_ < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  }
  // Runs the stop on the runtime and blocks the test thread for its answer. There are three
  // outcomes: an error, a value holding a line (sent), and a value holding nothing (cancelled, or
  // no recording to stop).
  std::expected<std::optional<ChatLine>, VoiceFailure> stop(std::string name, bool cancel,
                                                           std::string key = kPeer) {
    return rt_.spawn(voice_stop(app_, recorder_, sent_.sender(), key, name, cancel)).wait();
  }
  // Moves the recorder's clock without sleeping, so a five-second note costs no five seconds of
  // test time.
  void hold(std::chrono::milliseconds d) { now_ms_ += d.count(); }

  nq::testing::TempDir run_;
  // One worker, two threads for blocking work, and no timers of the test's own.
  runtime::Runtime rt_{{1, 2, nullptr}};
  handle::RecordingHandle app_{rt_};
  // Atomic because the test thread moves it while the recorder's clock may be read from a runtime
  // thread. It is declared before the recorder, whose callbacks read it and the call flag.
  std::atomic<int64_t> now_ms_{0};
  std::atomic<bool> in_call_{false};
  Recorder recorder_{[this] { return TimePoint{} + std::chrono::milliseconds(now_ms_.load()); },
                     [this] { return in_call_.load(); }};
  Sent sent_;
  std::atomic<int> blocks_{0};
  std::atomic<bool> release_{false};
};

TEST_F(Voice, TwoStartsMakeOneRecordingAndOneStopEndsIt) {
  devices();
  EXPECT_FALSE(voice_recording(recorder_));
  ASSERT_TRUE(voice_start(recorder_).has_value());
  // A start while one is already running succeeds and adds nothing; the single send and the empty
  // second stop below prove it.
  ASSERT_TRUE(voice_start(recorder_).has_value());
  EXPECT_TRUE(voice_recording(recorder_));
  wait_blocks(30);
  // Exactly the shortest length that is sent; the table in the next test has 799 ms refused.
  hold(800ms);
  auto out = stop(kName, false);
  ASSERT_TRUE(out.has_value()) << out.error().json().dump();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->text, kName);
  EXPECT_EQ(sent_.calls, (std::vector<std::string>{kPeer + " " + kName}));
  EXPECT_FALSE(voice_recording(recorder_));
  // What was sent is a voice note of what the microphone heard.
  auto back = media::voice_note::decode_bytes(sent_.bytes);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->rate, 16'000);
  EXPECT_EQ(back->channels, 1);
  // 320 samples are one 20 ms frame at 16 kHz, so the note must hold more than a single frame.
  EXPECT_GT(back->samples.size(), 320u);
  EXPECT_EQ(leftovers(run_.path()), std::vector<std::string>{});
  // Nothing left to stop: null, even without cancel.
  auto again = stop(kName, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

// Each row makes a fresh recording with the same recorder, so a stop that left something behind
// would spoil the next row. The cancelled row that is also short and misnamed shows that
// cancelling wins over both other checks. The misnamed rows are held for a full second, so that
// only the name can fail them.
TEST_F(Voice, StopsAnsweredByTheirChecks) {
  struct Case {
    const char* what;
    std::chrono::milliseconds held;
    std::string name;
    bool cancel;
    std::optional<Json> failure;  // none: sent
    bool sent;
  };
  const Json not_a_name = {{"kind", "Failed"}, {"detail", "not a voice message's name"}};
  const Case cases[] = {
      {"799 ms", 799ms, kName, false, Json{{"kind", "TooShort"}}, false},
      {"800 ms", 800ms, kName, false, std::nullopt, true},
      {"cancelled, short and misnamed", 10ms, "note.mp3", true, std::nullopt, false},
      {"cancelled", 5s, kName, true, std::nullopt, false},
      {"seven date digits", 1s, "voice-2025013-142305.m4a", false, not_a_name, false},
      {"a capital V", 1s, "Voice-20250131-142305.m4a", false, not_a_name, false},
      {"an underscore", 1s, "voice-20250131_142305.m4a", false, not_a_name, false},
      {"another extension", 1s, "voice-20250131-142305.mp3", false, not_a_name, false},
      {"a letter among the digits", 1s, "voice-2025a131-142305.m4a", false, not_a_name, false},
  };
  devices();
  for (const auto& c : cases) {
    sent_.calls.clear();
    ASSERT_TRUE(voice_start(recorder_).has_value()) << c.what;
    // Twenty blocks are 200 ms of real sound, enough for complete frames whatever length the
    // manual clock claims.
    wait_blocks(blocks_ + 20);
    // The clock is not set back between rows; what counts is the time passed since this row's
    // start.
    hold(c.held);
    auto out = stop(c.name, c.cancel);
    if (c.failure) {
      ASSERT_FALSE(out.has_value()) << c.what;
      EXPECT_EQ(out.error().json(), *c.failure) << c.what;
    } else {
      ASSERT_TRUE(out.has_value()) << c.what << " " << out.error().json().dump();
      // A cancelled stop is a success that carries no line, which is why the row's `sent` is
      // compared with the inner optional.
      EXPECT_EQ(out->has_value(), c.sent) << c.what;
    }
    EXPECT_EQ(sent_.calls.size(), c.sent ? 1u : 0u) << c.what;
    EXPECT_FALSE(voice_recording(recorder_)) << c.what << ": every stop ends the recording";
  }
  // Checked once after all rows, so it covers the refused and cancelled recordings as well as the
  // one sent.
  EXPECT_EQ(leftovers(run_.path()), std::vector<std::string>{});
}

TEST_F(Voice, FailuresOfTheStartTheMicrophoneAndTheChat) {
  // A call up refuses the start whatever the recorder holds.
  devices();
  // Set before the start, since this test is about the check made when recording begins.
  in_call_ = true;
  auto busy = voice_start(recorder_);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().json(), (Json{{"kind", "InCall"}}));
  EXPECT_FALSE(voice_recording(recorder_));
  in_call_ = false;

  // A chat engine that could not start.
  sent_.fail = ChatFailure{ChatFailure::Kind::Unavailable, "the keyring is locked"};
  ASSERT_TRUE(voice_start(recorder_).has_value());
  wait_blocks(blocks_ + 20);
  hold(1s);
  auto chat = stop(kName, false);
  ASSERT_FALSE(chat.has_value());
  // The chat's failure is carried whole as the detail, with its own kind and text, rather than
  // flattened into one message.
  EXPECT_EQ(chat.error().json(),
            (Json{{"kind", "Chat"},
                  {"detail", {{"kind", "Unavailable"}, {"detail", "the keyring is locked"}}}}));
  sent_.fail.reset();

  // No device: the session's text, and no recording.
  host::use_host(std::make_shared<host::FakeHost>(std::vector<FakeDeviceSpec>{}, -1, -1));
  // With no devices and no defaults the failure comes from the start itself, so there is nothing
  // to stop afterwards.
  auto none = voice_start(recorder_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().json(), (Json{{"kind", "Failed"}, {"detail", "no microphone"}}));
  EXPECT_FALSE(voice_recording(recorder_));

  // A microphone that delivers nothing.
  sent_.calls.clear();
  devices(true);
  ASSERT_TRUE(voice_start(recorder_).has_value());
  wait_blocks(1);
  // Long enough to pass the length check, so the stop gets as far as the samples. One 10 ms block
  // is 160 samples at 16 kHz, half of a 320-sample frame, so no frame was kept.
  hold(2s);
  auto silent = stop(kName, false);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().json(), (Json{{"kind", "Failed"}, {"detail", "nothing was recorded"}}));
  // The failure is found before the sender is reached.
  EXPECT_TRUE(sent_.calls.empty());
}

// A sound server that took the connection and answers nothing until released.
class StalledHost final : public host::Host {
 public:
  explicit StalledHost(std::shared_ptr<host::Host> inner) : inner_(std::move(inner)) {}
  host::Result<std::vector<host::DevicePtr>> devices() override {
    hold();
    return inner_->devices();
  }
  host::DevicePtr default_input_device() override {
    hold();
    return inner_->default_input_device();
  }
  host::DevicePtr default_output_device() override {
    hold();
    return inner_->default_output_device();
  }
  // Opens the gate for good: calls already waiting go on, and later ones pass straight through.
  // The flag is set under the mutex so that a waiter cannot miss the change between its test and
  // its sleep.
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool asked() const { return asked_.load(); }

 private:
  // Each device question goes through here first. The flag is raised before the wait, so the test
  // can tell that a call has arrived although it has not returned.
  void hold() {
    asked_ = true;
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return released_; });
  }
  std::shared_ptr<host::Host> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<bool> asked_{false};
};

TEST(VoiceStart, AStalledSoundServerFailsTheStartInTimeAndItsLateAnswerIsDropped) {
  FakeDeviceSpec mic;
  mic.name = "Mic";
  mic.input = true;
  FakeDeviceSpec spk;
  spk.name = "Spk";
  spk.output = true;
  auto fake = std::make_shared<host::FakeHost>(std::vector{mic, spk}, 0, 1);
  auto stalled = std::make_shared<StalledHost>(fake);
  host::use_host(stalled);
  // Time on this runtime moves only by `advance`, so the limit runs out exactly when the test says
  // so.
  auto timers = std::make_shared<quindrel::runtime::ManualTimers>();
  runtime::Runtime rt({1, 2, timers});
  handle::RecordingHandle app(rt);
  // Shared, because the start's work on the stalled host goes on after the caller has had its
  // timeout.
  auto recorder = std::make_shared<Recorder>([] { return TimePoint{}; }, [] { return false; });

  // The caller's thread is never held: the command's task waits on the runtime's clock.
  auto start = rt.spawn(voice_start_within(app, recorder, kStartLimit));
  // The limit's sleep must be registered before the clock moves; an advance made too early would
  // pass it by and `start.wait()` would hang.
  ASSERT_TRUE(timers->wait_for_sleepers(1));
  // Also wait until the host has really been asked. Otherwise the timeout could come before the
  // stall, and no late answer would be tested.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!stalled->asked() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  timers->advance(kStartLimit);
  auto out = start.wait();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().json(), (Json{{"kind", "Failed"}, {"detail", std::string(kNoAnswer)}}));

  // The server answers after all: the devices it opened are let go, nothing records.
  stalled->release();
  const auto gone = std::chrono::steady_clock::now() + 10s;
  // No live streams is also true before any were opened, so the loop waits for at least one to be
  // built and then for all to be gone.
  while ((fake->streams_built() == 0 || fake->live_streams() > 0) &&
         std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(1ms);
  EXPECT_GT(fake->streams_built(), 0);
  EXPECT_EQ(fake->live_streams(), 0);
  EXPECT_FALSE(voice_recording(*recorder));

  // A server that answers in time starts the recording.
  auto again = rt.spawn(voice_start_within(app, recorder, kStartLimit)).wait();
  EXPECT_TRUE(again.has_value()) << again.error().json().dump();
  EXPECT_TRUE(voice_recording(*recorder));
  // Takes the recording out of the recorder while the fake host is still installed.
  recorder->take();
  host::use_host(nullptr);
}

TEST(VoiceEncoded, AFileThatCannotBeReadBackFailsWithItsError) {
  nq::testing::TempDir dir;
  auto missing = read_back(dir.path() / "gone.m4a");
  ASSERT_FALSE(missing.has_value());
  // The expected text comes from the system's own message for ENOENT, so the test does not depend
  // on its wording.
  EXPECT_EQ(missing.error().json(),
            (Json{{"kind", "Failed"},
                  {"detail", std::error_code(ENOENT, std::generic_category()).message()}}));
  // Creates a file of no bytes; reading it back must be an error, not an empty success.
  std::ofstream(dir.path() / "empty.m4a").flush();
  auto empty = read_back(dir.path() / "empty.m4a");
  ASSERT_FALSE(empty.has_value()) << "never sent empty";
  std::ofstream(dir.path() / "note.m4a") << "abc";
  EXPECT_EQ(read_back(dir.path() / "note.m4a"), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST(VoiceSamples, SixMinutesKeepTheFirstFive) {
  Samples s;
  std::vector<int16_t> frame(kFrame);
  // 6 * 60 * 50 is 18,000 frames of 20 ms. Appending past the cap must be harmless: the surplus is
  // dropped and the size stays at kMaxSamples.
  for (size_t i = 0; i < 6 * 60 * 50; ++i) {
    std::fill(frame.begin(), frame.end(), int16_t(i % 1000));
    s.append(frame);
  }
  const auto kept = s.take();
  ASSERT_EQ(kept.size(), kMaxSamples);
  EXPECT_EQ(kept.back(), int16_t((kMaxSamples / kFrame - 1) % 1000)) << "the first, not the last";
  // Taking the samples empties the store.
  EXPECT_TRUE(s.take().empty());
}

TEST(VoiceNames, ThePagesNamesPass) {
  EXPECT_TRUE(is_voice_name(kName));
  // Only the shape is checked, not the calendar: month 00 and day 00 pass.
  EXPECT_TRUE(is_voice_name("voice-00000000-000000.m4a"));
  // The last of these has a full-width digit, which is several bytes in UTF-8; only ASCII digits
  // count.
  for (const char* bad : {"", "voice-20250131-142305.m4a ", "voice-20250131-1423051.m4a",
                          "voice-20250131-142305.M4A", "voice-２0250131-142305.m4a"})
    EXPECT_FALSE(is_voice_name(bad)) << bad;
}

// The temporary file lives in $XDG_RUNTIME_DIR, or without it in a private folder of ours;
// neither outlives the call, whatever it answers.
TEST(VoiceEncoded, NoTemporaryFileOutlivesTheCall) {
  nq::testing::TempDir run;
  fs::permissions(run.path(), fs::perms::owner_all);
  // One second at 16 kHz. A step of 0.2 radians a sample gives a tone of about 509 Hz.
  std::vector<int16_t> tone(16'000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t(8000 * std::sin(double(i) * 0.2));

  ::setenv("XDG_RUNTIME_DIR", run.str().c_str(), 1);
  auto bytes = encoded(tone);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
  EXPECT_GT(bytes->size(), 1000u);
  auto empty = encoded({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().json(), (Json{{"kind", "Failed"}, {"detail", "nothing was recorded"}}));
  EXPECT_TRUE(fs::is_empty(run.path()));

  // A runtime folder others may enter is not used.
  fs::permissions(run.path(), fs::perms::all);
  // The system's temporary folder is shared and may already hold such files, so it is compared
  // with its state before the calls instead of being expected empty.
  const auto tmp_before = leftovers(fs::temp_directory_path());
  ASSERT_TRUE(encoded(tone).has_value());
  EXPECT_TRUE(fs::is_empty(run.path()));
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(encoded(tone).has_value());
  // The private folder must be cleaned up on the failing path too, not only after a note was made.
  EXPECT_FALSE(encoded({}).has_value());
  EXPECT_EQ(leftovers(fs::temp_directory_path()), tmp_before);
}

// The engine's sender over a chat engine whose start failed: the start's text as the chat
// failure Unavailable, which the page sees inside "Chat".
TEST(VoiceEngine, AFailedStartIsTheChatFailureUnavailable) {
  nq::testing::RendezvousServer server;
  auto timers = std::make_shared<runtime::ManualTimers>();
  runtime::Runtime rt({.workers = 2, .blocking = 2, .timers = timers});
  nq::testing::TempDir dir;
  handle::RecordingHandle app(rt, dir.path());
  auto keys = std::make_shared<quindrel::credentials::MemoryStore>();
  auto people = std::make_shared<people::People>(dir.path(), rt, [keys] {
    return std::make_unique<quindrel::keystore::KeystoreSealer>(keys, "identity-vault");
  });
  quindrel::fleet::Endpoint e(server.url());
  e.pin = server.pin();
  chats::Seams seams;
  seams.deployment = quindrel::fleet::Deployment{server.fleet_key(), {e}};
  seams.audio = [] { return std::make_shared<quindrel::calls::service::NoAudio>(); };
  // No socket exists at this path, so the test does not reach the machine's real bus.
  seams.nearby.bus = "unix:path=" + (dir.path() / "no-bus").string();
  seams.credentials = keys;
  seams.lan = false;
  auto engine = std::make_shared<chats::Chats>(dir.path(), std::move(seams));
  app.manage(people);
  app.manage(engine);
  const auto db = dir.path() / quindrel::chat::store::kFileName;
  // A folder where the database file belongs makes opening the history fail, and with it the
  // engine's start.
  fs::create_directories(db);
  // Opens the same path directly to learn the failure's text, which the engine must then pass on
  // unchanged.
  const auto text = quindrel::chat::history::History::open(db).error().detail;

  SendFile send = engine_sender(app);
  std::string key = kPeer, name = kName;
  std::vector<uint8_t> bytes(100, 1);
  auto out = rt.block_on(send(std::move(key), std::move(name), std::move(bytes)));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), (ChatFailure{ChatFailure::Kind::Unavailable, text}));
  const VoiceFailure f{VoiceFailure::Kind::Chat, {}, out.error()};
  EXPECT_EQ(f.json(), (Json{{"kind", "Chat"}, {"detail", {{"kind", "Unavailable"}, {"detail", text}}}}));

  // The app was handed these shared pointers too, so its registry is cleared as well as the
  // locals. That comes before the shutdown, while the runtime they may use still runs.
  people.reset();
  engine.reset();
  app.registry().clear();
  rt.shutdown();
}

// ---- real speech through PulseAudio ----

std::vector<int16_t> speech() {
  std::ifstream in(std::string(NQ_SOURCE_DIR) + "/media/audio/testdata/near.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// Returns the tool's JSON as text. If ffprobe cannot run the text is empty, and the callers' parse
// then throws. The path is put in single quotes, so it may hold spaces but not a single quote.
std::string ffprobe(const fs::path& file) {
  const std::string cmd = "ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,"
                          "channels:format=duration -of json '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(VoicePulse, ThreeSecondsOfSpeechBecomeAThreeSecondNote) {
  nq::testing::PulseServer server;
  // The choice is process-wide and is undone after the stop.
  media::devices::choose(std::string("Pipe-Mic"), std::nullopt, std::nullopt);
  runtime::Runtime rt({1, 2, nullptr});
  handle::RecordingHandle app(rt);
  // The real clock here, since the sound server delivers in real time.
  Recorder recorder([] { return std::chrono::steady_clock::now(); }, [] { return false; });
  Sent sent;
  const auto talk = speech();
  ASSERT_GE(talk.size(), 48'000u);

  // Recording starts before the first sample is written, or the beginning of the speech would be
  // lost.
  ASSERT_TRUE(voice_start(recorder).has_value());
  const int fd = ::open(server.fifo().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  auto next = std::chrono::steady_clock::now();
  // 48,000 samples in frames of 320 are 150 writes, each 20 ms apart: three seconds at the pace of
  // live speech.
  for (size_t i = 0; i + kFrame <= 48'000; i += kFrame) {
    ASSERT_EQ(::write(fd, talk.data() + i, kFrame * 2), ssize_t(kFrame * 2));
    // The deadline is counted from the previous deadline, not from now, so a late wake-up does not
    // stretch the whole three seconds.
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  // The sound server has read the whole pipe, however late a busy machine ran it; then the
  // last frames reach the recording.
  EXPECT_TRUE(nq::testing::eventually([&] {
    int unread = -1;
    return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
  }));
  std::this_thread::sleep_for(200ms);
  auto out = rt.spawn(voice_stop(app, recorder, sent.sender(), kPeer, kName, false)).wait();
  ::close(fd);
  media::devices::choose(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().json().dump();
  ASSERT_TRUE(out->has_value());

  nq::testing::TempDir dir;
  const auto file = dir.path() / kName;
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(sent.bytes.data()), std::streamsize(sent.bytes.size()));
  const auto j = nlohmann::json::parse(ffprobe(file));
  const auto& st = j["streams"][0];
  EXPECT_EQ(st["codec_name"], "aac");
  EXPECT_EQ(st["profile"], "LC");
  EXPECT_EQ(st["sample_rate"], "16000");
  EXPECT_EQ(st["channels"], 1);
  // ffprobe writes the duration as a JSON string, hence the conversion.
  const double seconds = std::stod(j["format"]["duration"].get<std::string>());
  EXPECT_NEAR(seconds, 3.0, 0.1);
  std::fprintf(stderr, "note: %.3f s, %zu bytes\n", seconds, sent.bytes.size());

  // Speech comes back: about as loud as what was said.
  auto back = media::voice_note::decode(file);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // Mean square of the samples. An empty span divides by one and gives 0.
  auto power = [](std::span<const int16_t> s) {
    double e = 0;
    for (int16_t v : s) e += double(v) * v;
    return e / double(std::max<size_t>(s.size(), 1));
  };
  // The level difference in decibels; 3 dB is about a factor of two in power. The floor of 1.0
  // keeps a silent note from dividing by zero, and it then fails as a large loss.
  const double loss =
      10 * std::log10(power(std::span(talk).first(48'000)) / std::max(power(back->samples), 1.0));
  EXPECT_LT(std::fabs(loss), 3.0) << loss;
  EXPECT_EQ(leftovers(::getenv("XDG_RUNTIME_DIR")), std::vector<std::string>{});
}

// A voice note from one installation to another over the rendezvous test server: spoken
// into the pipe source, recorded, encoded, recorded as a FILE line and carried to the peer,
// who holds the same AAC file.
TEST(VoiceTwoInstallations, ANoteOfSpeechReachesThePeer) {
  using quindrel::conversations::testing::Installation;
  namespace store = quindrel::chat::transfer_in::store;
  nq::testing::PulseServer pulse;
  media::devices::choose(std::string("Pipe-Mic"), std::nullopt, std::nullopt);
  nq::testing::RendezvousServer server;
  Installation ann{"identity_a.nqid", server};
  Installation bob{"identity_b.nqid", server};
  // Each side has to know the other before a line can pass between them.
  ann.befriend(bob);
  bob.befriend(ann);
  auto protect = quindrel::protect::Protect::with_key(std::vector<uint8_t>(32, 0x11));
  ann.messenger->set_transfer_in(store::Store::open(ann.dir.path(), protect));
  bob.messenger->set_transfer_in(store::Store::open(bob.dir.path(), protect));
  // The carrier's waits run on this clock, so the delivery moves only while the loop below
  // advances it.
  auto timers = std::make_shared<runtime::ManualTimers>();
  runtime::Runtime rt({2, 4, timers});
  auto carrier = quindrel::chat::messenger::carrier::Carrier::install(ann.messenger, rt);
  handle::RecordingHandle app(rt);
  Recorder recorder([] { return std::chrono::steady_clock::now(); }, [] { return false; });
  auto* conv = ann.conversations.get();
  // Sending a file blocks, so it is run on the runtime's blocking threads. The job gets pointers
  // into this coroutine's frame, which stays alive because the coroutine is suspended until the
  // job is done.
  SendFile send = [&rt, conv](std::string key, std::string name, std::vector<uint8_t> bytes)
      -> asio::awaitable<std::expected<ChatLine, ChatFailure>> {
    // Starts as a failure and is overwritten by the job's result.
    std::expected<ChatLine, ChatFailure> out = std::unexpected(ChatFailure{});
    auto* op = &out;
    auto* kp = &key;
    auto* np = &name;
    auto* bp = &bytes;
    co_await rt.blocking([conv, op, kp, np, bp] {
      *op = conv->send_file(*kp, std::move(*np), std::move(*bp));
      return 0;
    });
    co_return out;
  };

  const auto talk = speech();
  ASSERT_TRUE(voice_start(recorder).has_value());
  const int fd = ::open(pulse.fifo().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  auto next = std::chrono::steady_clock::now();
  for (size_t i = 0; i + kFrame <= 48'000; i += kFrame) {
    ASSERT_EQ(::write(fd, talk.data() + i, kFrame * 2), ssize_t(kFrame * 2));
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(200ms);
  auto out = rt.spawn(voice_stop(app, recorder, send, bob.key(), kName, false)).wait();
  ::close(fd);
  media::devices::choose(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().json().dump();
  ASSERT_TRUE(out->has_value());
  const ChatLine line = **out;
  EXPECT_EQ(line.kind, quindrel::chat::line::Kind::FILE);
  EXPECT_EQ(line.text, kName);
  auto held = ann.history()->line_in(bob.key(), line.id).value();
  ASSERT_TRUE(held.has_value()) << "the conversation holds the line";
  EXPECT_EQ(held->kind, quindrel::chat::line::Kind::FILE);
  EXPECT_EQ(leftovers(::getenv("XDG_RUNTIME_DIR")), std::vector<std::string>{});

  // Up to 200,000 steps of 20 ms, which is 4,000 seconds of carrier time. The short real sleep
  // lets the worker threads act on each step.
  for (int i = 0; i < 200'000 && !carrier->carrying().empty(); ++i) {
    timers->advance(20ms);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(carrier->carrying().empty());
  // Bob handles what the server queued for him, with a bound so that a queue that does not drain
  // fails the checks below instead of hanging.
  for (int i = 0; i < 200 && server.queued(bob.self.uri()) > 0; ++i) bob.take();
  // The line has the same id on both sides, so the sender's id finds it in the peer's history.
  const auto placed = bob.history()->line_in(ann.key(), line.id).value();
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->kind, quindrel::chat::line::Kind::FILE);
  EXPECT_EQ(placed->text, kName);
  EXPECT_EQ(placed->progress, 1.0f);
  // The path of the received file is kept in `image`, for this audio file too.
  ASSERT_TRUE(placed->image.has_value());
  const fs::path file = *placed->image;

  const auto j = nlohmann::json::parse(ffprobe(file));
  const auto& st = j["streams"][0];
  EXPECT_EQ(st["codec_name"], "aac");
  EXPECT_EQ(st["profile"], "LC");
  EXPECT_EQ(st["sample_rate"], "16000");
  EXPECT_EQ(st["channels"], 1);
  EXPECT_NEAR(std::stod(j["format"]["duration"].get<std::string>()), 3.0, 0.1);
  auto back = media::voice_note::decode(file);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // 1,600 samples are 0.1 s at 16 kHz, the same tolerance as for the duration above.
  EXPECT_NEAR(double(back->samples.size()), 48'000.0, 1600.0);
  double energy = 0;
  for (int16_t v : back->samples) energy += double(v) * v;
  // A mean square of 1e5 is an average level of about 316 out of 32,767, well above near-silence.
  EXPECT_GT(energy / double(back->samples.size()), 1e5) << "speech, not silence";
  // The carrier was installed on this runtime, so the test lets go of it before the shutdown.
  carrier.reset();
  rt.shutdown();
}

}  // namespace
}  // namespace quindrel_desktop::voice
