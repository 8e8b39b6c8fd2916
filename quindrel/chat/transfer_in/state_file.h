// The state file of an incoming transfer: the record as compact JSON, members in a fixed
// order, the file key wrapped. The reader takes anything doubtful as unusable, which the
// store treats as the fresh record. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quindrel/chat/transfer_in/state.h"
#include "quindrel/protect/protect.h"

namespace quindrel::chat::transfer_in {

// The whole file. A key that cannot be wrapped is written as null, never bare.
std::string encode_state(const Part& part, const quindrel::protect::Protect& protect);

// None when the text is unusable: not the object (or array) form, a required member missing,
// a member twice, a wrong type or range, text after the value, longer than kMostStateFile,
// a total above 40,000 or a flag list of another length. A key array of exactly 32 numbers
// is a bare key; any other is unwrapped, and a key that does not unwrap to 32 bytes is none.
std::optional<Part> decode_state(std::string_view text, const quindrel::protect::Protect& protect);

}  // namespace quindrel::chat::transfer_in
