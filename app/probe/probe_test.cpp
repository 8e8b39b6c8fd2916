/*
 * Tests the probe from its description to its report without a real page. Env sets the variables
 * that the code reads afresh, Sink stands in for the page's channel, and FakePacer replaces the
 * clock, so the pacing tests run without waiting and can compare exact times. Only the test of
 * probe_video's own thread uses the real clock, and it polls for the result. The report tests use
 * a recording handle, which shows whether an exit was asked for.
 */
#include "app/probe/probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/handle/recording_handle.h"
#include "media/video/i420.h"
#include "quindrel/runtime/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quindrel_desktop::probe {
namespace {

using std::chrono::steady_clock;
using Json = command::Json;

// Sets or clears a variable for one test and puts the old value back.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    // Copied into a string, since changing the variable may invalidate the pointer getenv gave.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~Env() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A channel that keeps what it is sent and refuses after `accept` messages.
class Sink : public command::ByteChannel {
 public:
  // The default accepts everything; a small number makes the stream end early.
  explicit Sink(size_t accept = SIZE_MAX) : accept_(accept) {}
  bool send(command::Bytes m) override {
    std::lock_guard lock(mu);
    if (got.size() >= accept_) return false;
    got.push_back(std::move(m));
    return true;
  }
  uint64_t id() const override { return 1; }
  size_t count() {
    // Needed while a stream runs on another thread. The tests that read got directly call stream
    // on their own thread and look after it has returned.
    std::lock_guard lock(mu);
    return got.size();
  }
  std::mutex mu;
  std::vector<command::Bytes> got;

