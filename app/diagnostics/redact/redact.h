// Identity codes and network addresses taken out of a text before it leaves the program.
#pragma once

#include <string>
#include <string_view>

namespace quindrel_desktop::diagnostics {

// Every blank-separated word of every line through redact_word; the spacing and the line
// count survive, a carriage return at a line's end does not. Pure.
std::string redact(std::string_view text);
// The word, or the word with its core replaced by "[address]" or "[ip]". Pure.
std::string redact_word(std::string_view word);

}  // namespace quindrel_desktop::diagnostics
