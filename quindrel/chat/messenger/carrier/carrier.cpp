/*
 * Carries a photo or file out to a peer: it stages the content as an announcement plus frame
 * lines, records the own line as SENDING, then moves the frames by whichever way is open. One
 * coroutine per carry tries an open road first, relays small payloads next, and otherwise opens a
 * data path once, resuming after each leg from what was acknowledged. The set of carried ids keeps
 * one carry per id and the set of stopped ids ends a carry, each under its own mutex. Requests
 * from the receiver come back in through `answer`, which stages again from the own copy.
 */
#include "quindrel/chat/messenger/carrier/carrier.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include "quindrel/chat/disappearing/timer.h"
#include "quindrel/chat/envelope/envelope.h"
#include "quindrel/chat/file_key/file_key.h"
#include "quindrel/chat/history/line_changes.h"
#include "quindrel/chat/messenger/tasks.h"
#include "quindrel/chat/transfer_out/sent_keys.h"

namespace quindrel::chat::messenger::carrier {
namespace env = envelope;
namespace out = transfer_out;
using line::ChatLine;
using line::Kind;
using line::Status;

namespace {

// U+1F4F7 CAMERA, a space, "Photo": the own line of a photo.
constexpr std::string_view kPhotoText = "\xF0\x9F\x93\xB7 Photo";
// Counted in UTF-16 units with the dot included, so ".jpeg" takes 5; a longer tail is cut like the
// rest of the name.
constexpr size_t kMostExtensionUnits = 16;

out::Refusal refusal(out::Failure kind, std::string detail) { return {kind, std::move(detail)}; }

bool aborted(const std::system_error& e) { return e.code() == asio::error::operation_aborted; }

// An awaited coroutine shares the cancellation state of the one that awaits it, so this answers
// for the carry that asks.
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The own copy, whole, when it is a regular file of 1 byte to the largest file sent.
std::optional<std::vector<uint8_t>> read_own_copy(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  // The size is checked before the buffer is allocated, so a huge file costs no memory.
  if (ec || size == 0 || size > static_cast<uint64_t>(kMostOwnCopy)) return std::nullopt;
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::vector<uint8_t> bytes(size);
  if (!f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    return std::nullopt;
  // A file that grew since its size was read is read only to that size; one that shrank
  // fails the read above.
  return bytes;
}

}  // namespace

// Writes one carry's progress values on a thread of its own, so that posts and pump passes
// never wait for the store's syncs. A write takes every value that came since the last one,
// at most one write per kProgressGap of the runtime's clock, so a fast relay syncs a few
// times rather than once a percent; what is left is written as the writer ends. Only
// values of frames already gone reach it, so the stored line never shows more than went.
class Carrier::ProgressWriter {
 public:
  // Key and id are kept by address and must outlive the writer. The first deadline lies at the
  // earliest time point, so the first value is due at once instead of after a gap.
  ProgressWriter(Carrier& carrier, const std::string& key, const std::string& id)
      : carrier_(&carrier),
        key_(&key),
        id_(&id),
        next_(nq::util::TimePoint::min(), carrier.rt_->timers().clock()) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
      // No thread to spare: add() writes in place.
    }
  }
  // The stop request ends the wait in `run` even when no write is due; `run` then writes what is
  // queued, finds the queue empty on its next turn and returns. The join therefore blocks until
  // the last write is through.
  ~ProgressWriter() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  ProgressWriter(const ProgressWriter&) = delete;
  ProgressWriter& operator=(const ProgressWriter&) = delete;

  void add(float value) { add(std::span<const float>(&value, 1)); }
  // A wave's values at once; the writer wakes only when a write is due.
  void add(std::span<const float> values) {
    if (values.empty()) return;
    // Without the thread each call writes at once and the caller waits for the store; kProgressGap
    // does not apply.
    if (!thread_.joinable()) {
      carrier_->progress_all(*key_, *id_, values);
      return;
    }
    bool wake = false;
    {
      std::lock_guard l(mu_);
      queued_.insert(queued_.end(), values.begin(), values.end());
      // Only the first add after the gap wakes the writer; `due_` then stays set until `run` takes
      // the queue. A value added within the gap sets no timer: it waits for a later add or for the
      // writer's end.
      if (!due_ && next_.passed()) wake = due_ = true;
    }
    if (wake) ready_.notify_one();
  }

