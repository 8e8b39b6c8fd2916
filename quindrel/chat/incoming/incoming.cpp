/*
 * Decodes one raw line from a peer, applies it to the stored conversation and collects what the
 * caller must show, send or pass on. An `Apply` object serves a single call: `run` selects an `on`
 * overload by envelope kind, and changed lines go through `replace` into the result. Photos and
 * files come in through `announce` for their metadata and `intake` for their frames; both ask the
 * transfer store and end in `finish` or `corrupt` when it reports an outcome. A history error
 * leaves at once, and the partly collected result is not returned.
 */
#include "quindrel/chat/incoming/incoming.h"

#include <algorithm>
#include <utility>

#include "quindrel/chat/disappearing/timer_line.h"
#include "quindrel/chat/history/line_changes.h"
#include "util/utf8.h"

namespace quindrel::chat::incoming {
namespace env = envelope;
using line::ChatLine;
using line::Kind;
using line::Status;
using store::Result;

namespace {

// Ranges asked of the store when the sender probes for what is lacking.
constexpr size_t kMostRanges = 64;
// Frames a transfer may have at most; the store keeps the tighter limit of photos.
constexpr int64_t kMostFrames = 40'000;
// Shown for a photo until it has arrived.
constexpr std::string_view kPhotoText = "\xF0\x9F\x93\xB7 Photo";

// Each byte that does not belong to a well-formed UTF-8 sequence becomes U+FFFD: the store
// keeps text only, and a peer's odd bytes must not cost the whole line.
std::string lossy_utf8(std::string_view in) {
  return nq::util::utf8::lossy(in, nq::util::utf8::Replace::EachByte);
}

bool is_transfer(const ChatLine& l) { return l.kind == Kind::IMAGE || l.kind == Kind::FILE; }
// Progress alone does not prove that the file is here: a stopped transfer also ends at 1.0, but
// without a path in `image`.
bool complete(const ChatLine& l) { return is_transfer(l) && l.progress >= 1.0f && l.image; }

// A stamp without a version gives a lifetime to its own line only, so it yields no timer and
// cannot change the conversation's setting.
std::optional<disappearing::Timer> of_stamp(const std::optional<env::Stamp>& s) {
  if (!s || !s->tv) return std::nullopt;
  return disappearing::Timer{s->t, *s->tv};
}
// A missing stamp, a zero and a negative time all become 0, so no negative lifetime from a peer
// reaches a stored line.
int64_t ttl_of(const std::optional<env::Stamp>& s) { return s && s->t > 0 ? s->t : 0; }

ChatLine theirs(std::string id, std::string text, Kind kind, int64_t ttl, bool fw, int64_t now) {
  ChatLine l(std::move(id), false, lossy_utf8(text), now);
  l.kind = kind;
  l.ttl = ttl;
  l.fwd = fw;
  return l;
}

ChatLine placeholder(std::string id, transfer_in::TransferKind kind,
                     const std::optional<std::string>& name, int64_t now) {
  const bool image = kind == transfer_in::TransferKind::Image;
  // The `false` marks the line as the peer's. A file name loses its directories first, so
  // `../../report.pdf` is shown as `report.pdf`; a frame that comes before its announcement brings
  // no name and gives `file`.
  ChatLine l(
      std::move(id), false,
      image ? std::string(kPhotoText) : lossy_utf8(env::safe_file_name(name.value_or("file"))),
      now);
  l.kind = image ? Kind::IMAGE : Kind::FILE;
  l.progress = 0.0f;
  // Transfers are answered with frame acknowledgements, so the line starts as acknowledged and
  // does not wait for a delivery receipt as a text does.
  l.ack = true;
  return l;
}

// Who holds a line id, seen from one conversation.
struct Free {};
// Carries the stored line along, so callers can test it for completeness without a second read.
struct Theirs {
  ChatLine line;
};
// The id belongs to another conversation or to a line of ours, so this peer's transfer must not
// touch it.
struct Taken {};
using Ownership = std::variant<Free, Theirs, Taken>;

// What photo and file metadata share, so both kinds take one path through `announce`. `rp` marks a
// probe: the sender wants to hear what we hold even if nothing has changed.
struct Announcement {
  transfer_in::Announced a;
  std::optional<env::Stamp> stamp;
  bool rp = false, fw = false;
};

// One application: the arguments and what has been collected so far.
class Apply {
 public:
  Apply(history::History& h, std::shared_ptr<transfer_in::TransferIn> t, std::string_view peer,
        bool on_screen, bool shows_read, int64_t now)
      : h_(h),
        transfers_(std::move(t)),
        peer_(peer),
        on_screen_(on_screen),
        shows_read_(shows_read),
        now_(now) {}

