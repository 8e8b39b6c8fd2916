/*
 * Turns progress values and failures into the fixed wording that people read. Both functions
 * switch over every enumerator without a default, so a compiler that checks switches can point out
 * a newly added one.
 */
#include "quindrel/calls/negotiation/outcome.h"

namespace quindrel::calls::negotiation {

std::string_view word(Progress progress) {
  switch (progress) {
    case Progress::Calling:
      return "calling";
    case Progress::Ringing:
      return "ringing";
    case Progress::Accepted:
      return "accepted";
  }
  // Reached only by a value outside the enumerators, which then reads as the earliest stage.
  return "calling";
}

std::string CallFailure::display() const {
  using K = Kind;
  switch (kind) {
    case K::Canceled:
      return "the call was canceled";
    case K::Declined:
      return "they declined the call";
    case K::Busy:
      return "they are on another call";
    case K::NoAnswer:
      return "no answer";
    case K::NoConnection:
      return "they answered, but no connection could be built";
    case K::NotRegistered:
      return "they are not registered right now";
    case K::Offline:
      return "this computer is offline";
    case K::WrongKey:
      return "the directory returned a key that is not theirs";
    case K::NoRelay:
      return "no relay could be reached, and this call hides your address";
    case K::NoRoute:
      return "no way out of this network could be found";
    case K::Other:
    case K::BadOffer:
      // These two kinds have no sentence of their own: a BadOffer made with texts::kNoKey displays
      // "the offer carried no key", and one made without text displays an empty string.
      return text;
  }
  return text;
}

}  // namespace quindrel::calls::negotiation
