// The peer code: the fingerprint's link text without "nq://", the key of LAN links and of
// the "fp" property peers publish.
#pragma once

#include <cstdint>
#include <string>

#include "nq/identity.h"

namespace quindrel::lan {

// 52 upper-case letters and digits.
std::string code_of(const nq::identity::Fingerprint& fingerprint);

// Pause before the LAN port is opened again after n failures in a row.
uint32_t relisten_delay_ms(uint32_t n);

}  // namespace quindrel::lan
