// A call as the application holds it: the owner of one native call and of the thread
// that runs it. Made by dialling, answering or over an ICE path; `start`
// launches the call thread; destruction hangs up, waits for the thread and frees the call.
//
// Thread model: any thread may use any method at the same time, except that `start` and
// destruction belong to the owner. Audio methods are meant for the audio device threads
// (one capture producer and one playback consumer per rate).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "native/api/nq.h"
#include "nq/error.h"
#include "nq/identity.h"

namespace nq::ice {
class Ice;
}

namespace nq::call {

using nq::error::Result;

inline constexpr size_t kNarrowFrame = 160;
inline constexpr size_t kWideFrame = 320;
inline constexpr size_t kMaxVideoFrame = 524288;

// 0 idle, 1 connecting, 2 handshaking, 3 active, 4 ended, 5 failed.
enum class State : uint8_t { Idle = 0, Connecting, Handshaking, Active, Ended, Failed };

struct Counters {
  uint32_t sent = 0;
  uint32_t received = 0;
  uint32_t concealed = 0;
};

struct VideoFrame {
  std::vector<uint8_t> bytes;
  uint32_t frame_id = 0;
  uint32_t timestamp = 0;
  bool key_frame = false;
  uint8_t rotation = 0;
};

// The flat interface's record, named here so the counters have one declaration above
// the native library (loss_permille widened there to 32 bits).
using VideoStats = ::nq_video_stats;

class Call {
 public:
  // address: "host:port" or "[v6]:port".
  static Result<Call> dial(const nq::identity::Identity& identity, std::string_view address,
                           uint16_t local_port,
                           const std::optional<nq::identity::Fingerprint>& expected = {});
  static Result<Call> answer(const nq::identity::Identity& identity, uint16_t local_port);
  static Result<Call> answer_ex(const nq::identity::Identity& identity, uint16_t local_port,
                                int32_t hello_wait_ms);
  // Over the selected path of a connected ICE agent, which the call then shares; the
  // controlling side is the caller.
  static Result<Call> over_ice(const nq::identity::Identity& identity, const nq::ice::Ice& ice,
                               bool controlling,
                               const std::optional<nq::identity::Fingerprint>& expected = {});

  Call(Call&& other) noexcept;
  Call& operator=(Call&& other) noexcept;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call();

  // Starts the call thread once; a second call does nothing.
  void start();
  State state() const;
  void hangup();
  void abandon();

  std::string error() const;
  std::string peer_display() const;
  std::string verification_words() const;
  std::optional<nq::identity::Fingerprint> peer() const;
  Counters counters() const;
  bool post_quantum() const;
  bool send_mode() const;
  bool receive_mode() const;
  void set_wide_audio(bool on);
  void set_high_allowed(bool on);

  void submit_capture(const std::array<int16_t, kNarrowFrame>& frame);
  void submit_capture_wide(const std::array<int16_t, kWideFrame>& frame);
  void fill_playback(std::array<int16_t, kNarrowFrame>& frame);
  void fill_playback_wide(std::array<int16_t, kWideFrame>& frame);

  Result<uint64_t> send_text(std::string_view text);
  std::optional<std::string> next_text();
  bool text_delivered(uint64_t id) const;
  std::optional<uint64_t> next_failed_text();

  void video_set_allowed(bool on);
  void video_set_capable(bool on);
  void video_set_sending(bool on);
  uint8_t video_share() const;       // 0..4
  uint8_t video_peer_share() const;  // 0..3
  uint8_t video_peer() const;
  bool video_active() const;
  bool video_peer_sending() const;
  bool video_keyframe_wanted();
  uint32_t video_target_bitrate() const;
  Result<void> video_answer_share(bool accept);
  Result<void> video_submit(std::span<const uint8_t> encoded, bool key_frame, uint8_t rotation,
                            uint32_t timestamp);
  // The scratch buffer grows to the largest frame once and is kept by the caller.
  std::optional<VideoFrame> video_next(std::vector<uint8_t>& scratch);
  VideoStats video_stats() const;

  // For the other wrappers.
  nq_call* handle() const { return handle_; }

 private:
  explicit Call(nq_call* handle) : handle_(handle) {}
  void release();
  std::string read(int32_t (*fn)(const nq_call*, char*, int32_t)) const;

  nq_call* handle_ = nullptr;
  std::thread thread_;
};

}  // namespace nq::call