 private:
  void run(std::stop_token stop) {
    std::vector<float> taken;
    for (;;) {
      {
        std::unique_lock l(mu_);
        ready_.wait(l, stop, [this] { return due_; });
        if (queued_.empty()) return;  // stopped with nothing left
        // Swapping empties the queue under the lock, and the write itself runs after the lock is
        // released, so `add` does not wait for the store. The gap is counted from here, the start
        // of the write, not from its end.
        taken.swap(queued_);
        due_ = false;
        next_ = nq::util::Deadline::in(kProgressGap, next_.clock());
      }
      carrier_->progress_all(*key_, *id_, taken);
      taken.clear();
    }
  }

  Carrier* carrier_;
  const std::string* key_;
  const std::string* id_;
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::vector<float> queued_;
  bool due_ = false;         // a write is asked for
  nq::util::Deadline next_;  // when the next write may start
  std::jthread thread_;      // last: it ends before the queue goes
};

// The pass interval has a second use on a link leg: it is also the pause between checks for the
// announcement's acknowledgement. A call leg skips that wait.
out::PumpSettings leg_settings(roads::Road road) {
  out::PumpSettings s;
  if (road == roads::Road::Call) {
    s.pass_interval = std::chrono::milliseconds(60);
    s.in_flight_cap = 16;
    s.stall_rule = false;
  } else {
    s.pass_interval = std::chrono::milliseconds(40);
    // The link pace's top for a round trip of up to 0.2 s (a pass, a tick each way).
    s.in_flight_cap = out::kLinkCeiling / 5;
    s.stall_rule = true;
  }
  return s;
}

// Cuts the stem and keeps the extension whole: ".pdf" leaves the stem kMostNameUnits - 4 units.
// That limit must not fall below kMostExtensionUnits, or the stem's share would drop below zero.
std::string fitting_name(std::string name) {
  if (env::utf16_len(name) <= kMostNameUnits) return name;
  const size_t dot = name.rfind('.');
  // The last dot counts, so "a.tar.gz" keeps ".gz"; a dot at position 0, as in ".profile", starts
  // no extension.
  std::string ext = dot != std::string::npos && dot > 0 ? name.substr(dot) : std::string();
  if (env::utf16_len(ext) > kMostExtensionUnits) ext.clear();
  const std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
  return std::string(env::take_utf16(stem, kMostNameUnits - env::utf16_len(ext))) + ext;
}

// The state of one carry. The coroutine owns it through a shared_ptr, while the blocking jobs
// borrow plain pointers into it during each await.
struct Carrier::Carry {
  nq::identity::Fingerprint peer;
  std::string key;
  std::string id;
  int64_t size = 0;  // of the payload
  out::Lines frames;
  // Frames of the whole transfer that this carry does not send because the receiver asked only for
  // the others; added to the progress so the bar does not fall back.
  uint32_t base = 0;
  // Frames of the whole transfer, not of `frames`; at least 1, because progress divides by it.
  uint32_t total = 1;
  // True for a first sending, false for an answer to the receiver. It sets how the relay predicate
  // treats the announcement, and whether a carry without any way still relays the announcement
  // alone.
  bool push = false;
  std::string announcement;
};

// The carrier must be owned by a shared_ptr before the first carry, since spawn_carry calls
// shared_from_this.
std::shared_ptr<Carrier> Carrier::install(const std::shared_ptr<Messenger>& messenger,
                                          runtime::Runtime& rt) {
  auto c = std::shared_ptr<Carrier>(new Carrier(messenger, rt));
  messenger->set_transfer_out(c);
  return c;
}

