/*
 * Holds the fixed list of commands the page may call and answers lookups on it. A row of kTable
 * ties a name to its mode, argument list, raw body bound and owner; find_command scans the rows,
 * and body_limit builds on it to turn a row into a byte count. The list of names allowed while
 * locked is separate and is searched without looking at kTable, so a command's row says nothing
 * about the lock. It is all constant data, so the lookups need no setup and no locking.
 */
#include "app/commands/table.h"

#include <algorithm>

namespace quindrel_desktop::commands {

namespace {

using K = Kind;
constexpr auto S = Mode::Sync;
constexpr auto A = Mode::Async;

constexpr ArgSpec kNone[] = {{"", K::Any}};  // placeholder; spans of it are taken empty
// C++ has no arrays of length zero, so an empty argument list is a span of length 0 over a
// one-element array. Use `none` in rows, not kNone, which would convert to a span holding the
// placeholder.
constexpr std::span<const ArgSpec> none{kNone, 0};

// CommandSpec keeps only a span, so these arrays must outlive the table; at namespace scope they
// last as long as the program.
constexpr ArgSpec kReason[] = {{"reason", K::Text}};
constexpr ArgSpec kKeyId[] = {{"key", K::Text}, {"id", K::Text}};
// Degrees need the wider kind: near 180 a 32-bit float moves in steps of about 0.000015 degrees,
// well over a metre on the ground at the equator.
constexpr ArgSpec kLatLon[] = {{"lat", K::F64}, {"lon", K::F64}};
constexpr ArgSpec kText[] = {{"text", K::Text}};
constexpr ArgSpec kReport[] = {{"report", K::Any}};
constexpr ArgSpec kOnFrame[] = {{"onFrame", K::Channel}};
constexpr ArgSpec kNext[] = {{"next", K::Object}};
constexpr ArgSpec kLang[] = {{"lang", K::Text}};
// Shared by many rows, among them call_dial, chat_open and block. A change here changes the
// arguments of all of them, so a command that needs one more argument gets its own array, as
// contact_rename does with kKeyName.
constexpr ArgSpec kKey[] = {{"key", K::Text}};
constexpr ArgSpec kMuted[] = {{"muted", K::Boolean}};
constexpr ArgSpec kHd[] = {{"hd", K::Boolean}};
constexpr ArgSpec kWhich[] = {{"which", K::Text}};
constexpr ArgSpec kAccept[] = {{"accept", K::Boolean}};
// video_attach is the one command that takes two channels, told apart by these argument names.
constexpr ArgSpec kRemoteLocal[] = {{"remote", K::Channel}, {"local", K::Channel}};
constexpr ArgSpec kOn[] = {{"on", K::Boolean}};
// The only argument here that sets the third field of ArgSpec; the others leave it at its default.
constexpr ArgSpec kValue[] = {{"value", K::I32, true}};
constexpr ArgSpec kXY[] = {{"x", K::F32}, {"y", K::F32}};
constexpr ArgSpec kNotches[] = {{"notches", K::F32}};
constexpr ArgSpec kVoiceStop[] = {{"key", K::Text}, {"name", K::Text}, {"cancel", K::Boolean}};
constexpr ArgSpec kLinkName[] = {{"link", K::Text}, {"name", K::Text}};
constexpr ArgSpec kCode[] = {{"code", K::Text}};
constexpr ArgSpec kId[] = {{"id", K::Text}};
constexpr ArgSpec kDelete[] = {{"key", K::Text}, {"id", K::Text}, {"everyone", K::Boolean}};
// The target is a list while the source is a single key, so one call can name several targets for
// the same `id`.
constexpr ArgSpec kForward[] = {{"keys", K::TextList}, {"from", K::Text}, {"id", K::Text}};
constexpr ArgSpec kOlder[] = {{"key", K::Text}, {"before", K::I64}};
constexpr ArgSpec kSend[] = {{"key", K::Text}, {"text", K::Text}};
constexpr ArgSpec kSendLocation[] = {{"key", K::Text}, {"lat", K::F64}, {"lon", K::F64}};
constexpr ArgSpec kTimer[] = {{"key", K::Text}, {"seconds", K::I64}};
constexpr ArgSpec kKeyName[] = {{"key", K::Text}, {"name", K::Text}};

// Owners: the shell's modules and the engine's.
constexpr std::string_view kLock = "app/lock", kFiles = "app/attachments", kClip = "app/clipboard",
                           kUtil = "app/utilities", kSettings = "app/settings",
                           kDiag = "app/diagnostics", kLocation = "app/location",
                           kProbe = "app/probe", kLinks = "app/links", kWindow = "app/window",
                           kCalls = "app/calls", kMedia = "app/media", kEngine = "app/engine";

// Fields go by position: name, mode, arguments, raw body bound, owner. A bound of 0 does not mean
// unlimited or empty: body_limit then gives the JSON bound. The rows with a bound above 0 all have
// `none` as arguments, as their body is the raw bytes. Names must be distinct, because a lookup
// stops at the first match and would never reach a second row. The order of rows does not matter
// to the lookups.
constexpr CommandSpec kTable[] = {
    // shell
    {"app_lock", S, none, 0, kLock},
    {"app_lock_available", A, none, 0, kLock},
    {"app_unlock", A, kReason, 0, kLock},
    {"chat_file_open", A, kKeyId, 0, kFiles},
    {"chat_file_save", A, kKeyId, 0, kFiles},
    {"chat_location_open", S, kLatLon, 0, kFiles},
    {"chat_media", A, kKeyId, 0, kFiles},
    {"chat_show_downloads", S, none, 0, kFiles},
    {"copy_secret", A, kText, 0, kClip},
    {"core_info", S, none, 0, kUtil},
    {"desktop_shell", S, none, 0, kWindow},
    {"devices_list", A, none, 0, kSettings},
    {"diagnostics_report", A, none, 0, kDiag},
    {"location_here", A, none, 0, kLocation},
    {"open_sound_settings", S, none, 0, kUtil},
    {"probe_config", S, none, 0, kProbe},
    {"probe_report", S, kReport, 0, kProbe},
    {"probe_video", S, kOnFrame, 0, kProbe},
    {"settings_get", S, none, 0, kSettings},
    {"settings_set", S, kNext, 0, kSettings},
    {"take_opened_link", S, none, 0, kLinks},
    {"take_opened_view", S, none, 0, kWindow},
    {"window_language", S, kLang, 0, kWindow},
    // calls
    {"call_answer", A, none, 0, kCalls},
    {"call_decline", A, none, 0, kCalls},
    {"call_dial", A, kKey, 0, kCalls},
    {"call_hangup", A, none, 0, kCalls},
    {"call_mute", A, kMuted, 0, kCalls},
    {"call_nearby", A, kKey, 0, kCalls},
    {"call_quality", A, none, 0, kCalls},
    {"call_set_quality", A, kHd, 0, kCalls},
    {"call_view", A, none, 0, kCalls},
    {"call_wait", A, none, 0, kCalls},
    {"nearby_list", A, none, 0, kCalls},
    // media
    {"ringtone_set", A, none, 48 * kMiB, kMedia},
    {"sound_preview", A, kWhich, 0, kMedia},
    {"sound_preview_stop", A, none, 0, kMedia},
    {"video_answer", A, kAccept, 0, kMedia},
    {"video_attach", A, kRemoteLocal, 0, kMedia},
    {"video_camera", A, kOn, 0, kMedia},
    {"video_focus", A, kValue, 0, kMedia},
    {"video_focus_at", A, kXY, 0, kMedia},
    {"video_state", A, none, 0, kMedia},
    {"video_switch_camera", A, none, 0, kMedia},
    {"video_zoom_step", A, none, 0, kMedia},
    {"video_zoom_wheel", A, kNotches, 0, kMedia},
    {"voice_recording", S, none, 0, kMedia},
    {"voice_start", A, none, 0, kMedia},
    {"voice_stop", A, kVoiceStop, 0, kMedia},
    // chat, people, identity and backup
    {"add_contact", A, kLinkName, 0, kEngine},
    {"app_restart", S, none, 0, kEngine},
    {"backup_code", S, none, 0, kEngine},
    {"backup_export", A, kCode, 0, kEngine},
    {"backup_import", A, none, 1024 * kMiB, kEngine},
    {"backup_kind", S, none, 1024 * kMiB, kEngine},
    {"block", A, kKey, 0, kEngine},
    {"call_log", A, none, 0, kEngine},
    {"call_log_delete", A, kId, 0, kEngine},
    {"chat_close", A, none, 0, kEngine},
    {"chat_delete", A, kDelete, 0, kEngine},
    {"chat_delete_conversation", A, kKey, 0, kEngine},
    {"chat_forward", A, kForward, 0, kEngine},
    {"chat_heads", A, none, 0, kEngine},
    {"chat_older", A, kOlder, 0, kEngine},
    {"chat_open", A, kKey, 0, kEngine},
    {"chat_retry", A, kKey, 0, kEngine},
    {"chat_send", A, kSend, 0, kEngine},
    {"chat_send_file", A, none, 32 * kMiB, kEngine},
    {"chat_send_location", A, kSendLocation, 0, kEngine},
    {"chat_send_photo", A, none, 128 * kMiB, kEngine},
    {"chat_set_timer", A, kTimer, 0, kEngine},
    {"chat_timer", A, kKey, 0, kEngine},
    {"chat_transfer_shown", A, kKeyId, 0, kEngine},
    {"contact_address", S, kKey, 0, kEngine},
    {"contact_rename", A, kKeyName, 0, kEngine},
    {"contact_verify", A, kKey, 0, kEngine},
    {"contacts", A, none, 0, kEngine},
    {"identity_export", A, none, 0, kEngine},
    {"identity_import", A, none, 1 * kMiB, kEngine},
    {"identity_start_over", A, none, 0, kEngine},
    {"me", A, none, 0, kEngine},
    {"read_qr_image", A, none, 128 * kMiB, kEngine},
    {"remove_contact", A, kKey, 0, kEngine},
    {"report_block", A, kKey, 0, kEngine},
    {"secure_window", S, kOn, 0, kWindow},
    {"unblock", A, kKey, 0, kEngine},
};

// No chats, people, identity, backups, files or settings changes: only the lock screen and a
// call (ringing, answered or running) above it.
constexpr std::string_view kWhileLocked[] = {
    "app_lock",        "app_lock_available", "app_unlock",       "core_info",
    "settings_get",    "window_language",    "secure_window",    "call_answer",
    "call_decline",    "call_hangup",        "call_mute",        "call_quality",
    "call_set_quality", "call_view",         "video_answer",     "video_attach",
    "video_camera",    "video_focus",        "video_focus_at",   "video_state",
    "video_switch_camera", "video_zoom_step", "video_zoom_wheel", "sound_preview_stop",
};

}  // namespace

// A view of the static table, not a copy: it stays valid for the whole run.
std::span<const CommandSpec> commands() { return kTable; }

// A name missing from kWhileLocked gives false, so a new command is refused while locked until it
// is added there. True does not prove that the command exists, since kTable is not consulted.
bool allowed_while_locked(std::string_view name) {
  return std::find(std::begin(kWhileLocked), std::end(kWhileLocked), name) !=
         std::end(kWhileLocked);
}

const CommandSpec* find_command(std::string_view name) {
  // A linear scan with an exact, case-sensitive comparison: "me" is found, "Me" is not.
  auto it = std::find_if(std::begin(kTable), std::end(kTable),
                         [&](const CommandSpec& c) { return c.name == name; });
  // The pointer goes straight into kTable, so callers may keep it but must not free it.
  return it == std::end(kTable) ? nullptr : &*it;
}

uint64_t body_limit(std::string_view name) {
  const CommandSpec* c = find_command(name);
  // The null test comes first, so an unknown name never reaches raw_limit. "chat_send_file" gives
  // 32 * 1048576 = 33554432; "me" has 0 in its row and gives 1048576, as does a name that is not
  // in the table.
  return c && c->raw_limit > 0 ? c->raw_limit : kJsonBodyLimit;
}

}  // namespace quindrel_desktop::commands
