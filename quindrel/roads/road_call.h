// What the chat needs of a live call object, whichever road carries it: the current call or
// a direct LAN link. The table itself asks only for `state`.
#pragma once

#include <string_view>

#include "quindrel/roads/roads.h"

namespace quindrel::roads {

class RoadCall {
 public:
  virtual ~RoadCall() = default;
  // The call's state as a number; kActive is the live one.
  virtual int state() const = 0;
  // False when the call refuses the text.
  virtual bool send_text(std::string_view text) = 0;
  virtual void close() = 0;
};

// The one road table of an installation.
using Roads = BasicRoads<RoadCall>;

}  // namespace quindrel::roads
