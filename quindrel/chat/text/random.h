// The operating system's secure random source, for ids and message keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quindrel::chat::text {

// Fills `out`; throws std::system_error when the kernel's source fails, since no id or key
// may be made without it.
void secure_random(std::span<uint8_t> out);

}  // namespace quindrel::chat::text
