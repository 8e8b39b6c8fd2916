// For the tests of this module: a scripted call and a camera back end that paces reads and
// counts opens over the synthetic camera.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/video/port.h"
#include "app/video/state.h"
#include "media/mf/synthetic.h"

namespace quindrel_desktop::video::testing {

// One call to `FakeCall::submit` as it was recorded. The encoded bytes are not kept, just their
// count, so a test can check size, key flag, rotation and timestamp but not the content.
struct Submission {
  size_t bytes = 0;
  bool key = false;
  uint8_t rotation = 0;
  uint32_t timestamp = 0;
};

// Thread model: any thread; `mu` guards the records and the queued frames.
class FakeCall final : public CallPort {
 public:
  // Written by the three setters below; a test reads them to see what was last asked of the call.
  std::atomic<bool> allowed{false}, capable{false}, sending{false};
  // Set by a test and handed out by share(), peer_share() and peer(). They are atomic, so a test
  // may change them without `mu` while other threads poll the call.
  std::atomic<uint8_t> share_state{0}, peer_share_state{0}, peer_flags{0};
  std::atomic<bool> is_active{false}, is_peer_sending{false}, keyframe{false};
  std::atomic<uint32_t> target{500000};
  // While set, answer_share or submit fails with NQ_ERR_STATE. Each stays on until the test clears
  // it, unlike `refuse_next` in TestBackend, which counts down.
  std::atomic<bool> refuse_answer{false}, refuse_submit{false};

  void set_allowed(bool on) override { allowed = on; }
  void set_capable(bool on) override { capable = on; }
  std::atomic<bool> throw_on_sending{false};  // a fault inside a blocking job
  // A plain std::function that no lock guards: set it before another thread can reach set_sending.
  std::function<void(bool on)> on_sending;  // runs first, on the caller's thread
  // The hook runs before the flag changes, so it still sees the old `sending` and may block there
  // to hold the caller up. A throw leaves `sending` as it was.
  void set_sending(bool on) override {
    if (on_sending) on_sending(on);
    if (throw_on_sending) throw std::runtime_error("the call object broke");
    sending = on;
  }
  uint8_t share() const override { return share_state; }
  uint8_t peer_share() const override { return peer_share_state; }
  uint8_t peer() const override { return peer_flags; }
  bool active() const override { return is_active; }
  bool peer_sending() const override { return is_peer_sending; }
  // Reading uses the request up: the exchange gives a waiting true to one caller and leaves false,
  // so setting `keyframe` once yields one true answer.
  bool keyframe_wanted() override { return keyframe.exchange(false); }
  uint32_t target_bitrate() const override { return target; }
  Status answer_share(bool accept) override {
    std::lock_guard lock(mu);
    // Recorded before the refusal is looked at, so a refused answer shows in answered() too.
    answers.push_back(accept);
    if (refuse_answer) return std::unexpected(nq::error::Error(NQ_ERR_STATE));
    return {};
  }
  Status submit(std::span<const uint8_t> encoded, bool key, uint8_t rotation,
                uint32_t timestamp) override {
    std::lock_guard lock(mu);
    // Kept even when the submission is refused: with `refuse_submit` on, three calls give three
    // errors and three entries in sent().
    submissions.push_back({encoded.size(), key, rotation, timestamp});
    if (refuse_submit) return std::unexpected(nq::error::Error(NQ_ERR_STATE));
    return {};
  }
  // Gives frames in the order queue() added them, and none at once when the queue is empty. The
  // buffer argument is left untouched.
  std::optional<VideoFrame> next(std::vector<uint8_t>&) override {
    std::lock_guard lock(mu);
    if (frames.empty()) return std::nullopt;
    VideoFrame f = std::move(frames.front());
    frames.pop_front();
    return f;
  }

  // Copies under the lock, so the caller can go through the result while other threads keep
  // submitting.
  std::vector<Submission> sent() {
    std::lock_guard lock(mu);
    return submissions;
  }
  std::vector<bool> answered() {
    std::lock_guard lock(mu);
    return answers;
  }
  void queue(VideoFrame f) {
    std::lock_guard lock(mu);
    frames.push_back(std::move(f));
  }
  size_t queued() {
    std::lock_guard lock(mu);
    return frames.size();
  }

