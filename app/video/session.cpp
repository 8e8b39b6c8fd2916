/*
 * Runs the video side of one call with up to two threads. Starting a session tells the call what
 * this computer can do, launches the receive thread and publishes the session in CURRENT. The
 * receive thread decodes the peer's frames for the page and regularly checks the share state,
 * which may switch the camera off. The camera thread comes and goes with set_camera, and
 * camera_mu_ orders that against end(), which stops and joins both threads.
 */
#include "app/video/session.h"

#include <chrono>

#include "app/video/capture.h"
#include "media/h264/codec.h"
#include "media/lens/lens.h"
#include "media/video/i420.h"
#include "media/video_policy/video_policy.h"

namespace quindrel_desktop::video {

namespace {

using namespace std::chrono_literals;

constexpr uint8_t kCanVideo = 0b1001;  // bits 0 and 3 together
constexpr uint8_t kAllows = 0b0010;
// The shortest gap between two control checks; the receive loop's sleeps can stretch it.
constexpr auto kControlCheck = 300ms;

// A value past the table, 5 or more, reads as "off" instead of indexing outside it.
const char* share_name(uint8_t s) {
  static const char* names[] = {"off", "asking", "asked", "accepted", "declined"};
  return s < 5 ? names[s] : "off";
}
const char* peer_share_name(uint8_t s) {
  static const char* names[] = {"none", "pending", "accepted", "declined"};
  return s < 4 ? names[s] : "none";
}

}  // namespace

Json to_json(const VideoState& s) {
  Json j;
  j["button"] = s.button;
  j["camera"] = s.camera;
  j["share"] = s.share;
  j["peerShare"] = s.peer_share;
  j["peerSending"] = s.peer_sending;
  j["active"] = s.active;
  j["askPerson"] = s.ask_person;
  j["waiting"] = s.waiting;
  j["cameras"] = s.cameras;
  j["zoom"] = s.zoom;
  j["zoomLabel"] = s.zoom_label;
  if (s.focus) {
    Json f;
    f["min"] = s.focus->min;
    f["max"] = s.focus->max;
    f["step"] = s.focus->step;
    f["value"] = s.focus->value ? Json(*s.focus->value) : Json(nullptr);
    j["focus"] = std::move(f);
  } else {
    j["focus"] = nullptr;
  }
  return j;
}

Session::Session(std::shared_ptr<CallPort> call, Carrier carrier, bool capable, bool data_saver,
                 const nq::util::Clock& clock)
    : call_(std::move(call)),
      carrier_(carrier),
      capable_(capable),
      data_saver_(data_saver),
      clock_(clock) {}

std::shared_ptr<Session> Session::start(std::shared_ptr<CallPort> call, std::string_view pair,
                                        bool data_saver, Options options) {
  // Without an override the probe is asked at each start, so a camera plugged in between calls
  // counts.
  const bool can = options.capable ? *options.capable : video::capable();
  const auto relayed = media::video_policy::carrier(pair);
  // No value means the pair could not be judged, as with an empty or one-sided pair; that counts
  // as Undecided and does not allow video.
  const Carrier carrier = !relayed   ? Carrier::Undecided
                          : *relayed ? Carrier::Relayed
                                     : Carrier::Direct;
  call->set_capable(can);
  call->set_allowed(carrier == Carrier::Direct && can);
  // The session keeps only a reference, so a clock passed in must outlive it and its camera
  // thread.
  const auto& clock = options.clock ? *options.clock : nq::util::steady_clock();
  auto s = std::make_shared<Session>(std::move(call), carrier, can, data_saver, clock);
  if (can) {
    std::lock_guard slot(s->receive_mu_);
    // The thread holds its own reference to the session, so the session cannot be destroyed while
    // receive() runs; end() is what lets the loop finish.
    s->receive_thread_.emplace([s] {
      try {
        s->receive();
      } catch (...) {
        // The session's receive ends; the call goes on without the peer's picture.
      }
    });
  }
  *lock(CURRENT) = s;
  return s;
}

Session::~Session() {
  // A session whose Guard never ran still must not leave joinable threads behind.
  if (receive_thread_ && receive_thread_->joinable()) receive_thread_->detach();
  if (camera_thread_ && camera_thread_->thread.joinable()) {
    // The thread shares ownership of this flag and holds no pointer to the session, so it can read
    // the flag after the session is gone.
    camera_thread_->stop->store(true);
    camera_thread_->thread.detach();
  }
}

// The peer's flags must hold all of kCanVideo and kAllows: 0b1011 passes, 0b1001 lacks the
// permission bit, and 0b0011 lacks bit 3.
bool Session::possible() const {
  const uint8_t flags = call_->peer();
  return carrier_ == Carrier::Direct && capable_ && (flags & kCanVideo) == kCanVideo &&
         (flags & kAllows) != 0;
}

// Switching on when video is not possible is no error: it acts as a switch-off. Switching off
// blocks until the camera thread has ended.
void Session::set_camera(bool on) {
  const bool want = on && possible() && !stopped_.load();
  camera_.store(want);
  call_->set_sending(want);
  std::unique_lock slot(camera_mu_);
  // The session may have ended since the flag was read: end() sets it under this lock, so
  // no camera thread starts after it.
  if (want && stopped_.load()) {
    camera_.store(false);
    call_->set_sending(false);
    return;
  }
  if (want) {
    // A kept thread may already have finished after a failed open, so a repeated switch-on does
    // not retry; a switch-off has to empty the slot first.
    if (camera_thread_) return;
    *lock(LENS) = Lens{};
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> done;
    // Leaves this thread's end signal for the next one and takes over its predecessor's, so
    // successive camera threads form a chain.
    std::shared_future<void> previous = std::exchange(camera_done_, done.get_future().share());
    auto call = call_;
    const bool saver = data_saver_;
    const nq::util::Clock* clock = &clock_;
    std::thread t([call, stop, saver, clock, previous, done = std::move(done)]() mutable {
      // Declared outside the try so that it fires on each way out, exceptions included; otherwise
      // the next camera thread would wait forever.
      struct Signal {
        std::promise<void>& p;
        ~Signal() { p.set_value(); }
      } signal{done};
      try {
        // The first camera thread has no predecessor, and its future is not valid.
        if (previous.valid()) previous.wait();
        capture_loop(call, stop, saver, *clock);
      } catch (...) {
        // The camera stays dark; the flag stays on until the next switch-off.
      }
    });
    camera_thread_.emplace(CameraThread{std::move(stop), std::move(t)});
    return;
  }
  if (!camera_thread_) return;
  // The thread is moved out and the lock released before the join, so other callers are not held
  // up. A switch-on in the meantime finds an empty slot and waits through camera_done_ instead.
  CameraThread old = std::move(*camera_thread_);
  camera_thread_.reset();
  old.stop->store(true);
  slot.unlock();
  if (old.thread.joinable()) old.thread.join();
}

bool Session::camera_running() const {
  std::lock_guard slot(camera_mu_);
  return camera_thread_.has_value();
}

Status Session::answer(bool accept) {
  // A refusal returns before the camera is touched. Declining leaves the camera as it is, and
  // accepting succeeds even when video is not possible.
  if (auto r = call_->answer_share(accept); !r) return r;
  if (accept && possible()) set_camera(true);
  return {};
}

VideoState Session::state() const {
  // Copies are taken so that neither lock is held during the calls below.
  Lens lens = *lock(LENS);
  Found found = *lock(FOUND);
  VideoState s;
  const uint8_t flags = call_->peer();
  const bool cam = camera_.load();
  // The order decides which reason the page sees: this computer first, then the route, then the
  // peer.
  if (!capable_) {
    s.button = "hidden";
  } else if (carrier_ == Carrier::Relayed) {
    s.button = "server_call";
  } else if (carrier_ == Carrier::Undecided) {
    s.button = "checking";
  } else if ((flags & kCanVideo) != kCanVideo) {
    s.button = "peer_cannot";
  } else if (flags & kAllows) {
    s.button = cam ? "on" : "ready";
  } else {
    s.button = "server_call";
  }
  const uint8_t ours = call_->share();
  const uint8_t theirs = call_->peer_share();
  s.camera = cam;
  s.share = share_name(ours);
  s.peer_share = peer_share_name(theirs);
  s.peer_sending = theirs == 2 && call_->peer_sending();
  s.active = call_->active();
  // With our own share accepted (3), control_check answers the request itself, so the person is
  // not asked.
  s.ask_person = theirs == 1 && (s.button == "ready" || s.button == "on") && ours != 3;
  // Values 0 to 2 mean the peer has not decided yet, which includes the moment before our request
  // leaves "off".
  s.waiting = cam && ours <= 2;
  s.cameras = found.cameras;
  s.zoom = lens.zoom;
  s.zoom_label = media::lens::zoom_label(lens.zoom);
  if (found.focus_range)
    s.focus = FocusState{found.focus_range->min, found.focus_range->max, found.focus_range->step,
                         lens.focus};
  return s;
}

// Runs on the receive thread, so switching the camera off here pauses decoding until the camera
// thread has ended.
void Session::control_check() {
  const uint8_t ours = call_->share();
  const uint8_t theirs = call_->peer_share();
  // Once the peer took our video, its own request is taken without asking.
  if (ours == 3 && theirs == 1) (void)call_->answer_share(true);
  if (camera_.load() && (ours == 4 || !possible())) set_camera(false);
}

void Session::receive() {
  auto mf = media::mf::Mf::start();
  (void)mf;
  std::optional<media::h264::Decoder> decoder;
  std::vector<uint8_t> buffer;
  auto checked = clock_.now();
  uint32_t shown = 0;
  while (!stopped_.load()) {
    if (clock_.now() - checked >= kControlCheck) {
      checked = clock_.now();
      control_check();
    }
    auto frame = call_->next(buffer);
    if (!frame) {
      // Polls quickly only while the peer sends. The sleep uses real time, not clock_, and adds to
      // how long end() waits for this thread.
      std::this_thread::sleep_for(call_->peer_sending() ? 5ms : 100ms);
      continue;
    }
    // Decoding can only begin at a key frame; if creation fails, the next key frame tries again.
    if (!decoder && frame->key_frame) {
      if (auto d = media::h264::Decoder::create()) decoder.emplace(std::move(*d));
    }
    if (!decoder) continue;
    auto pictures = decoder->decode(frame->bytes, frame->timestamp);
    if (!pictures) {
      // After a decoding error the following frames are dropped until a key frame brings a new
      // decoder.
      decoder.reset();
      continue;
    }
    for (const auto& p : *pictures) {
      // Counts pictures, not frames, and keeps counting across decoder resets.
      ++shown;
      show(true, media::video::pack_turned(p, shown, wall_us(), frame->rotation, false));
    }
  }
}

// May be called twice; the second call finds both slots empty. It must not run on the receive
// thread, which it joins.
void Session::end() {
  {
    std::lock_guard slot(camera_mu_);
    // Set under the lock so that a concurrent switch-on either has stored its thread already, for
    // the next step to join, or sees the flag and backs out.
    stopped_.store(true);
  }
  set_camera(false);
  {
    std::lock_guard slot(receive_mu_);
    if (receive_thread_) {
      // Joining under receive_mu_ cannot deadlock, because the receive thread never takes that
      // lock.
      if (receive_thread_->joinable()) receive_thread_->join();
      receive_thread_.reset();
    }
  }
  auto cur = lock(CURRENT);
  // A newer session may have taken the slot already and must stay there.
  if (cur->get() == this) cur->reset();
}

}  // namespace quindrel_desktop::video