  Result<Applied> run(std::string_view raw) {
    const auto decoded = env::ChatEnvelope::decode(raw);
    if (!decoded) {
      // The prefix and ";" promise an envelope: a broken one is dropped, not shown.
      if (raw.size() >= 5 && raw.substr(0, 4) == env::kPrefix && raw[4] == ';') return out_;
      // The sender gave no id, so one is made here. Repeats of such a line cannot be recognised
      // and are stored as separate lines.
      if (auto r = store(theirs(env::new_id(), std::string(raw), Kind::TEXT, 0, false, now_)); !r)
        return std::unexpected(r.error());
      return std::move(out_);
    }
    // Tested before any handler runs, or a repeated text or a late frame would bring the line back
    // as a new one. The timer in its stamp is skipped along with it.
    if (const auto id = line_id(*decoded); id && h_.expired_here(*id)) return out_;
    if (auto r = std::visit([&](const auto& e) { return on(e); }, decoded->item); !r)
      return std::unexpected(r.error());
    return std::move(out_);
  }

 private:
  // Ids of the kinds that may bring back a line that already disappeared here.
  static std::optional<std::string> line_id(const env::ChatEnvelope& e) {
    return std::visit(
        [](const auto& v) -> std::optional<std::string> {
          using T = std::decay_t<decltype(v)>;
          // Chosen at compile time because `v.id` would not compile for kinds without that field,
          // such as `Delivered` with its `ids`. A kind not listed here skips the expiry test.
          if constexpr (std::is_same_v<T, env::Text> || std::is_same_v<T, env::ImageFrame> ||
                        std::is_same_v<T, env::FileFrame> || std::is_same_v<T, env::FileMeta> ||
                        std::is_same_v<T, env::ImageMeta> || std::is_same_v<T, env::Location>)
            return v.id;
          return std::nullopt;
        },
        e.item);
  }

