// Flat functions of the call family.
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "native/api/copy_out.h"
#include "native/api/ice_handle.h"
#include "native/api/identity_handle.h"
#include "native/api/nq.h"
#include "native/api/status.h"
#include "native/call/handshake.h"
#include "native/call/voice_call.h"
#include "native/ice/agent.h"
#include "native/net/address.h"
#include "native/net/transport.h"

using nq::api::guarded;
using nq::call::VoiceCall;

// The handle behind every nq_call function. make_call gives the call a pointer to keys.rsa inside
// this struct, so the struct has to stay at one address for as long as the call uses it; it lives
// on the heap and the mutex makes it uncopyable.
struct alignas(64) nq_call {
  VoiceCall call;
  // The call signs with this copy, so the identity handle may go first; the copy keeps
  // prepared forms of its own.
  nq::api::IdentityKeys keys;
  // Guards `failed`, so two threads asking at once can't be given the same id.
  std::mutex failed_mu;
  // Given-up text ids not yet handed out; the last comes out first.
  std::vector<uint64_t> failed;
};

namespace {

// The settings common to dialled, answered and ICE calls. The creators add what differs to their
// own copy: the expected peer or the wait for the hello. The inactivity limit is 10 seconds.
VoiceCall::Config call_config() {
  VoiceCall::Config c;
  c.frames_per_packet = 1;
  c.jitter_setting = 3;
  c.inactivity_timeout_ms = 10000;
  c.quality_reports = true;
  c.video = true;
  c.post_quantum = true;
  return c;
}

// "host:port" with an optional [v6] host.
bool split_address(const std::string& text, std::string& host, uint16_t& port) {
  // Splits at the last colon, because a v6 host has colons of its own: "[::1]:5000" gives host
  // "::1" and port 5000. Text with no colon, no host or no port is refused.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  const std::string digits = text.substr(colon + 1);
  // At most five characters, all digits, so stoul can neither throw nor overflow, and signs and
  // spaces are refused. "99999" gets through here and is stopped by the 0xFFFF check. Port 0 is
  // accepted.
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long value = std::stoul(digits);
  if (value > 0xFFFF) return false;
  host = text.substr(0, colon);
  // Brackets are removed only as a pair. "[]:5000" leaves an empty host, which the return value
  // turns into a refusal.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  port = static_cast<uint16_t>(value);
  return !host.empty();
}

// Steps shared by every creator once the transport exists.
int32_t make_call(const nq_identity* identity, std::unique_ptr<nq::net::Transport> transport,
                  nq::crypto::Role role, const VoiceCall::Config& config, nq_call** out) {
  // Allocated without throwing, so running out of memory here has its own status; anything thrown
  // inside the guarded body below is reported as NQ_ERR_NETWORK.
  nq_call* h = new (std::nothrow) nq_call;
  if (h == nullptr) return NQ_ERR_OUT_OF_MEMORY;
  const int32_t rc = guarded(NQ_ERR_NETWORK, [&] {
    // The key has to be copied before start, which receives the address of the copy's rsa part
    // rather than of the caller's identity.
    h->keys.key = identity->key;
    h->call.start(std::move(transport), role, &h->keys.rsa, config);
    return NQ_OK;
  });
  // A call that didn't start is freed here and `out` isn't written. The public creators have
  // already set it to null, so a caller never sees a half-started handle.
  if (rc != NQ_OK) {
    delete h;
    return rc;
  }
  *out = h;
  return NQ_OK;
}

// C callers get exactly 0 or 1 for yes-or-no results.
int32_t flag(bool b) { return b ? 1 : 0; }

}  // namespace