// The line is recorded before the carry starts, because the carry's status and progress changes
// look the line up by this id. Every refusal returns before spawn_carry, so a refused send starts
// no carry.
std::expected<ChatLine, out::Refusal> Carrier::send_transfer(const nq::identity::Fingerprint& peer,
                                                             std::vector<uint8_t> content,
                                                             std::optional<std::string> name,
                                                             bool file, bool forwarded) {
  auto m = m_.lock();
  if (!m) return std::unexpected(refusal(out::Failure::Store, "no transfers"));
  auto transfers = m->transfer_in();
  if (!transfers) return std::unexpected(refusal(out::Failure::Store, "no transfers"));
  if (content.empty()) return std::unexpected(refusal(out::Failure::Empty, "nothing to send"));
  const std::string key = peer.hex();
  const std::string id = env::new_id();

  std::optional<out::Key32> file_key;
  if (m->opens_hybrid(peer)) file_key = file_key::new_key();

  disappearing::Timer timer;
  {
    auto h = m->history();
    auto t = h->timer_of(key);
    if (!t) return std::unexpected(refusal(out::Failure::Store, t.error().detail));
    timer = *t;
  }
  std::optional<std::string> safe;
  if (name) {
    // Cut before the safe form does, so that a long name keeps its extension.
    std::string_view base = *name;
    // Both separators count, so "pics/a.jpg" and "pics\a.jpg" each become "a.jpg".
    if (const size_t slash = base.find_last_of("/\\"); slash != std::string_view::npos)
      base.remove_prefix(slash + 1);
    safe = env::safe_file_name(fitting_name(std::string(base)));
  }
  out::Meta meta;
  if (timer.version > 0) meta.stamp = env::Stamp{timer.seconds, timer.version};
  meta.mime = std::string(out::mime_of(safe.value_or("")));
  meta.name = safe;
  meta.key = file_key;
  meta.forwarded = forwarded;
  // Staging comes before the own copy and the line, so content that is too large leaves neither
  // behind.
  auto staged = out::stage(id, file, content, meta);
  if (!staged) return std::unexpected(refusal(out::Failure::TooLarge, "too large to send"));

  const auto kind = file ? transfer_in::TransferKind::File : transfer_in::TransferKind::Image;
  // A failed own copy does not end the send, since the frames are already staged. The line then
  // has no image path, and a later request to send again is answered with a Stop.
  const auto own = transfers->keep_own(key, id, kind, safe, content);
  // The key is kept under the transfer's id so that `restage` can stage with the same key.
  if (file_key)
    if (const auto* keys = transfers->sent_keys()) keys->set(id, *file_key);

  std::optional<ChatLine> recorded;
  {
    auto h = m->history();
    const int64_t now = h->wall_ms();
    ChatLine l(id, true, file ? safe.value_or("file") : std::string(kPhotoText), now);
    l.kind = file ? Kind::FILE : Kind::IMAGE;
    if (own) l.image = own->string();
    l.ttl = timer.seconds;
    // The own line's countdown starts at sending, from the same `now` as its timestamp.
    l.expire_at = timer.seconds > 0 ? disappearing::expiry_of(now, timer.seconds) : 0;
    l.progress = 0.0f;
    l.status = Status::SENDING;
    l.fwd = forwarded;
    auto rec = h->record(key, l, false);
    // There are two ways to fail: the store reports an error, or it answers without a recorded
    // line.
    if (!rec) return std::unexpected(refusal(out::Failure::Store, rec.error().detail));
    if (!*rec) return std::unexpected(refusal(out::Failure::Store, "refused"));
    recorded = (*rec)->line;
  }
  // Copied out first, because arguments are evaluated in no fixed order: reading staged->frames
  // inside the call could find it already moved from.
  auto frames = staged->frames;
  spawn_carry(peer, std::move(*staged), std::move(frames), 0, true);
  return std::move(*recorded);
}

