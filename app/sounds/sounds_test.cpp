// The call-sounds thread driven by scripted call views and commands, with a recording
// starter in place of the player, manual time, and the recording handle.
#include "app/sounds/sounds.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "app/handle/recording_handle.h"
#include "media/audio/fake_host.h"
#include "quindrel/runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace quindrel_desktop::sounds {
namespace {

using namespace std::chrono_literals;
using quindrel::calls::negotiation::Progress;
using quindrel::calls::service::CallView;
namespace tones = media::tones;

const std::string kKey(64, 'b');

// Every start and stop, in order: "start Ring", "stop Ring".
class Recorder {
 public:
  // The returned lambda keeps a pointer to the recorder, so the recorder must outlive the service
  // and each sound handed out. `add` runs before the lock is taken because it locks `mu_` itself,
  // and one thread must not lock a std::mutex twice.
  Starter starter() {
    return [this](Request r) -> media::audio::Result<std::unique_ptr<Playing>> {
      add("start " + std::string(name_of(r.sound)));
      std::lock_guard l(mu_);
      requests_.push_back(std::move(r));
      return std::make_unique<Sounding>(this, requests_.back().sound);
    };
  }
  // Waits (real time, briefly) until n events were seen; returns them.
  // With a short `limit`, a check that the n-th event does not come.
  std::vector<std::string> events(size_t n, std::chrono::milliseconds limit = 5s) {
    // Running out of time is no error: the list comes back as it is, so a size of 1 from
    // `events(2, 200ms)` shows that no second event came in that time.
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return events_.size() >= n; });
    return events_;
  }
  // Takes no lock, so it is only for tests where no other thread can start a sound, such as the
  // one that calls `play` itself.
  std::vector<Request>& requests() { return requests_; }

 private:
  // Releasing a sound is what stops it, so the destructor writes the stop event. It calls `add`
  // and so must not run with `mu_` held.
  struct Sounding final : Playing {
    Sounding(Recorder* r, Sound s) : r(r), s(s) {}
    ~Sounding() override { r->add("stop " + std::string(name_of(s))); }
    Recorder* r;
    Sound s;
  };
  void add(std::string e) {
    {
      std::lock_guard l(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<Request> requests_;
};

using Events = std::vector<std::string>;

// The order of the members matters: they are destroyed from the last up, so `sounds` lets go of
// the service before the recorder, the handle and the timers its thread uses are gone.
struct Rig {
  nq::testing::TempDir dir;
  std::shared_ptr<quindrel::runtime::ManualTimers> timers = std::make_shared<quindrel::runtime::ManualTimers>();
  quindrel::runtime::Runtime rt{{1, 1, timers}};
  handle::RecordingHandle app{rt, dir.path()};
  Recorder rec;
  std::shared_ptr<CallSounds> sounds = CallSounds::start(app, rec.starter()).value();
  // The loop has reached its wait (so an advance is seen).
  void settle() { ASSERT_TRUE(timers->wait_for_sleepers(1)); }
};

TEST(CallSounds, ViewsToSounds) {
  quindrel::settings::Settings on, off;
  off.ringback = false;
  off.end_tone = false;
  const struct {
    const char* name;
    std::vector<std::pair<CallView, quindrel::settings::Settings>> views;
    Events want;
  } cases[] = {
      {"an incoming call rings once, answered stops it",
       {{CallView::Ringing{kKey}, on},
        {CallView::Ringing{kKey}, on},
        {CallView::Connecting{kKey}, on}},
       {"start Ring", "stop Ring"}},
      {"ringback only with the setting",
       {{CallView::Calling{kKey, Progress::Calling}, off},
        {CallView::Calling{kKey, Progress::Ringing}, off},
        {CallView::Idle{}, on},
        {CallView::Calling{kKey, Progress::Calling}, on},
        {CallView::Calling{kKey, Progress::Ringing}, on}},
       {"start Ringback"}},
      {"the end of a call, the idle view lets the tone finish",
       {{CallView::Active{kKey, "w", "r", 1, false, ""}, on},
        {CallView::Ended{kKey, "call ended"}, on},
        {CallView::Idle{}, on}},
       {"start Ended"}},
      {"no end tone: Stop, nothing plays",
       {{CallView::Active{kKey, "w", "r", 1, false, ""}, off},
        {CallView::Ended{kKey, "call ended"}, off}},
       {}},
  };
  for (const auto& c : cases) {
    Rig rig;
    for (const auto& [view, set] : c.views) rig.sounds->on_view(view, set);
    // A marker: once it starts, every view before it was handled.
    rig.sounds->send(Command::play(Sound::Ended));
    // The marker replaces a sound that still plays, which adds a stop: {"start Ringback"} becomes
    // {"start Ringback", "stop Ringback", "start Ended"}. A list that is empty or ends in a stop
    // gains only "start Ended".
    auto want = c.want;
    if (!want.empty() && want.back().rfind("start", 0) == 0)
      want.push_back("stop" + want.back().substr(5));
    want.push_back("start Ended");
    EXPECT_EQ(rig.rec.events(want.size()), want) << c.name;
  }
}

// The checks follow `on_view` without waiting, so the view has to be stored before `on_view`
// returns and not later by the thread.
TEST(CallSounds, InACall) {
  Rig rig;
  quindrel::settings::Settings s;
  EXPECT_FALSE(rig.sounds->in_a_call());
  rig.sounds->on_view(CallView::Ringing{kKey}, s);
  EXPECT_TRUE(rig.sounds->in_a_call());
  rig.sounds->on_view(CallView::Ended{kKey, "missed"}, s);
  EXPECT_FALSE(rig.sounds->in_a_call());
}

TEST(CallSounds, PreviewsEndAfterTwelveSecondsCallSoundsDoNot) {
  Rig rig;
  rig.sounds->send(Command::preview(Sound::Ring));
  EXPECT_EQ(rig.rec.events(1), (Events{"start Ring"}));
  // Without this wait the advance could come before the loop has set its deadline. Set at 11 s,
  // the deadline would be 23 s, and the step to 12 s below would stop nothing.
  rig.settle();
  rig.timers->advance(11s);
  EXPECT_EQ(rig.rec.events(2, 200ms).size(), 1u) << "stopped before 12 s";
  rig.timers->advance(1s);
  EXPECT_EQ(rig.rec.events(2), (Events{"start Ring", "stop Ring"}));

  // A call sound replaces a preview and unsets its deadline.
  rig.sounds->send(Command::preview(Sound::Busy));
  rig.sounds->send(Command::play(Sound::Ring));
  EXPECT_EQ(rig.rec.events(5).size(), 5u);
  rig.settle();
  // 13 s is past the 12 s the Busy preview would have had, so a deadline left behind would stop
  // the ring here.
  rig.timers->advance(13s);
  EXPECT_EQ(rig.rec.events(6, 200ms).size(), 5u) << "the preview's deadline stayed";
  // Neither the end of a preview nor the long wait running out stops a call sound.
  rig.sounds->send(Command::end_preview());
  EXPECT_EQ(rig.rec.events(6, 200ms).size(), 5u) << "the end of a preview stopped a call sound";
  // One second more than `kIdleWait`, so a wait without a preview's deadline runs out while the
  // ring plays.
  rig.timers->advance(3601s);
  EXPECT_EQ(rig.rec.events(6, 200ms).size(), 5u) << "the long wait stopped a call sound";
  rig.sounds->send(Command::stop());
  EXPECT_EQ(rig.rec.events(6), (Events{"start Ring", "stop Ring", "start Busy", "stop Busy",
                                       "start Ring", "stop Ring"}));
  // A preview ended early.
  rig.sounds->send(Command::preview(Sound::Ended));
  rig.sounds->send(Command::end_preview());
  EXPECT_EQ(rig.rec.events(8).back(), "stop Ended");
}

TEST(CallSounds, WhatRings) {
  nq::testing::TempDir dir;
  std::filesystem::create_directories(dir / "ringtone");
  std::ofstream(dir / "ringtone" / "song.mp3") << "x";
  // This file exists, so the two cases that point at it are refused for the form of the name and
  // not because nothing is there.
  std::ofstream(dir / "x.mp3") << "x";
  const auto file = dir / "ringtone" / "song.mp3";
  // A file name alone does not choose the file: the "marimba" case sets one and it is ignored.
  const struct {
    const char* name;
    std::string ringtone;
    std::optional<std::string> ring_file;
    Ring want;
  } cases[] = {
      {"custom with its file", "custom", "song.mp3", file},
      {"custom with a missing file", "custom", "gone.mp3", tones::Tone::Classic},
      {"custom without a file", "custom", std::nullopt, tones::Tone::Classic},
      {"a name climbing out of the folder", "custom", "../x.mp3", tones::Tone::Classic},
      {"an absolute name", "custom", (dir / "x.mp3").string(), tones::Tone::Classic},
      {"the folder itself", "custom", ".", tones::Tone::Classic},
      {"marimba", "marimba", "song.mp3", tones::Tone::Marimba},
      {"an unknown style", "Chime", std::nullopt, tones::Tone::Classic},
  };
  for (const auto& c : cases) {
    quindrel::settings::Settings s;
    s.ringtone = c.ringtone;
    s.ringtone_file = c.ring_file;
    EXPECT_EQ(ring_of(s, dir.path()), c.want) << c.name;
  }
  // A file that cannot be decoded at ring time rings the classic style.
  auto clip = make_ring(file)(8000);
  ASSERT_TRUE(clip);
  // `ring_of` took this file because it exists; that its one byte is no music only shows when the
  // producer runs. Both clips are made at 8000, so their samples can be compared one by one.
  EXPECT_EQ(clip->samples, tones::ringtone(tones::Tone::Classic, 8000).samples);
}

TEST(CallSounds, RingAndCallTonesTakeTheirSettings) {
  nq::testing::TempDir dir;
  quindrel::runtime::Runtime rt;
  handle::RecordingHandle app(rt, dir.path());
  quindrel::settings::Settings s;
  s.ringtone = "marimba";
  s.stored_ring_volume = 150;
  s.ring_louder = true;
  // Two different device names, so a mix-up of the ring's output and the speaker of the call tones
  // shows.
  s.ring_output = "Desk";
  s.speaker = "Phones";
  ASSERT_TRUE(app.settings().update(s));
  Recorder rec;
  EXPECT_NE(play(app, Sound::Ring, rec.starter()), nullptr);
  EXPECT_NE(play(app, Sound::Busy, rec.starter()), nullptr);
  auto& r = rec.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].ring, Ring(tones::Tone::Marimba));
  EXPECT_EQ(r[0].producer(8000)->samples, tones::ringtone(tones::Tone::Marimba, 8000).samples);
  EXPECT_EQ(r[0].device, "Desk");
  // The stored 150 is above the range and must reach the player as 100.
  EXPECT_EQ(r[0].volume, 100);
  EXPECT_TRUE(r[0].louder);
  EXPECT_EQ(r[1].producer(8000)->samples, tones::busy(8000).samples);
  EXPECT_EQ(r[1].device, "Phones");
  EXPECT_EQ(r[1].volume, 100);
  EXPECT_FALSE(r[1].louder);

  // Without a data folder nothing plays and nothing is logged.
  handle::RecordingHandle lost(rt);
  EXPECT_EQ(play(lost, Sound::Ring, rec.starter()), nullptr);
  EXPECT_EQ(rec.requests().size(), 2u);
  EXPECT_TRUE(lost.calls().empty());
}

TEST(CallSounds, NoSpeakerCostsOneCrashLogLine) {
  // The host lists no devices, so opening a speaker fails. It has to be in place before the thread
  // starts.
  media::audio::host::use_host(std::make_shared<media::audio::host::FakeHost>(
      std::vector<media::audio::host::FakeDeviceSpec>{}));
  nq::testing::TempDir dir;
  quindrel::runtime::Runtime rt;
  handle::RecordingHandle app(rt, dir.path());
  {
    // No starter is passed, so this goes through `player_starter` and not a recorder.
    auto sounds = CallSounds::start(app).value();
    sounds->on_view(CallView::Ringing{kKey}, quindrel::settings::Settings{});
  }  // joined: the command was handled
  // Changed back only after the join, since until then the thread may be opening a device through
  // the fake host.
  media::audio::host::use_host(nullptr);
  EXPECT_EQ(app.calls(),
            (std::vector<std::string>{"crash_note call sound Ring did not play: no speaker"}));
}

}  // namespace
}  // namespace quindrel_desktop::sounds
