/*
 * Turns a refusal into its name and that name into a quoted JSON string.
 */
#include "quindrel/calls/service/event.h"

#include <nlohmann/json.hpp>

namespace quindrel::calls::service {

std::string_view name(DialRefused refused) {
  switch (refused) {
    case DialRefused::NotAContact:
      return "NotAContact";
    case DialRefused::Blocked:
      return "Blocked";
    case DialRefused::InACall:
      return "InACall";
    case DialRefused::NoSuchPerson:
      return "NoSuchPerson";
  }
  // Reached only by a value outside the enumerators, which is reported as NotAContact.
  return "NotAContact";
}

std::string json(DialRefused refused) { return nlohmann::json(std::string(name(refused))).dump(); }

}  // namespace quindrel::calls::service