void Carrier::spawn_carry(const nq::identity::Fingerprint& peer, out::Staged staged,
                          out::Lines frames, uint32_t base, bool push) {
  if (!frames) return;
  {
    std::lock_guard l(carried_mu_);
    // The insert is both test and claim under one lock, so of two calls for the same id only one
    // starts a carry.
    if (!carried_.insert(staged.id).second) return;
  }
  auto c = std::make_shared<Carry>();
  c->peer = peer;
  c->key = peer.hex();
  c->id = staged.id;
  // Taken from the staged transfer, because `frames` may hold just the lines the receiver asked
  // for.
  c->total =
      std::max<uint32_t>(1, static_cast<uint32_t>(staged.frames ? staged.frames->size() : 0));
  c->announcement = staged.announcement.encode();
  c->size = staged.size;
  c->frames = std::move(frames);
  c->base = base;
  c->push = push;

  // Gives the id free when its last owner goes, whether the coroutine ended, threw or never
  // started. It also keeps the carrier alive for as long as the carry runs.
  struct Release {
    std::shared_ptr<Carrier> self;
    std::string id;
    Release(std::shared_ptr<Carrier> s, std::string i) : self(std::move(s)), id(std::move(i)) {}
    Release(const Release&) = delete;
    ~Release() {
      std::lock_guard l(self->carried_mu_);
      self->carried_.erase(id);
    }
  };
  // Made in place: a copy's end would release the id early.
  auto release = std::shared_ptr<Release>(new Release(shared_from_this(), c->id));
  // The state comes in as parameters, not captures: parameters are stored in the coroutine's
  // frame, whereas captures would die with this local closure when spawn_carry returns.
  auto task = [](std::shared_ptr<Release> release,
                 std::shared_ptr<Carry> c) -> asio::awaitable<void> {
    Carrier& self = *release->self;
    if (auto m = self.m_.lock()) {
      std::optional<ChatLine> changed;
      {
        auto h = m->history();
        // A carry asked for by the receiver can find its line already FAILED or SENT, so SENDING
        // is requested before the first leg.
        auto s = h->set_status(c->key, c->id, Status::SENDING);
        if (s && *s) changed = **s;
      }
      if (changed) m->tell(c->key, *changed);
    }
    const bool complete = co_await self.carry(c);
    // Runs while `release` still holds the id, so no second carry can start before the outcome is
    // written. An abort thrown out of `carry` skips this step.
    self.carried(c->key, c->id, !complete);
  };
  try {
    rt_->spawn(task(std::move(release), std::move(c))).detach();
  } catch (...) {
    // The task never started; its release already ran with the coroutine's arguments.
  }
}

bool Carrier::is_stopped(const std::string& id) const {
  std::lock_guard l(stopped_mu_);
  return stopped_.contains(id);
}

