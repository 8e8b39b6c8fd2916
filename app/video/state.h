// The process-wide video state the sessions, the camera thread and the commands share:
// the current session, the capability answer, the lens values the page sets, what the
// last opened camera offers, and the page's two frame channels.
//
// Thread model: any thread; each item sits behind its own mutex, held only to copy or
// write its few values (the screens also while one frame is handed over).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "app/commands/args.h"

namespace quindrel_desktop::video {

// A value and its mutex. Every thread body of this module catches at its edge, so no
// holder leaves one locked and a plain mutex serves.
template <class T>
class Shared {
 public:
  T value{};
  std::mutex mu;
};

template <class T>
class Locked {
 public:
  explicit Locked(Shared<T>& s) : lock_(s.mu), value_(s.value) {}
  T& operator*() { return value_; }
  T* operator->() { return &value_; }

 private:
  std::unique_lock<std::mutex> lock_;
  T& value_;
};

template <class T>
Locked<T> lock(Shared<T>& s) {
  return Locked<T>(s);
}

struct Lens {
  std::optional<int32_t> focus;  // none: automatic focus
  float zoom = 1.0f;
  float point_x = 0.5f;
  float point_y = 0.5f;
  uint32_t switches = 0;
  uint32_t taps = 0;
};

struct FocusRange {
  int32_t min = 0, max = 0, step = 1;
  bool operator==(const FocusRange&) const = default;
};
// What the last camera opened in this run offered; never reset.
struct Found {
  std::optional<FocusRange> focus_range;
  uint32_t cameras = 0;
};

using FrameSink = quindrel_desktop::commands::ByteChannel;
struct Screens {
  std::shared_ptr<FrameSink> remote;
  std::shared_ptr<FrameSink> local;
};

class Session;

extern Shared<std::shared_ptr<Session>> CURRENT;
extern Shared<Lens> LENS;
extern Shared<Found> FOUND;
extern Shared<std::optional<Screens>> SCREENS;

// A new reference to the current session.
std::shared_ptr<Session> current();

// Hands one packed frame to the page's remote or local channel; dropped without channels,
// a failed send ignored. Nothing is queued.
void show(bool remote, std::span<const uint8_t> packed);

// Whether this computer can capture, encode and decode video: a camera is listed now, and
// the codecs work (probed once per run on a thread of its own, a failed probe counting as
// false; concurrent callers wait for it).
bool capable();

// Microseconds since the Unix epoch on the wall clock; 0 before it.
uint64_t wall_us();

}  // namespace quindrel_desktop::video
