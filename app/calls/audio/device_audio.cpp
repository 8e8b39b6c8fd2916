#include "app/calls/audio/device_audio.h"

#include <algorithm>
#include <array>

#include "media/audio/session.h"
#include "media/video_policy/video_policy.h"

namespace quindrel_desktop::calls {

std::atomic<bool> DATA_SAVER{false};
std::atomic<bool> MUTED{false};
Current CURRENT;

namespace {

using Frame = std::array<int16_t, nq::call::kWideFrame>;

// What a muted microphone sends: one constant frame, never copied or cleared per frame.
constexpr Frame kSilence{};

// Owns the call's audio session and shares its video session.
class Handle final : public quindrel::calls::service::AudioHandle {
 public:
  Handle(std::unique_ptr<RunningAudio> audio, std::shared_ptr<VideoGuard> video)
      : audio_(std::move(audio)), video_(std::move(video)) {}

 private:
  std::unique_ptr<RunningAudio> audio_;
  std::shared_ptr<VideoGuard> video_;
};

class DeviceSession final : public RunningAudio {
 public:
  explicit DeviceSession(media::audio::AudioSession s) : session_(std::move(s)) {}

 private:
  media::audio::AudioSession session_;
};

std::optional<Quality> quality_of(const CurrentCall& record) {
  auto call = record.call.lock();
  if (!call) return std::nullopt;
  const bool relayed = media::video_policy::carrier(record.route).value_or(false);
  const auto& c = call->call();
  const bool wide = c.send_mode() || c.receive_mode();
  Quality q;
  q.choice = record.data_saver ? "data_saver" : "auto_hd";
  if (record.data_saver) {
    q.label = "saving_data";
  } else if (relayed) {
    q.label = "server_call";
  } else if (wide) {
    q.label = "hd";
  } else {
    q.label = "standard";
  }
  return q;
}

}  // namespace

nlohmann::ordered_json Quality::value() const {
  nlohmann::ordered_json j;
  j["choice"] = choice;
  j["label"] = label;
  return j;
}

bool hd_allowed(std::string_view route, bool data_saver) {
  return !data_saver && route.find("relay") == std::string_view::npos;
}

void set_data_saver(bool on) { DATA_SAVER.store(on); }

std::optional<Quality> quality_now() {
  std::lock_guard lock(CURRENT.mu);
  if (!CURRENT.record) return std::nullopt;
  return quality_of(*CURRENT.record);
}

bool call_up() {
  std::lock_guard lock(CURRENT.mu);
  if (!CURRENT.record) return false;
  auto call = CURRENT.record->call.lock();
  return call && static_cast<int>(call->call().state()) < 4;
}

std::optional<Quality> set_call_quality(bool hd) {
  std::lock_guard lock(CURRENT.mu);
  if (!CURRENT.record) return std::nullopt;
  CURRENT.record->data_saver = !hd;
  if (auto call = CURRENT.record->call.lock())
    call->call().set_high_allowed(hd_allowed(CURRENT.record->route, !hd));
  return quality_of(*CURRENT.record);
}

// The session's frames are whole 320-sample frames: the call reads and writes them in place,
// with no copy on the audio path. std::array<int16_t, N> is laid out as int16_t[N].
static_assert(sizeof(Frame) == sizeof(int16_t) * nq::call::kWideFrame &&
              alignof(Frame) == alignof(int16_t));

CaptureSink capture_sink(NativeCall call) {
  return [call = std::move(call)](std::span<const int16_t> pcm) {
    auto& c = call->call();
    if (MUTED.load(std::memory_order_relaxed)) {
      c.submit_capture_wide(kSilence);
    } else if (pcm.size() == nq::call::kWideFrame) {
      c.submit_capture_wide(*reinterpret_cast<const Frame*>(pcm.data()));
    } else {
      Frame frame{};
      std::copy_n(pcm.begin(), std::min(pcm.size(), frame.size()), frame.begin());
      c.submit_capture_wide(frame);
    }
  };
}

PlaybackSource playback_source(NativeCall call) {
  return [call = std::move(call)](std::span<int16_t> out) {
    auto& c = call->call();
    if (out.size() == nq::call::kWideFrame) {
      c.fill_playback_wide(*reinterpret_cast<Frame*>(out.data()));
      return;
    }
    Frame frame;
    c.fill_playback_wide(frame);
    const size_t n = std::min(out.size(), frame.size());
    std::copy_n(frame.begin(), n, out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), int16_t{0});
  };
}

AudioStarter device_sessions() {
  return [](CaptureSink sink,
            PlaybackSource source) -> media::audio::Result<std::unique_ptr<RunningAudio>> {
    auto s = media::audio::AudioSession::start(std::move(sink), std::move(source));
    if (!s) return std::unexpected(s.error());
    return std::make_unique<DeviceSession>(std::move(*s));
  };
}

DeviceAudio::DeviceAudio(AudioStarter audio, VideoStarter video)
    : audio_(std::move(audio)), video_(std::move(video)) {}

std::expected<AudioPtr, std::string> DeviceAudio::start(NativeCall call, std::string_view route,
                                                        AudioStart why) {
  // Only a new call unmutes: the page keeps showing muted across a restart or a resumption,
  // so the microphone must stay muted too.
  if (why == AudioStart::NewCall) MUTED.store(false);
  bool data_saver = DATA_SAVER.load();
  {
    std::lock_guard lock(CURRENT.mu);
    // A restart or a resumption keeps the choice the page made for this call.
    if (why != AudioStart::NewCall && CURRENT.record) data_saver = CURRENT.record->data_saver;
    CURRENT.record = CurrentCall{call, std::string(route), data_saver};
  }
  call->call().set_wide_audio(true);
  call->call().set_high_allowed(hd_allowed(route, data_saver));
  auto audio = audio_(capture_sink(call), playback_source(call));
  // The call service keeps the devices' sentence as its audio failure.
  if (!audio) return std::unexpected(std::move(audio.error().detail));

  std::shared_ptr<VideoGuard> video;
  if (video_) {
    std::lock_guard lock(mu_);
    // Video starts once per call: an audio restart shares the running one.
    if (why == AudioStart::Restart && video_call_.lock() == call) video = video_running_.lock();
    if (!video) {
      video = video_(call, route, data_saver);
      video_call_ = call;
      video_running_ = video;
    }
  }
  return AudioPtr(new Handle(std::move(*audio), std::move(video)));
}

}  // namespace quindrel_desktop::calls