  Result<void> on(const env::Text& t) {
    // The timer goes first so that its notice sorts before the text that brought it. It is also
    // considered when the text turns out to be a repeat.
    if (auto r = adopt(of_stamp(t.stamp), std::nullopt); !r) return r;
    return once(theirs(t.id, t.body, Kind::TEXT, ttl_of(t.stamp), t.fw, now_));
  }
  Result<void> on(const env::Location& l) {
    if (auto r = adopt(of_stamp(l.stamp), std::nullopt); !r) return r;
    return once(theirs(l.id, env::fixed(l.lat) + "," + env::fixed(l.lon), Kind::LOCATION,
                       ttl_of(l.stamp), l.fw, now_));
  }
  Result<void> on(const env::Delivered& d) {
    // The history decides which ids may move. A photo that is still SENT stays so here; the
    // acknowledgement of its last frame is what delivers it.
    auto lines = h_.mark_theirs_delivered(peer_, d.ids);
    if (!lines) return std::unexpected(lines.error());
    for (auto& l : *lines) replace(std::move(l));
    return {};
  }
  Result<void> on(const env::Read& r) {
    // With the setting off the receipt is dropped, not kept for later: switching it on again does
    // not bring it back.
    if (!shows_read_) return {};
    auto lines = h_.mark_theirs_read(peer_, r.ids);
    if (!lines) return std::unexpected(lines.error());
    for (auto& l : *lines) replace(std::move(l));
    return {};
  }
  Result<void> on(const env::FrameAck& a) {
    // Guards the division below; a total of zero says nothing about progress.
    if (a.n == 0) return {};
    // 5 of 10 gives 0.5, and a count above the total is held at 1.
    const float p = std::min(static_cast<float>(a.q) / static_cast<float>(a.n), 1.0f);
    auto moved =
        h_.change(peer_, a.id, [&](ChatLine& l) { history::progressed_own_transfer(l, p); });
    if (!moved) return std::unexpected(moved.error());
    replace(std::move(*moved));
    if (a.q < a.n) return {};
    // Without this test an acknowledgement that names one of our texts would mark that text as
    // delivered.
    auto mine = own_transfer(a.id);
    if (!mine) return std::unexpected(mine.error());
    if (!*mine) return {};
    auto done = h_.set_status(peer_, a.id, Status::DELIVERED);
    if (!done) return std::unexpected(done.error());
    replace(std::move(*done));
    return {};
  }
  Result<void> on(const env::Delete& d) {
    // Called with `true`, the history leaves a line of ours in place, so a peer takes back only
    // what it sent.
    auto gone = h_.delete_line(peer_, d.id, true);
    if (!gone) return std::unexpected(gone.error());
    if (*gone) out_.removed.push_back(d.id);
    return {};
  }
  // Passing the id makes the notice keep the peer's id and wait for our receipt, unlike a timer
  // taken from a stamp.
  Result<void> on(const env::TimerSet& t) { return adopt(disappearing::Timer{t.t, t.tv}, t.id); }
  Result<void> on(const env::ImageMeta& m) {
    if (!transfers_) return {};
    return announce(
        m.id, {{transfer_in::TransferKind::Image, m.size, m.digest, std::nullopt, m.file_key, m.rs},
               m.stamp,
               m.rp,
               m.fw});
  }
  Result<void> on(const env::FileMeta& m) {
    if (!transfers_) return {};
    std::optional<std::string> name;
    // An empty name counts as no name, which lets the placeholder fall back to `file`.
    if (!m.name.empty()) name = m.name;
    return announce(m.id,
                    {{transfer_in::TransferKind::File, m.size, m.digest, name, m.file_key, m.rs},
                     m.stamp,
                     m.rp,
                     m.fw});
  }
  Result<void> on(const env::ImageFrame& f) {
    if (!transfers_) return {};
    return intake(f.id, {transfer_in::TransferKind::Image, f.q, f.n, f.bytes, f.e});
  }
  Result<void> on(const env::FileFrame& f) {
    if (!transfers_) return {};
    return intake(f.id, {transfer_in::TransferKind::File, f.q, f.n, f.bytes, f.e});
  }
  Result<void> on(const env::Restart& r) {
    auto mine = own_transfer(r.id);
    if (!mine) return std::unexpected(mine.error());
    if (!*mine) return {};
    auto again = h_.change(peer_, r.id, history::restarted);
    if (!again) return std::unexpected(again.error());
    replace(std::move(*again));
    out_.wants.push_back(Want::Restart{r.id});
    return {};
  }
  Result<void> on(const env::FrameNeed& n) {
    auto mine = own_transfer(n.id);
    if (!mine) return std::unexpected(mine.error());
    if (*mine) out_.wants.push_back(Want::Need{n.id, n.g, n.n});
    return {};
  }
  Result<void> on(const env::Stop& s) {
    // Stop works in both directions. For a transfer of ours the line fails and the caller is told
    // to end sending; otherwise it may concern one of theirs, which is looked up below.
    auto mine = own_transfer(s.id);
    if (!mine) return std::unexpected(mine.error());
    if (*mine) {
      auto failed = h_.set_status(peer_, s.id, Status::FAILED);
      if (!failed) return std::unexpected(failed.error());
      replace(std::move(*failed));
      out_.wants.push_back(Want::Stop{s.id});
      return {};
    }
    if (!transfers_) return {};
    auto who = owner(s.id);
    if (!who) return std::unexpected(who.error());
    const auto* t = std::get_if<Theirs>(&*who);
    // A photo or file that has fully arrived is kept even if the sender stops it afterwards.
    if (!t || complete(t->line)) return {};
    if (!transfers_->stop(peer_, s.id)) return {};
    return finish(s.id, std::nullopt, false);
  }
  Result<void> on(const env::Retry&) { return {}; }
  Result<void> on(const env::DataOffer& o) { return signal(o); }
  Result<void> on(const env::DataAnswer& a) { return signal(a); }
  Result<void> on(const env::DataDecline& d) { return signal(d); }

