/*
 * Gives error values their text and raises broken invariants: display() asks the native library
 * for the words, and stop() throws InvariantBroken instead of returning a Result.
 */
#include "nq/error.h"

#include "native/api/nq.h"
#include "nq/text.h"

#include <cstring>
#include <ostream>

namespace nq::error {

std::string Error::display() const {
  const char* t = nq_status_text(code_);
  return nq::text::from_utf8_lossy(t, std::strlen(t));
}

std::string Error::debug() const { return "Error(" + std::to_string(code_) + ")"; }

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.display(); }

void stop(const std::string& message) { throw InvariantBroken(message); }

}  // namespace nq::error