// Returns true only when a leg finished or the relay took the whole batch. Each turn of the loop
// chooses the way anew, so a road that opens between legs is used; false means stopped, cancelled
// or no way left.
asio::awaitable<bool> Carrier::carry(std::shared_ptr<Carry> c) {
  const uint32_t n = static_cast<uint32_t>(c->frames->size());
  uint32_t from = 0;
  uint32_t idle = 0;
  bool tried = false;
  for (;;) {
    if (is_stopped(c->id)) co_return false;
    if (co_await cancelled()) co_return false;
    auto m = m_.lock();
    if (!m) co_return false;
    // Plain pointers go into the jobs below; `m` and `c`, held in this coroutine's frame, keep
    // their targets alive across each await.
    Messenger* mp = m.get();
    const std::string* key = &c->key;

    Roads::Way way;
    try {
      way = co_await rt_->blocking([mp, key] { return mp->roads().to_or_open(*key); });
    } catch (const std::system_error& e) {
      // An abort is cancellation and must leave the carry. Other errors count as having no road,
      // and the slower ways get their turn.
      if (aborted(e)) throw;
    } catch (...) {
    }
    // `idle` counts legs in a row that did not move `from` forward. At the limit the road is
    // passed over, so one that is open but delivers nothing cannot hold the loop forever.
    if (way.call && idle < kMostIdleLegs) {
      ++idle;
      LegResult r;
      Carry* cp = c.get();
      roads::RoadCall* call = way.call.get();
      const roads::Road road = way.road;
      try {
        r = co_await rt_->long_job([this, cp, call, road, from](std::stop_token stop) {
          return leg(*call, road, *cp->frames, from, cp->announcement, cp->key, cp->id, cp->base,
                     cp->total, stop);
        });
      } catch (const std::system_error& e) {
        if (aborted(e)) throw;
      } catch (...) {
      }
      if (r.finished) co_return true;
      const uint32_t next = out::next_leg_start(from, r.acknowledged, n);
      if (next > from) idle = 0;
      from = next;
      continue;
    }
    // Lets go of the session before the relay or the data path, which may take long.
    way = {};

    // A small payload ends here either way: the relay's outcome is the carry's result, with no
    // further turn of the loop.
    if (c->size <= kMostRelayed) {
      const Carry* cp = c.get();
      bool complete = false;
      try {
        complete =
            co_await rt_->long_job([this, mp, cp, from] { return relay_rest(*mp, *cp, from); });
      } catch (const std::system_error& e) {
        if (aborted(e)) throw;
      } catch (...) {
      }
      co_return complete;
    }

    // One data path per carry. After its leg the loop looks for an open road again, but does not
    // come back here.
    if (!tried) {
      tried = true;
      data_path::Call path;
      const nq::identity::Fingerprint* peer = &c->peer;
      const std::string* id = &c->id;
      try {
        path = co_await rt_->long_job(
            [mp, peer, id](std::stop_token stop) { return mp->open_data_path(*peer, *id, stop); });
      } catch (const std::system_error& e) {
        if (aborted(e)) throw;
      } catch (...) {
      }
      if (path) {
        std::shared_ptr<roads::RoadCall> session = path;
        mp->roads().set_link(c->key, session);
        // Texts the peer sends on this new session need a reader of their own while the leg
        // occupies its worker.
        start_reader(session, c->peer);
        LegResult r;
        Carry* cp = c.get();
        roads::RoadCall* call = session.get();
        std::exception_ptr stopped_now;
        try {
          r = co_await rt_->long_job([this, cp, call, from](std::stop_token stop) {
            return leg(*call, roads::Road::Link, *cp->frames, from, cp->announcement, cp->key,
                       cp->id, cp->base, cp->total, stop);
          });
        } catch (const std::system_error& e) {
          // The abort is held back until the link is cleared and the session closed; thrown at
          // once, it would skip both.
          if (aborted(e)) stopped_now = std::current_exception();
        } catch (...) {
        }
        // The path lives for one leg; a newer link of the peer stays.
        mp->roads().clear_link(c->key, session);
        session->close();
        if (stopped_now) std::rethrow_exception(stopped_now);
        if (r.finished) co_return true;
        from = out::next_leg_start(from, r.acknowledged, n);
        continue;
      }
    }

    // The receiver still learns of a first sending that found no way and can ask for it later. The
    // result stays false, so the line is marked as failed.
    if (c->push) {
      const std::string* announcement = &c->announcement;
      try {
        co_await rt_->long_job([mp, peer = &c->peer, announcement] {
          const std::string_view alone[] = {*announcement};
          (void)mp->relay_batch(*peer, alone, [](size_t) { return false; });
        });
      } catch (const std::system_error& e) {
        if (aborted(e)) throw;
      } catch (...) {
      }
    }
    co_return false;
  }
}

// Hands the announcement and the remaining frames over as one batch. Success means every text was
// taken: 100 frames from 0 need a count of 101.
bool Carrier::relay_rest(Messenger& m, const Carry& c, uint32_t from) {
  const size_t n = c.frames->size();
  // The frame lines are read in place: the staged text outlives the carry.
  std::vector<std::string_view> batch;
  batch.reserve(1 + (from < n ? n - from : 0));
  batch.push_back(c.announcement);
  for (size_t i = from; i < n; ++i) batch.push_back((*c.frames)[i]);
  uint32_t sent = 0;
  const bool push = c.push;
  // Its end waits for the last write, so this carry's progress is stored before `carried` sets the
  // final status.
  ProgressWriter writer(*this, c.key, c.id);
  std::vector<float> values;
  const auto r = m.relay_batch(
      c.peer, batch, [push](size_t i) { return !(push && i == 0); },
      [&](size_t, size_t accepted) {
        values.clear();
        for (size_t k = 0; k < accepted; ++k) {
          // `sent` counts the announcement too, hence the minus 1. With total 10, base 0 and from
          // 4, a first wave of 3 gives 0.4, 0.5 and 0.6: the announcement adds nothing.
          ++sent;
          values.push_back(static_cast<float>(sent - 1 + c.base + from) /
                           static_cast<float>(c.total));
        }
        writer.add(values);
      });
  return r.count == batch.size();
}

