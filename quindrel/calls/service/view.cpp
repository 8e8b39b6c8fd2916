/*
 * Gives a call's state its outward form: a phase name, a JSON object and the text shown when a
 * set-up fails. value() writes the phase name and then lets a visitor add the fields of whichever
 * phase is held; json() prints that object on one line.
 */
#include "quindrel/calls/service/view.h"

namespace quindrel::calls::service {
namespace {

using J = nlohmann::ordered_json;

// Bytes that are not valid UTF-8 come out as the replacement character; the default handler would
// throw on them.
std::string dump(const J& j) { return j.dump(-1, ' ', false, J::error_handler_t::replace); }

struct Write {
  J& out;
  void operator()(const CallView::Idle&) const {}
  void operator()(const CallView::Waiting&) const {}
  void operator()(const CallView::Calling& c) const {
    out["key"] = c.key;
    out["progress"] = std::string(negotiation::word(c.progress));
  }
  void operator()(const CallView::Ringing& r) const { out["key"] = r.key; }
  void operator()(const CallView::Connecting& c) const { out["key"] = c.key; }
  void operator()(const CallView::Active& a) const {
    out["key"] = a.key;
    out["words"] = a.words;
    out["route"] = a.route;
    out["sinceMs"] = a.since_ms;
    out["postQuantum"] = a.post_quantum;
    out["audioProblem"] = a.audio_problem;
  }
  void operator()(const CallView::Reconnecting& r) const {
    out["key"] = r.key;
    out["attempt"] = r.attempt;
    out["of"] = r.of;
    out["moved"] = r.moved;
  }
  void operator()(const CallView::Ended& e) const {
    out["key"] = e.key;
    out["why"] = e.why;
  }
};

}  // namespace

std::string_view why_of(const CallFailure& failure, bool placing) {
  using K = CallFailure::Kind;
  // The answering side tells only two outcomes apart: a caller who canceled is a missed call, and
  // any other failure is a failed one.
  if (!placing) return failure.kind == K::Canceled ? why::kMissed : why::kFailed;
  switch (failure.kind) {
    case K::Canceled:
      return why::kCanceled;
    case K::Declined:
      return why::kDeclined;
    case K::Busy:
      return why::kBusy;
    case K::NoAnswer:
      return why::kNoAnswer;
    case K::NoConnection:
      return why::kCouldNotConnect;
    case K::NotRegistered:
    case K::Other:
      return why::kUnreachable;
    case K::Offline:
      return why::kNoConnection;
    case K::WrongKey:
    case K::NoRelay:
    case K::NoRoute:
    case K::BadOffer:
      return why::kFailed;
  }
  // Reached only by a value that no case names. Without a default label the compiler can warn when
  // a new kind is left out.
  return why::kFailed;
}

std::string_view CallView::name() const {
  // Indexed by the variant's position, so the order must follow the alternatives of `Phase`:
  // Connecting is index 4 and gives "connecting".
  static constexpr std::string_view names[] = {"idle",       "calling", "waiting",      "ringing",
                                               "connecting", "active",  "reconnecting", "ended"};
  return names[phase.index()];
}

nlohmann::ordered_json CallView::value() const {
  J out = J::object();
  out["phase"] = std::string(name());
  // The object keeps insertion order, so the visit has to come after "phase" is set for that to
  // stay first.
  std::visit(Write{out}, phase);
  return out;
}

std::string CallView::json() const { return dump(value()); }

}  // namespace quindrel::calls::service