// Places a call to a "host:port" as the Caller. A malformed address gives NQ_ERR_NETWORK, the same
// as a transport that couldn't be made. On any failure after the argument check, `out` holds null.
extern "C" int32_t nq_call_dial(const nq_identity* identity, const char* remote, int32_t local_port,
                                const uint8_t* expected_fp, nq_call** out) {
  if (identity == nullptr || remote == nullptr || out == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (!nq::net::ensure_network()) return NQ_ERR_NETWORK;
  return guarded(NQ_ERR_NETWORK, [&] {
    std::string host;
    uint16_t port = 0;
    if (!split_address(remote, host, port)) return NQ_ERR_NETWORK;
    std::string error;  // the status says enough
    // Only the low 16 bits of local_port are used: 65'536 + 5'000 becomes 5'000.
    auto transport = nq::net::make_udp_transport(
        host, port, false, error, nullptr, nq::net::g_lan_network.load(std::memory_order_relaxed),
        static_cast<uint16_t>(local_port & 0xFFFF));
    if (!transport) return NQ_ERR_NETWORK;
    VoiceCall::Config config = call_config();
    // The fingerprint comes without a length, so the caller must supply as many bytes as
    // expected_peer holds. With null, expect_peer keeps its default.
    if (expected_fp != nullptr) {
      config.expect_peer = true;
      std::memcpy(config.expected_peer.data(), expected_fp, config.expected_peer.size());
    }
    return make_call(identity, std::move(transport), nq::crypto::Role::Caller, config, out);
  });
}

// Answers as the Callee on a local port. No remote address is given; the transport gets
// is_caller_hello as its test for the opening packet instead. Only the low 16 bits of local_port
// count, and a negative hello_wait_ms is taken as 0.
extern "C" int32_t nq_call_answer_ex(const nq_identity* identity, int32_t local_port,
                                     int32_t hello_wait_ms, nq_call** out) {
  if (identity == nullptr || out == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (!nq::net::ensure_network()) return NQ_ERR_NETWORK;
  return guarded(NQ_ERR_NETWORK, [&] {
    std::string error;
    auto transport = nq::net::make_udp_transport(
        "", static_cast<uint16_t>(local_port & 0xFFFF), true, error, &nq::call::is_caller_hello,
        nq::net::g_lan_network.load(std::memory_order_relaxed));
    if (!transport) return NQ_ERR_NETWORK;
    VoiceCall::Config config = call_config();
    config.hello_wait_ms = hello_wait_ms < 0 ? 0 : hello_wait_ms;
    return make_call(identity, std::move(transport), nq::crypto::Role::Callee, config, out);
  });
}

// The same as the extended form with a hello wait of 0.
extern "C" int32_t nq_call_answer(const nq_identity* identity, int32_t local_port, nq_call** out) {
  return nq_call_answer_ex(identity, local_port, 0, out);
}

// Starts a call over a path that ICE has already found, so the agent must have a selected pair
// first; until then the result is NQ_ERR_STATE.
extern "C" int32_t nq_call_over_ice(const nq_identity* identity, nq_ice* ice, int32_t controlling,
                                    const uint8_t* expected_fp, nq_call** out) {
  if (identity == nullptr || ice == nullptr || out == nullptr || !ice->agent)
    return NQ_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  return guarded(NQ_ERR_NETWORK, [&] {
    if (ice->agent->selected() < 0) return NQ_ERR_STATE;
    // The transport shares the agent with the handle; either may go first.
    auto transport = nq::ice::make_ice_transport(ice->agent);
    if (!transport) return NQ_ERR_STATE;
    VoiceCall::Config config = call_config();
    if (expected_fp != nullptr) {
      config.expect_peer = true;
      std::memcpy(config.expected_peer.data(), expected_fp, config.expected_peer.size());
    }
    // The role follows the ICE side, so two ends with opposite `controlling` values take opposite
    // handshake roles. Equal values would make both Caller or both Callee.
    const auto role = controlling != 0 ? nq::crypto::Role::Caller : nq::crypto::Role::Callee;
    return make_call(identity, std::move(transport), role, config, out);
  });
}

extern "C" void nq_call_run(nq_call* call) {
  if (call != nullptr) call->call.run();
}

extern "C" void nq_call_hangup(nq_call* call) {
  if (call != nullptr) call->call.hangup();
}

extern "C" void nq_call_abandon(nq_call* call) {
  if (call != nullptr) call->call.abandon();
}

// Has to be the last use of the handle, with no other thread still inside a function on it: the
// keys and the mutex go with it. Null is fine.
extern "C" void nq_call_free(nq_call* call) { delete call; }

// A null call reads as 5, the highest number that nq_call_state_name looks up.
extern "C" int32_t nq_call_get_state(const nq_call* call) {
  if (call == nullptr) return 5;
  return nq::api::to_c_state(static_cast<uint32_t>(call->call.state()));
}

// The range check comes before the cast, so a number outside 0 to 5 never reaches call_state_name
// as a CallState.
extern "C" const char* nq_call_state_name(int32_t state) {
  if (state < 0 || state > 5) return "unknown";
  return nq::call::call_state_name(static_cast<nq::call::CallState>(state));
}

// Returns the length of the whole text even when it was cut. A caller can ask with a null `buf`
// first and then pass that length plus one for the NUL. A text that can't be fetched gives -1. The
// two text getters below work the same way.
extern "C" int32_t nq_call_error(const nq_call* call, char* buf, int32_t cap) {
  if (call == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(-1, [&] { return nq::api::copy_out(call->call.error(), buf, cap); });
}

extern "C" int32_t nq_call_peer_display(const nq_call* call, char* buf, int32_t cap) {
  if (call == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(-1, [&] { return nq::api::copy_out(call->call.peer_display(), buf, cap); });
}

extern "C" int32_t nq_call_verification_words(const nq_call* call, char* buf, int32_t cap) {
  if (call == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(-1, [&] { return nq::api::copy_out(call->call.verification_words(), buf, cap); });
}

// The caller must supply 32 bytes, since no length is passed. While the call has no peer
// fingerprint to give, the result is NQ_ERR_STATE.
extern "C" int32_t nq_call_peer_fingerprint(const nq_call* call, uint8_t* out32) {
  if (call == nullptr || out32 == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_STATE,
                 [&] { return call->call.peer_fingerprint(out32) ? NQ_OK : NQ_ERR_STATE; });
}

// A null call gives 0 in this and the plain getters below, so the value alone doesn't tell a
// missing call from one with nothing to count.
extern "C" uint32_t nq_call_packets_sent(const nq_call* call) {
  return call ? call->call.packets_sent() : 0;
}
extern "C" uint32_t nq_call_packets_received(const nq_call* call) {
  return call ? call->call.packets_received() : 0;
}
extern "C" uint32_t nq_call_frames_concealed(const nq_call* call) {
  return call ? call->call.frames_concealed() : 0;
}
extern "C" int32_t nq_call_post_quantum(const nq_call* call) {
  return call ? flag(call->call.post_quantum_done()) : 0;
}
// Only mode 1 is reported as 1; any other mode reads as 0. nq_call_receive_mode follows the same
// rule.
extern "C" int32_t nq_call_send_mode(const nq_call* call) {
  return call ? flag(call->call.send_mode() == 1) : 0;
}
extern "C" int32_t nq_call_receive_mode(const nq_call* call) {
  return call ? flag(call->call.receive_mode() == 1) : 0;
}
extern "C" void nq_call_set_high_allowed(nq_call* call, int32_t on) {
  if (call != nullptr) call->call.set_high_allowed(on != 0);
}
extern "C" void nq_call_set_wide_audio(nq_call* call, int32_t on) {
  if (call != nullptr) call->call.set_wide_audio(on != 0);
}

// No sample count is passed, so the buffer must hold the full frame the call reads. The wide
// variant has its own frame size, and the two buffers must not be mixed up.
extern "C" void nq_call_submit_capture(nq_call* call, const int16_t* samples) {
  if (call != nullptr && samples != nullptr) call->call.submit_capture(samples);
}
extern "C" void nq_call_submit_capture_wide(nq_call* call, const int16_t* samples) {
  if (call != nullptr && samples != nullptr) call->call.submit_capture_wide(samples);
}
// Writes into the caller's buffer. With a null call nothing is written, so the buffer keeps its
// old contents rather than silence.
extern "C" void nq_call_fill_playback(nq_call* call, int16_t* samples) {
  if (call != nullptr && samples != nullptr) call->call.fill_playback(samples);
}
extern "C" void nq_call_fill_playback_wide(nq_call* call, int16_t* samples) {
  if (call != nullptr && samples != nullptr) call->call.fill_playback_wide(samples);
}

// Queues a text and reports its id, which nq_call_text_delivered takes later. `id_out` is cleared
// before any check, so every failure leaves 0 there. 0 is never a valid id: it is how send_text
// says it refused the text.
extern "C" int32_t nq_call_send_text(nq_call* call, const char* text, uint64_t* id_out) {
  if (id_out != nullptr) *id_out = 0;
  if (call == nullptr || text == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_OUT_OF_MEMORY, [&] {
    const uint64_t id = call->call.send_text(text);
    if (id == 0) return NQ_ERR_INVALID_ARGUMENT;
    if (id_out != nullptr) *id_out = id;
    return NQ_OK;
  });
}

// Gives the next received text, or -1 when there is none. A buffer smaller than NQ_CALL_TEXT_MAX
// is refused before next_text runs, so no message is fetched only to be cut.
extern "C" int32_t nq_call_next_text(nq_call* call, char* buf, int32_t cap) {
  if (call == nullptr || buf == nullptr || cap < static_cast<int32_t>(NQ_CALL_TEXT_MAX))
    return NQ_ERR_INVALID_ARGUMENT;
  return guarded(-1, [&] {
    nq::call::TextMessage m;
    if (!call->call.next_text(m)) return -1;
    return nq::api::copy_out(m.text, buf, cap);
  });
}

extern "C" int32_t nq_call_text_delivered(const nq_call* call, uint64_t id) {
  if (call == nullptr) return 0;
  return guarded(0, [&] { return flag(call->call.text_delivered(id)); });
}

// Hands out one given-up text id per call, 0 when there are none. If the call reports {4, 7}, the
// results are 7, then 4, and only then is the call asked again. It catches exceptions itself
// because guarded returns 32 bits and would cut the 64-bit id.
extern "C" uint64_t nq_call_next_failed_text(nq_call* call) {
  if (call == nullptr) return 0;
  try {
    // Held over both the refill and the pop, so a second thread can't replace the list in between.
    std::lock_guard lock(call->failed_mu);
    if (call->failed.empty()) call->failed = call->call.take_failed_text();
    if (call->failed.empty()) return 0;
    const uint64_t id = call->failed.back();
    call->failed.pop_back();
    return id;
  } catch (...) {
    return 0;
  }
}

extern "C" void nq_call_video_set_allowed(nq_call* call, int32_t on) {
  if (call != nullptr) call->call.set_video_allowed(on != 0);
}
extern "C" void nq_call_video_set_capable(nq_call* call, int32_t on) {
  if (call != nullptr) call->call.set_video_capable(on != 0);
}
extern "C" void nq_call_video_set_sending(nq_call* call, int32_t on) {
  if (call != nullptr) call->call.set_video_sending(on != 0);
}
// Passes on the call's own number unchanged, unlike the flag getters, which reduce theirs to 0 or
// 1. The peer's share and flags below do the same.
extern "C" int32_t nq_call_video_share(const nq_call* call) {
  return call ? call->call.video_own_share() : 0;
}
extern "C" int32_t nq_call_video_peer_share(const nq_call* call) {
  return call ? call->call.video_peer_share() : 0;
}
extern "C" int32_t nq_call_video_peer(const nq_call* call) {
  return call ? call->call.video_peer_flags() : 0;
}
extern "C" int32_t nq_call_video_active(const nq_call* call) {
  return call ? flag(call->call.video_active()) : 0;
}
extern "C" int32_t nq_call_video_peer_sending(const nq_call* call) {
  return call ? flag(call->call.video_peer_sending()) : 0;
}
extern "C" uint32_t nq_call_video_target_bitrate(const nq_call* call) {
  return call ? call->call.video_target_bps() : 0;
}

// NQ_ERR_STATE means the call didn't take the answer, for either value of `accept`.
extern "C" int32_t nq_call_video_answer_share(nq_call* call, int32_t accept) {
  if (call == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_OUT_OF_MEMORY,
                 [&] { return call->call.answer_video_share(accept != 0) ? NQ_OK : NQ_ERR_STATE; });
}

// Takes one encoded frame. The rotation is checked before it is narrowed to 8 bits; otherwise 256
// would pass as 0. A frame the call doesn't accept gives NQ_ERR_STATE.
extern "C" int32_t nq_call_video_submit(nq_call* call, const uint8_t* data, int32_t size,
                                        int32_t key_frame, int32_t rotation, uint32_t timestamp) {
  if (call == nullptr || data == nullptr || size < 1 || size > NQ_CALL_VIDEO_FRAME_MAX ||
      rotation < 0 || rotation > 3)
    return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_OUT_OF_MEMORY, [&] {
    return call->call.submit_video_frame(data, static_cast<size_t>(size), key_frame != 0,
                                         static_cast<uint8_t>(rotation), timestamp)
               ? NQ_OK
               : NQ_ERR_STATE;
  });
}

// Returns the frame's size in bytes, 0 when there is none to show and -1 when fetching it threw.
// `info` is optional and is written only together with a frame.
extern "C" int32_t nq_call_video_next(nq_call* call, uint8_t* buf, int32_t cap,
                                      nq_video_frame_info* info) {
  if (call == nullptr || buf == nullptr || cap < NQ_CALL_VIDEO_FRAME_MAX)
    return NQ_ERR_INVALID_ARGUMENT;
  return guarded(-1, [&] {
    std::vector<uint8_t> bytes;
    nq::call::video::FrameInfo fi;
    if (!call->call.next_video_frame(bytes, fi)) return 0;
    // An empty frame or one that does not fit is dropped.
    if (bytes.empty() || bytes.size() > static_cast<size_t>(cap)) return 0;
    std::memcpy(buf, bytes.data(), bytes.size());
    if (info != nullptr) {
      info->frame_id = fi.frame_id;
      info->timestamp = fi.timestamp;
      info->keyframe = fi.keyframe ? 1 : 0;
      // Keeps the rotation within 0 to 3, the same range nq_call_video_submit accepts.
      info->rotation = fi.rotation & 3;
    }
    return static_cast<int32_t>(bytes.size());
  });
}

// An exception is reported as "not wanted", the same as a null call.
extern "C" int32_t nq_call_video_keyframe_wanted(nq_call* call) {
  if (call == nullptr) return 0;
  return guarded(0, [&] { return flag(call->call.take_video_keyframe_wanted()); });
}

// The numbers are fetched as one struct before the first write, so `out` stays untouched if that
// throws.
extern "C" int32_t nq_call_video_get_stats(const nq_call* call, nq_video_stats* out) {
  if (call == nullptr || out == nullptr) return NQ_ERR_INVALID_ARGUMENT;
  return guarded(NQ_ERR_OUT_OF_MEMORY, [&] {
    const nq::call::video::VideoStats s = call->call.video_stats();
    out->target_bps = s.target_bps;
    out->measured_bps = s.measured_bps;
    out->receive_bps = s.receive_bps;
    out->frames_sent = s.frames_sent;
    out->frames_received = s.frames_received;
    out->frames_lost = s.frames_lost;
    out->retransmits = s.retransmits;
    out->keyframe_requests = s.keyframe_requests;
    out->loss_permille = s.loss_permille;
    return NQ_OK;
  });
}