namespace {

// Whether the session acknowledged the text within the stall limit.
bool acknowledged(roads::RoadCall& session, uint64_t id, std::chrono::milliseconds pass,
                  runtime::Timers& timers, std::stop_token stop) {
  const auto until = timers.clock().now() + out::kStallLimit;
  while (!session.delivered(id)) {
    // Checked after `delivered`, so an acknowledgement that arrived just before the session ended
    // still counts.
    if (!session.live() || timers.clock().now() >= until) return false;
    if (!timers.sleep_blocking(pass, stop)) return false;
  }
  return true;
}

}  // namespace

// Blocks a worker for one attempt over one session: the announcement first, then the frames from
// `from` on. An empty result means that no frame was pumped.
LegResult Carrier::leg(roads::RoadCall& session, roads::Road road, const out::FrameLines& frames,
                       uint32_t from, const std::string& announcement, const std::string& key,
                       const std::string& id, uint32_t base, uint32_t total, std::stop_token stop) {
  const auto told = session.send(announcement);
  if (!told) return {};
  auto m = m_.lock();
  if (!m) return {};
  // `m` stays locked to the end of the leg, which keeps this pointer valid for the pace callback.
  Roads* roads = &m->roads();
  out::PumpSettings settings = leg_settings(road);
  // The receiver refuses frames of a transfer it was not told of, though the session
  // acknowledges them: at the link's pace a lost announcement would lose the frames after it.
  if (road != roads::Road::Call &&
      !acknowledged(session, *told, settings.pass_interval, rt_->timers(), stop))
    return {};
  // The link's callback asks in_call each time it runs, so a call that starts or ends during the
  // leg can change the pace.
  if (road == roads::Road::Call)
    settings.pace_kind = [] { return int(out::kNarrow); };
  else
    settings.pace_kind = [roads] { return int(roads->in_call() ? out::kWide : out::kLink); };
  settings.stopped = [this, &id] { return is_stopped(id); };
  out::PumpResult r;
  {
    // `settings` outlives this block but its progress callback refers to the writer, so the pump
    // must run inside. Leaving the block waits for the last write.
    ProgressWriter writer(*this, key, id);
    settings.progress = [&writer, base, from, total](uint32_t acknowledged) {
      // With base 70, from 10, total 100 and 5 acknowledged in this leg, the value is 0.85.
      writer.add(static_cast<float>(acknowledged + base + from) / static_cast<float>(total));
    };
    r = out::pump(session, frames, from, settings, rt_->timers(), std::move(stop));
  }
  roads->note_sent(key);
  return {r.acknowledged, r.finished};
}

// Passes the session's incoming texts to the messenger on a job of its own until the session ends
// or a stop is requested. The reader owns the session but holds the messenger weakly, so it does
// not keep the messenger alive between batches.
void Carrier::start_reader(const std::shared_ptr<roads::RoadCall>& session,
                           const nq::identity::Fingerprint& peer) {
  struct Reader {
    std::shared_ptr<roads::RoadCall> session;
    std::weak_ptr<Messenger> m;
    nq::identity::Fingerprint peer;
    runtime::Timers* timers;
    void run(std::stop_token stop) {
      for (;;) {
        const int state = session->state();
        std::vector<std::string> batch;
        for (;;) {
          while (batch.size() < kReaderBatch) {
            auto t = session->next_text();
            if (!t) break;
            batch.push_back(std::move(*t));
          }
          if (batch.empty()) break;
          if (auto messenger = m.lock()) messenger->session_texts(peer, batch);
          // A full batch may have left texts waiting, so reading goes on without the pause; a
          // short one means the queue ran dry.
          const bool full = batch.size() == kReaderBatch;
          batch.clear();
          if (!full) break;
        }
        // The state was read before the texts, so texts that came before the end went on.
        if (state == static_cast<int>(nq::call::State::Ended) ||
            state == static_cast<int>(nq::call::State::Failed) || stop.stop_requested())
          return;
        timers->sleep_blocking(kReaderPause, stop);
      }
    }
  };
  auto reader = std::make_shared<Reader>(Reader{session, m_, peer, &rt_->timers()});
  auto task = [](runtime::Runtime* rt, std::shared_ptr<Reader> r) -> asio::awaitable<void> {
    Reader* p = r.get();
    co_await rt->long_job([p](std::stop_token stop) { p->run(stop); });
  };
  try {
    rt_->spawn(task(rt_, std::move(reader))).detach();
  } catch (...) {
    // Without a reader the leg still runs; the peer's acknowledgements then come by no road.
  }
}

