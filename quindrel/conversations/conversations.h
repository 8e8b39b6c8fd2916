// The conversations facade: the one door through which the desktop's chat commands and the
// engine's background tasks reach the chat. It turns the history and the messenger into the
// page's shapes, maps every failure onto ChatFailure, and keeps the two items of page state
// that arrivals and receipts ask for: the conversation on screen and the read-receipt switch.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nq/identity.h"
#include "quindrel/backup/chats/chats.h"
#include "quindrel/chat/messenger/messenger.h"
#include "quindrel/conversations/shapes/shapes.h"
#include "quindrel/session/session.h"

namespace quindrel::conversations {

// The page's result of a send: the lines it recorded and the one problem the page words
// itself, if any.
struct SendOutcome {
  std::vector<chat::line::ChatLine> lines;
  std::optional<std::string> problem;  // "NotRegistered" or "NotTheirKey"
  static SendOutcome from(chat::messenger::Sent sent);
  friend bool operator==(const SendOutcome&, const SendOutcome&) = default;
};

// The messenger's failures as the page sees them: Store with its text, Empty, TooLarge.
ChatFailure failure_of(const chat::messenger::MessengerError& e);

// The largest file a transfer carries.
inline constexpr size_t kLargestFile = 25'600'000;
// The most conversations one line is forwarded to at once.
inline constexpr size_t kForwardTargets = 5;

// Thread model: any thread. Two locks, never held together: the on-screen mutex (only to
// copy or replace the key) and the messenger's history lock (one database step at a time,
// released before the identity session is asked anything, never held across a send).
// Blocking (database, files, network): call on the blocking pool.
class Conversations : public std::enable_shared_from_this<Conversations> {
 public:
  Conversations(std::shared_ptr<session::Session> session,
                std::shared_ptr<chat::messenger::Messenger> messenger, bool read_receipts);

  const std::shared_ptr<session::Session>& session() const { return session_; }
  const std::shared_ptr<chat::messenger::Messenger>& messenger() const { return messenger_; }

  // Read receipts are sent (and shown) while this is on.
  bool shows_read() const { return read_receipts_.load(); }
  void set_read_receipts(bool on) { read_receipts_.exchange(on); }

  // Marks the conversation on screen, clears its unread count and starts the countdowns of
  // the peer's disappearing lines now shown.
  Result<void> open(std::string_view key);
  void close();
  // The conversation open in a shown window; none while the window is hidden.
  std::optional<std::string> on_screen() const;
  // A hidden window shows nothing: lines that arrive then stay unread and unreceipted. Shown
  // again, it gives the conversation the window kept open, for the caller to read as on
  // opening (`open`, then `receipts_for`). Quick: the caller's thread may be the window's.
  std::optional<std::string> set_window_shown(bool shown);

  // At most 100 lines, oldest first; with `before_us`, those stamped strictly below it.
  Result<std::vector<chat::line::ChatLine>> page(std::string_view key,
                                                 std::optional<int64_t> before_us);
  // Newest conversation first; keys that are not fingerprints are left out.
  Result<std::vector<Head>> heads();
  // Newest call first; records of keys that are not fingerprints are left out.
  Result<std::vector<CallEntry>> call_log();
  Result<void> delete_call(std::string_view id);
  // The conversation on screen stays on screen.
  Result<void> delete_conversation(std::string_view key);
  // 0 seconds, version 0 when the conversation never had one.
  Result<chat::disappearing::Timer> timer(std::string_view key);

  // How the page shows one of our own transfer lines; none when finished or unknown.
  // `relay_only`: the always-relay setting, which turns direct data off.
  std::optional<chat::resume::Shown> transfer_shown(std::string_view key, std::string_view id,
                                                    bool relay_only);

  struct Swept {
    std::vector<Change> changes;     // one per conversation, in the order lines went
    std::optional<int64_t> next_ms;  // the earliest expiry still pending
  };
  // Deletes the lines whose countdown ran out by `now_ms`.
  Result<Swept> sweep(int64_t now_ms);

  // The peer of a valid key that the session knows by name and has not blocked.
  Result<nq::identity::Fingerprint> contact(std::string_view key);
  std::optional<std::string> name_of(std::string_view key);
  // The name the desktop shows for a contact, as the page does: its saved name, or its
  // display code when that is empty (a contact saved by accepting a request); none for a
  // stranger.
  std::optional<std::string> shown_name(std::string_view key);
  StandingView standing_of(std::string_view key);

  // Sending on the user's behalf, to contacts only. Blank text: Empty.
  Result<SendOutcome> send_text(std::string_view key, std::string_view text);
  // A place on the globe (|lat| <= 90, |lon| <= 180, both finite), else Empty.
  Result<SendOutcome> send_location(std::string_view key, double lat, double lon);
  // The user's new timer for a contact's conversation: stored with the next version, noted as
  // an own TIMER line and sent to the peer once. The change for the page, or none when the
  // seconds are those in force.
  Result<std::optional<Change>> set_timer(std::string_view key, int64_t seconds);
  // One line deleted here alone, or here and at the peer (own lines only); whether a line
  // went. Any valid key, contact or not.
  Result<bool> delete_line(std::string_view key, std::string_view id, bool everyone);
  // Copies of one stored line, marked forwarded, to the first kForwardTargets of `keys` in
  // order (duplicates kept); the number recorded. The first failure ends it; copies already
  // made stay.
  Result<size_t> forward_line(std::string_view from, std::string_view id,
                              std::span<const std::string> keys);

  // After the peer's line was applied: what else happens, by the peer's standing (replies,
  // transfer requests, data-path signals, delivery receipts and, for the conversation on
  // screen, countdowns and read receipts), and the change for the page. None for a blocked
  // peer. Every send is awaited before the next step.
  Result<std::optional<Change>> settle(const nq::identity::Fingerprint& peer,
                                       chat::incoming::Applied applied,
                                       const std::optional<std::string>& on_screen);
  // One text read from a live road to `peer`, applied and settled.
  Result<std::optional<Change>> arrived_on_session(const nq::identity::Fingerprint& peer,
                                                   std::string_view text);
  // One relayed chat signal as the inbox hands it on: proven, applied and settled. None also
  // when it is not proven.
  Result<std::optional<Change>> arrived(const signal::SignalMessage& message);
  // Read receipts for the peer's lines not yet marked read; nothing to do (not an error) for
  // a key that is not a contact or while the switch is off.
  Result<void> receipts_for(std::string_view key);
  // Always a file, an empty name included (the line is then named "file"); refused before
  // anything is recorded when the key is not a contact, the file is empty or over kLargestFile.
  Result<chat::line::ChatLine> send_file(std::string_view key, std::string name,
                                         std::vector<uint8_t> bytes);
  // A photo the user picked or took: prepared (upright, fitted, on white, compressed) and
  // sent as a photo. Unreadable, with nothing recorded, when it cannot be prepared.
  // Blocking (CPU for the preparation, then as send_file).
  Result<chat::line::ChatLine> send_photo(std::string_view key, std::span<const uint8_t> bytes);

  // Backup and restore of the chats and the contacts.
  Result<backup::chats::Exported> backup();
  Result<backup::chats::Restored> restore(const backup::Data& data,
                                          const std::map<std::string, backup::Bytes>& images,
                                          const std::filesystem::path& folder);

 private:
  std::shared_ptr<session::Session> session_;
  std::shared_ptr<chat::messenger::Messenger> messenger_;
  mutable std::mutex screen_mu_;
  std::optional<std::string> screen_;
  bool hidden_ = false;
  std::atomic<bool> read_receipts_;
};

}  // namespace quindrel::conversations
