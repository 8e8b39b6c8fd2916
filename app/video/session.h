// The video of one call: tells the call whether this computer can and may send video,
// runs the receive thread that decodes the peer's frames onto the page's remote channel,
// switches the camera thread, answers the peer's share request, and composes the state
// the page polls.
//
// The call's audio bridge starts one session per call once the audio runs and keeps the
// Guard with the audio session; dropping the Guard stops both threads and returns.
//
// Thread model: any thread. `set_camera` and `answer` block (they may start or join the
// camera thread); dropping the Guard blocks until both threads ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/video/port.h"
#include "app/video/state.h"
#include "util/clock.h"

namespace quindrel_desktop::video {

using Json = nlohmann::ordered_json;

enum class Carrier { Relayed, Direct, Undecided };

struct FocusState {
  int32_t min = 0, max = 0, step = 1;
  std::optional<int32_t> value;
};

// The answer of `video_state`; to_json keeps the members in this order.
struct VideoState {
  std::string button;  // hidden, server_call, checking, peer_cannot, ready, on
  bool camera = false;
  std::string share;
  std::string peer_share;
  bool peer_sending = false;
  bool active = false;
  bool ask_person = false;
  bool waiting = false;
  uint32_t cameras = 0;
  float zoom = 1.0f;
  std::string zoom_label;
  std::optional<FocusState> focus;
};
Json to_json(const VideoState& s);

// What tests change; the program takes the defaults.
struct Options {
  const nq::util::Clock* clock = nullptr;  // null: the steady clock
  std::optional<bool> capable;             // null: the probe's answer
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `pair` is the call's selected candidate pair ("local -> remote").
  static std::shared_ptr<Session> start(std::shared_ptr<CallPort> call, std::string_view pair,
                                        bool data_saver, Options options = {});
  static std::shared_ptr<Session> start(std::shared_ptr<nq::call::Call> call, std::string_view pair,
                                        bool data_saver) {
    return start(port_of(std::move(call)), pair, data_saver);
  }
  ~Session();

  void set_camera(bool on);
  // Answers the peer's pending share request; the call's status text on refusal.
  Status answer(bool accept);
  VideoState state() const;
  // The body of the receive thread.
  void receive();
  // Ends the session: what dropping its Guard does.
  void end();

  bool camera() const { return camera_.load(); }
  // Whether a camera thread is kept (running or done, not yet joined).
  bool camera_running() const;
  Carrier carrier() const { return carrier_; }

  Session(std::shared_ptr<CallPort> call, Carrier carrier, bool capable, bool data_saver,
          const nq::util::Clock& clock);

 private:
  bool possible() const;
  void control_check();

  std::shared_ptr<CallPort> call_;
  const Carrier carrier_;
  const bool capable_;
  const bool data_saver_;
  const nq::util::Clock& clock_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> camera_{false};

  std::mutex receive_mu_;
  std::optional<std::thread> receive_thread_;

  struct CameraThread {
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
  };
  mutable std::mutex camera_mu_;
  std::optional<CameraThread> camera_thread_;
  // Ends when the latest camera thread ended: a new one waits for it, since the device it
  // holds refuses a second open.
  std::shared_future<void> camera_done_;
};

// Owns one reference to a session; dropping it ends that session.
class Guard {
 public:
  explicit Guard(std::shared_ptr<Session> s) : session_(std::move(s)) {}
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&& o) noexcept {
    if (this != &o) {
      reset();
      session_ = std::move(o.session_);
    }
    return *this;
  }
  ~Guard() { reset(); }
  const std::shared_ptr<Session>& session() const { return session_; }
  void reset() {
    if (auto s = std::move(session_)) s->end();
  }

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace quindrel_desktop::video