// Serves the receiver's requests: Restart sends the whole transfer again, Need sends just the
// listed frames, and Stop marks the id so that a running carry ends at its next check.
void Carrier::answer(const nq::identity::Fingerprint& peer,
                     const std::vector<incoming::Want>& wants) {
  // A restart asked twice in one batch is one carry, even when the first ends before the
  // second is read.
  std::set<std::string> restarted;
  for (const auto& want : wants) {
    if (const auto* restart = std::get_if<incoming::Want::Restart>(&want.item)) {
      if (!restarted.insert(restart->id).second) continue;
      if (auto staged = restage(peer, restart->id)) {
        auto frames = staged->frames;
        spawn_carry(peer, std::move(*staged), std::move(frames), 0, false);
      }
    } else if (const auto* need = std::get_if<incoming::Want::Need>(&want.item)) {
      if (need->ranges.size() > kMostNeedRanges) continue;
      auto staged = restage(peer, need->id);
      // The ranges number frames of a transfer with `n` frames; if staging now yields another
      // count, they would point at the wrong lines.
      if (!staged || staged->frames->size() != need->n) continue;
      auto lines = out::needed(*staged->frames, need->ranges);
      if (!lines || lines->empty()) continue;
      // With n 100 and 30 lines asked for, base is 70, so progress starts from 0.7.
      const uint32_t base = need->n - static_cast<uint32_t>(lines->size());
      spawn_carry(peer, std::move(*staged), std::move(lines), base, false);
    } else if (const auto* stop = std::get_if<incoming::Want::Stop>(&want.item)) {
      std::lock_guard l(stopped_mu_);
      // The mark also ends a later carry of the same id, at its first check and before any frame
      // goes.
      stopped_.insert(stop->id);
    }
  }
}

// Rebuilds a transfer from the stored line and the own copy on disk, so it needs nothing kept in
// memory since the first sending. Only own photo and file lines qualify.
std::optional<out::Staged> Carrier::restage(const nq::identity::Fingerprint& peer,
                                            const std::string& id) {
  auto m = m_.lock();
  if (!m) return std::nullopt;
  const std::string key = peer.hex();
  std::optional<ChatLine> line;
  {
    auto h = m->history();
    auto l = h->line_in(key, id);
    if (!l || !*l) return std::nullopt;
    line = **l;
  }
  if (!line->mine || (line->kind != Kind::IMAGE && line->kind != Kind::FILE)) return std::nullopt;
  std::optional<std::vector<uint8_t>> copy;
  if (line->image) copy = read_own_copy(std::filesystem::path(*line->image));
  if (!copy) {
    // Nothing left to send: the receiver gives up instead of asking again.
    std::vector<std::string> stop{env::ChatEnvelope(env::Stop{id}).encode()};
    try {
      rt_->spawn(send_task(*rt_, m, peer, std::move(stop), false)).detach();
    } catch (...) {
    }
    return std::nullopt;
  }
  std::optional<out::Key32> key32;
  if (auto transfers = m->transfer_in())
    if (const auto* keys = transfers->sent_keys()) key32 = keys->get(id);
  const bool file = line->kind == Kind::FILE;
  out::Meta meta;
  // The line keeps the seconds but not the timer's version, so the stamp goes without one.
  if (line->ttl > 0) meta.stamp = env::Stamp{line->ttl, std::nullopt};
  // A file's line text is its name. A photo's text is a fixed label, so no name is taken from it.
  if (file) meta.name = line->text;
  meta.mime = std::string(out::mime_of(meta.name.value_or("")));
  meta.key = key32;
  meta.forwarded = line->fwd;
  return out::stage(id, file, *copy, meta);
}

