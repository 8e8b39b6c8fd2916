// The call as the video session and the camera thread see it: the binding call's video
// operations behind one interface, so the tables run on a scripted call.
//
// Thread model: any thread, as the binding call allows.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nq/call.h"

namespace quindrel_desktop::video {

using nq::call::VideoFrame;
// The call's refusal, its status code (display(): "not valid in this state").
using Status = nq::error::Result<void>;

class CallPort {
 public:
  virtual ~CallPort() = default;
  virtual void set_allowed(bool on) = 0;
  virtual void set_capable(bool on) = 0;
  virtual void set_sending(bool on) = 0;
  virtual uint8_t share() const = 0;       // 0 off, 1 asking, 2 asked, 3 accepted, 4 declined
  virtual uint8_t peer_share() const = 0;  // 0 none, 1 pending, 2 accepted, 3 declined
  virtual uint8_t peer() const = 0;        // the peer's video flags
  virtual bool active() const = 0;
  virtual bool peer_sending() const = 0;
  virtual bool keyframe_wanted() = 0;  // takes the request
  virtual uint32_t target_bitrate() const = 0;
  virtual Status answer_share(bool accept) = 0;
  virtual Status submit(std::span<const uint8_t> encoded, bool key_frame, uint8_t rotation,
                        uint32_t timestamp_ms) = 0;
  virtual std::optional<VideoFrame> next(std::vector<uint8_t>& scratch) = 0;
};

// The binding call itself; the port keeps it alive.
std::shared_ptr<CallPort> port_of(std::shared_ptr<nq::call::Call> call);

}  // namespace quindrel_desktop::video
