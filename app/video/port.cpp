/*
 * Adapts the binding call to the CallPort interface by passing each operation straight through, so
 * the session works the same on a real call as on a scripted one. It adds no state, locking or
 * checks of its own; refusals and results come back unchanged.
 */
#include "app/video/port.h"

namespace quindrel_desktop::video {

namespace {

// The shared pointer keeps the call alive as long as a session or camera thread holds the port. It
// must not be null, since the methods dereference it unchecked.
class BindingCall final : public CallPort {
 public:
  explicit BindingCall(std::shared_ptr<nq::call::Call> call) : call_(std::move(call)) {}
  void set_allowed(bool on) override { call_->video_set_allowed(on); }
  void set_capable(bool on) override { call_->video_set_capable(on); }
  void set_sending(bool on) override { call_->video_set_sending(on); }
  uint8_t share() const override { return call_->video_share(); }
  uint8_t peer_share() const override { return call_->video_peer_share(); }
  uint8_t peer() const override { return call_->video_peer(); }
  bool active() const override { return call_->video_active(); }
  bool peer_sending() const override { return call_->video_peer_sending(); }
  bool keyframe_wanted() override { return call_->video_keyframe_wanted(); }
  uint32_t target_bitrate() const override { return call_->video_target_bitrate(); }
  Status answer_share(bool accept) override { return call_->video_answer_share(accept); }
  Status submit(std::span<const uint8_t> encoded, bool key_frame, uint8_t rotation,
                uint32_t timestamp_ms) override {
    return call_->video_submit(encoded, key_frame, rotation, timestamp_ms);
  }
  std::optional<VideoFrame> next(std::vector<uint8_t>& scratch) override {
    return call_->video_next(scratch);
  }

 private:
  std::shared_ptr<nq::call::Call> call_;
};

}  // namespace

// Takes over the caller's reference; the concrete class stays private to this file.
std::shared_ptr<CallPort> port_of(std::shared_ptr<nq::call::Call> call) {
  return std::make_shared<BindingCall>(std::move(call));
}

}  // namespace quindrel_desktop::video
