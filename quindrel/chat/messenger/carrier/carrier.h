// The transfer carrier: takes an own photo or file from the moment it is sent until every
// frame reached the peer or the attempt gave up. One carry task per transfer id chooses,
// step by step, a live road (the current call or a LAN link) in paced legs, the relay for
// payloads up to 1,000,000 bytes, or a direct data path for larger ones; it serves the
// receiver's restart, need and stop answers and writes status and progress into the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "quindrel/chat/messenger/messenger.h"
#include "quindrel/chat/transfer_out/pump.h"
#include "quindrel/chat/transfer_out/staging.h"
#include "quindrel/chat/transfer_out/transfer_out.h"
#include "quindrel/runtime/runtime.h"

namespace quindrel::chat::messenger::carrier {

// The largest payload the relay carries; larger ones wait for a direct session.
inline constexpr int64_t kMostRelayed = 1'000'000;
// Legs in a row that moved nothing before a road is passed over for the rest of a carry.
inline constexpr uint32_t kMostIdleLegs = 2;
// The data-path reader: texts per batch and its pause between passes.
inline constexpr size_t kReaderBatch = 16;
inline constexpr auto kReaderPause = std::chrono::milliseconds(40);
// Progress is written into the line at most once in this time while a carry moves (and
// at its end): every store write syncs the disk.
inline constexpr auto kProgressGap = std::chrono::milliseconds(250);
// The own copy read back for a restage is never larger than the largest file sent.
inline constexpr int64_t kMostOwnCopy = 25'600'000;
// The announcement codec refuses longer names.
inline constexpr size_t kMostNameUnits = 200;
// Most ranges a need may select by (the decoder's bound).
inline constexpr size_t kMostNeedRanges = 64;

struct LegResult {
  uint32_t acknowledged = 0;
  bool finished = false;
};

// The pump settings of a leg over a road, without its callbacks.
transfer_out::PumpSettings leg_settings(roads::Road road);
// A safe name cut to what the announcement may carry, its extension kept when short.
std::string fitting_name(std::string name);

// Thread model: any thread. The carried and stopped sets each behind a mutex of their own;
// the phase query alone takes both, carried first. No mutex is held across the network.
class Carrier final : public transfer_out::TransferOut,
                      public std::enable_shared_from_this<Carrier> {
 public:
  // Makes the carrier and installs it as the messenger's outgoing side. The runtime
  // outlives the messenger's use of it; carries are its tasks.
  static std::shared_ptr<Carrier> install(const std::shared_ptr<Messenger>& messenger,
                                          runtime::Runtime& rt);

  // Blocking (directory lookup, files, database): call on the blocking pool.
  std::expected<line::ChatLine, transfer_out::Refusal> send_transfer(
      const nq::identity::Fingerprint& peer, std::vector<uint8_t> content,
      std::optional<std::string> name, bool file, bool forwarded) override;
  // Blocking (reads own copies): call on the blocking pool.
  void answer(const nq::identity::Fingerprint& peer,
              const std::vector<incoming::Want>& wants) override;
  std::optional<resume::Shown> shown_mine(const std::string& key, const std::string& id,
                                          bool direct_data) override;
  std::set<std::string> carrying() const override;
  std::set<std::string> stopped() const override;

  // Starts a carry of `frames` unless one runs for the id. `base`: frames the receiver holds
  // outside `frames`; `push`: the user sent it (the announcement wakes the peer).
  void spawn_carry(const nq::identity::Fingerprint& peer, transfer_out::Staged staged,
                   transfer_out::Lines frames, uint32_t base, bool push);
  // The staged transfer again from an own IMAGE or FILE line and its own copy; a missing or
  // empty copy tells the peer to stop. Blocking (file system).
  std::optional<transfer_out::Staged> restage(const nq::identity::Fingerprint& peer,
                                              const std::string& id) override;
  // A carry's outcome into the line: SENT with progress 1.0, or FAILED.
  void carried(const std::string& key, const std::string& id, bool failed);
  // Progress into an own line, clamped to 0..1, by the rise rule.
  void progress(const std::string& key, const std::string& id, float value);
  // Several progress values in order, as that many `progress` calls would take them, in one
  // store write; every change is told.
  void progress_all(const std::string& key, const std::string& id, std::span<const float> values);

  // One leg over a live session. Blocking: for the whole leg; run on the long-job pool.
  LegResult leg(roads::RoadCall& session, roads::Road road, const transfer_out::FrameLines& frames,
                uint32_t from, const std::string& announcement, const std::string& key,
                const std::string& id, uint32_t base, uint32_t total, std::stop_token stop);

  struct Carry;

 private:
  class ProgressWriter;
  Carrier(std::weak_ptr<Messenger> m, runtime::Runtime& rt) : m_(std::move(m)), rt_(&rt) {}
  asio::awaitable<bool> carry(std::shared_ptr<Carry> c);
  // The relay step from `from` on; complete when every line went out.
  bool relay_rest(Messenger& m, const Carry& c, uint32_t from);
  bool is_stopped(const std::string& id) const;
  void start_reader(const std::shared_ptr<roads::RoadCall>& session,
                    const nq::identity::Fingerprint& peer);

  std::weak_ptr<Messenger> m_;
  runtime::Runtime* rt_;
  mutable std::mutex carried_mu_;
  std::set<std::string> carried_;
  mutable std::mutex stopped_mu_;
  std::set<std::string> stopped_;
};

}  // namespace quindrel::chat::messenger::carrier