  template <class T>
  Result<void> signal(const T& e) {
    out_.signals.emplace_back(e);
    return {};
  }

  // False for an id this conversation does not hold, for the peer's lines and for our lines that
  // are neither photo nor file.
  Result<bool> own_transfer(std::string_view id) {
    auto l = h_.line_in(peer_, id);
    if (!l) return std::unexpected(l.error());
    return *l && (*l)->mine && is_transfer(**l);
  }

  Result<Ownership> owner(std::string_view id) {
    // Looked up by id alone, not within the conversation, so that an id held by another one shows
    // up as `Taken` and not as free.
    auto stored = h_.store().load_message(id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return Free{};
    if ((*stored)->thread != peer_ || (*stored)->line.mine) return Taken{};
    return Theirs{std::move((*stored)->line)};
  }

  // Keeps one entry per id at its first position with the latest content: a final frame
  // acknowledgement calls this twice, and the caller sees one line, already DELIVERED. An empty
  // optional means there is no changed line to report.
  void replace(std::optional<ChatLine> l) {
    if (!l) return;
    auto same = std::find_if(out_.lines.begin(), out_.lines.end(),
                             [&](const ChatLine& o) { return o.id == l->id; });
    if (same != out_.lines.end())
      *same = std::move(*l);
    else
      out_.lines.push_back(std::move(*l));
  }

  // Records a line of theirs and reports it with what the cap pruned.
  Result<void> recorded(ChatLine l, bool count_unread) {
    auto rec = h_.record(peer_, std::move(l), count_unread);
    if (!rec) return std::unexpected(rec.error());
    // The history took no line, for instance because another conversation holds the id; then there
    // is nothing to show and no news.
    if (!*rec) return {};
    replace(std::move((*rec)->line));
    out_.removed.insert(out_.removed.end(), (*rec)->removed.begin(), (*rec)->removed.end());
    out_.news = true;
    return {};
  }
  Result<void> store(ChatLine l) { return recorded(std::move(l), !on_screen_); }

  Result<void> once(ChatLine l) {
    auto known = h_.line_in(peer_, l.id);
    if (!known) return std::unexpected(known.error());
    if (!*known) return store(std::move(l));
    // They sent a line we hold again: our receipt did not reach them (or has not gone out
    // yet). It is answered again; the line is not stored twice.
    if (!(*known)->mine) out_.reacknowledge = (*known)->id;
    return {};
  }

  // The peer's timer wins with a newer version; at the same version the shorter positive
  // time wins and "off" never does.
  Result<void> adopt(std::optional<disappearing::Timer> in, std::optional<std::string> id) {
    if (!in) return {};
    auto stored = h_.timer_of(peer_);
    if (!stored) return std::unexpected(stored.error());
    const disappearing::Timer ours = *stored;
    // With 600 seconds at version 2 stored, 300 at version 2 wins and 0 at version 2 loses, while
    // 0 at version 3 wins and switches the timer off.
    const bool wins =
        in->version > ours.version || (in->version == ours.version && in->seconds > 0 &&
                                       (ours.seconds <= 0 || ours.seconds > in->seconds));
    if (!wins) return {};
    if (auto s = h_.set_timer(peer_, *in); !s) return std::unexpected(s.error());
    const bool from_stamp = !id;
    ChatLine t = disappearing::timer_line(id ? *id : env::new_id(), false, in->seconds, now_);
    // The notice for a stamp has an id made here, which the peer does not know, so no receipt is
    // owed for it: it starts as read and acknowledged.
    t.status = from_stamp ? Status::READ : Status::SENT;
    t.ack = from_stamp;
    auto rec = h_.record(peer_, t, false);
    if (!rec) return std::unexpected(rec.error());
    if (*rec) replace(std::move((*rec)->line));
    // Reported even when no notice was recorded, because the stored setting has changed by then.
    out_.timer = *in;
    return {};
  }

  // Ends a transfer. With a path the line receives its file; without one it becomes a failed line
  // and is not counted as unread.
  Result<void> finish(const std::string& id, const std::optional<std::filesystem::path>& path,
                      bool count_unread) {
    std::optional<std::string> where;
    if (path) where = lossy_utf8(path->native());
    auto done = h_.change(peer_, id, [&](ChatLine& l) { history::finished(l, where); });
    if (!done) return std::unexpected(done.error());
    // The placeholder was recorded uncounted, so the unread mark is added here, once the file is
    // in place.
    if (path && count_unread) {
      auto n = h_.unread(peer_);
      if (!n) return std::unexpected(n.error());
      if (auto s = h_.store().set_unread(peer_, *n + 1); !s) return std::unexpected(s.error());
      out_.news = true;
    }
    replace(std::move(*done));
    return {};
  }

  // Handles content that did not match. `retry`, decided by the transfer store, resets the line
  // and asks for everything again; otherwise the sender is told to stop and the line fails.
  Result<void> corrupt(const std::string& id, bool retry) {
    if (retry) {
      auto again = h_.change(peer_, id, history::corrupted);
      if (!again) return std::unexpected(again.error());
      replace(std::move(*again));
      out_.replies.push_back(env::ChatEnvelope(env::Restart{id}).encode());
      return {};
    }
    out_.replies.push_back(env::ChatEnvelope(env::Stop{id}).encode());
    return finish(id, std::nullopt, false);
  }

  // Ownership, size and refusal are settled before anything is written. Then come the timer and
  // the line, and the transfer store last, so that its outcome finds a line to act on.
  Result<void> announce(const std::string& id, const Announcement& an) {
    auto who = owner(id);
    if (!who) return std::unexpected(who.error());
    if (std::holds_alternative<Taken>(*who)) return {};
    const auto* stored = std::get_if<Theirs>(&*who);
    const int64_t size = an.a.size;
    if (size < 0) return {};
    // Rounds up: at 640 bytes a frame, 641 bytes make 1 + 1 = 2 frames. Adding to `size` before
    // dividing could overflow for a size near the top of the range.
    const int64_t frames64 =
        size / transfer_in::kFrameBytes + (size % transfer_in::kFrameBytes != 0);
    // Checked in 64 bits, so the narrowing below cannot cut anything off.
    if (frames64 < 1 || frames64 > kMostFrames) return {};
    const auto frames = static_cast<uint32_t>(frames64);
    if (transfers_->declined(id)) {
      // A refusal is spoken only to a sender that can resume or is probing; a plain announcement
      // of a declined transfer gets no answer.
      if (an.a.resumable || an.rp)
        out_.replies.push_back(env::ChatEnvelope(env::Stop{id}).encode());
      return {};
    }
    const bool done = stored && complete(stored->line);
    if (an.stamp && an.stamp->tv)
      if (auto r = adopt(disappearing::Timer{an.stamp->t, *an.stamp->tv}, std::nullopt); !r)
        return r;
    const int64_t ttl = ttl_of(an.stamp);
    if (stored) {
      std::optional<std::string> name;
      if (an.a.name) name = lossy_utf8(env::safe_file_name(*an.a.name));
      auto changed =
          h_.change(peer_, id, [&](ChatLine& l) { history::announced(l, ttl, an.fw, name); });
      if (!changed) return std::unexpected(changed.error());
      replace(std::move(*changed));
    } else {
      ChatLine p = placeholder(id, an.a.kind, an.a.name, now_);
      p.ttl = ttl;
      p.fwd = an.fw;
      // Not counted as unread, since there is nothing to look at yet; `finish` counts it on
      // arrival.
      if (auto r = recorded(std::move(p), false); !r) return r;
    }
    // The file is already here, so the transfer store is not asked again, and a probe hears that
    // all frames are held.
    if (done) {
      if (an.rp) out_.replies.push_back(count_frame(id, frames, frames));
      return {};
    }
    const transfer_in::Received got = transfers_->announce(peer_, id, an.a, now_);
    // An announcement can complete a transfer by itself when its frames were all held before.
    if (const auto* c = std::get_if<transfer_in::Done>(&got)) {
      if (auto r = finish(id, c->path, !on_screen_); !r) return r;
      out_.replies.push_back(count_frame(id, frames, frames));
      return {};
    }
    if (const auto* bad = std::get_if<transfer_in::Corrupt>(&got)) return corrupt(id, bad->retry);
    if (!an.rp) return {};
    // No value means the store holds nothing of this transfer, so every frame is requested: for 2
    // frames the range 0 to 1, both ends included. An empty list means that none is lacking.
    const auto lacking = transfers_->missing(peer_, id, kMostRanges);
    if (!lacking)
      out_.replies.push_back(
          env::ChatEnvelope(env::FrameNeed{id, frames, {{0, frames - 1}}}).encode());
    else if (!lacking->empty())
      out_.replies.push_back(env::ChatEnvelope(env::FrameNeed{id, frames, *lacking}).encode());
    else
      out_.replies.push_back(count_frame(id, frames, frames));
    return {};
  }

  Result<void> intake(const std::string& id, const transfer_in::Frame& f) {
    auto who = owner(id);
    if (!who) return std::unexpected(who.error());
    if (std::holds_alternative<Taken>(*who)) return {};
    if (const auto* t = std::get_if<Theirs>(&*who); t && complete(t->line)) return {};
    const transfer_in::Received got = transfers_->piece(peer_, id, f, now_);
    // Left before a placeholder is made, so frames of a transfer the store never took leave no
    // line behind.
    if (std::holds_alternative<transfer_in::Ignored>(got)) return {};
    if (const auto* bad = std::get_if<transfer_in::Corrupt>(&got)) return corrupt(id, bad->retry);
    // `who` was read before the frame went in. Free here means the store accepts frames for a line
    // that is not there, so a placeholder is made for it.
    const bool fresh = std::holds_alternative<Free>(*who);
    if (fresh)
      if (auto r = recorded(placeholder(id, f.kind, std::nullopt, now_), false); !r) return r;
    // The total is right for a finished transfer; for a running one the init part of the branch
    // below replaces it with the store's count before `acknowledges` reads it.
    uint32_t count = f.n;
    if (const auto* c = std::get_if<transfer_in::Done>(&got)) {
      if (auto r = finish(id, c->path, !on_screen_); !r) return r;
    } else if (count = std::get<transfer_in::Progress>(got).count;
               fresh || acknowledges(count, f.n)) {
      // The line follows in the same steps as the replies: a write and a redraw for every
      // frame held a file of 40,000 frames to the pace of the database.
      const float p =
          f.n == 0 ? 1.0f : std::min(static_cast<float>(count) / static_cast<float>(f.n), 1.0f);
      auto moved = h_.change(peer_, id, [&](ChatLine& l) { history::progressed(l, p); });
      if (!moved) return std::unexpected(moved.error());
      replace(std::move(*moved));
    }
    if (acknowledges(count, f.n)) out_.replies.push_back(count_frame(id, count, f.n));
    return {};
  }

  history::History& h_;
  // Null when called through `apply`. The handlers test it before they call `announce` or
  // `intake`, which use it without a check.
  std::shared_ptr<transfer_in::TransferIn> transfers_;
  std::string peer_;
  bool on_screen_, shows_read_;
  int64_t now_;
  Applied out_;
};

}  // namespace

bool acknowledges(uint32_t count, uint32_t total) {
  if (count >= total) return true;
  // For 1,000 frames the step is max(16, 10) = 16, for 40,000 it is 400. The lower bound also
  // keeps the divisor above zero for totals under 100. A count of 0 passes as well.
  const uint32_t step = std::max<uint32_t>(16, total / 100);
  return count % step == 0;
}

std::string count_frame(std::string_view id, uint32_t q, uint32_t n) {
  return env::ChatEnvelope(env::FrameAck{std::string(id), q, n, true}).encode();
}

Result<Applied> apply_with(history::History& history,
                           std::shared_ptr<transfer_in::TransferIn> transfers,
                           std::string_view peer, std::string_view line, bool on_screen,
                           bool shows_read, int64_t now_ms) {
  return Apply(history, std::move(transfers), peer, on_screen, shows_read, now_ms).run(line);
}

Result<Applied> apply(history::History& history, std::string_view peer, std::string_view line,
                      bool on_screen, bool shows_read, int64_t now_ms) {
  return apply_with(history, nullptr, peer, line, on_screen, shows_read, now_ms);
}

}  // namespace quindrel::chat::incoming
