// Socket failure texts, shared by the network units only.
#pragma once

#include <cerrno>
#include <string>

namespace nq::net::detail {

// "<op> failed (error <errno>)"; call it before anything else can change errno.
inline std::string err_str(const char* op) {
  return std::string(op) + " failed (error " + std::to_string(errno) + ")";
}

}  // namespace nq::net::detail
