// The user's preferences: one flat record of plain values, copied by its readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quindrel/rendezvous/proxy_settings.h"

namespace quindrel::settings {

// Each enumeration is written and read as its text (see settings/json.h); the first value is
// the default.
enum class CallQuality { AutoHd, DataSaver };
enum class Skin { Quindrel, Sky, Leaf };
enum class Night { System, Day, Night };
enum class LockTimeout { OneMinute, FiveMinutes, FifteenMinutes, ThirtyMinutes, OneHour };
enum class ProxyKind { None, Socks5, Http };

struct Proxy {
  ProxyKind kind = ProxyKind::None;
  std::string host;   // as typed
  uint16_t port = 0;  // 0: not given
  std::string username;
  std::string password;  // plain text in memory; kept in the credential store at rest

  // A kind, a host that is not only white space, and a port.
  bool is_set() const;
  // What network clients use; nullopt means direct connections.
  std::optional<rendezvous::ProxySettings> settings() const;

  friend bool operator==(const Proxy&, const Proxy&) = default;
};

struct Settings {
  CallQuality call_quality = CallQuality::AutoHd;
  Skin skin = Skin::Quindrel;
  Night night = Night::System;
  bool end_tone = true;
  std::string ringtone = "classic";
  std::optional<std::string> ringtone_file;
  uint8_t stored_ring_volume = 80;  // percent as stored; may exceed 100
  bool ring_louder = false;
  bool ringback = true;
  std::optional<std::string> ring_output;
  std::optional<std::string> microphone;
  std::optional<std::string> speaker;
  std::optional<std::string> camera;
  bool message_preview = false;
  bool unread_badge = true;
  bool visible_on_wifi = true;
  bool show_carrier = false;
  bool read_receipts = true;
  bool silence_unknown = false;
  bool always_relay = false;
  bool screen_security = false;
  bool app_lock = false;
  LockTimeout app_lock_timeout = LockTimeout::OneMinute;
  Proxy proxy;
  std::optional<std::string> language;
  bool start_at_login = true;

  // The ring volume to play at: the stored value, capped at 100.
  uint8_t ring_volume() const { return stored_ring_volume < 100 ? stored_ring_volume : 100; }

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Unicode white space removed from both ends of UTF-8 text.
std::string trim_white_space(const std::string& s);

}  // namespace quindrel::settings