// Writes the outcome and tells the messenger only if the store reports a changed line. The history
// handle is dropped before the telling, as in the other methods here.
void Carrier::carried(const std::string& key, const std::string& id, bool failed) {
  auto m = m_.lock();
  if (!m) return;
  std::optional<ChatLine> changed;
  {
    auto h = m->history();
    auto c = h->change(key, id, [failed](ChatLine& l) {
      history::carried(l, failed ? Status::FAILED : Status::SENT, !failed);
    });
    if (c && *c) changed = **c;
  }
  if (changed) m->tell(key, *changed);
}

void Carrier::progress(const std::string& key, const std::string& id, float value) {
  auto m = m_.lock();
  if (!m) return;
  const float v = std::clamp(value, 0.0f, 1.0f);
  std::optional<ChatLine> changed;
  {
    auto h = m->history();
    auto c = h->change(key, id, [v](ChatLine& l) { history::progressed_mine(l, v); });
    if (c && *c) changed = **c;
  }
  if (changed) m->tell(key, *changed);
}

// Applies many values in one store change but tells each step separately, so listeners see the
// same sequence as with single writes.
void Carrier::progress_all(const std::string& key, const std::string& id,
                           std::span<const float> values) {
  auto m = m_.lock();
  if (!m) return;
  // The line after each value that changed it, told once the write went through.
  std::vector<ChatLine> steps;
  bool written = false;
  {
    auto h = m->history();
    auto c = h->change(key, id, [&](ChatLine& l) {
      // Starts afresh on each run of the callback, so a repeated run cannot leave steps of the
      // earlier one behind.
      steps.clear();
      for (const float value : values) {
        const float before = l.progress;
        history::progressed_mine(l, std::clamp(value, 0.0f, 1.0f));
        if (l.progress != before) steps.push_back(l);
      }
    });
    written = c && *c;
  }
  if (written)
    for (const auto& l : steps) m->tell(key, l);
}

// Works out what to show for an own photo or file that is not yet complete, from the line, the
// copy on disk and the two id sets; other lines give nothing.
std::optional<resume::Shown> Carrier::shown_mine(const std::string& key, const std::string& id,
                                                 bool direct_data) {
  auto m = m_.lock();
  if (!m) return std::nullopt;
  std::optional<ChatLine> line;
  {
    auto h = m->history();
    auto l = h->line_in(key, id);
    if (!l || !*l) return std::nullopt;
    line = **l;
  }
  // Written as a negated comparison, so a progress that is not a number also gives nothing.
  if (!line->mine || (line->kind != Kind::IMAGE && line->kind != Kind::FILE) ||
      !(line->progress < 1.0f))
    return std::nullopt;
  bool exists = false;
  bool large = true;
  if (line->image) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(std::filesystem::path(*line->image), ec);
    if (!ec) {
      exists = true;
      large = size > static_cast<uint64_t>(kMostRelayed);
    }
  }
  // Both locks are held together so that the two sets are read at one moment. Code that needs both
  // must take them in this order, or two threads could block each other.
  std::lock_guard lc(carried_mu_);
  const bool carrying = carried_.contains(id);
  std::lock_guard ls(stopped_mu_);
  if (stopped_.contains(id)) return resume::Shown::Stopped;
  // Too large for the relay, so it depends on direct data: when carried, progress 0 shows
  // ConnectingDirect and 0.3 shows Moving; when not carried, it waits.
  if (exists && large) {
    if (direct_data && carrying)
      return line->progress <= 0.0f ? resume::Shown::ConnectingDirect : resume::Shown::Moving;
    return direct_data ? resume::Shown::WaitingDirect : resume::Shown::DirectOff;
  }
  // What remains is a small copy or none at all. A running carry shows as Moving even without a
  // copy, since its frames are in memory.
  if (carrying) return resume::Shown::Moving;
  return exists ? resume::Shown::Paused : resume::Shown::Failed;
}

// Returns a copy made under the lock, so the caller can walk it while carries start and end.
std::set<std::string> Carrier::carrying() const {
  std::lock_guard l(carried_mu_);
  return carried_;
}

std::set<std::string> Carrier::stopped() const {
  std::lock_guard l(stopped_mu_);
  return stopped_;
}

}  // namespace quindrel::chat::messenger::carrier