 private:
  size_t accept_;
};

uint32_t sequence_of(const command::Bytes& m) {
  // The frame's number lies in bytes 4 to 7 of the packed message, lowest byte first.
  return uint32_t{m[4]} | uint32_t{m[5]} << 8 | uint32_t{m[6]} << 16 | uint32_t{m[7]} << 24;
}

TEST(ProbeConfig, ReadsTheGrammarAndItsBoundsAfreshEachTime) {
  // Accepted rows sit on the bounds, refused ones just past them or with one flaw in the grammar.
  // 4294967296 is UINT32_MAX + 1 and must fail rather than wrap to 0.
  const std::vector<std::pair<const char*, std::optional<VideoProbe>>> cases = {
      {"video:1280x720@30:10", VideoProbe{1280, 720, 30, 10}},
      {"video:640x480@120:600", VideoProbe{640, 480, 120, 600}},
      {"video:+640x+480@+30:+1", VideoProbe{640, 480, 30, 1}},
      {"video:2x2@1:1", VideoProbe{2, 2, 1, 1}},
      {"video:65534x2@1:1", VideoProbe{65534, 2, 1, 1}},
      {"video:640x480@121:1", std::nullopt},
      {"video:640x480@0:5", std::nullopt},
      {"video:640x480@30:0", std::nullopt},
      {"video:640x480@30:601", std::nullopt},
      {"video:641x480@30:1", std::nullopt},
      {"video:0x480@30:1", std::nullopt},
      {"video:65536x480@30:1", std::nullopt},
      {"video:4294967296x480@30:1", std::nullopt},
      {"VIDEO:640x480@30:1", std::nullopt},
      {"video:640x480@30:1 ", std::nullopt},
      {"video: 640x480@30:1", std::nullopt},
      {"video:640X480@30:1", std::nullopt},
      {"video:640x480@30:1:2", std::nullopt},
      {"video:640x480@30@1:2", std::nullopt},
      {"video:640x480x2@30:1", std::nullopt},
      {"video:+x480@30:1", std::nullopt},
      {"video:640x480@30", std::nullopt},
      {"video:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    Env e(kProbeVariable, text);
    EXPECT_EQ(probe_config(), want) << text;
  }
  Env none(kProbeVariable, nullptr);
  EXPECT_EQ(probe_config(), std::nullopt);
}

TEST(ProbeConfig, ReadsNoDescriptionLongerThanItsBound) {
  // The 19 is "video:+" with 7 bytes and "640x480@30:1" with 12, so 237 zeros fill the text to
  // exactly 256. Leading zeros leave the width at 640.
  std::string padded = "video:+" + std::string(kMaxDescription - 19, '0') + "640x480@30:1";
  ASSERT_EQ(padded.size(), kMaxDescription);
  EXPECT_EQ(parse_probe(padded), (VideoProbe{640, 480, 30, 1}));
  Env at(kProbeVariable, padded.c_str());
  EXPECT_TRUE(probe_config());
  // One more zero after the "+" changes no number, so the length alone can refuse this text.
  padded.insert(7, "0");
  // Destroyed before the Env above it, so the values go back in reverse order and the first one is
  // restored last.
  Env over(kProbeVariable, padded.c_str());
  EXPECT_EQ(probe_config(), std::nullopt);
}

TEST(ProbeConfig, SendsItsMembersInOrder) {
  EXPECT_EQ(to_json(VideoProbe{320, 240, 30, 1}).dump(),
            R"({"width":320,"height":240,"fps":30,"seconds":1})");
}

// A clock that only moves when the stream sleeps, or by a lag the test adds after a send.
struct FakePacer {
  // Starts at the clock's epoch, so a sleep's target minus an empty time_point is its offset from
  // the stream's start.
  steady_clock::time_point t{};
  std::vector<steady_clock::time_point> slept;
  Pacer pacer() {
    return {[this] { return t; },
            [this](steady_clock::time_point until) {
              slept.push_back(until);
              t = until;
            }};
  }
};

TEST(ProbeStream, PacesFromTheStartAndNumbersFramesFromZero) {
  FakePacer clock;
  Sink sink;
  const uint64_t before = now_us();
  EXPECT_EQ(stream(VideoProbe{320, 240, 30, 1}, sink, clock.pacer()), 30u);
  ASSERT_EQ(sink.got.size(), 30u);
  for (uint32_t i = 0; i < 30; ++i) {
    const auto& m = sink.got[i];
    // A 20-byte header and 115200 bytes of I420.
    ASSERT_EQ(m.size(), 20u + 320 * 240 * 3 / 2);
    EXPECT_EQ(sequence_of(m), i);
    EXPECT_EQ(m[16], 0);
    EXPECT_EQ(m[17], 0);
    // The time stamp cannot be known beforehand, so it is read back from bytes 8 to 15, checked
    // against the time before the stream, and packed again with the expected frame. Every other
    // byte must then match.
    EXPECT_EQ(m, media::video::pack(media::video::test_pattern(320, 240, i), i, [&] {
                uint64_t us = 0;
                for (int b = 0; b < 8; ++b) us |= uint64_t{m[8 + b]} << (8 * b);
                EXPECT_GE(us, before);
                return us;
              }()));
  }
  // The first frame goes at once; frame i is due i / 30 s after the start (nearest ns).
  ASSERT_EQ(clock.slept.size(), 29u);
  EXPECT_EQ(clock.slept[0] - steady_clock::time_point{}, std::chrono::nanoseconds(33333333));
  // Frame 29 is due at 29 rounded intervals, 966666657 ns, not at 29 / 30 s rounded once, which
  // would be 966666667.
  EXPECT_EQ(clock.slept[28] - steady_clock::time_point{}, std::chrono::nanoseconds(33333333) * 29);
}

TEST(ProbeStream, ALateStreamCatchesUpWithoutSleepingAndStopsAtTheFirstFailedSend) {
  FakePacer clock;
  clock.t += std::chrono::seconds(1);  // late by a second from the first frame on
  Pacer late = clock.pacer();
  const auto start = clock.t;
  // The first call, which sets the stream's start, answers one second earlier than the later ones.
  // At 10 fps the last frame is due 0.9 s after that start, so each frame is already late.
  late.now = [&, calls = 0]() mutable {
    return calls++ == 0 ? start - std::chrono::seconds(1) : clock.t;
  };
  Sink sink;
  EXPECT_EQ(stream(VideoProbe{4, 4, 10, 1}, sink, late), 10u);
  EXPECT_TRUE(clock.slept.empty());

  Sink refusing(3);
  FakePacer c2;
  // Frame 0 is due at the start and needs no sleep; frames 1 to 3 make the three sleeps.
  EXPECT_EQ(stream(VideoProbe{4, 4, 10, 60}, refusing, c2.pacer()), 3u);
  EXPECT_EQ(c2.slept.size(), 3u);  // the fourth frame was due, made, and refused
}

TEST(ProbeVideo, FailsWithoutAProbeOrWithFramesTooLarge) {
  auto sink = std::make_shared<Sink>();
  {
    Env e(kProbeVariable, nullptr);
    auto r = probe_video(sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::NoProbe);
    EXPECT_EQ(r.error().detail, kNoProbe);
  }
  {
    // Within the description's bounds, but 14000 x 14000 x 3 / 2 is 294000000 bytes, above the
    // limit of 268435456.
    Env e(kProbeVariable, "video:14000x14000@1:1");
    auto r = probe_video(sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::TooLarge);
    EXPECT_EQ(r.error().detail, kTooLarge);
  }
  EXPECT_EQ(sink->count(), 0u);
}

TEST(ProbeVideo, StreamsOnAThreadOfItsOwn) {
  Env e(kProbeVariable, "video:16x16@120:1");
  // Refusing the sixth frame ends the stream long before its 120 frames, and the count can never
  // pass 5, so the last check does not race with the thread. The thread's share of the pointer
  // keeps the sink alive if the test ends first.
  auto sink = std::make_shared<Sink>(5);
  ASSERT_TRUE(probe_video(sink));
  EXPECT_TRUE(nq::testing::eventually([&] { return sink->count() >= 5; }));
  EXPECT_EQ(sink->count(), 5u);
}

TEST(ProbeReport, WritesSortedMembersTwoBlanksInWithoutAFinalLineFeed) {
  // Members go in out of order, because the plain Json keeps insertion order and only report_text
  // sorts them, nested objects included.
  Json report = Json::object();
  report["sent"] = 30;
  report["probe"] = {{"width", 2}, {"fps", 1}};
  report["drawn"] = 29;
  report["empty"] = Json::object();
  report["list"] = Json::array();
  report["p"] = nullptr;
  EXPECT_EQ(*report_text(report),
            "{\n  \"drawn\": 29,\n  \"empty\": {},\n  \"list\": [],\n  \"p\": null,\n"
            "  \"probe\": {\n    \"fps\": 1,\n    \"width\": 2\n  },\n  \"sent\": 30\n}");
  // The byte 0xFF never occurs in UTF-8, so this string cannot be dumped.
  auto bad = report_text(Json("\xff"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Failure::Report);
}

class ProbeReportFile : public ::testing::Test {
 protected:
  // Declared before the handle built on it, so it is also destroyed after it.
  quindrel::runtime::Runtime rt{{.workers = 1, .blocking = 1}};
  quindrel_desktop::handle::RecordingHandle app{rt};
  nq::testing::TempDir dir;
};

TEST_F(ProbeReportFile, WritesTheFileThenExitsWithZero) {
  const std::string path = (dir / "report.json").string();
  { std::ofstream(path) << "an older, longer report that must go"; }
  Env e(kOutVariable, path.c_str());
  ASSERT_TRUE(probe_report(app, Json{{"sent", 1}}));
  std::stringstream got;
  got << std::ifstream(path).rdbuf();
  EXPECT_EQ(got.str(), "{\n  \"sent\": 1\n}");
  EXPECT_EQ(app.calls(), std::vector<std::string>{"exit 0"});
}

TEST_F(ProbeReportFile, ExitsWithZeroWithoutAFileAndStaysWhenTheFileCannotBeWritten) {
  {
    Env e(kOutVariable, nullptr);
    ASSERT_TRUE(probe_report(app, Json{{"sent", 1}}));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // The parent directories do not exist and fopen makes none, so opening fails.
  const std::string path = (dir / "no" / "such" / "report.json").string();
  Env e(kOutVariable, path.c_str());
  auto unwritten = probe_report(app, Json{{"sent", 1}});
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().kind, Failure::Io);
  EXPECT_EQ(unwritten.error().detail, "No such file or directory");
  EXPECT_EQ(probe_report(app, Json("\xff")).has_value(), false);
  // The one exit is from the first call; neither failed report added another.
  EXPECT_EQ(app.calls(), std::vector<std::string>{"exit 0"});
}

}  // namespace
}  // namespace quindrel_desktop::probe
