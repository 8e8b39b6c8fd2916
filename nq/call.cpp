/*
 * Owns one nq_call handle of the C interface and turns its codes, buffers and out-parameters into
 * Result, optional and string values. A factory obtains the handle, start runs the call on a
 * thread of its own, and the other methods work on the same handle meanwhile. Tearing down keeps a
 * fixed order: hang up, join the thread, free the handle. Moving a Call passes on both handle and
 * thread and leaves the source with nothing to release.
 */
#include "nq/call.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

#include "native/api/nq.h"
#include "nq/ice.h"
#include "nq/text.h"

namespace nq::call {

namespace {

// Common end of the factories: a non-zero rc becomes the error and h is not looked at. The
// wrapping lambda is written inside the member functions, where Call's constructor can be reached
// whatever its access.
Result<Call> made(int32_t rc, nq_call* h, Call (*wrap)(nq_call*)) {
  if (rc != 0) return nq::error::fail(rc);
  return wrap(h);
}

}  // namespace

Result<Call> Call::dial(const nq::identity::Identity& identity, std::string_view address,
                        uint16_t local_port,
                        const std::optional<nq::identity::Fingerprint>& expected) {
  // The C call takes a terminated string, which a string_view need not be, so text has to live
  // until that call returns. An address that c_text refuses fails before there is a handle.
  auto text = nq::text::c_text(address);
  if (!text) return std::unexpected(text.error());
  nq_call* h = nullptr;
  // With no expected fingerprint, a null pointer goes in its place.
  const int32_t rc = nq_call_dial(identity.handle(), text->c_str(), local_port,
                                  expected ? expected->bytes().data() : nullptr, &h);
  return made(rc, h, [](nq_call* p) { return Call(p); });
}

Result<Call> Call::answer(const nq::identity::Identity& identity, uint16_t local_port) {
  nq_call* h = nullptr;
  const int32_t rc = nq_call_answer(identity.handle(), local_port, &h);
  return made(rc, h, [](nq_call* p) { return Call(p); });
}

Result<Call> Call::answer_ex(const nq::identity::Identity& identity, uint16_t local_port,
                             int32_t hello_wait_ms) {
  nq_call* h = nullptr;
  const int32_t rc = nq_call_answer_ex(identity.handle(), local_port, hello_wait_ms, &h);
  return made(rc, h, [](nq_call* p) { return Call(p); });
}

Result<Call> Call::over_ice(const nq::identity::Identity& identity, const nq::ice::Ice& ice,
                            bool controlling,
                            const std::optional<nq::identity::Fingerprint>& expected) {
  nq_call* h = nullptr;
  const int32_t rc = nq_call_over_ice(identity.handle(), ice.handle(), controlling ? 1 : 0,
                                      expected ? expected->bytes().data() : nullptr, &h);
  return made(rc, h, [](nq_call* p) { return Call(p); });
}

// The running thread holds the raw handle, not a pointer to the Call, so a move does not disturb
// it. The source has to lose its handle, or both destructors would free it.
Call::Call(Call&& other) noexcept : handle_(other.handle_), thread_(std::move(other.thread_)) {
  other.handle_ = nullptr;
}

Call& Call::operator=(Call&& other) noexcept {
  if (this != &other) {
    // The old call must end first: assigning to a std::thread that is still joinable terminates
    // the program.
    release();
    handle_ = other.handle_;
    thread_ = std::move(other.thread_);
    other.handle_ = nullptr;
  }
  return *this;
}

Call::~Call() { release(); }

void Call::release() {
  if (handle_ == nullptr) return;
  // The hang-up comes first because join waits until nq_call_run returns, and the free comes last
  // because that thread uses the handle until then.
  nq_call_hangup(handle_);
  if (thread_.joinable()) thread_.join();
  nq_call_free(handle_);
  handle_ = nullptr;
}

void Call::start() {
  // thread_ stays joinable after nq_call_run has returned, until release joins it, so a second
  // start does nothing even when the call is over.
  if (handle_ == nullptr || thread_.joinable()) return;
  try {
    nq_call* h = handle_;
    thread_ = std::thread([h] { nq_call_run(h); });
  } catch (const std::system_error&) {
    nq::error::stop("failed to spawn thread");
  }
}

State Call::state() const {
  const int32_t s = nq_call_get_state(handle_);
  // A value outside 0..5 is reported as state 5, so -1 and 6 both give 5.
  return static_cast<State>(s < 0 || s > 5 ? 5 : s);
}

// The handle stays owned after either of these; freeing it is left to release.
void Call::hangup() { nq_call_hangup(handle_); }
void Call::abandon() { nq_call_abandon(handle_); }

// Runs one of the C string getters through read_c_string. A failed read becomes an empty string,
// so the caller cannot tell it from an empty value.
std::string Call::read(int32_t (*fn)(const nq_call*, char*, int32_t)) const {
  nq_call* h = handle_;
  return nq::text::read_c_string([fn, h](char* buf, int32_t cap) { return fn(h, buf, cap); })
      .value_or(std::string());
}

std::string Call::error() const { return read(&nq_call_error); }
std::string Call::peer_display() const { return read(&nq_call_peer_display); }
std::string Call::verification_words() const { return read(&nq_call_verification_words); }

std::optional<nq::identity::Fingerprint> Call::peer() const {
  std::array<uint8_t, 32> fp{};
  if (nq_call_peer_fingerprint(handle_, fp.data()) != 0) return std::nullopt;
  return nq::identity::Fingerprint(fp);
}

Counters Call::counters() const {
  // The values fill Counters by position, so their order has to match its fields.
  return {nq_call_packets_sent(handle_), nq_call_packets_received(handle_),
          nq_call_frames_concealed(handle_)};
}

// Compared with 1 instead of tested for non-zero, so that a negative code reads as false.
bool Call::post_quantum() const { return nq_call_post_quantum(handle_) == 1; }
bool Call::send_mode() const { return nq_call_send_mode(handle_) == 1; }
bool Call::receive_mode() const { return nq_call_receive_mode(handle_) == 1; }
void Call::set_wide_audio(bool on) { nq_call_set_wide_audio(handle_, on ? 1 : 0); }
void Call::set_high_allowed(bool on) { nq_call_set_high_allowed(handle_, on ? 1 : 0); }

// The C call receives a bare pointer, so the array type is what holds the frame to kNarrowFrame
// samples.
void Call::submit_capture(const std::array<int16_t, kNarrowFrame>& frame) {
  nq_call_submit_capture(handle_, frame.data());
}
void Call::submit_capture_wide(const std::array<int16_t, kWideFrame>& frame) {
  nq_call_submit_capture_wide(handle_, frame.data());
}
void Call::fill_playback(std::array<int16_t, kNarrowFrame>& frame) {
  nq_call_fill_playback(handle_, frame.data());
}
void Call::fill_playback_wide(std::array<int16_t, kWideFrame>& frame) {
  nq_call_fill_playback_wide(handle_, frame.data());
}

// The id returned on success is the one to pass to text_delivered.
Result<uint64_t> Call::send_text(std::string_view text) {
  auto c = nq::text::c_text(text);
  if (!c) return std::unexpected(c.error());
  uint64_t id = 0;
  if (auto rc = nq_call_send_text(handle_, c->c_str(), &id); rc != 0) return nq::error::fail(rc);
  return id;
}

std::optional<std::string> Call::next_text() {
  std::vector<char> buf(NQ_CALL_TEXT_MAX + 1, '\0');
  const int32_t n = nq_call_next_text(handle_, buf.data(), static_cast<int32_t>(buf.size()));
  // Only a negative n means there is no text; 0 gives an empty string, not nullopt.
  if (n < 0) return std::nullopt;
  // The length is held to NQ_CALL_TEXT_MAX, one less than the buffer, so the last byte is never
  // taken as text.
  return nq::text::from_utf8_lossy(buf.data(),
                                   std::min<size_t>(static_cast<size_t>(n), buf.size() - 1));
}

bool Call::text_delivered(uint64_t id) const { return nq_call_text_delivered(handle_, id) == 1; }

std::optional<uint64_t> Call::next_failed_text() {
  const uint64_t id = nq_call_next_failed_text(handle_);
  if (id == 0) return std::nullopt;
  return id;
}

void Call::video_set_allowed(bool on) { nq_call_video_set_allowed(handle_, on ? 1 : 0); }
void Call::video_set_capable(bool on) { nq_call_video_set_capable(handle_, on ? 1 : 0); }
void Call::video_set_sending(bool on) { nq_call_video_set_sending(handle_, on ? 1 : 0); }

uint8_t Call::video_share() const {
  const int32_t v = nq_call_video_share(handle_);
  return v >= 1 && v <= 4 ? static_cast<uint8_t>(v) : 0;
}
uint8_t Call::video_peer_share() const {
  // The range is narrower than in video_share: a 4 counts there but becomes 0 here.
  const int32_t v = nq_call_video_peer_share(handle_);
  return v >= 1 && v <= 3 ? static_cast<uint8_t>(v) : 0;
}
uint8_t Call::video_peer() const {
  const int32_t v = nq_call_video_peer(handle_);
  return v < 0 ? 0 : static_cast<uint8_t>(v);
}
bool Call::video_active() const { return nq_call_video_active(handle_) == 1; }
bool Call::video_peer_sending() const { return nq_call_video_peer_sending(handle_) == 1; }
bool Call::video_keyframe_wanted() { return nq_call_video_keyframe_wanted(handle_) == 1; }
uint32_t Call::video_target_bitrate() const { return nq_call_video_target_bitrate(handle_); }

Result<void> Call::video_answer_share(bool accept) {
  return nq::error::check(nq_call_video_answer_share(handle_, accept ? 1 : 0));
}

Result<void> Call::video_submit(std::span<const uint8_t> encoded, bool key_frame, uint8_t rotation,
                                uint32_t timestamp) {
  // The C call takes a signed 32-bit length, and a larger size would not survive the cast below.
  if (encoded.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return nq::error::fail(-1);
  return nq::error::check(nq_call_video_submit(handle_, encoded.data(),
                                               static_cast<int32_t>(encoded.size()),
                                               key_frame ? 1 : 0, rotation, timestamp));
}

std::optional<VideoFrame> Call::video_next(std::vector<uint8_t>& scratch) {
  // The buffer belongs to the caller and is only ever enlarged, so a loop that passes the same
  // vector pays for the resize once.
  if (scratch.size() < kMaxVideoFrame) scratch.resize(kMaxVideoFrame, 0);
  nq_video_frame_info info{};
  const size_t cap =
      std::min(scratch.size(), static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  const int32_t n = nq_call_video_next(handle_, scratch.data(), static_cast<int32_t>(cap), &info);
  if (n <= 0) return std::nullopt;
  VideoFrame f;
  // The bytes are copied out, so the frame stays valid when scratch is used for the next one.
  f.bytes.assign(scratch.begin(), scratch.begin() + n);
  f.frame_id = info.frame_id;
  f.timestamp = info.timestamp;
  f.key_frame = info.keyframe != 0;
  // Keeps the two low bits, so the result is 0..3; a 5 would become 1.
  f.rotation = static_cast<uint8_t>(info.rotation & 3);
  return f;
}

VideoStats Call::video_stats() const {
  // Zeroed first, so that a field the call does not write reads as 0.
  VideoStats s{};
  nq_call_video_get_stats(handle_, &s);
  return s;
}

}  // namespace nq::call