  // Not recursive: code that holds it must not call sent(), answered(), queue() or queued(), which
  // lock it themselves.
  std::mutex mu;
  std::vector<Submission> submissions;
  std::vector<bool> answers;
  std::deque<VideoFrame> frames;
};

// Opens through one synthetic back end (a held device refuses a second open) or, with
// `fresh`, a new one per open so that two sides in one process each get a camera. Reads
// wait `read_gap` as a real camera waits for its next frame.
class TestBackend final : public media::mf::Backend {
 public:
  // `devices` is copied into `devices_` and then moved into the shared back end. Members are
  // initialised in declaration order, so `devices_` must stay declared above `shared_`, or the
  // copy would read a moved-from vector.
  TestBackend(std::vector<media::mf::SyntheticDevice> devices, std::chrono::milliseconds read_gap,
              bool fresh = false)
      : devices_(devices),
        shared_(std::make_shared<media::mf::SyntheticBackend>(std::move(devices))),
        gap_(read_gap),
        fresh_(fresh) {}

  media::mf::Result<std::vector<std::string>> names() override { return shared_->names(); }
  media::mf::Result<std::unique_ptr<media::mf::Source>> open(size_t index) override {
    // Counts attempts, refused ones included: with `refuse_next` at 2, three opens give two EIO
    // errors, the third reaches the synthetic back end, and `opens` ends at 3.
    ++opens;
    if (refuse_next > 0) {
      --refuse_next;
      return std::unexpected(media::mf::system_error(EIO));
    }
    auto b = fresh_ ? std::make_shared<media::mf::SyntheticBackend>(devices_) : shared_;
    auto s = b->open(index);
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<media::mf::Source>(new Paced(std::move(*s), b, gap_));
  }
  // Asks the shared back end alone. With `fresh`, opens go to back ends of their own, which this
  // does not cover.
  std::vector<std::string> calls() const { return shared_->calls(); }

  std::atomic<int> opens{0};
  std::atomic<int> refuse_next{0};  // opens still to fail

 private:
  class Paced final : public media::mf::Source {
   public:
    Paced(std::unique_ptr<Source> s, std::shared_ptr<media::mf::SyntheticBackend> owner,
          std::chrono::milliseconds gap)
        : s_(std::move(s)), owner_(std::move(owner)), gap_(gap) {}
    std::vector<media::mf::NativeMode> modes() override { return s_->modes(); }
    media::mf::Result<media::mf::Size> start(const media::mf::NativeMode& m, uint32_t w, uint32_t h,
                                             uint32_t fps) override {
      return s_->start(m, w, h, fps);
    }
    media::mf::Result<std::optional<media::mf::Sample>> read() override {
      // Sleeps on the reading thread before the inner read, so an error arrives one gap late as
      // well. A zero gap skips the sleep.
      if (gap_.count()) std::this_thread::sleep_for(gap_);
      return s_->read();
    }
    std::optional<media::mf::RawRange> control_range(media::mf::LensControl c) override {
      return s_->control_range(c);
    }
    bool control_set(media::mf::LensControl c, int32_t v) override { return s_->control_set(c, v); }
    bool control_auto(media::mf::LensControl c) override { return s_->control_auto(c); }

   private:
    std::unique_ptr<Source> s_;
    // open() gives up its own pointer on return, so with `fresh` this one keeps the new back end
    // alive after that.
    std::shared_ptr<media::mf::SyntheticBackend> owner_;
    std::chrono::milliseconds gap_;
  };

  std::vector<media::mf::SyntheticDevice> devices_;
  std::shared_ptr<media::mf::SyntheticBackend> shared_;
  std::chrono::milliseconds gap_;
  bool fresh_;
};

// A camera offering each tier's size in NV12.
inline media::mf::SyntheticDevice camera(std::string name) {
  media::mf::SyntheticDevice d;
  d.name = std::move(name);
  d.modes = {{media::mf::kNv12, 320, 240, 15},
             {media::mf::kNv12, 640, 480, 30},
             {media::mf::kNv12, 960, 720, 30}};
  return d;
}

// A frame sink that keeps what it was sent.
class RecordingSink final : public FrameSink {
 public:
  explicit RecordingSink(uint64_t id = 1) : id_(id) {}
  // Reports success for each frame, so this sink does not play a page that has gone away.
  bool send(std::vector<uint8_t> m) override {
    std::lock_guard lock(mu_);
    got_.push_back(std::move(m));
    return true;
  }
  uint64_t id() const override { return id_; }
  std::vector<std::vector<uint8_t>> got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Unlike got(), copies no frames, which suits a test that polls for progress.
  size_t count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  uint64_t id_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> got_;
};

}  // namespace quindrel_desktop::video::testing
