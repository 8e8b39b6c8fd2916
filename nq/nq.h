// Top level of the binding layer.
#pragma once

#include <cstdint>
#include <string>

namespace nq {

// The flat interface's version (10).
int32_t api_version();
// The crypto back end's description line; empty when it cannot be read.
std::string crypto_description();

}  // namespace nq
